// acl.cpp - tqd's access rules: loading the JSON file, checking a request,
// printing the rules, and the peer of a connection.

#include "acl.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json_place.h"
#include "tqd.h"

#ifdef TQD_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace tqd {

namespace {

// Largest number of supplementary groups read from the kernel.
constexpr size_t kMaxGroups = 256;

bool contains(const std::vector<uint32_t> &ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Returns false before touching peer when the kernel gives no complete ucred. The group list is
// optional: if it can't be read, peer still counts as read, with its uid and primary gid.
bool read_peer(int fd, Peer &peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pid = cred.pid;
  peer.groups.clear();
#ifdef SO_PEERGROUPS
  // SO_PEERGROUPS counts in bytes, so 12 bytes back with a 4-byte gid_t are 3 groups. A peer with
  // more than kMaxGroups groups makes the call fail and leaves peer.groups empty. Rules only
  // grant, so a missing group can lead to a refusal but not to extra access.
  gid_t groups[kMaxGroups];
  socklen_t glen = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
    peer.groups.assign(groups, groups + glen / sizeof(gid_t));
  }
#endif
  return true;
}

// A default Who has everyone false and both lists empty, so it allows nobody.
bool Acl::Who::allows(const Peer &peer) const {
  if (everyone || contains(users, peer.uid) || contains(groups, peer.gid)) return true;
  for (uint32_t g : peer.groups)
    if (contains(groups, g)) return true;
  return false;
}

bool Acl::allows(const Peer &peer, const char *table, Kind kind) const {
  auto it = by_table_.find(table);
  // A table's own rule replaces the "*" rule entirely; the two are not merged. If "net" has a rule
  // with only "read", writing to it is refused even when "*" grants "write".
  const Rule *rule = it != by_table_.end() ? &rules_[it->second] : any_;
  if (rule == nullptr) return false;
  return (kind == kRead ? rule->read : rule->write).allows(peer);
}

const char *request_kind_name(uint32_t pdu_kind) {
  switch (pdu_kind) {
    case MUXDX_PDU_INFO:
      return "fieldinfo";
    case MUXDX_PDU_GET:
      return "get";
    case MUXDX_PDU_SET:
      return "set";
    case MUXDX_PDU_SUBSCRIBE:
      return "subscribe";
    case MUXDX_PDU_LOCK:
      return "lock";
    default:
      return "request";
  }
}

// Kinds other than set and lock all map to kRead, so a new kind that changes a table must be added
// here.
Acl::Kind access_of(uint32_t pdu_kind) {
  return pdu_kind == MUXDX_PDU_SET || pdu_kind == MUXDX_PDU_LOCK ? Acl::kWrite : Acl::kRead;
}

namespace {

// The "*" comes first and the ids still follow it: everyone with 0 and 1000 gives ["*", 0, 1000].
void ids_json(std::ostringstream &out, const std::vector<uint32_t> &ids, bool everyone) {
  out << "[";
  bool first = true;
  if (everyone) {
    out << "\"*\"";
    first = false;
  }
  for (uint32_t id : ids) {
    out << (first ? "" : ", ") << id;
    first = false;
  }
  out << "]";
}

void who_json(std::ostringstream &out, const Acl::Who &who) {
  out << "{\"users\": ";
  ids_json(out, who.users, who.everyone);
  out << ", \"groups\": ";
  ids_json(out, who.groups, false);
  out << "}";
}

}  // namespace

std::string Acl::to_json() const {
  std::ostringstream out;
  out << "{\"rules\": [";
  for (size_t i = 0; i < rules_.size(); i++) {
    const Rule &r = rules_[i];
    out << (i ? ",\n  " : "\n  ") << "{\"table\": \"" << r.table << "\", \"read\": ";
    who_json(out, r.read);
    out << ", \"write\": ";
    who_json(out, r.write);
    out << "}";
  }
  out << "\n]}\n";
  return out.str();
}

#ifdef TQD_HAVE_JSON

namespace {

using json_place::extend;
using json_place::Path;
using nlohmann::json;

struct AclError {
  std::string message;
  Path where;
};

// Unwinds to the handler in Acl::load, which turns the path into a place in the file. AclError has
// no standard base class, so call this only from code running under that handler.
[[noreturn]] void fail(const std::string &message, const Path &where) {
  throw AclError{message, where};
}

// Unknown keys are errors because a misspelt "users" or "write" would otherwise be dropped
// silently and leave a rule granting less than its writer meant.
void check_keys(const json &obj, std::initializer_list<const char *> allowed, const char *what,
                const Path &where) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool ok = false;
    for (const char *k : allowed) ok = ok || it.key() == k;
    if (!ok) {
      fail(std::string("unknown key \"") + it.key() + "\" in " + what, extend(where, it.key()));
    }
  }
}

// A user or group id of the file: a number, or a name of the system's
// user or group database.
uint32_t resolve(const json &entry, bool group, const Path &where) {
  const char *what = group ? "group" : "user";
  // The parser stores non-negative integers as unsigned, so -1 and 1.5 fail this test and are
  // reported below as neither a name nor a number.
  if (entry.is_number_unsigned()) {
    const uint64_t v = entry.get<uint64_t>();
    // The range is checked on 64 bits before the cast, or 4294967296 would become 0, which is
    // root. UINT32_MAX is refused too, since as (uid_t)-1 it conventionally means no id.
    if (v >= UINT32_MAX) fail(std::string(what) + " id out of range", where);
    return static_cast<uint32_t>(v);
  }
  if (!entry.is_string()) fail(std::string("a ") + what + " is a name or a number", where);
  const std::string name = entry.get<std::string>();
  if (group) {
    const struct group *g = getgrnam(name.c_str());
    if (g == nullptr) fail("unknown group \"" + name + "\"", where);
    return g->gr_gid;
  }
  const passwd *pw = getpwnam(name.c_str());
  if (pw == nullptr) fail("unknown user \"" + name + "\"", where);
  return pw->pw_uid;
}

// A missing "users" or "groups" leaves that list empty, which grants nothing.
Acl::Who load_who(const json &j, const Path &where) {
  Acl::Who who;
  if (!j.is_object()) fail("\"read\" and \"write\" are objects of \"users\" and \"groups\"", where);
  check_keys(j, {"users", "groups"}, "\"read\" or \"write\"", where);
  for (const char *key : {"users", "groups"}) {
    if (!j.contains(key)) continue;
    const bool group = key[0] == 'g';
    const Path list = extend(where, key);
    const json &entries = j.at(key);
    if (!entries.is_array()) fail(std::string("\"") + key + "\" is a list", list);
    for (size_t i = 0; i < entries.size(); i++) {
      const json &e = entries[i];
      // Only "users" knows the wildcard; a "*" under "groups" goes to resolve and is looked up as
      // a group name.
      if (!group && e.is_string() && e.get<std::string>() == "*") {
        who.everyone = true;
        continue;
      }
      const uint32_t id = resolve(e, group, extend(list, i));
      std::vector<uint32_t> &ids = group ? who.groups : who.users;
      // Duplicates are compared after resolving, so "root" and 0 are stored once where root has
      // uid 0.
      if (!contains(ids, id)) ids.push_back(id);
    }
  }
  return who;
}

bool valid_table(const std::string &s) {
  if (s == "*") return true;
  return !s.empty() && s.size() <= kMaxName &&
         tq_verify_printable_ascii(s.data(), static_cast<uint32_t>(s.size())) == 1;
}

}  // namespace

bool Acl::load(const std::string &file, std::string &error) {
  std::string text;
  json root;
  if (!json_place::read_file(file, "an ACL file", "ACL", text, root, error)) return false;
  // Rules gather in a local list and replace rules_ only once the whole file has passed, so a
  // failed load keeps the earlier rules in force.
  std::vector<Rule> rules;
  try {
    if (!root.is_object()) fail("the ACL is an object with a list \"rules\"", {});
    check_keys(root, {"rules"}, "the ACL", {});
    if (!root.contains("rules") || !root.at("rules").is_array()) {
      fail("the ACL is an object with a list \"rules\"", {});
    }
    const json &list = root.at("rules");
    const Path top = extend(Path{}, "rules");
    for (size_t i = 0; i < list.size(); i++) {
      const Path at = extend(top, i);
      const json &r = list[i];
      if (!r.is_object()) fail("a rule is an object", at);
      check_keys(r, {"table", "read", "write"}, "a rule", at);
      if (!r.contains("table") || !r.at("table").is_string()) {
        fail("a rule needs \"table\": a table name or \"*\"", at);
      }
      Rule rule;
      rule.table = r.at("table").get<std::string>();
      if (!valid_table(rule.table)) {
        fail("\"" + rule.table + "\" is no table name (1-63 printable ASCII characters) or \"*\"",
             extend(at, "table"));
      }
      // This also catches a second "*" rule, so any_ has at most one candidate.
      for (const Rule &earlier : rules) {
        if (earlier.table == rule.table) {
          fail("a second rule for table \"" + rule.table + "\"", extend(at, "table"));
        }
      }
      // An absent "read" or "write" keeps the default Who, which refuses that kind of access to
      // everybody.
      if (r.contains("read")) rule.read = load_who(r.at("read"), extend(at, "read"));
      if (r.contains("write")) rule.write = load_who(r.at("write"), extend(at, "write"));
      rules.push_back(std::move(rule));
    }
  } catch (const AclError &e) {
    // The file's text is kept until here because the place is worked out from it and the path.
    error = json_place::where(file, text, e.where) + ": " + e.message;
    return false;
  } catch (const json::exception &e) {
    error = file + ": " + e.what();
    return false;
  }
  // by_table_ holds indexes into rules_ and any_ points into it, so both are rebuilt whenever
  // rules_ is replaced. Without the reset, any_ would dangle after loading a file that has no "*"
  // rule.
  rules_ = std::move(rules);
  by_table_.clear();
  any_ = nullptr;
  for (size_t i = 0; i < rules_.size(); i++) {
    if (rules_[i].table == "*")
      any_ = &rules_[i];
    else
      by_table_.emplace(rules_[i].table, i);
  }
  return true;
}

#else  // !TQD_HAVE_JSON

// In this build rules_ is never filled, so allows refuses every request and to_json prints an
// empty list.
bool Acl::load(const std::string &file, std::string &error) {
  error = file + ": this tqd was built without JSON support, so it cannot load an ACL";
  return false;
}

#endif

}  // namespace tqd
