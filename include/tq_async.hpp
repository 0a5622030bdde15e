/**
 * @file
 * tq_async.hpp - header-only C++17 interface over tq_async.h.
 *
 * @code
 *   tq::async_options o;
 *   o.path = "/tmp/tq/sock";
 *   auto c = tq::async_client::open(o);
 *   if (!c) return 1;
 *   auto id = c->get<int32_t>("net", 0, "mtu", [](tq::result<int32_t> mtu) {
 *     if (mtu) std::printf("%d\n", *mtu);
 *   });
 *   if (!id) return 1;
 *   pollfd p{c->fd(), POLLIN, 0};
 *   while (poll(&p, 1, -1) >= 0 && c->process() >= 0) {}
 * @endcode
 *
 * The rules of tq_async.h hold: one thread at a time per client, every
 * callback on the thread that calls process() (or close()), each request's
 * callable called exactly once, never from inside the call that queued it.
 * Callables may be of any type that can be called with the result,
 * move-only ones included; they must not throw. A request that the library
 * refuses returns the error at once and its callable is destroyed without
 * being called: TQ_ERR_INVALID also for a table or field name that a
 * request cannot carry whole (more than 63 characters, or a NUL inside),
 * before anything is sent.
 *
 * An async_client owns its handle: it is move-only, and its destructor
 * closes the handle (which runs every pending callable with
 * TQ_ERR_SHUTDOWN). close() is allowed from inside any callback of the
 * client; the client is then closed, and the handle goes when the callback
 * returns. Calls on a moved-from or closed client return TQ_ERR_INVALID.
 */
#ifndef TQ_ASYNC_HPP
#define TQ_ASYNC_HPP

#include <tq_async.h>
#include <tq.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tq {

/** Options of async_client::open; the defaults are those of
 * tq_async_options_init, and each member means what the member of the same
 * name of tq_async_options does. open copies what it needs: the record may
 * go once open returns. */
struct async_options {
  /** The socket path; empty: TQ_DEFAULT_SOCKET_PATH. */
  std::string path;
  /** Deadline of every request in milliseconds after the call that queued
   * it; past it, its callable gets TQ_ERR_TIMEOUT. 0 is refused by open. */
  uint32_t timeout_ms = 10000;
  /** Most requests on the socket at once; more are kept in order and sent
   * as answers come back. 0 is refused by open. */
  uint32_t max_in_flight = 256;
  /** The shortest and longest delay between reconnect attempts in
   * milliseconds; a reconnect_min_ms of 0 means no reconnect. @{ */
  uint32_t reconnect_min_ms = 0; /* 0: no reconnect */
  uint32_t reconnect_max_ms = 0;
  /** @} */
  /** The user the daemon must run as, by name (or a decimal id); empty:
   * none. Checked at every connection (tq_async_options). */
  std::string peer_user{};
  /** The same by user id; TQ_ASYNC_ANY_PEER: none. Give one of the two. */
  uint32_t peer_uid = TQ_ASYNC_ANY_PEER;
};

/** A value as the store holds it, as async_client::get_value delivers it
 * and async_client::set_value sends it; it owns its bytes. */
struct async_value {
  int32_t type = 0;  /**< its TQ_TYPE_* code */
  std::string bytes; /**< its bytes as the store holds them (at most
                          TQ_MAX_VALUE_LEN; a text without its NUL) */
};

namespace detail {

/* One callable of any type, called with a reply. */
struct async_callable {
  virtual ~async_callable() = default;
  virtual void call(const tq_async_reply &r) noexcept = 0;
};

template <class F>
struct async_callable_of final : async_callable {
  explicit async_callable_of(F f) : fn(std::move(f)) {}
  void call(const tq_async_reply &r) noexcept override { fn(r); }
  F fn;
};

template <class F>
std::unique_ptr<async_callable> make_callable(F &&f) {
  return std::make_unique<async_callable_of<std::decay_t<F>>>(std::forward<F>(f));
}

/* Reply callback of a request: called once, then destroyed. */
inline void async_once(tq_async *, const tq_async_reply *r, void *arg) noexcept {
  std::unique_ptr<async_callable> c(static_cast<async_callable *>(arg));
  c->call(*r);
}

/* Watch callback: destroyed after its last call. */
inline void async_watch_cb(tq_async *, const tq_async_reply *r, void *arg) noexcept {
  auto *c = static_cast<async_callable *>(arg);
  c->call(*r);
  if (r->status == TQ_ERR_CANCELLED || r->status == TQ_ERR_SHUTDOWN) delete c;
}

template <class T>
inline constexpr bool is_async_get_type = is_get_type<T> || std::is_same_v<T, std::string>;

/* The outcome of a get or watch reply as a T: the value, the reply's
 * error, or TQ_ERR_TYPE / TQ_ERR_TOO_LONG as tq_async_value_read says. A
 * std::string takes any of the three text types. */
template <class T>
result<T> async_decode(const tq_async_reply &r) {
  if (r.status != TQ_ERR_NONE) return result<T>::failure(r.status);
  if constexpr (std::is_same_v<T, std::string>) {
    const int32_t t = r.value.type;
    if (t != TQ_TYPE_ASCII && t != TQ_TYPE_STRING && t != TQ_TYPE_ENUM)
      return result<T>::failure(TQ_ERR_TYPE);
    return result<T>::success(
        std::string(reinterpret_cast<const char *>(r.value.data), r.value.len));
  } else if constexpr (std::is_same_v<T, bool>) {
    uint8_t b = 0;
    tq_error e = tq_async_value_read(&r.value, TQ_TYPE_BOOL, &b, 1);
    return e == TQ_ERR_NONE ? result<T>::success(b != 0) : result<T>::failure(e);
  } else {
    T v{};
    tq_error e = tq_async_value_read(&r.value, type_code<T>(), &v, sizeof v);
    return e == TQ_ERR_NONE ? result<T>::success(v) : result<T>::failure(e);
  }
}

/* A value record for a set of T. */
template <class T>
tq_error async_encode(const T &value, tq_async_value *v) {
  if constexpr (std::is_same_v<T, bool>) {
    return tq_async_value_bool(v, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) <= 4) {
    return tq_async_value_int(v, static_cast<int32_t>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) <= 4) {
    return tq_async_value_uint(v, static_cast<uint32_t>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) {
    return tq_async_value_int64(v, static_cast<int64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    return tq_async_value_float(v, value);
  } else if constexpr (std::is_same_v<T, mac_address>) {
    return tq_async_value_mac(v, value.data());
  } else if constexpr (std::is_same_v<T, ipv4_address>) {
    return tq_async_value_ipv4(v, value.data());
  } else if constexpr (std::is_same_v<T, ipv6_address>) {
    return tq_async_value_ipv6(v, value.data());
  } else {
    static_assert(!sizeof(T),
                  "tq::async_client::set takes bool, an integer of at most 32 bits, int64_t, "
                  "float or an address array; use set_ascii/set_string/set_enum for texts");
  }
}

/* A text value of the given type; a NUL inside is refused. */
inline tq_error async_text(int32_t type, std::string_view text, tq_async_value *v) {
  if (text.find('\0') != text.npos) return TQ_ERR_INVALID;
  if (text.size() > TQ_MAX_VALUE_LEN) return TQ_ERR_TOO_LONG;
  v->type = type;
  v->len = static_cast<uint32_t>(text.size());
  std::memcpy(v->data, text.data(), text.size());
  v->data[text.size()] = 0;
  return TQ_ERR_NONE;
}

/* What the client keeps at a fixed address: the notification and state
 * callables, and whether a close from inside a callback left it to the
 * running process() to free. */
struct async_state {
  std::shared_ptr<std::unique_ptr<async_callable>> notify;
  std::unique_ptr<async_callable> state;
  int depth = 0;
  bool orphaned = false;
};

}  // namespace detail

/** An event-loop connection to the store: owns one tq_async handle of
 * tq_async.h, move-only, and closes the handle in its destructor. One
 * thread at a time per client; every callable runs on the thread that calls
 * process() (or close()), never from inside the call that queued it. A call
 * on a closed or moved-from client returns TQ_ERR_INVALID (fd(),
 * timeout_ms() and process() return -1). */
class async_client {
 public:
  /** The id of a request or a watch (tq_async_id), for cancel and unwatch. */
  using id = tq_async_id;

  /** Opens a client (tq_async_open). The client keeps on_state until it is
   * closed, and calls it on the loop's thread.
   * @tparam F  the type of on_state; std::nullptr_t for none
   * @param o  the options; the default takes tq_async_options_init's
   * @param on_state  called as on_state(state, reason) as tq_async_state_fn
   * says (optional)
   * @return the client, or the failure as tq_async_open's; for
   * TQ_ERR_SHUTDOWN, os_error() is the errno value of the failed connect */
  template <class F = std::nullptr_t>
  static result<async_client> open(const async_options &o = {}, F on_state = nullptr) {
    auto st = std::make_unique<detail::async_state>();
    tq_async_options c;
    tq_async_options_init(&c);
    c.path = o.path.empty() ? nullptr : o.path.c_str();
    c.timeout_ms = o.timeout_ms;
    c.max_in_flight = o.max_in_flight;
    c.reconnect_min_ms = o.reconnect_min_ms;
    c.reconnect_max_ms = o.reconnect_max_ms;
    c.peer_user = o.peer_user.empty() ? nullptr : o.peer_user.c_str();
    c.peer_uid = o.peer_uid;
    if constexpr (!std::is_same_v<F, std::nullptr_t>) {
      st->state =
          detail::make_callable([fn = std::move(on_state)](const tq_async_reply &r) mutable {
            fn(static_cast<tq_async_state>(r.op), static_cast<int>(r.status));
          });
      c.state_cb = state_trampoline;
      c.state_arg = st.get();
    }
    tq_error e = TQ_ERR_NONE;
    tq_async *h = tq_async_open(&c, &e);
    if (h == nullptr) return result<async_client>::failure(e, e == TQ_ERR_SHUTDOWN ? errno : 0);
    return result<async_client>::success(async_client(h, st.release()));
  }

  /** A closed client, as a moved-from one. */
  async_client() noexcept = default;
  /** Not copyable: a client owns its handle. @{ */
  async_client(const async_client &) = delete;
  async_client &operator=(const async_client &) = delete;
  /** @} */
  /** Takes over o's handle and callables; o is left closed. Not from inside
   * a callback of o.
   * @param o  the client to move from */
  async_client(async_client &&o) noexcept
      : h_(std::exchange(o.h_, nullptr)), st_(std::exchange(o.st_, nullptr)) {}
  /** Closes this client (as close()), then takes over o's handle and
   * callables; o is left closed. Not from inside a callback of o.
   * @param o  the client to move from
   * @return this client */
  async_client &operator=(async_client &&o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  /** Closes the client, as close(). */
  ~async_client() { close(); }

  /** Closes the handle (tq_async_close); never blocks. Every pending
   * callable runs once with TQ_ERR_SHUTDOWN, and every watch's a last time,
   * on this thread, before the handle's memory goes. Allowed from inside any
   * callback of the client: the client is closed at once, and the handle
   * goes when that callback returns. Does nothing on a closed client. */
  void close() noexcept {
    tq_async *h = std::exchange(h_, nullptr);
    detail::async_state *st = std::exchange(st_, nullptr);
    if (h == nullptr) return;
    if (st->depth > 0) {
      // Inside a callback: the running process() frees what is left.
      st->orphaned = true;
      tq_async_close(h);
      return;
    }
    tq_async_close(h);
    delete st;
  }

  /** Whether the client has a handle (it is not closed or moved from).
   * @return true when open @{ */
  bool is_open() const noexcept { return h_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  /** @} */
  /** The C handle, for calls that tq_async.hpp does not wrap. The client
   * keeps owning it: close it only through close() (a tq_async_close from
   * a callback is seen by the running process(), which then leaves the
   * client closed), and do not replace the callbacks the client installs
   * (tq_async_on_notify).
   * @return the handle; NULL on a closed client */
  tq_async *native_handle() const noexcept { return h_; }

  /** The descriptor to poll for reading (tq_async_fd): the same for the
   * client's whole life; never read, write or close it.
   * @return the descriptor; -1 on a closed client */
  int fd() const noexcept { return tq_async_fd(h_); }
  /** When process() has timed work (tq_async_timeout_ms).
   * @return the milliseconds until then; 0 when work is due now; -1 when
   * nothing is timed or on a closed client */
  int timeout_ms() const noexcept { return tq_async_timeout_ms(h_); }
  /** Does the work that is there and runs the callables that are due
   * (tq_async_process); never blocks.
   * @return how many callbacks ran (0 or more); -1 when the handle is down
   * for good (only close() is left) or on a closed client; -2 when a
   * callback closed the client: it is closed now */
  int process() noexcept {
    tq_async *h = h_;
    detail::async_state *st = st_;
    if (h == nullptr) return -1;
    st->depth++;
    int r = tq_async_process(h);
    st->depth--;
    if (r == -2 && h_ == h) {
      // A callback closed the handle through native_handle(): it is gone.
      h_ = nullptr;
      st_ = nullptr;
      st->orphaned = true;
    }
    if (st->orphaned && st->depth == 0) delete st;
    return r;
  }

  /* ---- requests: each returns the id, or the error with the callable
   * dropped uncalled ----------------------------------------------------- */

  /** Reads a value (tq_async_get). on_done(result<T>) gets the value, the
   * reply's error, or TQ_ERR_TYPE for a value of another type.
   * @tparam T  bool, int32_t, uint32_t, int64_t, float, mac_address,
   * ipv4_address, ipv6_address, or std::string (any of the three text types)
   * @tparam F  the callable's type
   * @param table, row, field  the field
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled */
  template <class T, class F, std::enable_if_t<detail::is_async_get_type<T>, int> = 0>
  result<id> get(std::string_view table, uint32_t row, std::string_view field, F on_done) {
    return submit([fn = std::move(on_done)](
                      const tq_async_reply &r) mutable { fn(detail::async_decode<T>(r)); },
                  [&](tq_async_reply_fn cb, void *arg, id *out) {
                    name_pair n(table, field);
                    if (!n.ok()) return TQ_ERR_INVALID;
                    return tq_async_get(h_, n.t.c_str(), row, n.f.c_str(), cb, arg, out);
                  });
  }

  /** Reads the value whatever its type (tq_async_get):
   * on_done(result<async_value>).
   * @tparam F  the callable's type
   * @param table, row, field  the field
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled */
  template <class F>
  result<id> get_value(std::string_view table, uint32_t row, std::string_view field, F on_done) {
    return submit(
        [fn = std::move(on_done)](const tq_async_reply &r) mutable {
          if (r.status != TQ_ERR_NONE) {
            fn(result<async_value>::failure(r.status));
          } else {
            fn(result<async_value>::success(async_value{
                r.value.type,
                std::string(reinterpret_cast<const char *>(r.value.data), r.value.len)}));
          }
        },
        [&](tq_async_reply_fn cb, void *arg, id *out) {
          name_pair n(table, field);
          if (!n.ok()) return TQ_ERR_INVALID;
          return tq_async_get(h_, n.t.c_str(), row, n.f.c_str(), cb, arg, out);
        });
  }

  /** Writes a value (tq_async_set): on_done(result<void>). A T other than
   * those of tq::client::set does not compile.
   * @tparam T  as for tq::client::set
   * @tparam F  the callable's type
   * @param table, row, field  the field
   * @param value  the value, copied before the call returns
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled */
  template <class T, class F>
  result<id> set(std::string_view table, uint32_t row, std::string_view field, const T &value,
                 F on_done) {
    tq_async_value v;
    tq_error e = detail::async_encode(value, &v);
    if (e != TQ_ERR_NONE) return result<id>::failure(e);
    return set_record(table, row, field, v, std::move(on_done));
  }
  /** Writes a text value (tq_async_set) of TQ_TYPE_ASCII, TQ_TYPE_STRING or
   * TQ_TYPE_ENUM: on_done(result<void>). A text with a NUL inside is
   * refused with TQ_ERR_INVALID, one of over TQ_MAX_VALUE_LEN bytes with
   * TQ_ERR_TOO_LONG.
   * @tparam F  the callable's type
   * @param table, row, field  the field
   * @param text  the text, copied before the call returns
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled @{ */
  template <class F>
  result<id> set_ascii(std::string_view table, uint32_t row, std::string_view field,
                       std::string_view text, F on_done) {
    return set_text(TQ_TYPE_ASCII, table, row, field, text, std::move(on_done));
  }
  template <class F>
  result<id> set_string(std::string_view table, uint32_t row, std::string_view field,
                        std::string_view text, F on_done) {
    return set_text(TQ_TYPE_STRING, table, row, field, text, std::move(on_done));
  }
  template <class F>
  result<id> set_enum(std::string_view table, uint32_t row, std::string_view field,
                      std::string_view text, F on_done) {
    return set_text(TQ_TYPE_ENUM, table, row, field, text, std::move(on_done));
  }
  /** @} */
  /** Writes a value as get_value delivers it, sent back as it is
   * (tq_async_set): on_done(result<void>).
   * @tparam F  the callable's type
   * @param table, row, field  the field
   * @param value  the value, copied before the call returns; over
   * TQ_MAX_VALUE_LEN bytes is refused with TQ_ERR_TOO_LONG
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled */
  template <class F>
  result<id> set_value(std::string_view table, uint32_t row, std::string_view field,
                       const async_value &value, F on_done) {
    if (value.bytes.size() > TQ_MAX_VALUE_LEN) return result<id>::failure(TQ_ERR_TOO_LONG);
    tq_async_value v;
    v.type = value.type;
    v.len = static_cast<uint32_t>(value.bytes.size());
    std::memcpy(v.data, value.bytes.data(), value.bytes.size());
    v.data[v.len] = 0;
    return set_record(table, row, field, v, std::move(on_done));
  }

  /** Field information by name (tq_async_fieldinfo):
   * on_done(result<field_info>).
   * @tparam F  the callable's type
   * @param table, row, field  the field
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled */
  template <class F>
  result<id> info(std::string_view table, uint32_t row, std::string_view field, F on_done) {
    return submit(info_reply(std::move(on_done)), [&](tq_async_reply_fn cb, void *arg, id *out) {
      name_pair n(table, field);
      if (!n.ok()) return TQ_ERR_INVALID;
      return tq_async_fieldinfo(h_, n.t.c_str(), row, n.f.c_str(), cb, arg, out);
    });
  }
  /** Field information by number (tq_async_fieldinfo_byindex):
   * on_done(result<field_info>), its name the store's.
   * @tparam F  the callable's type
   * @param table, row  the row
   * @param number  the field's number, 0 to 255 (else TQ_ERR_INVALID)
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled */
  template <class F>
  result<id> info(std::string_view table, uint32_t row, int number, F on_done) {
    if (number < 0 || number > 255) return result<id>::failure(TQ_ERR_INVALID);
    return submit(info_reply(std::move(on_done)), [&](tq_async_reply_fn cb, void *arg, id *out) {
      detail::name_buf t(table);
      if (!t.ok()) return TQ_ERR_INVALID;
      return tq_async_fieldinfo_byindex(h_, t.c_str(), row, number, cb, arg, out);
    });
  }

  /** Locks, unlocks, subscribes to or unsubscribes from a table
   * (tq_async_lock, tq_async_unlock, tq_async_subscribe):
   * on_done(result<void>). Notifications of a subscribed table reach the
   * callable of on_notify.
   * @tparam F  the callable's type
   * @param table  the table
   * @param on_done  the callable, called once with the outcome
   * @return the request's id; or the refusal, on_done dropped uncalled @{ */
  template <class F>
  result<id> lock(std::string_view table, F on_done) {
    return table_call(table, std::move(on_done),
                      [](tq_async *h, const char *t, tq_async_reply_fn cb, void *arg, id *out) {
                        return tq_async_lock(h, t, cb, arg, out);
                      });
  }
  template <class F>
  result<id> unlock(std::string_view table, F on_done) {
    return table_call(table, std::move(on_done),
                      [](tq_async *h, const char *t, tq_async_reply_fn cb, void *arg, id *out) {
                        return tq_async_unlock(h, t, cb, arg, out);
                      });
  }
  template <class F>
  result<id> subscribe(std::string_view table, F on_done) {
    return table_call(table, std::move(on_done),
                      [](tq_async *h, const char *t, tq_async_reply_fn cb, void *arg, id *out) {
                        return tq_async_subscribe(h, t, 1, cb, arg, out);
                      });
  }
  template <class F>
  result<id> unsubscribe(std::string_view table, F on_done) {
    return table_call(table, std::move(on_done),
                      [](tq_async *h, const char *t, tq_async_reply_fn cb, void *arg, id *out) {
                        return tq_async_subscribe(h, t, 0, cb, arg, out);
                      });
  }
  /** @} */

  /** Cancels a request (tq_async_cancel): its callable later gets
   * TQ_ERR_CANCELLED, from process().
   * @param request  the id its call returned
   * @return success; TQ_ERR_NOT_FOUND when request names no request that is
   * still pending; TQ_ERR_INVALID on a closed client */
  result<void> cancel(id request) { return h_ ? tq_async_cancel(h_, request) : TQ_ERR_INVALID; }

  /** Installs the notification callable (tq_async_on_notify), replacing any
   * earlier one (which may replace itself while it runs). The client keeps
   * it until it is replaced or the client is closed; it runs from
   * process() as fn(table, row, field), with views valid only during the
   * call.
   * @tparam F  the callable's type; std::nullptr_t to stop
   * @param fn  the callable, or nullptr to remove it
   * @return success; TQ_ERR_INVALID on a closed client */
  template <class F>
  result<void> on_notify(F fn) {
    if (h_ == nullptr) return TQ_ERR_INVALID;
    if constexpr (std::is_same_v<F, std::nullptr_t>) {
      st_->notify.reset();
      return tq_async_on_notify(h_, nullptr, nullptr);
    } else {
      st_->notify = std::make_shared<std::unique_ptr<detail::async_callable>>(
          detail::make_callable([f = std::move(fn)](const tq_async_reply &r) mutable {
            f(std::string_view(r.table), r.row, std::string_view(r.field));
          }));
      return tq_async_on_notify(h_, notify_trampoline, st_);
    }
  }

  /** Watches a value (tq_async_watch): fn(result<T>) with the current value,
   * then after every change; its last call carries TQ_ERR_CANCELLED
   * (unwatch) or TQ_ERR_SHUTDOWN (close, or loss without reconnect), and
   * the client destroys fn after it.
   * @tparam T  as for get<T>
   * @tparam F  the callable's type
   * @param table, row, field  the field
   * @param fn  the callable
   * @return the watch's id; or the refusal, fn dropped uncalled */
  template <class T, class F, std::enable_if_t<detail::is_async_get_type<T>, int> = 0>
  result<id> watch(std::string_view table, uint32_t row, std::string_view field, F fn) {
    if (h_ == nullptr) return result<id>::failure(TQ_ERR_INVALID);
    name_pair n(table, field);
    if (!n.ok()) return result<id>::failure(TQ_ERR_INVALID);
    auto c = detail::make_callable(
        [f = std::move(fn)](const tq_async_reply &r) mutable { f(detail::async_decode<T>(r)); });
    id out = 0;
    tq_error e =
        tq_async_watch(h_, n.t.c_str(), row, n.f.c_str(), detail::async_watch_cb, c.get(), &out);
    if (e != TQ_ERR_NONE) return result<id>::failure(e);
    (void)c.release();
    return result<id>::success(out);
  }
  /** Ends a watch (tq_async_unwatch): its callable's last call carries
   * TQ_ERR_CANCELLED.
   * @param watch  the id that watch returned
   * @return success; TQ_ERR_NOT_FOUND when watch names no live watch;
   * TQ_ERR_INVALID on a closed client */
  result<void> unwatch(id watch) { return h_ ? tq_async_unwatch(h_, watch) : TQ_ERR_INVALID; }

 private:
  async_client(tq_async *h, detail::async_state *st) : h_(h), st_(st) {}

  struct name_pair {
    name_pair(std::string_view table, std::string_view field) : t(table), f(field) {}
    bool ok() const { return t.ok() && f.ok(); }
    detail::name_buf t, f;
  };

  static void state_trampoline(tq_async *, tq_async_state s, int reason, void *arg) noexcept {
    // The state callable takes a reply-shaped record: op carries the state
    // and status the reason.
    tq_async_reply r;
    std::memset(&r, 0, sizeof r);
    r.op = static_cast<tq_async_op>(s);
    r.status = static_cast<tq_error>(reason);
    static_cast<detail::async_state *>(arg)->state->call(r);
  }

  static void notify_trampoline(tq_async *, const char *table, uint32_t row, const char *field,
                                void *arg) noexcept {
    // A copy keeps the callable alive if it replaces itself.
    auto fn = static_cast<detail::async_state *>(arg)->notify;
    if (!fn || !*fn) return;
    tq_async_reply r;
    std::memset(&r, 0, sizeof r);
    r.table = table;
    r.row = row;
    r.field = field;
    (*fn)->call(r);
  }

  template <class Reply, class Queue>
  result<id> submit(Reply &&reply, Queue &&queue) {
    if (h_ == nullptr) return result<id>::failure(TQ_ERR_INVALID);
    auto c = detail::make_callable(std::forward<Reply>(reply));
    id out = 0;
    tq_error e = queue(detail::async_once, c.get(), &out);
    if (e != TQ_ERR_NONE) return result<id>::failure(e);
    (void)c.release();  // async_once frees it after its one call
    return result<id>::success(out);
  }

  template <class F>
  static auto void_reply(F on_done) {
    return
        [fn = std::move(on_done)](const tq_async_reply &r) mutable { fn(result<void>(r.status)); };
  }

  template <class F>
  static auto info_reply(F on_done) {
    return [fn = std::move(on_done)](const tq_async_reply &r) mutable {
      if (r.status != TQ_ERR_NONE) {
        fn(result<field_info>::failure(r.status));
        return;
      }
      field_info fi;
      fi.type = r.value.type;
      fi.length = r.length;
      fi.name = r.field;
      if (fi.type == TQ_TYPE_ENUM)
        fi.values = split_values(
            std::string_view(reinterpret_cast<const char *>(r.value.data), r.value.len));
      fn(result<field_info>::success(std::move(fi)));
    };
  }

  template <class F>
  result<id> set_record(std::string_view table, uint32_t row, std::string_view field,
                        const tq_async_value &v, F on_done) {
    return submit(void_reply(std::move(on_done)), [&](tq_async_reply_fn cb, void *arg, id *out) {
      name_pair n(table, field);
      if (!n.ok()) return TQ_ERR_INVALID;
      return tq_async_set(h_, n.t.c_str(), row, n.f.c_str(), &v, cb, arg, out);
    });
  }

  template <class F>
  result<id> set_text(int32_t type, std::string_view table, uint32_t row, std::string_view field,
                      std::string_view text, F on_done) {
    tq_async_value v;
    tq_error e = detail::async_text(type, text, &v);
    if (e != TQ_ERR_NONE) return result<id>::failure(e);
    return set_record(table, row, field, v, std::move(on_done));
  }

  template <class F, class Call>
  result<id> table_call(std::string_view table, F on_done, Call call) {
    return submit(void_reply(std::move(on_done)), [&](tq_async_reply_fn cb, void *arg, id *out) {
      detail::name_buf t(table);
      if (!t.ok()) return TQ_ERR_INVALID;
      return call(h_, t.c_str(), cb, arg, out);
    });
  }

  tq_async *h_ = nullptr;
  detail::async_state *st_ = nullptr;
};

}  // namespace tq

#endif /* TQ_ASYNC_HPP */
