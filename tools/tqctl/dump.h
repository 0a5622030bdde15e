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
// store has none. Both run on tqctl's connection (connection.h): requests
// that do not wait for each other go out together, each with the deadline
// of --timeout.

#ifndef TQ_TOOLS_TQCTL_DUMP_H
#define TQ_TOOLS_TQCTL_DUMP_H

#include <functional>

#include "connection.h"

namespace tqctl {

// Writes every value of the tables to standard output as one JSON document.
// Returns the exit status (connection.h; 1 also when a text had to be
// changed to be written as JSON; the message on standard error).
int dump(Connection &conn, char **tables, int ntables);

// Checks every value of the JSON document in file against the store's
// field information (type, an enumeration's values, a text's length and
// encoding, the number of rows), and only then sets them, table by table
// under the table's lock, and says how many it set; dry_run: checks only.
// A value that does not fit sets nothing; a set the store refuses stops
// the load with the table, row, field and error. Returns the exit status
// (connection.h). connect gives the connection once the file has been read
// (NULL after its message when the daemon cannot be reached).
int load(const std::function<Connection *()> &connect, const char *file, bool dry_run);

}  // namespace tqctl

#endif  // TQ_TOOLS_TQCTL_DUMP_H
