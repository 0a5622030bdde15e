// files.h - the files tqd makes and how far it trusts where they go: the
// socket's directory (checked, or created), the socket's mode and group,
// and the data file's mode.

#ifndef TQD_FILES_H
#define TQD_FILES_H

#include <cstdint>
#include <string>

#include "tqd.h"

namespace tqd {

// --socket-mode: an octal mode from 0 to 0777. False after a line on
// standard error.
bool parse_socket_mode(const std::string &text, uint32_t &mode);
// --socket-group: a group name, or a number. False after a line on standard
// error.
bool parse_socket_group(const std::string &text, uint32_t &gid);

// Walks the directories of the socket path from the top: a missing one is
// created (0755, or 0750 and the socket group with --socket-group); every
// one must be owned by root or by tqd's user and writable by nobody else
// unless it is sticky, and a symbolic link on the way must be owned by
// root or tqd's user. A lock file or socket already at the path must be
// tqd's user's (a lock file: a regular file). False after one line naming
// the directory or file, its owner and mode; nothing is created then.
bool prepare_socket_dir(const Options &opt);

// Gives the listening socket's file its mode and group. False after a line.
bool set_socket_access(const Options &opt);

// The mode of the data file and its journals: 0600, or 0640 with
// --socket-group.
uint32_t data_file_mode(const Options &opt);
// Creates the data file, when missing, with data_file_mode (whatever the
// umask; SQLite gives its journal and WAL the mode of the file) and the
// socket group. False after a line when it cannot be given them.
bool prepare_data_file(const Options &opt);
// One warning line when others can read the data file (its journal and
// WAL take its mode); called once the file has been opened as a database.
void warn_readable_data_files(const Options &opt);

}  // namespace tqd

#endif  // TQD_FILES_H
