/**
 * @file
 * tq.h - public interface of libtq, the client library of the configuration
 * store daemon.
 *
 * The library talks to the daemon over one AF_UNIX sequenced-packet socket
 * per handle, one PDU per packet. This header first declares the client
 * calls an application uses (handle, status codes, typed values, field
 * information, subscriptions, value texts), then the layers beneath them,
 * exported so that a daemon, a tool or a test can use the same pieces:
 *
 * @verbatim
 *   muxdx_*      the PDU record and its tag-length-value codec
 *   tq_*socket*  the socket transport (client connect, daemon listen,
 *                send one PDU, receive one PDU with a deadline)
 *   tqtrans_*    the per-handle transaction engine
 *   tqntf_*      the per-handle notification dispatcher
 *   sortedSet_*  a sorted set of record pointers
 *   tq_atomic_*, tq_refcnt_*, tq_nowms
 *                atomic counters, reference counters, millisecond clock
 * @endverbatim
 *
 * Conventions of the client calls:
 *
 *  1. A NULL handle, or a NULL argument that a call needs, gives
 *     TQ_ERR_INVALID with nothing allocated or sent. tq_destroy(NULL) does
 *     nothing. No call may be made on a handle after tq_destroy.
 *  2. Every call that talks to the daemon blocks the calling thread until
 *     the daemon answers, 10 seconds pass (TQ_ERR_TIMEOUT), or the handle
 *     stops (TQ_ERR_SHUTDOWN: tq_destroy, or the connection is lost). A
 *     signal does not end the wait.
 *  3. Outputs: a get writes its output only when the daemon sent a value
 *     that fits, the value's bytes followed by zero bytes up to the end of
 *     the output. That is so after TQ_ERR_NONE, and after TQ_ERR_TYPE when
 *     the value sent was of another type: the output then holds that
 *     type's bytes, not those of the type asked for. After any other
 *     result (TQ_ERR_TOO_LONG, or a TQ_ERR_TYPE of the daemon's own,
 *     included) the output is untouched.
 *  4. A text get (ascii, string, enum) is NUL-terminated only when the
 *     value is shorter than the buffer: a value as long as the buffer fills
 *     it without a NUL. A buffer of TQ_MAX_VALUE_LEN + 1 bytes always ends
 *     in a NUL.
 *  5. Table and field names are copied into each request, cut to their
 *     first TQ_MAX_NAME_LEN characters. The library keeps no pointer to an
 *     argument after a call returns, except the argument of a callback
 *     (tq_error_cb, tq_subscribe_cb), which must stay valid until the
 *     callback is replaced or the handle is closed. Texts handed to a
 *     callback are valid during the callback only. tq_error_string returns
 *     constants.
 *  6. Threads: any number of threads may call on one handle at once. The
 *     library's own threads run the callbacks: the error callback on the
 *     handle's worker thread, the subscriber callback on up to three pool
 *     threads at once (so it must be safe to run concurrently). What a
 *     callback may call is stated at each call below; no callback may call
 *     tq_destroy. Each library thread has a stack of its own size, not
 *     the process default: the worker 128 KiB, each pool thread 96 KiB
 *     (four times as much in sanitizer builds), or the sizes given to
 *     tq_open (tq_open.h); never below the system's PTHREAD_STACK_MIN
 *     (128 KiB on MIPS). With the defaults a callback may use about
 *     70 KiB of stack on the worker and 88 KiB on a pool thread.
 *  7. Diagnostics are single lines on standard error, or go to the
 *     function installed with tq_log_set (tq_log.h) with their level
 *     instead; either way they never change errno or a result.
 *
 * The lower layers return 0 on success and an errno value or a small
 * negative number on failure, as each function states. Records that callers
 * embed or allocate are declared in full; the client handle is opaque.
 *
 * Valid C11 and C++.
 */
#ifndef TQ_H
#define TQ_H

#include <pthread.h>
#include <stdint.h>

/** Marks a declaration that libtq.so exports. */
#define TQ_API __attribute__((visibility("default")))

/* The version macros and calls: TQ_VERSION_*, tq_version. */
#include "tq_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Default path of the daemon socket; its lock file is the path + ".lock". */
#define TQ_DEFAULT_SOCKET_PATH "/tmp/tq/sock"

/** Longest value, in bytes, that a PDU carries. */
#define TQ_MAX_VALUE_LEN 256
/** Longest table or field name, in characters; longer ones are cut. */
#define TQ_MAX_NAME_LEN 63

/* ======================================================================== */
/* Client calls                                                             */
/* ======================================================================== */

/**
 * @defgroup tq_client Client calls
 * What an application uses: the handle, status codes, typed values, field
 * information, subscriptions and value texts (the conventions at the top
 * of tq.h hold for all of them).
 * @{
 */

/* ------------------------------------------------------------------------ */
/* Status codes                                                             */
/* ------------------------------------------------------------------------ */

/** The result of every client call. Codes are never renumbered and their
 * texts never change; new codes may be added after the last one, so treat
 * an unknown code like TQ_ERR_UNKNOWN. */
typedef enum tq_error {
  /** "No error": the call did what it was asked. */
  TQ_ERR_NONE = 0,
  /** "Timeout": the daemon did not answer within 10 seconds. */
  TQ_ERR_TIMEOUT = 1,
  /** "Shutdown": the handle's connection ended before or while the call
   * ran (it was lost, a request could not be sent, or tq_destroy ran).
   * Every later call that talks to the daemon returns it too; there is no
   * reconnection. */
  TQ_ERR_SHUTDOWN = 2,
  /** "Item not found": the daemon knows no such table, row or field. */
  TQ_ERR_NOT_FOUND = 3,
  /** "Value too long": a set value over TQ_MAX_VALUE_LEN bytes (nothing
   * sent), or a received value larger than the caller's buffer. */
  TQ_ERR_TOO_LONG = 4,
  /** "Invalid input": a bad handle or a missing argument (nothing sent). */
  TQ_ERR_INVALID = 5,
  /** "Incorrect type": the field has another type than the call's. */
  TQ_ERR_TYPE = 6,
  /** "Incompatible value encoding": the daemon refused the value's bytes. */
  TQ_ERR_ENCODING = 7,
  /** "Error": the daemon refused the request, or no memory for it. */
  TQ_ERR_ERROR = 8,
  /** "Unknown Error": an answer or an internal failure without a code of
   * its own (a daemon result code the library does not know, a request the
   * engine could not take, a callback change the dispatcher did not take). */
  TQ_ERR_UNKNOWN = 9,
  /** "Cancelled": the caller cancelled the call before it completed (calls
   * of the event-loop client); no blocking call returns it. */
  TQ_ERR_CANCELLED = 10
} tq_error;

/** The text of a code, as quoted above. Any thread.
 * @param code  a tq_error, or any other value
 * @return a constant of the library; "Unknown Error" for a value that is
 * no code */
TQ_API const char *tq_error_string(tq_error code);

/* ------------------------------------------------------------------------ */
/* Handle                                                                   */
/* ------------------------------------------------------------------------ */

/** A blocking client handle (opaque): one connection to the daemon, its
 * worker thread and its notification dispatcher. */
typedef struct tq_handle tq_handle;

/** Error callback: the connection to the daemon was lost. */
typedef void (*tq_error_fn)(void *arg);

/** Opens a handle on the daemon: connects, starts the handle's worker
 * thread and its notification dispatcher. The caller owns the handle and
 * closes it with tq_destroy. Any thread.
 * @param path  the daemon's socket (NULL: TQ_DEFAULT_SOCKET_PATH)
 * @return the handle; NULL on failure (no daemon, no memory, no thread),
 * with nothing left behind */
TQ_API tq_handle *tq_init_ex(const char *path);
/** tq_init_ex(NULL). @return its result */
TQ_API tq_handle *tq_init(void);

/** Closes the handle: every call still waiting on another thread returns
 * (TQ_ERR_SHUTDOWN), the library's threads end, and the handle is freed
 * once the last of them lets go, maybe inside this call. It does not wait
 * for the threads. Call it only when no other call on the handle can
 * start, and make none afterwards. Never from a callback.
 * @param h  the handle; NULL, or a handle already closed: nothing */
TQ_API void tq_destroy(tq_handle *h);

/** Installs (or, with NULL, removes) the callback told once on the worker
 * thread when the connection to the daemon is lost, after every waiting
 * call has returned TQ_ERR_SHUTDOWN; tq_destroy never triggers it. There
 * is no reconnection: the application closes the handle and opens a new
 * one. Any thread, callbacks included. Inside it every call that talks to
 * the daemon returns TQ_ERR_SHUTDOWN at once.
 * @param h  the handle
 * @param cb, arg  the callback and its argument
 * @return TQ_ERR_NONE; TQ_ERR_INVALID for a NULL handle */
TQ_API tq_error tq_error_cb(tq_handle *h, tq_error_fn cb, void *arg);

/** Table locks, relayed to the daemon (what a lock does is the daemon's
 * business). May be called inside a subscriber callback.
 * @param h  the handle
 * @param table  the table's name
 * @return the daemon's verdict, or the call's own failure (conventions 1
 * and 2) @{ */
TQ_API tq_error tq_lock_table(tq_handle *h, const char *table);
TQ_API tq_error tq_unlock_table(tq_handle *h, const char *table);
/** @} */

/* ------------------------------------------------------------------------ */
/* Typed values                                                             */
/* ------------------------------------------------------------------------ */

/** Value type codes. @{ */
#define TQ_TYPE_BOOL 0   /**< 1 byte */
#define TQ_TYPE_INT 1    /**< 4 bytes, host order; signed and unsigned */
#define TQ_TYPE_INT64 2  /**< 8 bytes, host order */
#define TQ_TYPE_ASCII 3  /**< text without NUL */
#define TQ_TYPE_STRING 4 /**< text without NUL */
#define TQ_TYPE_ENUM 5   /**< text without NUL */
#define TQ_TYPE_MAC 6    /**< 6 bytes */
#define TQ_TYPE_FLOAT 7  /**< 4 bytes, IEEE-754 single, host order */
#define TQ_TYPE_IPV4 8   /**< 4 bytes, first octet first */
#define TQ_TYPE_IPV6 9   /**< 16 bytes, network order */
/** @} */

/** Sets the field at (table, row, field). The value travels as its bytes,
 * unchecked by the library. A bool sends the low 8 bits of value as they
 * are; a text its characters without the NUL (over TQ_MAX_VALUE_LEN of
 * them: TQ_ERR_TOO_LONG, nothing sent). Any thread; may be called inside
 * a subscriber callback.
 * @param h  the handle
 * @param table, row, field  the field
 * @param value  its new value
 * @return the daemon's verdict, or the call's own failure (conventions 1
 * and 2, TQ_ERR_TOO_LONG) @{ */
TQ_API tq_error tq_set_bool(tq_handle *h, const char *table, uint32_t row, const char *field,
                            int value);
TQ_API tq_error tq_set_uint(tq_handle *h, const char *table, uint32_t row, const char *field,
                            uint32_t value);
TQ_API tq_error tq_set_int(tq_handle *h, const char *table, uint32_t row, const char *field,
                           int32_t value);
TQ_API tq_error tq_set_int64(tq_handle *h, const char *table, uint32_t row, const char *field,
                             int64_t value);
TQ_API tq_error tq_set_float(tq_handle *h, const char *table, uint32_t row, const char *field,
                             float value);
TQ_API tq_error tq_set_ascii(tq_handle *h, const char *table, uint32_t row, const char *field,
                             const char *value);
TQ_API tq_error tq_set_string(tq_handle *h, const char *table, uint32_t row, const char *field,
                              const char *value);
TQ_API tq_error tq_set_enum(tq_handle *h, const char *table, uint32_t row, const char *field,
                            const char *value);
/** @} */
/** Address values are raw bytes: 6 for a MAC address, 4 for IPv4 (first
 * octet first), 16 for IPv6 (network order), as tq_string2mac/ipv4/ipv6
 * produce them; otherwise as tq_set_bool.
 * @param h, table, row, field  as for tq_set_bool
 * @param mac  the 6 bytes
 * @return as for tq_set_bool */
TQ_API tq_error tq_set_mac(tq_handle *h, const char *table, uint32_t row, const char *field,
                           const void *mac);
/** The IPv4 and IPv6 forms of tq_set_mac.
 * @param h, table, row, field  as for tq_set_bool
 * @param addr  the 4 or 16 bytes
 * @return as for tq_set_bool @{ */
TQ_API tq_error tq_set_ipv4(tq_handle *h, const char *table, uint32_t row, const char *field,
                            const void *addr);
TQ_API tq_error tq_set_ipv6(tq_handle *h, const char *table, uint32_t row, const char *field,
                            const void *addr);
/** @} */

/** Gets the field at (table, row, field) into the output, as conventions 3
 * and 4 say. Fixed-size gets write 1 (bool), 4, 8, 4 (float), 6 (MAC), 4
 * (IPv4) or 16 (IPv6) bytes at the output address; text gets at most size
 * bytes (size 0: TQ_ERR_INVALID). A NULL output gives TQ_ERR_INVALID
 * before anything else. Any thread; may be called inside a subscriber
 * callback.
 * @param h  the handle
 * @param table, row, field  the field
 * @param out  the output
 * @return the daemon's verdict, or the call's own failure (conventions 1
 * to 3, TQ_ERR_TOO_LONG) @{ */
TQ_API tq_error tq_get_bool(tq_handle *h, const char *table, uint32_t row, const char *field,
                            void *out);
TQ_API tq_error tq_get_uint(tq_handle *h, const char *table, uint32_t row, const char *field,
                            uint32_t *out);
TQ_API tq_error tq_get_int(tq_handle *h, const char *table, uint32_t row, const char *field,
                           int32_t *out);
TQ_API tq_error tq_get_int64(tq_handle *h, const char *table, uint32_t row, const char *field,
                             int64_t *out);
TQ_API tq_error tq_get_float(tq_handle *h, const char *table, uint32_t row, const char *field,
                             float *out);
/** @} */
/** The text gets of tq_get_bool's family.
 * @param h, table, row, field  as for tq_get_bool
 * @param buf, size  the output and its size in bytes
 * @return as for tq_get_bool @{ */
TQ_API tq_error tq_get_ascii(tq_handle *h, const char *table, uint32_t row, const char *field,
                             char *buf, uint32_t size);
TQ_API tq_error tq_get_string(tq_handle *h, const char *table, uint32_t row, const char *field,
                              char *buf, uint32_t size);
TQ_API tq_error tq_get_enum(tq_handle *h, const char *table, uint32_t row, const char *field,
                            char *buf, uint32_t size);
/** @} */
/** The MAC get of tq_get_bool's family.
 * @param h, table, row, field  as for tq_get_bool
 * @param mac  the output, 6 bytes
 * @return as for tq_get_bool */
TQ_API tq_error tq_get_mac(tq_handle *h, const char *table, uint32_t row, const char *field,
                           void *mac);
/** The IPv4 and IPv6 gets of tq_get_bool's family.
 * @param h, table, row, field  as for tq_get_bool
 * @param addr  the output, 4 or 16 bytes
 * @return as for tq_get_bool @{ */
TQ_API tq_error tq_get_ipv4(tq_handle *h, const char *table, uint32_t row, const char *field,
                            void *addr);
TQ_API tq_error tq_get_ipv6(tq_handle *h, const char *table, uint32_t row, const char *field,
                            void *addr);
/** @} */

/* ------------------------------------------------------------------------ */
/* Field information                                                        */
/* ------------------------------------------------------------------------ */

/** Field information: value type and length into type_out and len_out
 * (both needed: NULL gives TQ_ERR_INVALID before anything else), written
 * whenever the daemon answered, also with a non-zero result. For an
 * enumeration the list of its values goes into enum_buf (may be NULL),
 * copied only when shorter than enum_size, then NUL-padded. Any thread;
 * may be called inside a subscriber callback.
 * @param h  the handle
 * @param table, row, field  the field
 * @param type_out, len_out  the outputs of its type and length
 * @param enum_buf, enum_size  the output of an enumeration's values and its
 * size in bytes
 * @return the daemon's verdict, or the call's own failure (conventions 1
 * and 2) */
TQ_API tq_error tq_get_fieldinfo(tq_handle *h, const char *table, uint32_t row, const char *field,
                                 int32_t *type_out, uint32_t *len_out, char *enum_buf,
                                 uint32_t enum_size);
/** The same by field number (its low 8 bits are sent); also the field's
 * name into name_buf (may be NULL), cut to name_size - 1 characters and
 * NUL-terminated.
 * @param h, table, row, type_out, len_out, enum_buf, enum_size  as for
 * tq_get_fieldinfo
 * @param number  the field's number
 * @param name_buf, name_size  the output of its name and its size in bytes
 * @return as for tq_get_fieldinfo */
TQ_API tq_error tq_get_fieldinfo_byindex(tq_handle *h, const char *table, uint32_t row, int number,
                                         int32_t *type_out, uint32_t *len_out, char *name_buf,
                                         uint32_t name_size, char *enum_buf, uint32_t enum_size);

/* ------------------------------------------------------------------------ */
/* Subscriptions                                                            */
/* ------------------------------------------------------------------------ */

/** Subscriber callback: table, row, field, argument. Runs on up to three
 * pool threads at once; the texts are valid during the call only. */
typedef void (*tq_subscriber_fn)(const char *table, uint32_t row, const char *field, void *arg);

/** Subscribes to, or unsubscribes from, the change notifications of a
 * table. A successful unsubscribe returns only once every notification
 * that came before the daemon's answer has been taken off the handle's
 * queue (a callback for one may still be running on another pool thread);
 * when the handle closes first it returns TQ_ERR_SHUTDOWN. Any thread.
 * Inside a subscriber callback an unsubscribe waits for another pool
 * thread: with all three doing so, none returns.
 * @param h  the handle
 * @param table  the table's name
 * @param flag  non-zero subscribes, 0 unsubscribes
 * @return the daemon's verdict, or the call's own failure (conventions 1
 * and 2) */
TQ_API tq_error tq_subscribe(tq_handle *h, const char *table, uint8_t flag);

/** Installs the subscriber callback (NULL stops delivery): every
 * notification taken off the queue after the call returns goes to it. It
 * talks only to the dispatcher, so it works after the connection is lost.
 * Any thread and the error callback; inside a subscriber callback it waits
 * for another pool thread, as an unsubscribe does.
 * @param h  the handle
 * @param cb, arg  the callback and its argument
 * @return TQ_ERR_NONE; TQ_ERR_INVALID for a NULL handle; TQ_ERR_UNKNOWN
 * when the change could not be queued; TQ_ERR_SHUTDOWN when the handle
 * closed before the change was seen to be applied */
TQ_API tq_error tq_subscribe_cb(tq_handle *h, tq_subscriber_fn cb, void *arg);

/* ------------------------------------------------------------------------ */
/* Value texts                                                              */
/* ------------------------------------------------------------------------ */

/** Validators. They look at exactly len bytes, a NUL among them judged
 * like any other byte. tq_verify_utf8_encoding checks the structure only
 * (sequences of 1 to 6 bytes; overlong forms pass).
 * @param bytes, len  the bytes and their number
 * @return 1 valid, 0 invalid @{ */
TQ_API int tq_verify_printable_ascii(const void *bytes, uint32_t len);
TQ_API int tq_verify_utf8_encoding(const void *bytes, int32_t len);
/** @} */
/** Parsers of the address texts into the bytes the address sets take.
 * The output is written only on success (IPv6: not to
 * be used after a failure). IPv4: four decimal numbers of 0 to 255 joined
 * by dots; MAC: six numbers of one or two hexadecimal digits joined by
 * runs of '-', ':' and ' '; IPv6: the standard text forms. White space
 * before a number and leading zeros are accepted (010 is ten); a minus
 * sign, a 0x prefix and anything after the last number are not. Stateless;
 * any thread.
 * @param text  the text, NUL-terminated
 * @param out  the output
 * @return 0 success, 1 failure @{ */
TQ_API int tq_string2ipv4(const char *text, uint8_t out[4]);
TQ_API int tq_string2ipv6(const char *text, uint8_t out[16]);
TQ_API int tq_string2mac(const char *text, uint8_t out[6]);
/** @} */

/** @} */

/* ======================================================================== */
/* The layers beneath                                                       */
/* ======================================================================== */

/**
 * @defgroup tq_lower For daemons and tests
 * The layers beneath the client calls, exported so that a daemon, a tool
 * or a test can use the same pieces: the codec, the socket transport, the
 * transaction engine, the notification dispatcher, the sorted set and the
 * counters. An application needs none of them.
 * @{
 */

/* ------------------------------------------------------------------------ */
/* Atomic counters, reference counters, clock                               */
/* ------------------------------------------------------------------------ */

/** A 32-bit integer changed only through tq_atomic_* (sequentially
 * consistent, lock-free). Arithmetic wraps. */
typedef struct tq_atomic {
  int32_t value; /**< the value; read and change it through tq_atomic_* only */
} tq_atomic;

/** A reference counter embedded in the object it keeps alive. release is
 * called with release_arg when the count drops from 1 to 0. */
typedef struct tq_refcnt {
  tq_atomic count;            /**< the references */
  void (*release)(void *arg); /**< called when the count drops to 0 */
  void *release_arg;          /**< release's argument */
} tq_refcnt;

/** Sets the value; not atomic (before the counter is shared).
 * @param a, value  the counter and its value */
TQ_API void tq_atomic_init(tq_atomic *a, int32_t value);
/** Nothing to free; for symmetry. @param a  the counter */
TQ_API void tq_atomic_destroy(tq_atomic *a);
/** Adds delta (delta 0 reads).
 * @param a, delta  the counter and the number to add
 * @return the value before the addition */
TQ_API int32_t tq_atomic_adj(tq_atomic *a, int32_t delta);
/** Stores new_value if the value equals expected. Note the argument order:
 * new value first.
 * @param a, new_value, expected  the counter, the value to store, and the
 * value it must hold for that
 * @return the value found */
TQ_API int32_t tq_atomic_cmpxchg(tq_atomic *a, int32_t new_value, int32_t expected);

/** Milliseconds of the monotonic clock.
 * @return them, wrapping modulo 2^32. Compare two readings only by their
 * signed 32-bit difference. */
TQ_API int32_t tq_nowms(void);

/** Count 1, owned by the caller.
 * @param r  the counter
 * @param release, release_arg  called with release_arg when the count
 * drops to 0 */
TQ_API void tq_refcnt_init(tq_refcnt *r, void (*release)(void *arg), void *release_arg);
/** Ends a counter of tq_refcnt_init; nothing to free. @param r  the counter */
TQ_API void tq_refcnt_destroy(tq_refcnt *r);
/** Takes a reference; one taken on a count of 0 is reported on stderr.
 * @param r  the counter */
TQ_API void tq_refcnt_inc(tq_refcnt *r);
/** Drops a reference; the one that drops the last runs release on this
 * thread, after which *r may be gone. @param r  the counter */
TQ_API void tq_refcnt_dec(tq_refcnt *r);

/* ------------------------------------------------------------------------ */
/* Sorted set                                                               */
/* ------------------------------------------------------------------------ */

/** Comparison of two slots; each argument is the address of a slot that
 * holds a record address (the form qsort and bsearch take). */
typedef int (*sortedSet_compare_fn)(const void *slot_a, const void *slot_b);
/** Visitor of sortedSet_foreach: record, its index, the caller's argument. */
typedef void (*sortedSet_visit_fn)(void *record, uint32_t index, void *arg);

/** A set of record addresses without two records that compare equal. The
 * set holds the addresses only; the records stay the caller's. No lock:
 * one thread at a time. */
typedef struct sortedSet {
  uint32_t capacity;            /**< slots allocated in items; 4 or more */
  uint32_t count;               /**< records held */
  void **items;                 /**< slots 0..count-1 in ascending order of compare */
  sortedSet_compare_fn compare; /**< the order of the set */
} sortedSet;

/** A new empty set, freed with sortedSet_destroy.
 * @param capacity  slots to allocate (raised to 4)
 * @param compare  the order of the set
 * @return the set; NULL when memory is exhausted */
TQ_API sortedSet *sortedSet_init(uint32_t capacity, sortedSet_compare_fn compare);
/** Adds a record unless an equal one is held.
 * @param set, record  the set and the record's address
 * @return 0 when added, and also when an equal record is held (the new
 * one is not added); -1 when the set is full and cannot grow */
TQ_API int sortedSet_add(sortedSet *set, void *record);
/** Removes the record equal to key, if any.
 * @param set, key  the set and a record to compare with
 * @return 0 */
TQ_API int sortedSet_rem(sortedSet *set, const void *key);
/** The record equal to key.
 * @param set, key  the set and a record to compare with
 * @return that record, or NULL */
TQ_API void *sortedSet_find(sortedSet *set, const void *key);
/** The smallest record. @param set  the set
 * @return that record, or NULL when the set is empty */
TQ_API void *sortedSet_first(sortedSet *set);
/** The number of records. @param set  the set @return that number */
TQ_API uint32_t sortedSet_len(sortedSet *set);
/** Visits the records in ascending order.
 * @param set  the set
 * @param visit, arg  the visitor and its argument */
TQ_API void sortedSet_foreach(sortedSet *set, sortedSet_visit_fn visit, void *arg);
/** Frees the set (not the records). @param set  the set; NULL does nothing */
TQ_API void sortedSet_destroy(sortedSet *set);

/* ------------------------------------------------------------------------ */
/* PDU record and muxdx codec                                               */
/* ------------------------------------------------------------------------ */

/** PDU kinds: a request of kind k is answered by kind k + 1;
 * MUXDX_PDU_NOTIFY is sent by the daemon unasked; MUXDX_PDU_KINDS is the
 * number of kinds. @{ */
#define MUXDX_PDU_INFO 0
#define MUXDX_PDU_INFO_RSP 1
#define MUXDX_PDU_GET 2
#define MUXDX_PDU_GET_RSP 3
#define MUXDX_PDU_SET 4
#define MUXDX_PDU_SET_RSP 5
#define MUXDX_PDU_SUBSCRIBE 6
#define MUXDX_PDU_SUBSCRIBE_RSP 7
#define MUXDX_PDU_LOCK 8
#define MUXDX_PDU_LOCK_RSP 9
#define MUXDX_PDU_NOTIFY 10
#define MUXDX_PDU_KINDS 11
/** @} */

/** Tags of the items of a PDU. @{ */
#define MUXDX_TAG_COOKIE 'C'
#define MUXDX_TAG_TABLE 'T'
#define MUXDX_TAG_FIELD 'F'
#define MUXDX_TAG_ROW 'X'
#define MUXDX_TAG_FIELD_NUMBER 'x'
#define MUXDX_TAG_RESULT 'R'
#define MUXDX_TAG_TYPE 'Y'
#define MUXDX_TAG_LENGTH 'L'
#define MUXDX_TAG_VALUE 'V'
#define MUXDX_TAG_SUBSCRIBE 'S'
#define MUXDX_TAG_LOCK 'W'
/** @} */

/** Daemon result codes carried in the R item of a response. @{ */
#define MUXDX_RES_OK 0
#define MUXDX_RES_NOT_FOUND 1
#define MUXDX_RES_TOO_LONG 2
#define MUXDX_RES_ERROR 3
#define MUXDX_RES_TYPE 4
#define MUXDX_RES_ENCODING 5
/** @} */

/** Sizes of a name with its NUL, and of a value. @{ */
#define MUXDX_NAME_SIZE (TQ_MAX_NAME_LEN + 1)
#define MUXDX_VALUE_SIZE TQ_MAX_VALUE_LEN
/** @} */
/** Longest encoding of a record that keeps the invariants below. */
#define MUXDX_MAX_PDU_LEN 419

/** The in-memory PDU. Invariants: table and field are NUL-terminated within
 * their MUXDX_NAME_SIZE bytes, value_len <= MUXDX_VALUE_SIZE. The encoder
 * relies on them. */
typedef struct muxdx_pdu {
  uint32_t kind;                   /**< MUXDX_PDU_*; the lead byte */
  char table[MUXDX_NAME_SIZE];     /**< T */
  uint32_t row;                    /**< X; 0 is not sent */
  char field[MUXDX_NAME_SIZE];     /**< F */
  uint32_t cookie;                 /**< C */
  uint8_t field_no;                /**< x; used when field is empty */
  uint8_t result;                  /**< R; MUXDX_RES_* */
  uint16_t value_type;             /**< Y; TQ_TYPE_* */
  uint8_t flag;                    /**< S, W */
  uint16_t value_len;              /**< L, or the length of the V item */
  uint8_t value[MUXDX_VALUE_SIZE]; /**< V */
} muxdx_pdu;

/** Encodes pdu into out[0..size). Stateless; any thread.
 * @param out, size  the output and its size in bytes
 * @param pdu  the record
 * @return the encoding's length; -1 when it does not fit (the first size
 * bytes written), -8 for a kind of 11 or more (nothing written) */
TQ_API int muxdx_encode_pdu(void *out, uint32_t size, const muxdx_pdu *pdu);
/** Parses len bytes into pdu (cleared first). Never reads outside data.
 * Stateless; any thread.
 * @param data, len  the bytes and their number
 * @param pdu  the record
 * @return 0 for a valid PDU, -1 when the kind's rule is not met, -3 for a
 * V item over MUXDX_VALUE_SIZE bytes, -8 for an unknown lead byte, -10 for
 * malformed bytes */
TQ_API int muxdx_parse_pdu(const void *data, uint32_t len, muxdx_pdu *pdu);

/** @name Codec primitives
 * Each takes a cursor and the end of the buffer and returns the new cursor;
 * end + 1 marks an overrun, which carries through a chain.
 * @{ */
/** Writes one byte.
 * @param cursor, end  the cursor and the buffer's end
 * @param byte  the byte
 * @return the new cursor; end + 1 on an overrun */
TQ_API uint8_t *muxdx_encode_byte(uint8_t *cursor, uint8_t *end, uint8_t byte);
/** Writes an item: tag, 2-byte length, length bytes of data.
 * @param cursor, end  the cursor and the buffer's end
 * @param tag, length, data  the item
 * @return the new cursor; end + 1 on an overrun */
TQ_API uint8_t *muxdx_encode_tlv(uint8_t *cursor, uint8_t *end, uint8_t tag, uint16_t length,
                                 const void *data);
/** Writes an item holding text without its NUL.
 * @param cursor, end  the cursor and the buffer's end
 * @param tag, text  the item's tag and text
 * @return the new cursor; end + 1 on an overrun */
TQ_API uint8_t *muxdx_encode_string(uint8_t *cursor, uint8_t *end, uint8_t tag, const char *text);
/** Writes an item holding number in 1, 2 or 4 bytes, the fewest that
 * hold it, most significant first.
 * @param cursor, end  the cursor and the buffer's end
 * @param tag, number  the item's tag and number
 * @return the new cursor; end + 1 on an overrun */
TQ_API uint8_t *muxdx_encode_uint(uint8_t *cursor, uint8_t *end, uint8_t tag, uint32_t number);
/** Reads one byte.
 * @param cursor, end  the cursor and the buffer's end
 * @param out  the byte read
 * @return the new cursor; end + 1 on an overrun */
TQ_API const uint8_t *muxdx_decode_byte(const uint8_t *cursor, const uint8_t *end, uint8_t *out);
/** Copies count bytes (on an overrun, those before end).
 * @param cursor, end  the cursor and the buffer's end
 * @param count, out  the number of bytes and where they go
 * @return the new cursor; end + 1 on an overrun */
TQ_API const uint8_t *muxdx_decode_multi(const uint8_t *cursor, const uint8_t *end, uint16_t count,
                                         void *out);
/** Reads an item's tag and 2-byte length (on an overrun, the tag if it is
 * there, never a partial length).
 * @param cursor, end  the cursor and the buffer's end
 * @param tag, length  the outputs
 * @return the new cursor; end + 1 on an overrun */
TQ_API const uint8_t *muxdx_decode_tl(const uint8_t *cursor, const uint8_t *end, uint8_t *tag,
                                      uint16_t *length);
/** Copies length bytes of text and a NUL after them; a length not below
 * buffer_size is an overrun, nothing copied.
 * @param cursor, end  the cursor and the buffer's end
 * @param length  the text's length
 * @param buffer, buffer_size  the output and its size in bytes
 * @return the new cursor; end + 1 on an overrun */
TQ_API const uint8_t *muxdx_decode_string(const uint8_t *cursor, const uint8_t *end,
                                          uint16_t length, char *buffer, int buffer_size);
/** Reads a number of length bytes (at most 4), most significant first.
 * @param cursor, end  the cursor and the buffer's end
 * @param length, number  the number's length and the output
 * @return the new cursor; end + 1 on an overrun */
TQ_API const uint8_t *muxdx_decode_uint(const uint8_t *cursor, const uint8_t *end, uint16_t length,
                                        uint32_t *number);
/** @} */

/* ------------------------------------------------------------------------ */
/* Socket transport                                                         */
/* ------------------------------------------------------------------------ */

/** Connects to the daemon. Any thread.
 * @param path  its socket (NULL: the default)
 * @return the descriptor, which the caller owns; -1 when no socket was
 * created, -3 when the connect failed or the path does not fit an AF_UNIX
 * address (errno ENAMETOOLONG), with the socket closed */
TQ_API int tq_client_socket_init(const char *path);
/** Sets up the daemon's listening socket under the lock file path +
 * ".lock", whose descriptor stays open and locked until the process ends.
 * A socket left at the path by an ended daemon is replaced; anything else
 * there is refused (-2, errno EEXIST) and left as it is. Any thread.
 * @param path  the socket (NULL: the default)
 * @return the descriptor, which the caller owns; -1 socket, -4 lock file,
 * -5 lock held by another process, -2 bind, -3 listen. A failure leaves
 * nothing behind that this call made, and errno says why. */
TQ_API int tq_server_socket_init(const char *path);
/** Sends one PDU as one packet. Any number of threads at once on one
 * socket.
 * @param sock, pdu  the socket and the record
 * @return 0, or the errno value of the failure (EINVAL when the record
 * cannot be encoded: nothing written) */
TQ_API int tq_send_pdu(int sock, const muxdx_pdu *pdu);
/** Receives one packet within wait ms. One reader per socket.
 * @param sock, pdu  the socket and the record parsed into
 * @param wait  the longest wait in ms (0: 2147483647 ms)
 * @return 1 for a valid PDU, 0 for nothing within the wait or a packet
 * that does not parse, -1 when the connection has failed */
TQ_API int tq_rx_pdu(int sock, muxdx_pdu *pdu, int wait);

/* ------------------------------------------------------------------------ */
/* Transaction engine                                                       */
/* ------------------------------------------------------------------------ */

/** Completion statuses. @{ */
#define TQTRANS_DONE 0
#define TQTRANS_TIMEOUT 1
#define TQTRANS_SHUTDOWN 2
#define TQTRANS_CANCELLED 3
/** @} */
/** The worker could not take the transaction into its pending set (one
 * with the same rsp_kind and cookie is pending, or no memory), so it
 * completed it at once. Clients map it to TQ_ERR_UNKNOWN. */
#define TQTRANS_REJECTED 4

/** Control-pipe commands. @{ */
#define TQTRANS_CMD_ADD 0
#define TQTRANS_CMD_CANCEL 1
#define TQTRANS_CMD_STOP 2
/** @} */

/** Called once per transaction on the worker thread; pdu is the response
 * (TQTRANS_DONE only, valid during the call) or NULL. */
typedef void (*tq_complete_fn)(int status, const muxdx_pdu *pdu, void *arg);
/** Notification forwarder; the texts are valid during the call only. */
typedef int (*tq_forward_fn)(const char *table, uint32_t row, const char *field, void *arg);
/** Flush hook of a notification forwarder that stages (see tqtrans_ctx). */
typedef void (*tq_flush_fn)(void *arg);

/** The event counters of a blocking handle; private to the library. */
struct tq_counters;

/** Header of every pending request; the caller's, kept alive until its
 * completion has run. */
typedef struct tq_transaction {
  uint32_t cookie;            /**< matched with the cookie of the response */
  uint32_t rsp_kind;          /**< the kind of the response that completes it */
  uint32_t deadline;          /**< tq_nowms clock, wrapping */
  tq_complete_fn complete_fn; /**< run once when it completes */
  void *complete_arg;         /**< complete_fn's argument */
} tq_transaction;

/** One control-pipe record. */
typedef struct tqtrans_cmd {
  uint32_t cmd;          /**< a TQTRANS_CMD_* */
  tq_transaction *trans; /**< the transaction it is about */
} tqtrans_cmd;

/** Engine state, embedded by its owner. Each field says who may touch it:
 *   [init]    set before the worker starts (by tqtrans_init, or by the
 *             owner where said), only read afterwards;
 *   [worker]  the worker thread only;
 *   [atomic]  atomic access only, from any thread. */
typedef struct tqtrans_ctx {
  /** [init] The control pipe: the worker reads ctl_rd; add and cancel write
   * ctl_wr under lock, terminate without it. @{ */
  int ctl_rd;
  int ctl_wr;
  /** @} */
  /** [atomic] The daemon socket; -1 once the worker began to stop, stored
   * by the worker only and under lock. */
  int sock;
  /** [init] The worker, detached. */
  pthread_t thread;
  /** [init] Serialises add and cancel against the worker's stop. */
  pthread_mutex_t lock;
  /** [worker] The pending transactions. */
  sortedSet *pending;
  /** [init] The worker holds one reference on it until its last step. */
  tq_refcnt *owner_ref;
  /** [init] Set by the owner before tqtrans_init: the forwarder of every
   * notification (NULL drops them) and its argument. @{ */
  tq_forward_fn ntf_fn;
  void *ntf_arg;
  /** @} */
  /** [atomic] Set by tqtrans_set_err_cb, read by the worker at its stop. @{ */
  tq_error_fn err_cb;
  void *err_arg;
  /** @} */
  /** [atomic] Sends in progress on sock; the worker closes sock only once
   * this reads 0. */
  tq_atomic senders;
  /** [init] Cleared by tqtrans_init; the client layer's own start sets it.
   * When set, the worker calls ntf_flush(ntf_arg) before every completion
   * and the error callback, and after each pass over the waiting commands
   * and packets. A forwarder that only stages the notifications it is
   * given delivers them here, so everything forwarded before a response is
   * delivered before that response's completion runs, and nothing stays
   * staged while the worker waits. */
  tq_flush_fn ntf_flush;
  /** [init] Where the worker counts answers, expiries, shutdowns, dropped
   * packets and a lost connection; NULL counts nothing. Cleared by
   * tqtrans_init; the client layer's own start sets it. */
  struct tq_counters *counters;
  /** [worker] While something is pending, no pending deadline lies before
   * this one: the worker sweeps at the end of a pass once it has passed. */
  uint32_t next_deadline;
} tqtrans_ctx;

/** Orders transactions by (rsp_kind, cookie), wrapping differences; a
 * sortedSet_compare_fn.
 * @param slot_a, slot_b  slots holding transaction addresses
 * @return below, equal to or above 0 as a sorts before, with or after b */
TQ_API int tqtrans_compare(const void *slot_a, const void *slot_b);
/** Starts the worker on sock, which the engine then owns (the worker closes
 * it when it stops), and takes one reference on owner_ref for it.
 * @param ctx, sock, owner_ref  the engine's state, socket and owner
 * @return ctx, or NULL with nothing started and sock still the caller's */
TQ_API tqtrans_ctx *tqtrans_init(tqtrans_ctx *ctx, int sock, tq_refcnt *owner_ref);
/** Queues trans with a deadline timeout_ms from now. Any thread.
 * @param ctx, trans, timeout_ms  the engine, the transaction, the deadline
 * @return TQ_ERR_NONE, and then its completion runs exactly once;
 * TQ_ERR_SHUTDOWN once the worker began to stop, TQ_ERR_UNKNOWN when the
 * command cannot be written (no completion in either case) */
TQ_API tq_error tqtrans_add_transaction(tqtrans_ctx *ctx, tq_transaction *trans,
                                        uint32_t timeout_ms);
/** Queues a cancel: trans, if still pending, completes with
 * TQTRANS_CANCELLED. Any thread.
 * @param ctx, trans  the engine and the transaction
 * @return the same results as tqtrans_add_transaction */
TQ_API tq_error tqtrans_cancel_transaction(tqtrans_ctx *ctx, tq_transaction *trans);
/** Stores the error callback, run on the worker when it stops because the
 * connection failed. Any thread, no lock.
 * @param ctx, cb, arg  the engine, the callback and its argument
 * @return 0 */
TQ_API int tqtrans_set_err_cb(tqtrans_ctx *ctx, tq_error_fn cb, void *arg);
/** Queues STOP. Does not wait; the worker completes every pending
 * transaction with TQTRANS_SHUTDOWN and drops its reference.
 * @param ctx  the engine
 * @return 0, or the errno value of the failed write */
TQ_API int tqtrans_terminate(tqtrans_ctx *ctx);
/** Closes the control pipe and frees the pending set; only once the worker
 * has dropped its reference (from the owner's release).
 * @param ctx  the engine
 * @return the result of destroying lock */
TQ_API int tqtrans_finalize(tqtrans_ctx *ctx);

/* ------------------------------------------------------------------------ */
/* Notification dispatcher                                                  */
/* ------------------------------------------------------------------------ */

/** Most pool threads of one dispatcher. */
#define TQNTF_MAX_THREADS 3
/** Kinds of a tqntf_msg. @{ */
#define TQNTF_MSG_NOTIFY 1
#define TQNTF_MSG_SET_CB 2
#define TQNTF_MSG_SYNC 3
/** @} */
/** Size of a tqntf_msg in bytes. */
#define TQNTF_MSG_SIZE 136

/** Sync function, called once per marker (see tqntf_sync). */
typedef void (*tq_sync_fn)(void *arg);

/** One message of the notification pipe: 136 bytes, host byte order. The
 * notification fields start at offset 4; fn and arg follow kind at their
 * natural alignment. */
typedef union tqntf_msg {
  uint32_t kind;
  struct {
    uint32_t kind; /**< TQNTF_MSG_NOTIFY */
    char table[MUXDX_NAME_SIZE];
    uint32_t row;
    char field[MUXDX_NAME_SIZE];
  } ntf; /**< a notification to deliver */
  struct {
    uint32_t kind; /**< TQNTF_MSG_SET_CB */
    tq_subscriber_fn fn;
    void *arg;
  } set_cb; /**< a new subscriber callback */
  struct {
    uint32_t kind; /**< TQNTF_MSG_SYNC */
    tq_sync_fn fn;
    void *arg;
  } sync; /**< a marker (tqntf_sync) */
} tqntf_msg;

/** Dispatcher state, embedded by its owner. Each field says who may touch
 * it:
 *   [init]    set by tqntf_init, only read afterwards;
 *   [lock]    under lock (the pool threads, and tqntf_terminate);
 *   [atomic]  atomic access only, from any thread. */
typedef struct tqntf_ctx {
  /** [atomic] 0 while running; 1 from tqntf_terminate on; 2 while
   * tqntf_finalize runs the sync markers left in the pipe. */
  uint8_t stop;
  /** [lock] The subscriber callback and its argument. @{ */
  tq_subscriber_fn cb;
  void *cb_arg;
  /** @} */
  /** [init] Held by a pool thread across its read of one message. */
  pthread_mutex_t lock;
  /** [init] The pipe: pool threads read ntf_rd under lock; senders write
   * ntf_wr while counted in senders; tqntf_terminate closes ntf_wr and
   * sets it to -1. @{ */
  int ntf_rd;
  int ntf_wr;
  /** @} */
  /** Slot i is written by the one sender that raised nthreads from i. */
  pthread_t threads[TQNTF_MAX_THREADS];
  /** [atomic] Pool threads ever created (at most three), and those waiting
   * for a message. @{ */
  tq_atomic nthreads;
  tq_atomic nwaiting;
  /** @} */
  /** [init] The dispatcher and every pool thread hold a reference on it. */
  tq_refcnt *owner_ref;
  /** [atomic] Sends in progress on ntf_wr; tqntf_terminate closes it only
   * once this reads 0. */
  tq_atomic senders;
  /** [init] Where deliveries and lost notifications are counted; NULL
   * counts nothing. Cleared by tqntf_init; the owner sets it before its
   * first message. */
  struct tq_counters *counters;
} tqntf_ctx;

/** Opens the pipe and takes the dispatcher's reference on owner_ref; no
 * thread yet.
 * @param ctx, owner_ref  the dispatcher's state and owner
 * @return 0, or the errno value of the failure (nothing taken) */
TQ_API int tqntf_init(tqntf_ctx *ctx, tq_refcnt *owner_ref);
/** Queues a notification without waiting, in the shape of tq_forward_fn;
 * on a full pipe it is lost, with a line on stderr. Any thread.
 * @param table, row, field  the notification
 * @param state  the tqntf_ctx
 * @return 0 when queued, the errno value when lost */
TQ_API int tqntf_int_ntf(const char *table, uint32_t row, const char *field, void *state);
/** Queues a subscriber callback change, waiting for room. Any thread.
 * @param ctx, cb, arg  the dispatcher, the callback and its argument
 * @return 0, or TQ_ERR_UNKNOWN when it was not queued */
TQ_API int tqntf_set_subscribe_cb(tqntf_ctx *ctx, tq_subscriber_fn cb, void *arg);
/** Queues a sync marker, waiting for room. A queued marker's fn (if not
 * NULL) runs exactly once: on a pool thread once everything queued before
 * it has been read, or, if no pool thread reads it, inside tqntf_finalize,
 * where stop reads 2. Any thread.
 * @param ctx, fn, arg  the dispatcher, the function and its argument
 * @return 0, or the errno value when it was not queued */
TQ_API int tqntf_sync(tqntf_ctx *ctx, tq_sync_fn fn, void *arg);
/** Stops the dispatcher: wakes every pool thread, closes ntf_wr once no
 * send is in progress, and drops the dispatcher's reference. Does not wait
 * for the pool threads. @param ctx  the dispatcher @return 0 */
TQ_API int tqntf_terminate(tqntf_ctx *ctx);
/** Runs the sync markers left in the pipe, then closes it; only once every
 * reference of the dispatcher is gone (from the owner's release).
 * @param ctx  the dispatcher @return 0 */
TQ_API int tqntf_finalize(tqntf_ctx *ctx);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* TQ_H */
