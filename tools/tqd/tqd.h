// tqd.h - shared declarations of the reference configuration store daemon.
//
// The daemon keeps its tables in memory, and with --data also in an SQLite
// file (database.h). A schema describes them: tables with
// a number of rows, typed fields, the maximum length of each text field, the
// values of each enumeration and the initial value of every field.

#ifndef TQD_TQD_H
#define TQD_TQD_H

#include <cstdint>
#include <string>
#include <vector>

namespace tqd {

using Bytes = std::vector<uint8_t>;

// Largest number of rows and fields a schema may give a table. Field numbers
// travel as 8 bits, so a table never has more than 256 fields.
constexpr uint32_t kMaxRows = 65536;
constexpr uint32_t kMaxFields = 256;
// Longest text field when the schema does not say.
constexpr uint32_t kDefaultTextMax = 64;
// Longest name of a table or a field (the PDU holds 63 characters).
constexpr size_t kMaxName = 63;

struct Field {
  std::string name;
  int type = 0;                     // TQ_TYPE_*
  uint32_t max_len = 0;             // texts: longest value; fixed types: their size
  std::vector<std::string> values;  // enumerations: the allowed values
  std::string value_list;           // enumerations: values joined by commas
  std::vector<Bytes> init;          // initial value per row
};

struct Table {
  std::string name;
  uint32_t rows = 1;
  std::vector<Field> fields;
};

struct Schema {
  std::vector<Table> tables;
};

// Size in bytes of a fixed-size type, 0 for the text types.
uint32_t fixed_size(int type);
// (Type names: tq::type_name and tq::type_code of tq.hpp.)

// The schema served when no --schema is given.
Schema builtin_schema();
// Loads a JSON schema. On failure returns false and sets error to one line
// naming the file, the line when known, and the problem.
bool load_schema_file(const std::string &path, Schema &out, std::string &error);
// The schema as JSON text in the format load_schema_file reads.
std::string schema_to_json(const Schema &schema);

struct Options {
  std::string socket_path;
  std::string data_path;               // SQLite file of the values; empty: memory only
  std::string sync = "full";           // SQLite's synchronous setting for data_path
  bool stats = false;                  // print commits and sets at a clean exit
  uint32_t delay_ms = 0;               // answer every request this late
  uint32_t drop_every = 0;             // leave every Nth request of a connection unanswered
  uint32_t close_after = 0;            // close a connection after its Nth request
  uint32_t queue_limit = 1024;         // packets queued for one client before it is dropped
  uint32_t backlog = 1024;             // connections waiting to be accepted
  uint32_t max_clients = 1024;         // --max-clients: connections at once
  uint32_t max_clients_per_user = 64;  // --max-clients-per-user: of one user
  uint32_t lock_idle_ms = 0;           // --lock-idle-ms; 0: locks are kept
  uint32_t socket_mode = 0660;         // --socket-mode
  bool has_socket_group = false;
  uint32_t socket_gid = 0;         // --socket-group
  const class Acl *acl = nullptr;  // --acl; nullptr: everyone may do everything
};

// Refuses, with one line on standard error, a socket path that is too long
// or holds something other than a socket, so that tqd stops before it
// creates anything.
bool check_socket_path(const std::string &path);

class Store;
class Backing;
struct SocketPlace;

// Serves the store until a signal ends the daemon, committing the changes
// of each turn of the event loop to db when there is one: on listen_fd, a
// listening socket passed by the service manager, or (listen_fd -1) on a
// socket bound at place (files.h), removed again at the end. Returns the
// exit status.
int serve(Store &store, Backing *db, const Options &options, SocketPlace *place, int listen_fd);

}  // namespace tqd

#endif  // TQD_TQD_H
