// dump.h - tqctl's dump and load: every value of some tables as JSON, and
// back into a store.
//
// The JSON has the shape of a tqd schema, every field with its values as an
// "init" list (one value per row), so a dump can also seed a schema:
//
//   {"tables": [
//     {"name": "net", "rows": 4, "fields": [
//       {"name": "mtu", "type": "int", "init": [1500, 1500, 9000, 1500]},
//       {"name": "hostname", "type": "ascii", "max": 32, "init": ["a", "b", "c", "d"]},
//       {"name": "mode", "type": "enum", "values": ["off", "dhcp"], "init": [...]}]}]}
//
// Both work against any daemon: fields are found by number with field
// information, rows by asking for field 0 of rows 0, 1, 2, ... until the
// store has none.

#ifndef TQ_TOOLS_TQCTL_DUMP_H
#define TQ_TOOLS_TQCTL_DUMP_H

namespace tqctl {

// Both talk only to a daemon that runs as require_peer (a user name or
// number; NULL: any).
//
// Writes every value of the tables to standard output as one JSON document.
// Returns the exit status (0; 1 when the store refused or a text had to be
// changed to be written as JSON; the message on standard error).
int dump(const char *socket, char **tables, int ntables, const char *require_peer = nullptr);

// Sets the values of the JSON document in file, table by table under the
// table's lock, and says how many it set. Stops at the first failure with
// the table, row, field and error. Returns the exit status (0; 1 the store
// refused; 2 the file is not a dump).
int load(const char *socket, const char *file, const char *require_peer = nullptr);

}  // namespace tqctl

#endif  // TQ_TOOLS_TQCTL_DUMP_H
