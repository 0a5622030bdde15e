// acl.h - who may read and who may write which table (tqd --acl FILE).
//
// The file is JSON:
//
//   {"rules": [
//     {"table": "net", "read": {"users": ["alice", 1000], "groups": ["netadm"]},
//                      "write": {"users": ["root"]}},
//     {"table": "*", "read": {"users": ["*"]}}]}
//
// A rule names a table (or "*": every table without a rule of its own) and
// who may read it (get, field information, subscribe and unsubscribe) and
// who may write it (set, lock, unlock), each as users and groups, by name
// or number; the user "*" is everyone. A request on a table is allowed when
// the table's rule (else the "*" rule) lets the peer's user, its primary
// group or one of its supplementary groups do that kind of request; with
// no rule for the table it is refused. Names are resolved once, when the
// file is loaded.

#ifndef TQD_ACL_H
#define TQD_ACL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tqd {

// Who is at a connection, from the kernel when it was accepted.
struct Peer {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
};

// Reads the peer of an accepted connection (SO_PEERCRED, SO_PEERGROUPS);
// false when the kernel does not tell the user.
bool read_peer(int fd, Peer &peer);

class Acl {
 public:
  enum Kind { kRead, kWrite };

  struct Who {
    bool everyone = false;
    std::vector<uint32_t> users, groups;
    bool allows(const Peer &peer) const;
  };
  struct Rule {
    std::string table;  // "*": every table without a rule of its own
    Who read, write;
  };

  // Loads FILE; on failure returns false and sets error to one line
  // "FILE:LINE: reason" (without the line when the place is not known).
  bool load(const std::string &file, std::string &error);
  // Whether peer may make a request of kind on table.
  bool allows(const Peer &peer, const char *table, Kind kind) const;
  // The rules as understood, as JSON in the file's format with every user
  // and group as its number.
  std::string to_json() const;

  const std::vector<Rule> &rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
  std::unordered_map<std::string, size_t> by_table_;
  const Rule *any_ = nullptr;  // the "*" rule
};

// Names of the request kinds in the refusal log line.
const char *request_kind_name(uint32_t pdu_kind);
// The kind of access a request kind needs.
Acl::Kind access_of(uint32_t pdu_kind);

}  // namespace tqd

#endif  // TQD_ACL_H
