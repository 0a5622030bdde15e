/*
 * tqpeer_int.h - who is at the other end of a daemon socket: the peer's
 * user read from the kernel, the clients' peer check, and a user name
 * resolved to its id. Shared by the blocking and the event-loop clients.
 */
#ifndef TQ_WIRE_TQPEER_INT_H
#define TQ_WIRE_TQPEER_INT_H

#include <stdint.h>

/* "No user": no peer check asked for, or no user id read. */
#define TQ_PEER_ANY UINT32_MAX

/* Reads the user id of the process at the other end of the connected
 * AF_UNIX socket sock from the kernel (SO_PEERCRED: for a client socket,
 * the process that listened). 0 with *uid set, or the errno of the failure
 * with *uid TQ_PEER_ANY. */
int tq_peer_uid(int sock, uint32_t *uid);

/* The clients' peer check: 0 when required is TQ_PEER_ANY (nothing is
 * read; *peer TQ_PEER_ANY) or when the peer of sock runs as required;
 * EACCES when it runs as another user; the errno of reading the
 * credentials otherwise. *peer receives the user id read. Prints one line
 * naming path (NULL: the default) for a mismatch or a failed read. */
int tq_peer_check(int sock, uint32_t required, const char *path, uint32_t *peer);

/* The user id of the user named name, or of the decimal number name when
 * no user has that name: 0 with *uid set, ENOENT when it is neither, or
 * the errno of the user database (ENOMEM included). */
int tq_user_uid(const char *name, uint32_t *uid);

#endif
