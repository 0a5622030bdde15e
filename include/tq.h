/*
 * tq.h - public interface of libtq, the client library of the configuration
 * store daemon.
 *
 * The library talks to the daemon over one AF_UNIX sequenced-packet socket
 * per handle, one PDU per packet. Besides the client calls (tq_init_ex,
 * tq_get_*, tq_set_*, ...) it exports the layers beneath them, so that a
 * daemon, a tool or a test can use the same codec and transport:
 *
 *   muxdx_*      the PDU record and its tag-length-value codec
 *   tq_*socket*  the socket transport (client connect, daemon listen,
 *                send one PDU, receive one PDU with a deadline)
 *   tqtrans_*    the per-handle transaction engine
 *   tqntf_*      the per-handle notification dispatcher
 *   sortedSet_*  a sorted set of record pointers
 *   tq_atomic_*, tq_refcnt_*, tq_nowms
 *                atomic counters, reference counters, millisecond clock
 *   tq_verify_*, tq_string2*
 *                validators and parsers of value texts
 *
 * Conventions: client calls return a tq_error; the lower layers return 0 on
 * success and an errno value or a small negative number on failure, as each
 * function states. Records that callers embed or allocate are declared in
 * full; the client handle is opaque.
 *
 * Valid C11 and C++.
 */
#ifndef TQ_H
#define TQ_H

#include <pthread.h>
#include <stdint.h>

#if defined(_WIN32)
#define TQ_API __declspec(dllexport)
#else
#define TQ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TQ_VERSION_MAJOR 0
#define TQ_VERSION_MINOR 1
#define TQ_VERSION_PATCH 0
/* The three parts as one number, major * 10000 + minor * 100 + patch. */
#define TQ_VERSION_NUMBER (TQ_VERSION_MAJOR * 10000 + TQ_VERSION_MINOR * 100 + TQ_VERSION_PATCH)

/* Default path of the daemon socket; its lock file is the path + ".lock". */
#define TQ_DEFAULT_SOCKET_PATH "/tmp/tq/sock"

/* ------------------------------------------------------------------------ */
/* Status codes                                                              */
/* ------------------------------------------------------------------------ */

typedef enum tq_error {
  TQ_ERR_NONE = 0,      /* "No error" */
  TQ_ERR_TIMEOUT = 1,   /* "Timeout" */
  TQ_ERR_SHUTDOWN = 2,  /* "Shutdown" */
  TQ_ERR_NOT_FOUND = 3, /* "Item not found" */
  TQ_ERR_TOO_LONG = 4,  /* "Value too long" */
  TQ_ERR_INVALID = 5,   /* "Invalid input" */
  TQ_ERR_TYPE = 6,      /* "Incorrect type" */
  TQ_ERR_ENCODING = 7,  /* "Incompatible value encoding" */
  TQ_ERR_ERROR = 8,     /* "Error" */
  TQ_ERR_UNKNOWN = 9,   /* "Unknown Error" */
  TQ_ERR_CANCELLED = 10 /* "Cancelled" */
} tq_error;

/* ------------------------------------------------------------------------ */
/* Value type codes                                                          */
/* ------------------------------------------------------------------------ */

#define TQ_TYPE_BOOL 0   /* 1 byte */
#define TQ_TYPE_INT 1    /* 4 bytes, host order; signed and unsigned */
#define TQ_TYPE_INT64 2  /* 8 bytes, host order */
#define TQ_TYPE_ASCII 3  /* text without NUL */
#define TQ_TYPE_STRING 4 /* text without NUL */
#define TQ_TYPE_ENUM 5   /* text without NUL */
#define TQ_TYPE_MAC 6    /* 6 bytes */
#define TQ_TYPE_FLOAT 7  /* 4 bytes, IEEE-754 single, host order */
#define TQ_TYPE_IPV4 8   /* 4 bytes, first octet first */
#define TQ_TYPE_IPV6 9   /* 16 bytes, network order */

/* Largest value, in bytes, that a PDU carries. */
#define TQ_MAX_VALUE_LEN 256

/* ------------------------------------------------------------------------ */
/* Atomic counters, reference counters, clock                                */
/* ------------------------------------------------------------------------ */

/* A 32-bit integer changed only through tq_atomic_* (sequentially
 * consistent, lock-free). Arithmetic wraps. */
typedef struct tq_atomic {
  int32_t value;
} tq_atomic;

/* A reference counter embedded in the object it keeps alive. release is
 * called with release_arg when the count drops from 1 to 0. */
typedef struct tq_refcnt {
  tq_atomic count;
  void (*release)(void *arg);
  void *release_arg;
} tq_refcnt;

TQ_API void tq_atomic_init(tq_atomic *a, int32_t value);
TQ_API void tq_atomic_destroy(tq_atomic *a);
/* Adds delta and returns the value before the addition (delta 0 reads). */
TQ_API int32_t tq_atomic_adj(tq_atomic *a, int32_t delta);
/* Stores new_value if the value equals expected; returns the value found.
 * Note the argument order: new value first. */
TQ_API int32_t tq_atomic_cmpxchg(tq_atomic *a, int32_t new_value, int32_t expected);

/* Milliseconds of the monotonic clock, wrapping modulo 2^32. Compare two
 * readings only by their signed 32-bit difference. */
TQ_API int32_t tq_nowms(void);

TQ_API void tq_refcnt_init(tq_refcnt *r, void (*release)(void *arg), void *release_arg);
TQ_API void tq_refcnt_destroy(tq_refcnt *r);
TQ_API void tq_refcnt_inc(tq_refcnt *r);
TQ_API void tq_refcnt_dec(tq_refcnt *r);

/* ------------------------------------------------------------------------ */
/* Sorted set                                                                */
/* ------------------------------------------------------------------------ */

/* Comparison of two slots; each argument is the address of a slot that
 * holds a record address (the form qsort and bsearch take). */
typedef int (*sortedSet_compare_fn)(const void *slot_a, const void *slot_b);
/* Visitor of sortedSet_foreach: record, its index, the caller's argument. */
typedef void (*sortedSet_visit_fn)(void *record, uint32_t index, void *arg);

typedef struct sortedSet {
  uint32_t capacity; /* slots allocated in items; 4 or more */
  uint32_t count;    /* records held */
  void **items;      /* slots 0..count-1 in ascending order of compare */
  sortedSet_compare_fn compare;
} sortedSet;

TQ_API sortedSet *sortedSet_init(uint32_t capacity, sortedSet_compare_fn compare);
TQ_API int sortedSet_add(sortedSet *set, void *record);
TQ_API int sortedSet_rem(sortedSet *set, const void *key);
TQ_API void *sortedSet_find(sortedSet *set, const void *key);
TQ_API void *sortedSet_first(sortedSet *set);
TQ_API uint32_t sortedSet_len(sortedSet *set);
TQ_API void sortedSet_foreach(sortedSet *set, sortedSet_visit_fn visit, void *arg);
TQ_API void sortedSet_destroy(sortedSet *set);

/* ------------------------------------------------------------------------ */
/* Value text parsing and validation                                         */
/* ------------------------------------------------------------------------ */

/* Validators: 1 valid, 0 invalid. They look at exactly len bytes. */
TQ_API int tq_verify_printable_ascii(const void *bytes, uint32_t len);
TQ_API int tq_verify_utf8_encoding(const void *bytes, int32_t len);
/* Parsers: 0 success, 1 failure. */
TQ_API int tq_string2ipv4(const char *text, uint8_t out[4]);
TQ_API int tq_string2ipv6(const char *text, uint8_t out[16]);
TQ_API int tq_string2mac(const char *text, uint8_t out[6]);

/* ------------------------------------------------------------------------ */
/* PDU record and muxdx codec                                                */
/* ------------------------------------------------------------------------ */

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

/* Daemon result codes carried in the R item of a response. */
#define MUXDX_RES_OK 0
#define MUXDX_RES_NOT_FOUND 1
#define MUXDX_RES_TOO_LONG 2
#define MUXDX_RES_ERROR 3
#define MUXDX_RES_TYPE 4
#define MUXDX_RES_ENCODING 5

#define MUXDX_NAME_SIZE 64
#define MUXDX_VALUE_SIZE 256
/* Longest encoding of a record that keeps the invariants below. */
#define MUXDX_MAX_PDU_LEN 419

/* The in-memory PDU. Invariants: table and field are NUL-terminated within
 * their 64 bytes, value_len <= 256. The encoder relies on them. */
typedef struct muxdx_pdu {
  uint32_t kind;       /* MUXDX_PDU_*; the lead byte */
  char table[64];      /* T */
  uint32_t row;        /* X; 0 is not sent */
  char field[64];      /* F */
  uint32_t cookie;     /* C */
  uint8_t field_no;    /* x; used when field is empty */
  uint8_t result;      /* R; MUXDX_RES_* */
  uint16_t value_type; /* Y; TQ_TYPE_* */
  uint8_t flag;        /* S, W */
  uint16_t value_len;  /* L, or the length of the V item */
  uint8_t value[256];  /* V */
} muxdx_pdu;

/* Encodes pdu into out[0..size). Returns the encoding's length, -1 when it
 * does not fit (the first size bytes written), -8 for a kind of 11 or more
 * (nothing written). */
TQ_API int muxdx_encode_pdu(void *out, uint32_t size, const muxdx_pdu *pdu);
/* Parses len bytes into pdu (cleared first). Returns 0 for a valid PDU, -1
 * when the kind's rule is not met, -3 for a V item over 256 bytes, -8 for an
 * unknown lead byte, -10 for malformed bytes. Never reads outside data. */
TQ_API int muxdx_parse_pdu(const void *data, uint32_t len, muxdx_pdu *pdu);

/* Primitives. Each takes a cursor and the end of the buffer and returns the
 * new cursor; end + 1 marks an overrun, which carries through a chain. */
TQ_API uint8_t *muxdx_encode_byte(uint8_t *cursor, uint8_t *end, uint8_t byte);
TQ_API uint8_t *muxdx_encode_tlv(uint8_t *cursor, uint8_t *end, uint8_t tag, uint16_t length,
                                 const void *data);
TQ_API uint8_t *muxdx_encode_string(uint8_t *cursor, uint8_t *end, uint8_t tag, const char *text);
TQ_API uint8_t *muxdx_encode_uint(uint8_t *cursor, uint8_t *end, uint8_t tag, uint32_t number);
TQ_API const uint8_t *muxdx_decode_byte(const uint8_t *cursor, const uint8_t *end, uint8_t *out);
TQ_API const uint8_t *muxdx_decode_multi(const uint8_t *cursor, const uint8_t *end, uint16_t count,
                                         void *out);
TQ_API const uint8_t *muxdx_decode_tl(const uint8_t *cursor, const uint8_t *end, uint8_t *tag,
                                      uint16_t *length);
TQ_API const uint8_t *muxdx_decode_string(const uint8_t *cursor, const uint8_t *end,
                                          uint16_t length, char *buffer, int buffer_size);
TQ_API const uint8_t *muxdx_decode_uint(const uint8_t *cursor, const uint8_t *end, uint16_t length,
                                        uint32_t *number);

/* ------------------------------------------------------------------------ */
/* Socket transport                                                          */
/* ------------------------------------------------------------------------ */

/* Connects to the daemon at path (NULL: the default). Returns the
 * descriptor, -1 when no socket was created, -3 when the connect failed. */
TQ_API int tq_client_socket_init(const char *path);
/* Sets up the daemon's listening socket under the lock file path + ".lock".
 * Returns the descriptor; -1 socket, -4 lock file, -5 lock held by another
 * process, -2 bind, -3 listen. */
TQ_API int tq_server_socket_init(const char *path);
/* Sends one PDU as one packet: 0, or the errno value of the failure. */
TQ_API int tq_send_pdu(int sock, const muxdx_pdu *pdu);
/* Receives one packet within wait ms (0: 2147483647 ms). Returns 1 for a
 * valid PDU, 0 for nothing within the wait or a packet that does not parse,
 * -1 when the connection has failed. */
TQ_API int tq_rx_pdu(int sock, muxdx_pdu *pdu, int wait);

/* ------------------------------------------------------------------------ */
/* Transaction engine                                                        */
/* ------------------------------------------------------------------------ */

/* Completion statuses. */
#define TQTRANS_DONE 0
#define TQTRANS_TIMEOUT 1
#define TQTRANS_SHUTDOWN 2
#define TQTRANS_CANCELLED 3
/* Extension: the worker could not take the transaction into its pending
 * set (one with the same rsp_kind and cookie is pending, or no memory), so
 * it completed it at once. Clients map it to TQ_ERR_UNKNOWN. */
#define TQTRANS_REJECTED 4

/* Control-pipe commands. */
#define TQTRANS_CMD_ADD 0
#define TQTRANS_CMD_CANCEL 1
#define TQTRANS_CMD_STOP 2

/* Called once per transaction on the worker thread; pdu is the response
 * (TQTRANS_DONE only, valid during the call) or NULL. */
typedef void (*tq_complete_fn)(int status, const muxdx_pdu *pdu, void *arg);
/* Notification forwarder; the texts are valid during the call only. */
typedef int (*tq_forward_fn)(const char *table, uint32_t row, const char *field, void *arg);
/* Error callback: the connection to the daemon was lost. */
typedef void (*tq_error_fn)(void *arg);
/* Flush hook of a notification forwarder that stages (see tqtrans_ctx). */
typedef void (*tq_flush_fn)(void *arg);

/* Header of every pending request. */
typedef struct tq_transaction {
  uint32_t cookie;
  uint32_t rsp_kind;
  uint32_t deadline; /* tq_nowms clock, wrapping */
  tq_complete_fn complete_fn;
  void *complete_arg;
} tq_transaction;

/* One control-pipe record. */
typedef struct tqtrans_cmd {
  uint32_t cmd;
  tq_transaction *trans;
} tqtrans_cmd;

/* Engine state, embedded by its owner. */
typedef struct tqtrans_ctx {
  int ctl_rd;
  int ctl_wr;
  int sock; /* -1 once the worker has closed it */
  pthread_t thread;
  pthread_mutex_t lock;
  sortedSet *pending;
  tq_refcnt *owner_ref;
  tq_forward_fn ntf_fn;
  void *ntf_arg;
  tq_error_fn err_cb;
  void *err_arg;
  /* Extension: number of request sends in progress on sock. A sender
   * counts itself in before it looks at sock and out after its write; the
   * worker sets sock to -1 and waits for the count to reach 0 before it
   * closes the descriptor, so no write ever reaches a reused number. */
  tq_atomic senders;
  /* Extension: set by the owner before tqtrans_init (which leaves it
   * alone), or NULL. The worker calls ntf_flush(ntf_arg) before every
   * completion and the error callback, and after each pass over the
   * waiting commands and packets. A forwarder that only stages the
   * notifications it is given delivers them here, so everything
   * forwarded before a response is delivered before that response's
   * completion runs, and nothing stays staged while the worker waits. */
  tq_flush_fn ntf_flush;
} tqtrans_ctx;

/* Orders transactions by (rsp_kind, cookie), wrapping differences. */
TQ_API int tqtrans_compare(const void *slot_a, const void *slot_b);
TQ_API tqtrans_ctx *tqtrans_init(tqtrans_ctx *ctx, int sock, tq_refcnt *owner_ref);
TQ_API tq_error tqtrans_add_transaction(tqtrans_ctx *ctx, tq_transaction *trans,
                                        uint32_t timeout_ms);
TQ_API tq_error tqtrans_cancel_transaction(tqtrans_ctx *ctx, tq_transaction *trans);
TQ_API int tqtrans_set_err_cb(tqtrans_ctx *ctx, tq_error_fn cb, void *arg);
TQ_API int tqtrans_terminate(tqtrans_ctx *ctx);
TQ_API int tqtrans_finalize(tqtrans_ctx *ctx);

/* ------------------------------------------------------------------------ */
/* Notification dispatcher                                                   */
/* ------------------------------------------------------------------------ */

#define TQNTF_MAX_THREADS 3
#define TQNTF_MSG_NOTIFY 1
#define TQNTF_MSG_SET_CB 2
#define TQNTF_MSG_SYNC 3
#define TQNTF_MSG_SIZE 136

/* Subscriber callback: table, row, field, argument. Runs on up to three
 * pool threads at once; the texts are valid during the call only. */
typedef void (*tq_subscriber_fn)(const char *table, uint32_t row, const char *field, void *arg);
/* Sync function, called on a pool thread when its marker is read. */
typedef void (*tq_sync_fn)(void *arg);

/* One message of the notification pipe: 136 bytes, host byte order. The
 * notification fields start at offset 4; fn and arg follow kind at their
 * natural alignment. */
typedef union tqntf_msg {
  uint32_t kind;
  struct {
    uint32_t kind; /* TQNTF_MSG_NOTIFY */
    char table[64];
    uint32_t row;
    char field[64];
  } ntf;
  struct {
    uint32_t kind; /* TQNTF_MSG_SET_CB */
    tq_subscriber_fn fn;
    void *arg;
  } set_cb;
  struct {
    uint32_t kind; /* TQNTF_MSG_SYNC */
    tq_sync_fn fn;
    void *arg;
  } sync;
} tqntf_msg;

/* Dispatcher state, embedded by its owner. */
typedef struct tqntf_ctx {
  uint8_t stop; /* accessed atomically */
  tq_subscriber_fn cb;
  void *cb_arg;
  pthread_mutex_t lock;
  int ntf_rd;
  int ntf_wr; /* -1 once closed by tqntf_terminate */
  pthread_t threads[TQNTF_MAX_THREADS];
  tq_atomic nthreads;
  tq_atomic nwaiting;
  tq_refcnt *owner_ref;
  /* Extension: number of sends in progress on ntf_wr. A sender counts
   * itself in before it looks at stop and out after its send;
   * tqntf_terminate waits for the count to reach 0 before it closes
   * ntf_wr, so no send ever reaches a reused number. */
  tq_atomic senders;
} tqntf_ctx;

TQ_API int tqntf_init(tqntf_ctx *ctx, tq_refcnt *owner_ref);
/* Queues a notification without waiting; in the shape of tq_forward_fn,
 * state is the tqntf_ctx. 0 when queued. */
TQ_API int tqntf_int_ntf(const char *table, uint32_t row, const char *field, void *state);
TQ_API int tqntf_set_subscribe_cb(tqntf_ctx *ctx, tq_subscriber_fn cb, void *arg);
TQ_API int tqntf_sync(tqntf_ctx *ctx, tq_sync_fn fn, void *arg);
TQ_API int tqntf_terminate(tqntf_ctx *ctx);
TQ_API int tqntf_finalize(tqntf_ctx *ctx);

/* ------------------------------------------------------------------------ */
/* Client interface                                                          */
/* ------------------------------------------------------------------------ */

typedef struct tq_handle tq_handle;

/* Opens a handle on the daemon at path (NULL: the default). NULL on
 * failure, with nothing left behind. */
TQ_API tq_handle *tq_init_ex(const char *path);
TQ_API tq_handle *tq_init(void);
/* Closes the handle. Call it only when no other call on the handle can
 * start; calls still waiting return TQ_ERR_SHUTDOWN. */
TQ_API void tq_destroy(tq_handle *h);
TQ_API const char *tq_error_string(tq_error code);
/* TQ_VERSION_NUMBER of the library that runs, to compare with the one of
 * the header a program was built with. Any thread. */
TQ_API int32_t tq_version(void);
/* Installs (or, with NULL, removes) the callback told on the worker thread
 * when the connection to the daemon is lost. */
TQ_API tq_error tq_error_cb(tq_handle *h, tq_error_fn cb, void *arg);
TQ_API tq_error tq_lock_table(tq_handle *h, const char *table);
TQ_API tq_error tq_unlock_table(tq_handle *h, const char *table);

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
/* Address values are raw bytes: 6 for a MAC address, 4 for IPv4 (first
 * octet first), 16 for IPv6 (network order), as tq_string2mac/ipv4/ipv6
 * produce them. */
TQ_API tq_error tq_set_mac(tq_handle *h, const char *table, uint32_t row, const char *field,
                           const void *mac);
TQ_API tq_error tq_set_ipv4(tq_handle *h, const char *table, uint32_t row, const char *field,
                            const void *addr);
TQ_API tq_error tq_set_ipv6(tq_handle *h, const char *table, uint32_t row, const char *field,
                            const void *addr);

/* Fixed-size gets write 1 (bool), 4, 8, 4 (float), 6 (MAC), 4 (IPv4) or 16
 * (IPv6) bytes at the output address. */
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
TQ_API tq_error tq_get_ascii(tq_handle *h, const char *table, uint32_t row, const char *field,
                             char *buf, uint32_t size);
TQ_API tq_error tq_get_string(tq_handle *h, const char *table, uint32_t row, const char *field,
                              char *buf, uint32_t size);
TQ_API tq_error tq_get_enum(tq_handle *h, const char *table, uint32_t row, const char *field,
                            char *buf, uint32_t size);
TQ_API tq_error tq_get_mac(tq_handle *h, const char *table, uint32_t row, const char *field,
                           void *mac);
TQ_API tq_error tq_get_ipv4(tq_handle *h, const char *table, uint32_t row, const char *field,
                            void *addr);
TQ_API tq_error tq_get_ipv6(tq_handle *h, const char *table, uint32_t row, const char *field,
                            void *addr);

/* Field information: value type, length and, for an enumeration, its list
 * of values (copied only when shorter than enum_size, then NUL-padded). */
TQ_API tq_error tq_get_fieldinfo(tq_handle *h, const char *table, uint32_t row, const char *field,
                                 int32_t *type_out, uint32_t *len_out, char *enum_buf,
                                 uint32_t enum_size);
/* The same by field number (its low 8 bits are sent); also the name. */
TQ_API tq_error tq_get_fieldinfo_byindex(tq_handle *h, const char *table, uint32_t row, int number,
                                         int32_t *type_out, uint32_t *len_out, char *name_buf,
                                         uint32_t name_size, char *enum_buf, uint32_t enum_size);
/* Subscribes (flag non-zero) to, or unsubscribes (0) from, the change
 * notifications of a table. */
TQ_API tq_error tq_subscribe(tq_handle *h, const char *table, uint8_t flag);
/* Installs the subscriber callback (NULL stops delivery); applied before
 * the call returns. */
TQ_API tq_error tq_subscribe_cb(tq_handle *h, tq_subscriber_fn cb, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* TQ_H */
