/*
 * tqpath_int.h - the clients' check of the directories on the way to a
 * daemon socket: none may be changed by a user other than root, the
 * client's own user or the daemon's user required. Shared by the blocking
 * and the event-loop clients.
 */
#ifndef TQ_WIRE_TQPATH_INT_H
#define TQ_WIRE_TQPATH_INT_H

#include <stdint.h>

/* Checks every directory from "/" down to the one that holds the socket at
 * path (NULL: the default; relative: from the working directory). Each is
 * opened relative to its parent without following a link (O_PATH,
 * O_DIRECTORY, O_NOFOLLOW) and checked on that descriptor: owned by root,
 * by the effective user, or by peer (TQ_PEER_ANY: no such user), and not
 * writable by group or others unless sticky. A symbolic link on the way is
 * followed only when one of those users owns it, its target checked the
 * same way. 0 when all pass; EPERM after one line on standard error naming
 * the directory (or link), its owner and mode; the errno of a directory
 * that cannot be opened otherwise (ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG)
 * after one line. errno is left alone. */
int tq_path_check(const char *path, uint32_t peer);

#endif
