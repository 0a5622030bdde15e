/**
 * @file tq_open.h
 * Opening a blocking client handle with options: the socket path, the user
 * the daemon must run as, the stack sizes of the handle's threads and the
 * deadline of its requests, with the reason for a failure.
 *
 * @code
 *   tq_open_options o;
 *   tq_open_options_init(&o);
 *   o.path = "/run/tq/sock";
 *   o.peer_user = "tq";              // the daemon must run as user "tq"
 *   tq_open_status st;
 *   tq_handle *h = tq_open(&o, &st);
 *   if (h == NULL && st.outcome == TQ_OPEN_WRONG_PEER) ...  // an impostor
 * @endcode
 *
 * The handle is the one of tq.h: every call there works on it, and it is
 * released with tq_destroy. tq_init and tq_init_ex are unchanged; tq_open
 * with the options of tq_open_options_init and a path opens the same
 * handle as tq_init_ex with that path.
 *
 * The peer check. The daemon's user is read from the kernel (the
 * credentials of the process that listens at the path, SO_PEERCRED) once,
 * right after the connection is made. When it is not the user required,
 * the socket is closed before anything is sent on it, no thread is
 * started, and tq_open returns NULL with the outcome TQ_OPEN_WRONG_PEER.
 * A name in peer_user is resolved to its user id once, by tq_open.
 *
 * Valid C11 and C++.
 */
#ifndef TQ_OPEN_H
#define TQ_OPEN_H

#include <stdint.h>

#include "tq.h"

#ifdef __cplusplus
extern "C" {
#endif

/** peer_uid of tq_open_options meaning "no user required" (the default). */
#define TQ_OPEN_ANY_PEER UINT32_MAX

/** The largest request_timeout_ms of tq_open_options: 24 hours. */
#define TQ_OPEN_MAX_REQUEST_TIMEOUT_MS 86400000u

/**
 * Options of tq_open. Fill with tq_open_options_init, then change what
 * differs. The record may grow at its end in later versions: size tells
 * the library how much of it the caller knows (members past that size
 * take their defaults).
 */
typedef struct tq_open_options {
  /** sizeof(tq_open_options) of the caller's header; set by
   *  tq_open_options_init, never changed by the caller. */
  uint32_t size;
  /** Daemon socket; NULL: TQ_DEFAULT_SOCKET_PATH. At most 107 characters;
   *  not kept after tq_open returns. */
  const char *path;
  /** The user the daemon must run as, by name, or by a decimal user id
   *  when no user has that name; NULL: none (default). Resolved once, by
   *  tq_open; not kept after it returns. */
  const char *peer_user;
  /** The user id the daemon must run as; TQ_OPEN_ANY_PEER: none
   *  (default). Give peer_user or peer_uid, not both. */
  uint32_t peer_uid;
  /** The stack size of the worker thread, in bytes; 0: the library's
   *  default (see tq.h's thread rules). */
  uint32_t worker_stack_size;
  /** The stack size of each subscriber-callback thread, in bytes; 0: the
   *  library's default (see tq.h's thread rules). */
  uint32_t callback_stack_size;
  /** Nonzero: refuse a socket whose directories another user could change.
   *  Before connecting, every directory from "/" down to the socket's is
   *  opened without following links and must be owned by root, by this
   *  process's effective user or by the peer user required, and not be
   *  writable by group or others unless sticky (a link on the way must be
   *  owned by one of those users too). A refusal prints one line naming
   *  the directory, its owner and mode, and gives TQ_OPEN_UNSAFE_PATH.
   *  0 (default): no such check. A caller compiled with an older header,
   *  which knows no such member, gets 0. */
  uint32_t require_safe_path;
  /** The deadline of every request of the handle, in milliseconds: each
   *  call of tq.h and each operation of tq_batch_exec (tq_batch.h) made on
   *  it ends with TQ_ERR_TIMEOUT when the daemon has not answered that long
   *  after its request was registered (noticed within half a second, as
   *  for the default). 0 (default): the library's 10000 ms, the deadline
   *  of tq_init and tq_init_ex. From 1 to
   *  TQ_OPEN_MAX_REQUEST_TIMEOUT_MS; a larger value gives TQ_ERR_INVALID
   *  (EINVAL) and nothing connected. A caller compiled with an older
   *  header, which knows no such member, gets 0. */
  uint32_t request_timeout_ms;
} tq_open_options;

/** What became of a tq_open. */
typedef enum tq_open_outcome {
  /** The handle is open. */
  TQ_OPEN_OK = 0,
  /** No handle: error and sys_errno of tq_open_status tell why. */
  TQ_OPEN_FAILED = 1,
  /** No handle: the daemon at the path runs as another user than the one
   *  required. The connection was closed before anything was sent on it;
   *  peer_uid of tq_open_status is the user the daemon runs as. */
  TQ_OPEN_WRONG_PEER = 2,
  /** No handle: require_safe_path was set and a directory on the way to
   *  the socket could be changed by another user. Nothing was connected;
   *  error is TQ_ERR_ERROR and sys_errno EPERM. */
  TQ_OPEN_UNSAFE_PATH = 3
} tq_open_outcome;

/** The reason for the outcome of tq_open. */
typedef struct tq_open_status {
  /** A tq_open_outcome. */
  int32_t outcome;
  /** TQ_ERR_NONE (TQ_OPEN_OK); TQ_ERR_INVALID: bad options (a size this
   *  library does not know, both peer_user and peer_uid given, a
   *  peer_user that names no user and is no number, a request_timeout_ms
   *  over TQ_OPEN_MAX_REQUEST_TIMEOUT_MS), nothing connected;
   *  TQ_ERR_SHUTDOWN: the connect failed (sys_errno: its errno, e.g.
   *  ENOENT or ECONNREFUSED: no daemon there; EACCES: the socket's mode
   *  keeps this user out; ENAMETOOLONG: the path is too long); TQ_ERR_ERROR:
   *  no memory, descriptor or thread (sys_errno when known), or
   *  TQ_OPEN_WRONG_PEER. */
  tq_error error;
  /** The errno value of the step that failed; 0 when there is none.
   *  EACCES for TQ_OPEN_WRONG_PEER; ENOENT for a peer_user unknown. */
  int32_t sys_errno;
  /** The user id the daemon runs as when it was read (a peer check was
   *  asked for and the connection was made); TQ_OPEN_ANY_PEER otherwise. */
  uint32_t peer_uid;
} tq_open_status;

/** Fills o with the defaults: size, path NULL, no peer required, default
 *  stack sizes and request deadline. Any thread.
 *  @param o  the options; NULL: nothing */
TQ_API void tq_open_options_init(tq_open_options *o);

/**
 * Connects to the daemon, checks its user when asked to, and opens a
 * handle. Blocks only for the connect (a local socket: it does not wait
 * for the daemon to answer). Like tq_init_ex, a failed connect prints one
 * line on standard error, and so does a daemon that is not the user
 * required (naming both user ids). Any thread.
 *
 * @param options  the options; NULL takes the defaults
 * @param status  where the outcome goes, on success too (may be NULL)
 * @return the handle, or NULL with nothing left open
 */
TQ_API tq_handle *tq_open(const tq_open_options *options, tq_open_status *status);

#ifdef __cplusplus
}
#endif

#endif /* TQ_OPEN_H */
