/**
 * @file
 * tq_async.h - event-loop client of libtq.
 *
 * A second client family beside the blocking calls of tq.h, for programs
 * that run an event loop on one thread. It speaks the same protocol to the
 * same daemon, but the library starts no thread and never blocks: the
 * application's loop waits on one descriptor and calls tq_async_process,
 * which does all the work and runs the callbacks that are due.
 *
 * @code
 *   tq_async_options o;
 *   tq_async_options_init(&o);
 *   tq_error err;
 *   tq_async *a = tq_async_open(&o, &err);
 *   tq_async_get(a, "net", 0, "mtu", on_reply, NULL, NULL);
 *   struct pollfd p = {tq_async_fd(a), POLLIN, 0};
 *   int rc = 0;
 *   while (rc >= 0 && poll(&p, 1, -1) >= 0) rc = tq_async_process(a);
 *   if (rc != -2) tq_async_close(a); // -2: a callback closed it, it is gone
 * @endcode
 *
 * Rules that hold for every call below:
 *
 * Threads. A handle belongs to one thread at a time: the application must
 * not call into the same handle from two threads at once (different handles
 * are independent). Every callback runs on the thread that called
 * tq_async_process or tq_async_close. The library starts no thread, sends
 * with MSG_NOSIGNAL and touches no signal disposition or mask.
 *
 * Callbacks. Every request that a call accepted (TQ_ERR_NONE) has its reply
 * callback run exactly once: from tq_async_process, or from tq_async_close;
 * never from inside the call that queued it, nor from tq_async_cancel. Inside
 * any callback of a handle the application may call anything on that
 * handle, tq_async_close included (the handle then goes when the callback
 * returns); a call of tq_async_process from inside a callback does nothing
 * and returns 0. Texts and records passed to a callback are valid during the
 * call only.
 *
 * Deadlines. Every request has its own deadline, timeout_ms (of the options)
 * after the call that queued it. When it passes, that request alone
 * completes with TQ_ERR_TIMEOUT; the connection stays, and an answer that
 * comes later is matched by its (kind, cookie) and dropped.
 *
 * Order. Answers and notifications are handled in the order their packets
 * arrive, so their callbacks run in that order. At most max_in_flight
 * requests that the handle waits for are on the socket at once; more are
 * kept in order and sent as answers come back. A request that is cancelled
 * or whose deadline passes gives up its place at once, so the daemon may
 * then hold more than max_in_flight requests of the handle: those whose
 * answers will be dropped. Nothing the daemon sends is dropped by the library
 * except packets that do not parse and answers that match no request; a
 * loop that falls behind leaves packets in the socket.
 *
 * Status of a reply: TQ_ERR_NONE and the codes 3 to 9 for the daemon's
 * answer, mapped as the blocking calls map it; TQ_ERR_TIMEOUT for a passed
 * deadline; TQ_ERR_SHUTDOWN when the connection is lost (a request that was
 * on the socket is never sent again: a set may or may not have been
 * applied) or the handle closes; TQ_ERR_CANCELLED after tq_async_cancel.
 *
 * Valid C11 and C++.
 */
#ifndef TQ_ASYNC_H
#define TQ_ASYNC_H

#include <stdint.h>

#include "tq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Handle and options                                                        */
/* ------------------------------------------------------------------------ */

typedef struct tq_async tq_async; /**< opaque */

/** Names one accepted request or watch of a handle; never 0, never reused
 * by the same handle. */
typedef uint64_t tq_async_id;

/** What the state callback reports. */
typedef enum tq_async_state {
  /** A connection is up: after a reconnect, every subscription has been
   * renewed and every watch read again (whatever the outcome) before this
   * is reported. Table locks held on an earlier connection are gone. */
  TQ_ASYNC_CONNECTED = 1,
  /** The connection was lost. With reconnect, attempts follow; without,
   * the handle is down for good (tq_async_process returns a negative
   * value) and only tq_async_close is left to call. */
  TQ_ASYNC_DISCONNECTED = 2,
  /** A connection was made to a daemon that runs as another user than
   * peer_uid or peer_user of the options require; it was closed before
   * anything was sent on it (reason EACCES). Requests keep waiting within
   * their deadlines; with reconnect the attempts go on, without it the
   * handle is down for good. Reported only when a peer is required. */
  TQ_ASYNC_WRONG_PEER = 3
} tq_async_state;

/** peer_uid of tq_async_options meaning "no user required" (the default). */
#define TQ_ASYNC_ANY_PEER UINT32_MAX

/** State callback: state, and for TQ_ASYNC_DISCONNECTED the reason as an
 * errno value (ECONNRESET: the daemon closed the connection; otherwise the
 * error of the failed receive or send). reason is 0 for TQ_ASYNC_CONNECTED.
 * Runs from tq_async_process only, never from tq_async_close. */
typedef void (*tq_async_state_fn)(tq_async *a, tq_async_state state, int reason, void *arg);

/** Options of tq_async_open. Fill with tq_async_options_init, then change
 * what differs. */
typedef struct tq_async_options {
  /** Daemon socket; NULL: TQ_DEFAULT_SOCKET_PATH. Copied by tq_async_open;
   * at most 107 characters. */
  const char *path;
  /** Deadline of every request, in ms after the call that queued it
   * (default 10000; 0 is refused). */
  uint32_t timeout_ms;
  /** Most requests on the socket at once (default 256; 0 is refused).
   * Each one is an answer the daemon may have to queue while this client
   * does not read: keep it below what the daemon queues for one client
   * (tqd: 1024 packets, its --queue-limit, notifications of a subscription
   * included), or a client that reads late is dropped by the daemon. */
  uint32_t max_in_flight;
  /** Reconnect delays in ms. reconnect_min_ms 0: no reconnect (default).
   * Otherwise the first attempt after a loss waits about the minimum, and
   * each failed attempt doubles the delay up to reconnect_max_ms (which
   * must not be below the minimum): about 100, 200, 400 ms for a minimum
   * of 100. Every delay is shortened by a random part of up to a quarter,
   * so that many clients do not retry in step. A connection that stayed up
   * at least reconnect_max_ms resets the delay to the minimum; after a
   * shorter one, the first attempt waits as long as the attempt that made
   * that connection did. @{ */
  uint32_t reconnect_min_ms;
  uint32_t reconnect_max_ms;
  /** @} */
  /** Told of connection changes (may be NULL). @{ */
  tq_async_state_fn state_cb;
  void *state_arg;
  /** @} */
  /** The user id the daemon must run as; TQ_ASYNC_ANY_PEER: none (default).
   * Checked against the kernel's credentials of the daemon (SO_PEERCRED)
   * at every connection, the first and each reconnect, before anything is
   * sent: a daemon restarted as another user is not trusted because an
   * earlier one was. */
  uint32_t peer_uid;
  /** The same by user name (or a decimal id when no user has that name),
   * resolved once by tq_async_open; NULL: none (default). Give peer_user
   * or peer_uid, not both. */
  const char *peer_user;
  /** Nonzero: refuse a socket whose directories another user could change
   * (see require_safe_path of tq_open_options), checked before every
   * connect, the first and each reconnect. A refusal prints one line; at
   * open it gives NULL with TQ_ERR_ERROR and errno EPERM, at a reconnect
   * the attempt fails with EPERM as a connect would. 0 (default): no such
   * check. */
  uint32_t require_safe_path;
} tq_async_options;

/** Fills o with the defaults above. @param o  the options; NULL: nothing */
TQ_API void tq_async_options_init(tq_async_options *o);

/** Opens a handle. Never waits for the daemon.
 * Without reconnect, a daemon that is not there gives NULL with
 * TQ_ERR_SHUTDOWN, and errno then holds the reason the connect failed
 * (ENOENT: no socket at the path, ECONNREFUSED: nobody listens, EACCES,
 * ...); a daemon that runs as another user than the one required gives
 * NULL with TQ_ERR_ERROR and errno EACCES (errno is left alone on the
 * other results). With reconnect, and also without it when the daemon's
 * listen backlog is full (EAGAIN: a burst of opens), the handle is
 * returned connecting (a wrong peer is then reported as
 * TQ_ASYNC_WRONG_PEER by tq_async_process), and requests made meanwhile
 * wait (within their deadlines) for the connection. Other failures give
 * NULL with TQ_ERR_INVALID (bad options, a peer_user that names no user)
 * or TQ_ERR_ERROR (no memory or descriptors). Without reconnect a
 * connecting handle tries again every millisecond while the backlog is
 * full; should it find no daemon, it goes down as after a lost connection
 * (TQ_ASYNC_DISCONNECTED with the connect's errno). Release with
 * tq_async_close.
 * @param o  the options; NULL takes the defaults
 * @param err  where the result goes, TQ_ERR_NONE on success (may be NULL)
 * @return the handle; NULL on failure, with the reason in *err */
TQ_API tq_async *tq_async_open(const tq_async_options *o, tq_error *err);

/** One descriptor, the same for the handle's whole life (across
 * reconnects), that is readable whenever tq_async_process has work: an
 * answer, a notification, a deadline, a reconnect attempt, output that can
 * now be written, a callback that is due. Poll it for reading; never read,
 * write or close it.
 * @param a  the handle
 * @return the descriptor; -1 for a NULL handle */
TQ_API int tq_async_fd(tq_async *a);

/** When tq_async_process has timed work (a deadline, a reconnect attempt).
 * For loops that keep their own timers; polling tq_async_fd is enough.
 * @param a  the handle
 * @return the milliseconds until then; 0 when work is due now; -1 when
 * nothing is timed (or for a NULL handle) */
TQ_API int tq_async_timeout_ms(tq_async *a);

/** Never blocks. Reads the packets that are there (at most 1024 per call;
 * the descriptor stays readable while more wait), writes what is queued,
 * expires deadlines, reconnects, and runs the callbacks that are due. It
 * takes about 66 KiB of the calling thread's stack (the receive buffers of
 * two packets of up to 32 KiB each) besides what the callbacks take.
 * @param a  the handle
 * @return how many callbacks ran (0 or more), or one of two negative
 * values that the caller must tell apart:
 *   -1  the handle is down for good (lost without reconnect, or a NULL
 *       handle); it still exists, and only tq_async_close is left to call.
 *   -2  a callback closed the handle during this call: it is gone, and
 *       must not be passed to any call again, tq_async_close included
 *       (a second close of freed memory cannot be made harmless). */
TQ_API int tq_async_process(tq_async *a);

/** Closes the handle at any time, from inside any of its callbacks too
 * (then when that callback returns). Never blocks. Every pending reply
 * callback runs once with TQ_ERR_SHUTDOWN, and every watch callback a last
 * time with TQ_ERR_SHUTDOWN, before the memory goes; calls made from those
 * callbacks return TQ_ERR_SHUTDOWN.
 * @param a  the handle; NULL is a harmless no-op */
TQ_API void tq_async_close(tq_async *a);

/* ------------------------------------------------------------------------ */
/* Values                                                                    */
/* ------------------------------------------------------------------------ */

/** A typed value: what tq_async_set sends and what a get or watch delivers.
 * data holds len bytes laid out as the value type says (tq.h), followed by
 * a NUL byte so that a text can be printed as it stands. */
typedef struct tq_async_value {
  int32_t type;                       /**< TQ_TYPE_* */
  uint32_t len;                       /**< 0 to TQ_MAX_VALUE_LEN */
  uint8_t data[TQ_MAX_VALUE_LEN + 1]; /**< the len bytes, then a NUL */
} tq_async_value;

/** Constructors, one per value type, with the checks of the typed set calls
 * of tq.h: a NULL record, text or address gives TQ_ERR_INVALID, a text of
 * more than 256 characters TQ_ERR_TOO_LONG; the record is then left as it
 * was.
 * @param v  the record to fill
 * @param b  the bool: its low 8 bits, as they are
 * @return TQ_ERR_NONE, or one of the two failures above */
TQ_API tq_error tq_async_value_bool(tq_async_value *v, int b);
/** The numbers of tq_async_value_bool's family.
 * @param v  the record to fill
 * @param x  the number
 * @return as for tq_async_value_bool @{ */
TQ_API tq_error tq_async_value_uint(tq_async_value *v, uint32_t x);
TQ_API tq_error tq_async_value_int(tq_async_value *v, int32_t x);
TQ_API tq_error tq_async_value_int64(tq_async_value *v, int64_t x);
TQ_API tq_error tq_async_value_float(tq_async_value *v, float x);
/** @} */
/** The texts of tq_async_value_bool's family.
 * @param v  the record to fill
 * @param text  the text, NUL-terminated
 * @return as for tq_async_value_bool @{ */
TQ_API tq_error tq_async_value_ascii(tq_async_value *v, const char *text);
TQ_API tq_error tq_async_value_string(tq_async_value *v, const char *text);
TQ_API tq_error tq_async_value_enum(tq_async_value *v, const char *text);
/** @} */
/** The MAC address of tq_async_value_bool's family.
 * @param v  the record to fill
 * @param mac  the address, 6 bytes
 * @return as for tq_async_value_bool */
TQ_API tq_error tq_async_value_mac(tq_async_value *v, const void *mac);
/** The IP addresses of tq_async_value_bool's family.
 * @param v  the record to fill
 * @param addr  the address, 4 bytes (IPv4) or 16 (IPv6)
 * @return as for tq_async_value_bool @{ */
TQ_API tq_error tq_async_value_ipv4(tq_async_value *v, const void *addr);
TQ_API tq_error tq_async_value_ipv6(tq_async_value *v, const void *addr);
/** @} */

/** Reads a value into buf of cap bytes as the typed get calls of tq.h do: a
 * value that fits is copied and the rest of buf is zero-filled.
 * @param v  the value
 * @param type  the type expected, TQ_TYPE_*
 * @param buf, cap  the output and its size in bytes
 * @return TQ_ERR_NONE; TQ_ERR_INVALID for a NULL record or buffer or a cap
 * of 0; TQ_ERR_TOO_LONG, buf untouched, for a value longer than cap;
 * TQ_ERR_TYPE for a type other than type (over TQ_ERR_TOO_LONG, and after
 * the copy when it fits) */
TQ_API tq_error tq_async_value_read(const tq_async_value *v, int32_t type, void *buf, uint32_t cap);

/* ------------------------------------------------------------------------ */
/* Requests                                                                  */
/* ------------------------------------------------------------------------ */

/** What a request or watch was: the op of its reply. */
typedef enum tq_async_op {
  TQ_ASYNC_GET = 1,
  TQ_ASYNC_SET = 2,
  TQ_ASYNC_FIELDINFO = 3, /**< also by index */
  TQ_ASYNC_LOCK = 4,
  TQ_ASYNC_UNLOCK = 5,
  TQ_ASYNC_SUBSCRIBE = 6,
  TQ_ASYNC_UNSUBSCRIBE = 7,
  TQ_ASYNC_WATCH = 8
} tq_async_op;

/** What a reply callback receives. */
typedef struct tq_async_reply {
  tq_async_id id;    /**< of the request or watch */
  tq_async_op op;    /**< what it was */
  tq_error status;   /**< see the top of this header */
  const char *table; /**< as requested (cut to 63 characters) */
  uint32_t row;      /**< as requested */
  /** As requested; for a field-information request by index, the name the
   * daemon sent (empty without an answer). */
  const char *field;
  /** Get and watch with TQ_ERR_NONE: the value. Field information, from any
   * answer of the daemon (also with a non-zero result): type is the
   * field's value type and, for an enumeration, data holds the list of
   * values. Otherwise type 0 and len 0. */
  tq_async_value value;
  /** Field information: the field's length as the daemon sent it; else 0. */
  uint32_t length;
} tq_async_reply;

/** Reply callback of a request, and watch callback. reply is valid during
 * the call only. */
typedef void (*tq_async_reply_fn)(tq_async *a, const tq_async_reply *reply, void *arg);

/**
 * Request calls. Each checks its arguments, queues one request and returns
 * at once. Names are cut to 63 characters. The daemon may see the request
 * before the call returns.
 *
 * @param a  the handle
 * @param table, row, field  what the request is about
 * @param cb, arg  the reply callback (may be NULL: nothing is called) and
 * its argument
 * @param id  where the request's id goes (may be NULL)
 * @return TQ_ERR_NONE with the request's id in *id, after which cb runs
 * exactly once with arg; otherwise nothing is queued and cb never runs:
 * TQ_ERR_INVALID for a NULL handle, table or (where one is needed) field,
 * TQ_ERR_TOO_LONG for a set value longer than 256 bytes, TQ_ERR_ERROR for
 * no memory, TQ_ERR_SHUTDOWN when the handle is down for good or closing.
 */
TQ_API tq_error tq_async_get(tq_async *a, const char *table, uint32_t row, const char *field,
                             tq_async_reply_fn cb, void *arg, tq_async_id *id);
/** value is copied; its type and len go out as they are.
 * @param a, table, row, field, cb, arg, id  as for tq_async_get
 * @param value  the value to set
 * @return as for tq_async_get */
TQ_API tq_error tq_async_set(tq_async *a, const char *table, uint32_t row, const char *field,
                             const tq_async_value *value, tq_async_reply_fn cb, void *arg,
                             tq_async_id *id);
/** field NULL or empty asks for field number 0.
 * @param a, table, row, field, cb, arg, id  as for tq_async_get
 * @return as for tq_async_get */
TQ_API tq_error tq_async_fieldinfo(tq_async *a, const char *table, uint32_t row, const char *field,
                                   tq_async_reply_fn cb, void *arg, tq_async_id *id);
/** The low 8 bits of number are sent; the reply carries the field's name.
 * @param a, table, row, cb, arg, id  as for tq_async_get
 * @param number  the field's number
 * @return as for tq_async_get */
TQ_API tq_error tq_async_fieldinfo_byindex(tq_async *a, const char *table, uint32_t row, int number,
                                           tq_async_reply_fn cb, void *arg, tq_async_id *id);
/** Table locks, relayed to the daemon as tq_lock_table and tq_unlock_table
 * do.
 * @param a, table, cb, arg, id  as for tq_async_get
 * @return as for tq_async_get @{ */
TQ_API tq_error tq_async_lock(tq_async *a, const char *table, tq_async_reply_fn cb, void *arg,
                              tq_async_id *id);
TQ_API tq_error tq_async_unlock(tq_async *a, const char *table, tq_async_reply_fn cb, void *arg,
                                tq_async_id *id);
/** @} */
/** Subscribes to, or unsubscribes from, the change notifications of a
 * table. The handle remembers every table subscribed with success and
 * subscribes again after a reconnect. An unsubscribe of a table that a
 * watch still needs is not sent: it succeeds for the application, and the
 * handle keeps the subscription for the watch.
 * @param a, table, cb, arg, id  as for tq_async_get
 * @param on  non-zero subscribes, 0 unsubscribes
 * @return as for tq_async_get */
TQ_API tq_error tq_async_subscribe(tq_async *a, const char *table, int on, tq_async_reply_fn cb,
                                   void *arg, tq_async_id *id);

/** Cancels an accepted request.
 * @param a, id  the handle and the request's id
 * @return TQ_ERR_NONE, and its callback runs once, with TQ_ERR_CANCELLED,
 * from the next tq_async_process (its answer, if one comes, is dropped; a
 * request already on the socket may still take effect in the daemon).
 * TQ_ERR_NOT_FOUND when id names no request that is still pending (one that
 * has completed is left as it was); TQ_ERR_INVALID for a NULL handle. */
TQ_API tq_error tq_async_cancel(tq_async *a, tq_async_id id);

/* ------------------------------------------------------------------------ */
/* Notifications and watches                                                 */
/* ------------------------------------------------------------------------ */

/** Notification callback: table, row, field of a change, as the daemon sent
 * them (the field may be empty), on the loop's thread, in packet order with
 * the replies. It gets every notification of the connection, also those of
 * tables subscribed only for watches. */
typedef void (*tq_async_notify_fn)(tq_async *a, const char *table, uint32_t row, const char *field,
                                   void *arg);

/** Installs (cb NULL: removes) the notification callback.
 * @param a  the handle
 * @param cb, arg  the callback and its argument
 * @return TQ_ERR_NONE; TQ_ERR_INVALID for a NULL handle */
TQ_API tq_error tq_async_on_notify(tq_async *a, tq_async_notify_fn cb, void *arg);

/**
 * Watches one field: cb first gets its current value, then the new value
 * after every change (op TQ_ASYNC_WATCH; status TQ_ERR_NONE with the value,
 * or the error of a failed read). The handle subscribes to the table before
 * its first read, so that no change falls into the gap; it keeps at most
 * one read of a field in flight, and changes that arrive during a read cause
 * exactly one more read, so a burst of changes gives a few callbacks, the
 * last with the final value. After the first, a callback runs only when the
 * status or value differs from the last one delivered, also after a
 * reconnect (where every watch is read again). A notification with an empty
 * field name counts as a change of every watched field of its table and
 * row. A failed subscribe is delivered as the status and tried again at the
 * next reconnect.
 *
 * The watch lasts until tq_async_unwatch, or tq_async_close, or the loss of
 * the connection without reconnect; cb then runs a last time, with
 * TQ_ERR_CANCELLED, TQ_ERR_SHUTDOWN or TQ_ERR_SHUTDOWN respectively, after
 * which arg is no longer used.
 *
 * @param a, table, row, field, id  as for tq_async_get
 * @param cb, arg  the watch callback and its argument
 * @return as for tq_async_get
 */
TQ_API tq_error tq_async_watch(tq_async *a, const char *table, uint32_t row, const char *field,
                               tq_async_reply_fn cb, void *arg, tq_async_id *id);
/** Ends a watch: its callback's last run (TQ_ERR_CANCELLED) comes from the
 * next tq_async_process.
 * @param a, id  the handle and the watch's id
 * @return TQ_ERR_NONE; TQ_ERR_NOT_FOUND when id names no live watch,
 * TQ_ERR_INVALID for a NULL handle */
TQ_API tq_error tq_async_unwatch(tq_async *a, tq_async_id id);

#ifdef __cplusplus
}
#endif

#endif /* TQ_ASYNC_H */
