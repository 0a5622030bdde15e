// files.h - the files tqd makes and how far it trusts where they go: the
// socket's directory (checked, or created), the lock file, the socket
// itself (bound where nobody else can reach it and moved into place with
// its mode and group), and the data file and its journals.

#ifndef TQD_FILES_H
#define TQD_FILES_H

#include <cstdint>
#include <string>

#include "paths.h"
#include "tqd.h"

namespace tqd {

// --socket-mode: an octal mode from 0 to 0777. False after a line on
// standard error.
bool parse_socket_mode(const std::string &text, uint32_t &mode);
// --socket-group: a group name, or a number. False after a line on standard
// error.
bool parse_socket_group(const std::string &text, uint32_t &gid);

// Where the socket goes: its directory by descriptor, its name there, and
// the lock file that keeps a second daemon off it.
struct SocketPlace {
  Fd dir;
  std::string name;
  Fd lock;
  dev_t dev = 0;  // the socket tqd bound, once bound
  ino_t ino = 0;
};

// Walks the directories of the socket path from "/" by descriptor: a
// missing one is made (0755, or 0750 and the socket group with
// --socket-group), every one must be trusted (paths.h). Then takes the
// lock file PATH.lock (made 0600 when missing; an existing one must be
// tqd's user's regular file with one link) and checks that nothing but a
// socket is at the path. False after one line naming the directory or
// file, its owner and mode; nothing is created then, but for a race.
bool prepare_socket(const Options &opt, SocketPlace &place);

// Binds and listens in a private directory beside the socket's name, gives
// the socket its mode and group there, and renames it into place: nobody
// can connect before it has them. Returns the listening descriptor, or -1
// after a line.
int bind_socket(const Options &opt, SocketPlace &place);

// Removes the socket tqd bound, when it is still the one at its name.
void remove_socket(SocketPlace &place);

// Opens the data file (and checks any journal, WAL and shared-memory file
// beside it): its directories trusted, the file opened without following
// a link and made 0600 when missing; an existing one must be tqd's alone
// (paths.h private_file_ok). Returns the data file's descriptor, kept open
// while the database opens it by name, or an empty Fd after one line.
Fd prepare_data_file(const Options &opt, Fd &dir, std::string &name);

// Whether the data file at name in dir is still the file fd is. False
// after one line.
bool same_data_file(const Options &opt, const Fd &dir, const std::string &name, const Fd &fd);

}  // namespace tqd

#endif  // TQD_FILES_H
