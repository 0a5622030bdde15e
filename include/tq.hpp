/**
 * @file
 * tq.hpp - header-only C++ interface over tq.h (C++17 or later).
 *
 * @code
 *   auto c = tq::client::open("/tmp/tq/sock");
 *   if (!c) { std::fprintf(stderr, "%s\n", c.message()); return 1; }
 *   c->set("net", 0, "mtu", int32_t{1400});
 *   tq::result<int32_t> mtu = c->get<int32_t>("net", 0, "mtu");
 * @endcode
 *
 * Every call returns a tq::result<T>: the value, or the tq_error of the
 * call with its text. Nothing throws. A tq::client owns its handle; it is
 * move-only and closes the handle in its destructor. Calls on a moved-from
 * or closed client return TQ_ERR_INVALID.
 *
 * Table and field names are at most 63 characters without a NUL inside (the
 * size a PDU carries); a call given a longer name, or one with a NUL,
 * returns TQ_ERR_INVALID and sends nothing, rather than address the field
 * that the cut name happens to name.
 *
 * Callbacks (on_notify, on_disconnect) are std::function objects kept by
 * the client. The notification callback runs on the library's pool
 * threads, up to three at once, so it must be safe to run concurrently
 * with itself; the disconnect callback runs on the library's worker thread.
 * Neither may close the client they belong to. After close() no callback
 * starts any more, and a callback that was already running keeps its
 * function alive until it returns.
 */
#ifndef TQ_HPP
#define TQ_HPP

#include <tq.h>
#include <tq_batch.h>
#include <tq_open.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

/** The C++ layer of libtq: tq::client over the blocking client of tq.h,
 * tq::async_client over the event-loop client of tq_async.h. Everything in
 * it is inline in the headers; nothing is exported by libtq.so. Names in
 * tq::detail are the headers' own and not part of the interface. */
namespace tq {

/** Addresses as the store holds them, in network byte order: a MAC address
 * (6 bytes), an IPv4 address (4) and an IPv6 address (16). @{ */
using mac_address = std::array<uint8_t, 6>;
using ipv4_address = std::array<uint8_t, 4>;
using ipv6_address = std::array<uint8_t, 16>;
/** @} */

/** Value type codes of tq.h, by name: each enumerator is the TQ_TYPE_*
 * code of the same type, so static_cast<int32_t> gives the code. */
enum class value_type : int32_t {
  boolean = TQ_TYPE_BOOL,     /**< TQ_TYPE_BOOL */
  integer = TQ_TYPE_INT,      /**< TQ_TYPE_INT */
  int64 = TQ_TYPE_INT64,      /**< TQ_TYPE_INT64 */
  ascii = TQ_TYPE_ASCII,      /**< TQ_TYPE_ASCII */
  string = TQ_TYPE_STRING,    /**< TQ_TYPE_STRING */
  enumeration = TQ_TYPE_ENUM, /**< TQ_TYPE_ENUM */
  mac = TQ_TYPE_MAC,          /**< TQ_TYPE_MAC */
  float32 = TQ_TYPE_FLOAT,    /**< TQ_TYPE_FLOAT */
  ipv4 = TQ_TYPE_IPV4,        /**< TQ_TYPE_IPV4 */
  ipv6 = TQ_TYPE_IPV6,        /**< TQ_TYPE_IPV6 */
};

namespace detail {
/* Short names of the type codes, indexed by code. */
inline constexpr const char *type_names[] = {"bool", "int", "int64", "ascii", "string",
                                             "enum", "mac", "float", "ipv4",  "ipv6"};
static_assert(sizeof(type_names) / sizeof(type_names[0]) == TQ_TYPE_IPV6 + 1,
              "one name per type code");
}  // namespace detail

/** Short name of a type code. Any thread; the text is static.
 * @param code  a TQ_TYPE_* code
 * @return "bool", "int", "int64", "ascii", "string", "enum", "mac",
 * "float", "ipv4", "ipv6"; "unknown" for any other code */
inline const char *type_name(int32_t code) noexcept {
  return code >= 0 && code <= TQ_TYPE_IPV6 ? detail::type_names[code] : "unknown";
}

/** The type code of a short name as type_name gives it. Any thread.
 * @param name  the short name (exact, case sensitive)
 * @return the TQ_TYPE_* code; -1 for any other text */
inline int32_t type_code(std::string_view name) noexcept {
  for (int32_t code = 0; code <= TQ_TYPE_IPV6; code++)
    if (name == detail::type_names[code]) return code;
  return -1;
}

namespace detail {

/* Reached through value(), * or -> of a failed result: says why on
 * standard error, then aborts. */
[[noreturn]] inline void bad_result_access(tq_error e, int os_error) noexcept {
  if (os_error != 0)
    std::fprintf(stderr, "tq::result: value of a failed result: %s (%s)\n", tq_error_string(e),
                 std::strerror(os_error));
  else
    std::fprintf(stderr, "tq::result: value of a failed result: %s\n", tq_error_string(e));
  std::abort();
}

}  // namespace detail

/** The outcome of a call: a value of T, or a tq_error. A result owns its
 * value; it is copyable and movable as T is, and a const result may be read
 * from any number of threads. value() (and * and ->) on a failed result
 * print the error on standard error and abort the program: test ok() (or
 * the result itself) first, or use value_or.
 * @tparam T  the type of the value */
template <class T>
class [[nodiscard]] result {
 public:
  /** A successful result.
   * @param v  the value it holds
   * @return the result */
  static result success(T v) { return result(std::move(v)); }
  /** A failed result.
   * @param e  the error; TQ_ERR_NONE is not a failure and becomes
   * TQ_ERR_UNKNOWN
   * @param os_error  the errno value of the system call that caused it, or 0
   * @return the result */
  static result failure(tq_error e, int os_error = 0) { return result(e, os_error); }

  /** Whether the call succeeded.
   * @return true when the result holds a value @{ */
  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  /** @} */
  /** The error of the call.
   * @return TQ_ERR_NONE on success, else the failure */
  tq_error error() const noexcept { return error_; }
  /** The text of error(), as tq_error_string gives it.
   * @return a static text; never NULL */
  const char *message() const noexcept { return tq_error_string(error_); }
  /** The errno value behind a failure when a system call gave one (only the
   * open calls set it: the reason the connection failed).
   * @return the errno value, else 0 */
  int os_error() const noexcept { return os_error_; }

  /** The value; on a failed result, prints the error on standard error and
   * aborts. The reference lives as long as the result (the rvalue form
   * moves the value out).
   * @return the value @{ */
  T &value() & { return checked(); }
  const T &value() const & { return const_cast<result *>(this)->checked(); }
  T &&value() && { return std::move(checked()); }
  /** @} */
  /** The value, or a fallback on a failed result; never aborts.
   * @param fallback  what a failed result gives
   * @return a copy of the value, or fallback */
  T value_or(T fallback) const & { return ok() ? *value_ : std::move(fallback); }

  /** Access to the value as for value(): aborts on a failed result.
   * @return a pointer to the value, valid as long as the result @{ */
  T *operator->() { return &checked(); }
  const T *operator->() const { return &const_cast<result *>(this)->checked(); }
  /** @} */
  /** The value as for value(): aborts on a failed result.
   * @return the value, valid as long as the result @{ */
  T &operator*() & { return checked(); }
  const T &operator*() const & { return const_cast<result *>(this)->checked(); }
  /** @} */

 private:
  explicit result(T v) : value_(std::move(v)), error_(TQ_ERR_NONE) {}
  result(tq_error e, int os_error)
      : error_(e == TQ_ERR_NONE ? TQ_ERR_UNKNOWN : e), os_error_(os_error) {}
  T &checked() {
    if (!value_) detail::bad_result_access(error_, os_error_);
    return *value_;
  }

  std::optional<T> value_;
  tq_error error_;
  int os_error_ = 0;
};

/** The outcome of a call without a value: only its tq_error. It converts
 * from a tq_error, so a call may return one directly. */
template <>
class [[nodiscard]] result<void> {
 public:
  /** A result of an error.
   * @param e  TQ_ERR_NONE (the default) for success, else the failure */
  result(tq_error e = TQ_ERR_NONE) noexcept : error_(e) {}
  /** Whether the call succeeded.
   * @return true when error() is TQ_ERR_NONE @{ */
  bool ok() const noexcept { return error_ == TQ_ERR_NONE; }
  explicit operator bool() const noexcept { return ok(); }
  /** @} */
  /** The error of the call.
   * @return TQ_ERR_NONE on success, else the failure */
  tq_error error() const noexcept { return error_; }
  /** The text of error(), as tq_error_string gives it.
   * @return a static text; never NULL */
  const char *message() const noexcept { return tq_error_string(error_); }

 private:
  tq_error error_;
};

/** What the store tells about a field, as client::info and
 * async_client::info give it; the record owns its texts. */
struct field_info {
  int32_t type = 0;                /**< the field's TQ_TYPE_* code */
  uint32_t length = 0;             /**< the field's length as the store gives it */
  std::string name;                /**< the field's name */
  std::vector<std::string> values; /**< an enumeration's values (the store
                                        sends them separated by commas); else empty */
};

/** A text value tagged with its type code, so that the three text types stay
 * apart inside tq::value.
 * @tparam Code  TQ_TYPE_ASCII, TQ_TYPE_STRING or TQ_TYPE_ENUM */
template <int32_t Code>
struct text_value {
  std::string text; /**< the text, without its NUL */
  /** Compares the texts (two values of one Code).
   * @param a, b  the values
   * @return whether the texts are equal (==) or differ (!=) @{ */
  friend bool operator==(const text_value &a, const text_value &b) { return a.text == b.text; }
  friend bool operator!=(const text_value &a, const text_value &b) { return a.text != b.text; }
  /** @} */
};
/** The three text types as alternatives of tq::value. @{ */
using ascii_text = text_value<TQ_TYPE_ASCII>;
using string_text = text_value<TQ_TYPE_STRING>;
using enum_text = text_value<TQ_TYPE_ENUM>;
/** @} */

/** A value of any of the ten types, as client::get_value returns it. The
 * alternative's index is the TQ_TYPE_* code: index() == TQ_TYPE_FLOAT holds
 * a float, std::get<TQ_TYPE_INT>(v) is the int32_t. An int value comes as
 * int32_t (the store keeps signed and unsigned alike); texts end at their
 * first NUL. */
using value = std::variant<bool, int32_t, int64_t, ascii_text, string_text, enum_text, mac_address,
                           float, ipv4_address, ipv6_address>;
static_assert(std::variant_size_v<value> == TQ_TYPE_IPV6 + 1, "one alternative per type code");
static_assert(std::is_same_v<std::variant_alternative_t<TQ_TYPE_INT, value>, int32_t> &&
                  std::is_same_v<std::variant_alternative_t<TQ_TYPE_STRING, value>, string_text> &&
                  std::is_same_v<std::variant_alternative_t<TQ_TYPE_MAC, value>, mac_address> &&
                  std::is_same_v<std::variant_alternative_t<TQ_TYPE_FLOAT, value>, float> &&
                  std::is_same_v<std::variant_alternative_t<TQ_TYPE_IPV6, value>, ipv6_address>,
              "alternatives in type-code order");

/** Splits a comma-separated list, as the store sends an enumeration's values.
 * @param list  the list
 * @return its items in order, each without the commas; an empty text gives
 * an empty list, and an empty item stays an empty string */
inline std::vector<std::string> split_values(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    out.emplace_back(list.substr(start, comma == list.npos ? list.npos : comma - start));
    if (comma == list.npos) break;
    start = comma + 1;
  }
  return out;
}

/** The notification callback of client::on_notify: told the table, row and
 * field that changed. It runs on the library's pool threads, up to three at
 * once; the views are valid only during the call. */
using notify_fn = std::function<void(std::string_view table, uint32_t row, std::string_view field)>;
/** The callback of client::on_disconnect, told once when the connection is
 * lost; it runs on the library's worker thread. */
using disconnect_fn = std::function<void()>;

namespace detail {

/* Callbacks of one client. The library holds only a number that names the
 * record in a process-wide registry; a trampoline looks the number up and
 * holds the record while it calls, so closing a client never frees a
 * function that a pool thread is about to run. */
struct callbacks {
  std::mutex lock;
  std::shared_ptr<const notify_fn> notify;
  std::shared_ptr<const disconnect_fn> disconnect;
};

struct registry {
  std::mutex lock;
  uintptr_t next = 1;
  std::unordered_map<uintptr_t, std::shared_ptr<callbacks>> map;
};

/* Never destroyed: a pool thread of a closed client may still look its
 * number up while the process exits and runs the destructors of statics. */
inline registry &the_registry() {
  static registry *r = new registry;
  return *r;
}

inline std::shared_ptr<callbacks> lookup(void *key) {
  registry &r = the_registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.map.find(reinterpret_cast<uintptr_t>(key));
  return it == r.map.end() ? nullptr : it->second;
}

inline void notify_trampoline(const char *table, uint32_t row, const char *field, void *key) {
  std::shared_ptr<callbacks> cbs = lookup(key);
  if (!cbs) return;
  std::shared_ptr<const notify_fn> fn;
  {
    std::lock_guard<std::mutex> g(cbs->lock);
    fn = cbs->notify;
  }
  if (fn && *fn) (*fn)(table, row, field);
}

inline void disconnect_trampoline(void *key) {
  std::shared_ptr<callbacks> cbs = lookup(key);
  if (!cbs) return;
  std::shared_ptr<const disconnect_fn> fn;
  {
    std::lock_guard<std::mutex> g(cbs->lock);
    fn = cbs->disconnect;
  }
  if (fn && *fn) (*fn)();
}

/* A NUL-terminated copy of a table or field name. A name that a PDU cannot
 * carry whole (over MUXDX_NAME_SIZE - 1 characters, or with a NUL inside)
 * is not ok(): the library would cut it and address another item. */
class name_buf {
 public:
  explicit name_buf(std::string_view s)
      : ok_(s.size() < sizeof(buf_) && s.find('\0') == std::string_view::npos) {
    size_t n = ok_ ? s.size() : 0;
    std::memcpy(buf_, s.data(), n);
    buf_[n] = '\0';
  }
  bool ok() const { return ok_; }
  const char *c_str() const { return buf_; }

 private:
  bool ok_;
  char buf_[MUXDX_NAME_SIZE];
};

/* A view of contiguous elements, as C++20's std::span: made from a C
 * array, a std::array, a std::vector, or a pointer and a count. It never
 * owns what it shows. */
template <class T>
class array_ref {
 public:
  constexpr array_ref(T *data, size_t size) noexcept : data_(data), size_(size) {}
  template <size_t N>
  constexpr array_ref(T (&a)[N]) noexcept : data_(a), size_(N) {}  // NOLINT
  template <class U, size_t N, std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>, int> = 0>
  constexpr array_ref(std::array<U, N> &a) noexcept : data_(a.data()), size_(N) {}  // NOLINT
  template <class U, size_t N,
            std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>, int> = 0>
  constexpr array_ref(const std::array<U, N> &a) noexcept  // NOLINT
      : data_(a.data()), size_(N) {}
  template <class U, class A, std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>, int> = 0>
  array_ref(std::vector<U, A> &v) noexcept : data_(v.data()), size_(v.size()) {}  // NOLINT
  template <class U, class A,
            std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>, int> = 0>
  array_ref(const std::vector<U, A> &v) noexcept  // NOLINT
      : data_(v.data()), size_(v.size()) {}

  constexpr T *data() const noexcept { return data_; }
  constexpr size_t size() const noexcept { return size_; }
  constexpr T *begin() const noexcept { return data_; }
  constexpr T *end() const noexcept { return data_ + size_; }
  constexpr T &operator[](size_t i) const noexcept { return data_[i]; }

 private:
  T *data_;
  size_t size_;
};

template <class T>
inline constexpr bool is_get_type =
    std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, int64_t> || std::is_same_v<T, float> || std::is_same_v<T, mac_address> ||
    std::is_same_v<T, ipv4_address> || std::is_same_v<T, ipv6_address>;

/* The value type code that get<T> asks for. */
template <class T>
constexpr int32_t type_code() {
  if constexpr (std::is_same_v<T, bool>) return TQ_TYPE_BOOL;
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) return TQ_TYPE_INT;
  if constexpr (std::is_same_v<T, int64_t>) return TQ_TYPE_INT64;
  if constexpr (std::is_same_v<T, float>) return TQ_TYPE_FLOAT;
  if constexpr (std::is_same_v<T, mac_address>) return TQ_TYPE_MAC;
  if constexpr (std::is_same_v<T, ipv4_address>) return TQ_TYPE_IPV4;
  return TQ_TYPE_IPV6;
}

}  // namespace detail

/** Options of client::open(const client_options &); the defaults are those
 * of tq_open_options_init. open copies what it needs: the record may go
 * once open returns. */
struct client_options {
  /** The socket path; empty: TQ_DEFAULT_SOCKET_PATH. */
  std::string path{};
  /** The user the daemon must run as, by name (or a decimal id); empty: none. */
  std::string peer_user{};
  /** The same by user id; TQ_OPEN_ANY_PEER: none. Give one of the two. */
  uint32_t peer_uid = TQ_OPEN_ANY_PEER;
};

/** A connection to the store: owns one tq_handle of tq.h, move-only, and
 * closes the handle in its destructor. Its calls may come from any thread,
 * as those of tq.h, and block until the store answers; but close, the move
 * assignment and the destructor must not race with any other call on the
 * same client. A call on a closed or moved-from client returns
 * TQ_ERR_INVALID; a table or field name of more than 63 characters or with
 * a NUL inside is refused with TQ_ERR_INVALID before anything is sent. */
class client {
 public:
  /** Connects to the store (tq_init_ex). On failure the result carries
   * TQ_ERR_SHUTDOWN, and os_error() the errno value that tq_init_ex left:
   * ENOENT (no socket at the path), ECONNREFUSED (nobody listening),
   * EACCES, ENAMETOOLONG, ...; 0 when the library gave none.
   * @param path  the socket path; NULL (the default) for
   * TQ_DEFAULT_SOCKET_PATH
   * @return the connected client, or the failure @{ */
  static result<client> open(const char *path = nullptr) {
    errno = 0;
    tq_handle *h = tq_init_ex(path);
    if (!h) return result<client>::failure(TQ_ERR_SHUTDOWN, errno);
    return result<client>::success(client(h));
  }
  static result<client> open(const std::string &path) { return open(path.c_str()); }
  /** @} */
  /** Connects with options (tq_open). On failure the result carries the
   * tq_error of tq_open_status and os_error() its errno: TQ_ERR_SHUTDOWN
   * with the connect's errno; TQ_ERR_ERROR with EACCES when the daemon
   * does not run as the user required (nothing was sent to it);
   * TQ_ERR_INVALID for a peer_user that names no user.
   * @param o  the options
   * @return the connected client, or the failure */
  static result<client> open(const client_options &o) {
    tq_open_options c;
    tq_open_options_init(&c);
    c.path = o.path.empty() ? nullptr : o.path.c_str();
    c.peer_user = o.peer_user.empty() ? nullptr : o.peer_user.c_str();
    c.peer_uid = o.peer_uid;
    tq_open_status st{};
    tq_handle *h = tq_open(&c, &st);
    if (!h) return result<client>::failure(st.error, st.sys_errno);
    return result<client>::success(client(h));
  }

  /** A closed client, as a moved-from one. */
  client() noexcept = default;
  /** Not copyable: a client owns its handle. @{ */
  client(const client &) = delete;
  client &operator=(const client &) = delete;
  /** @} */
  /** Takes over o's handle and callbacks; o is left closed.
   * @param o  the client to move from */
  client(client &&o) noexcept : h_(std::exchange(o.h_, nullptr)), key_(std::exchange(o.key_, 0)) {}
  /** Closes this client, then takes over o's handle and callbacks; o is left
   * closed.
   * @param o  the client to move from
   * @return this client */
  client &operator=(client &&o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
      key_ = std::exchange(o.key_, 0);
    }
    return *this;
  }
  /** Closes the client, as close(). */
  ~client() { close(); }

  /** Removes the callbacks from the handle, then destroys it (tq_destroy):
   * when it returns no callback of this client starts any more, and one
   * that was already running keeps its function alive until it returns.
   * Not from inside a callback of this client. Does nothing on a closed
   * client. */
  void close() noexcept {
    if (!h_) return;
    if (key_) {
      (void)tq_subscribe_cb(h_, nullptr, nullptr);
      (void)tq_error_cb(h_, nullptr, nullptr);
      registry_erase(key_);
      key_ = 0;
    }
    tq_destroy(h_);
    h_ = nullptr;
  }

  /** Whether the client has a handle (it is not closed or moved from).
   * @return true when open @{ */
  bool is_open() const noexcept { return h_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  /** @} */
  /** The C handle, for calls that tq.hpp does not wrap. The client keeps
   * owning it: do not destroy it, and do not install callbacks on it that
   * the client installs (tq_subscribe_cb, tq_error_cb).
   * @return the handle; NULL on a closed client */
  tq_handle *native_handle() const noexcept { return h_; }

  /* ---- typed values ---------------------------------------------------- */

  /** Reads a value (the typed get calls of tq.h). A stored value of another
   * type gives TQ_ERR_TYPE; other failures as the C call's.
   * @tparam T  bool, int32_t, uint32_t, int64_t, float, mac_address,
   * ipv4_address or ipv6_address
   * @param table, row, field  the field
   * @return the value, or the failure */
  template <class T, std::enable_if_t<detail::is_get_type<T>, int> = 0>
  result<T> get(std::string_view table, uint32_t row, std::string_view field) const {
    detail::name_buf t(table), f(field);
    if (!t.ok() || !f.ok()) return result<T>::failure(TQ_ERR_INVALID);
    T v{};
    tq_error e = get_raw(t.c_str(), row, f.c_str(), v);
    return e == TQ_ERR_NONE ? result<T>::success(v) : result<T>::failure(e);
  }

  /** Reads a text value (tq_get_ascii, tq_get_string, tq_get_enum). The text
   * ends at its first NUL and holds at most TQ_MAX_VALUE_LEN bytes.
   * @param table, row, field  the field
   * @return the text, or the failure: TQ_ERR_TYPE for a value of another
   * type, others as the C call's @{ */
  result<std::string> get_ascii(std::string_view table, uint32_t row,
                                std::string_view field) const {
    return get_text(tq_get_ascii, table, row, field);
  }
  result<std::string> get_string(std::string_view table, uint32_t row,
                                 std::string_view field) const {
    return get_text(tq_get_string, table, row, field);
  }
  result<std::string> get_enum(std::string_view table, uint32_t row, std::string_view field) const {
    return get_text(tq_get_enum, table, row, field);
  }
  /** @} */

  /** For callers that do not know the field's type: asks for it (field
   * information), then reads the value with the matching typed get: two
   * requests, not one atomic read.
   * @param table, row, field  the field
   * @return the value, its alternative the field's type; or the failure of
   * either request. A type code outside the ten gives TQ_ERR_TYPE; so does a
   * value whose type changed between the two requests. */
  result<value> get_value(std::string_view table, uint32_t row, std::string_view field) const {
    auto fi = info(table, row, field);
    if (!fi) return result<value>::failure(fi.error());
    switch (fi->type) {
      case TQ_TYPE_BOOL:
        return typed<TQ_TYPE_BOOL>(get<bool>(table, row, field));
      case TQ_TYPE_INT:
        return typed<TQ_TYPE_INT>(get<int32_t>(table, row, field));
      case TQ_TYPE_INT64:
        return typed<TQ_TYPE_INT64>(get<int64_t>(table, row, field));
      case TQ_TYPE_ASCII:
        return typed<TQ_TYPE_ASCII>(get_ascii(table, row, field));
      case TQ_TYPE_STRING:
        return typed<TQ_TYPE_STRING>(get_string(table, row, field));
      case TQ_TYPE_ENUM:
        return typed<TQ_TYPE_ENUM>(get_enum(table, row, field));
      case TQ_TYPE_MAC:
        return typed<TQ_TYPE_MAC>(get<mac_address>(table, row, field));
      case TQ_TYPE_FLOAT:
        return typed<TQ_TYPE_FLOAT>(get<float>(table, row, field));
      case TQ_TYPE_IPV4:
        return typed<TQ_TYPE_IPV4>(get<ipv4_address>(table, row, field));
      case TQ_TYPE_IPV6:
        return typed<TQ_TYPE_IPV6>(get<ipv6_address>(table, row, field));
      default:
        return result<value>::failure(TQ_ERR_TYPE);
    }
  }

  /** Writes a value (the typed set calls of tq.h). Texts go through
   * set_ascii, set_string and set_enum; any other T does not compile.
   * @tparam T  bool; a signed integer of up to 32 bits (TQ_TYPE_INT, via
   * tq_set_int); an unsigned one of up to 32 bits (tq_set_uint); a 64-bit
   * signed one (TQ_TYPE_INT64); float; mac_address, ipv4_address or
   * ipv6_address
   * @param table, row, field  the field
   * @param value  the value
   * @return success, or the failure of the C call */
  template <class T>
  result<void> set(std::string_view table, uint32_t row, std::string_view field, const T &value) {
    detail::name_buf t(table), f(field);
    if (!t.ok() || !f.ok()) return TQ_ERR_INVALID;
    const char *ts = t.c_str(), *fs = f.c_str();
    if constexpr (std::is_same_v<T, bool>) {
      return tq_set_bool(h_, ts, row, fs, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) <= 4) {
      return tq_set_int(h_, ts, row, fs, static_cast<int32_t>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) <= 4) {
      return tq_set_uint(h_, ts, row, fs, static_cast<uint32_t>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) {
      return tq_set_int64(h_, ts, row, fs, static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<T, float>) {
      return tq_set_float(h_, ts, row, fs, value);
    } else if constexpr (std::is_same_v<T, mac_address>) {
      return tq_set_mac(h_, ts, row, fs, value.data());
    } else if constexpr (std::is_same_v<T, ipv4_address>) {
      return tq_set_ipv4(h_, ts, row, fs, value.data());
    } else if constexpr (std::is_same_v<T, ipv6_address>) {
      return tq_set_ipv6(h_, ts, row, fs, value.data());
    } else {
      static_assert(!sizeof(T),
                    "tq::client::set takes bool, an integer of at most 32 bits, int64_t, "
                    "float or an address array; use set_ascii/set_string/set_enum for texts "
                    "and cast a double to float");
    }
  }

  /** Writes a text value (tq_set_ascii, tq_set_string, tq_set_enum). A text
   * with a NUL inside cannot be sent whole and is refused with
   * TQ_ERR_INVALID; over TQ_MAX_VALUE_LEN bytes gives TQ_ERR_TOO_LONG.
   * @param table, row, field  the field
   * @param value  the text
   * @return success, or the failure @{ */
  result<void> set_ascii(std::string_view table, uint32_t row, std::string_view field,
                         std::string_view value) {
    return set_text(tq_set_ascii, table, row, field, value);
  }
  result<void> set_string(std::string_view table, uint32_t row, std::string_view field,
                          std::string_view value) {
    return set_text(tq_set_string, table, row, field, value);
  }
  result<void> set_enum(std::string_view table, uint32_t row, std::string_view field,
                        std::string_view value) {
    return set_text(tq_set_enum, table, row, field, value);
  }
  /** @} */

  /* ---- field information ----------------------------------------------- */

  /** Field information by name (tq_get_fieldinfo).
   * @param table, row, field  the field
   * @return the information, its name the name asked for; or the failure
   * of the C call */
  result<field_info> info(std::string_view table, uint32_t row, std::string_view field) const {
    detail::name_buf t(table), f(field);
    if (!t.ok() || !f.ok()) return result<field_info>::failure(TQ_ERR_INVALID);
    field_info fi;
    char list[TQ_MAX_VALUE_LEN + 1] = {};
    tq_error e =
        tq_get_fieldinfo(h_, t.c_str(), row, f.c_str(), &fi.type, &fi.length, list, sizeof list);
    if (e != TQ_ERR_NONE) return result<field_info>::failure(e);
    fi.name = f.c_str();
    if (fi.type == TQ_TYPE_ENUM) fi.values = split_values(list);
    return result<field_info>::success(std::move(fi));
  }

  /** Field information by field number (tq_get_fieldinfo_byindex).
   * @param table, row  the row
   * @param number  the field's number, 0 to 255 (else TQ_ERR_INVALID)
   * @return the information, its name the store's; or the failure */
  result<field_info> info(std::string_view table, uint32_t row, int number) const {
    if (number < 0 || number > 255) return result<field_info>::failure(TQ_ERR_INVALID);
    detail::name_buf t(table);
    if (!t.ok()) return result<field_info>::failure(TQ_ERR_INVALID);
    field_info fi;
    char name[MUXDX_NAME_SIZE] = {};
    char list[TQ_MAX_VALUE_LEN + 1] = {};
    tq_error e = tq_get_fieldinfo_byindex(h_, t.c_str(), row, number, &fi.type, &fi.length, name,
                                          sizeof name, list, sizeof list);
    if (e != TQ_ERR_NONE) return result<field_info>::failure(e);
    fi.name = name;
    if (fi.type == TQ_TYPE_ENUM) fi.values = split_values(list);
    return result<field_info>::success(std::move(fi));
  }

  /* ---- locks and subscriptions ----------------------------------------- */

  /** Locks or unlocks a table (tq_lock_table, tq_unlock_table).
   * @param table  the table
   * @return success, or the failure of the C call @{ */
  result<void> lock(std::string_view table) {
    detail::name_buf t(table);
    if (!t.ok()) return TQ_ERR_INVALID;
    return tq_lock_table(h_, t.c_str());
  }
  result<void> unlock(std::string_view table) {
    detail::name_buf t(table);
    if (!t.ok()) return TQ_ERR_INVALID;
    return tq_unlock_table(h_, t.c_str());
  }
  /** @} */
  /** Subscribes to a table's changes (tq_subscribe): they reach the
   * callback of on_notify.
   * @param table  the table
   * @return success, or the failure of the C call */
  result<void> subscribe(std::string_view table) {
    detail::name_buf t(table);
    if (!t.ok()) return TQ_ERR_INVALID;
    return tq_subscribe(h_, t.c_str(), 1);
  }
  /** Ends a subscription (tq_subscribe). When it returns, every
   * notification that arrived before the store's answer has been taken off
   * the library's queue.
   * @param table  the table
   * @return success, or the failure of the C call */
  result<void> unsubscribe(std::string_view table) {
    detail::name_buf t(table);
    if (!t.ok()) return TQ_ERR_INVALID;
    return tq_subscribe(h_, t.c_str(), 0);
  }

  /** Installs the notification callback (tq_subscribe_cb), replacing any
   * earlier one; applied before the call returns. The client keeps fn until
   * it is replaced or the client is closed; fn runs on the library's pool
   * threads, up to three at once, and must not close this client.
   * @param fn  the callback; an empty function removes it
   * @return success; TQ_ERR_INVALID on a closed client */
  result<void> on_notify(notify_fn fn) {
    if (!h_) return TQ_ERR_INVALID;
    auto cbs = ensure_callbacks();
    bool install = static_cast<bool>(fn);
    {
      std::lock_guard<std::mutex> g(cbs->lock);
      cbs->notify = install ? std::make_shared<const notify_fn>(std::move(fn)) : nullptr;
    }
    return install ? tq_subscribe_cb(h_, detail::notify_trampoline, key_ptr())
                   : tq_subscribe_cb(h_, nullptr, nullptr);
  }

  /** Installs the callback told once when the connection to the store is
   * lost (tq_error_cb), replacing any earlier one. The client keeps fn
   * until it is replaced or the client is closed; fn runs on the library's
   * worker thread and must not close this client.
   * @param fn  the callback; an empty function removes it
   * @return success; TQ_ERR_INVALID on a closed client */
  result<void> on_disconnect(disconnect_fn fn) {
    if (!h_) return TQ_ERR_INVALID;
    auto cbs = ensure_callbacks();
    bool install = static_cast<bool>(fn);
    {
      std::lock_guard<std::mutex> g(cbs->lock);
      cbs->disconnect = install ? std::make_shared<const disconnect_fn>(std::move(fn)) : nullptr;
    }
    return install ? tq_error_cb(h_, detail::disconnect_trampoline, key_ptr())
                   : tq_error_cb(h_, nullptr, nullptr);
  }

  /* ---- batches ----------------------------------------------------------- */

  /** Runs the operations as one pipelined batch (tq_batch_exec in
   * tq_batch.h): every request is sent before the answers are awaited.
   * Each op's `result` holds its own outcome, exactly the single call's.
   * The pointers in the ops must stay valid until exec returns. On a
   * closed client every op gets TQ_ERR_INVALID.
   * @param ops  the operations: a C array, std::array or std::vector of
   * tq_batch_op, or a pointer and a count; filled in place
   * @return the first failure in array order, or success */
  result<void> exec(detail::array_ref<tq_batch_op> ops) const {
    if (ops.size() > UINT32_MAX) return TQ_ERR_INVALID;
    return tq_batch_exec(h_, ops.data(), static_cast<uint32_t>(ops.size()));
  }

  /** One field of one row, for get_many; it does not own the name. */
  struct field_ref {
    uint32_t row;           /**< the row */
    std::string_view field; /**< the field's name */
  };

  /** get<T> of every field in refs, in one batch (exec).
   * @tparam T  as for get<T>
   * @param table  the table
   * @param refs  the fields: a C array, std::array or std::vector of
   * field_ref, or a pointer and a count
   * @return one result per ref, in order, each as get<T> would give it */
  template <class T, std::enable_if_t<detail::is_get_type<T>, int> = 0>
  std::vector<result<T>> get_many(std::string_view table,
                                  detail::array_ref<const field_ref> refs) const {
    using cell = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
    detail::name_buf t(table);
    std::vector<detail::name_buf> names;
    names.reserve(refs.size());
    for (const field_ref &r : refs) names.emplace_back(r.field);
    std::vector<cell> cells(refs.size());
    std::vector<tq_batch_op> ops(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
      ops[i].kind = TQ_BATCH_GET;
      ops[i].table = t.c_str();
      ops[i].row = refs[i].row;
      ops[i].field = names[i].c_str();
      ops[i].type = detail::type_code<T>();
      ops[i].out = &cells[i];
    }
    (void)exec(ops);
    std::vector<result<T>> out;
    out.reserve(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
      if (ops[i].result != TQ_ERR_NONE) {
        out.push_back(result<T>::failure(ops[i].result));
      } else if constexpr (std::is_same_v<T, bool>) {
        out.push_back(result<T>::success(cells[i] != 0));
      } else {
        out.push_back(result<T>::success(cells[i]));
      }
    }
    return out;
  }

  /** get<T> of fields of one row, in one batch, as the other get_many.
   * @tparam T  as for get<T>
   * @param table, row  the row
   * @param fields  the fields' names: a C array, std::array or std::vector
   * of std::string_view, or a pointer and a count
   * @return one result per name, in order, each as get<T> would give it */
  template <class T, std::enable_if_t<detail::is_get_type<T>, int> = 0>
  std::vector<result<T>> get_many(std::string_view table, uint32_t row,
                                  detail::array_ref<const std::string_view> fields) const {
    std::vector<field_ref> refs;
    refs.reserve(fields.size());
    for (std::string_view f : fields) refs.push_back({row, f});
    return get_many<T>(table, detail::array_ref<const field_ref>(refs));
  }

 private:
  explicit client(tq_handle *h) noexcept : h_(h) {}

  /* The key travels through the C callbacks' void * argument and is only
   * ever turned back into a number. */
  void *key_ptr() const noexcept {
    return reinterpret_cast<void *>(key_);  // NOLINT(performance-no-int-to-ptr)
  }

  std::shared_ptr<detail::callbacks> ensure_callbacks() {
    detail::registry &r = detail::the_registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (key_) return r.map[key_];
    key_ = r.next++;
    auto cbs = std::make_shared<detail::callbacks>();
    r.map.emplace(key_, cbs);
    return cbs;
  }

  static void registry_erase(uintptr_t key) noexcept {
    std::shared_ptr<detail::callbacks> last;  // freed after the lock is released
    detail::registry &r = detail::the_registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.map.find(key);
    if (it != r.map.end()) {
      last = std::move(it->second);
      r.map.erase(it);
    }
  }

  /* A typed result as a tq::value holding alternative Code. */
  template <int32_t Code, class T>
  static result<value> typed(result<T> r) {
    if (!r) return result<value>::failure(r.error());
    if constexpr (std::is_same_v<T, std::string>)
      return result<value>::success(value(std::in_place_index<Code>, text_value<Code>{*r}));
    else
      return result<value>::success(value(std::in_place_index<Code>, *r));
  }

  tq_error get_raw(const char *t, uint32_t row, const char *f, bool &v) const {
    uint8_t b = 0;
    tq_error e = tq_get_bool(h_, t, row, f, &b);
    v = b != 0;
    return e;
  }
  tq_error get_raw(const char *t, uint32_t row, const char *f, int32_t &v) const {
    return tq_get_int(h_, t, row, f, &v);
  }
  tq_error get_raw(const char *t, uint32_t row, const char *f, uint32_t &v) const {
    return tq_get_uint(h_, t, row, f, &v);
  }
  tq_error get_raw(const char *t, uint32_t row, const char *f, int64_t &v) const {
    return tq_get_int64(h_, t, row, f, &v);
  }
  tq_error get_raw(const char *t, uint32_t row, const char *f, float &v) const {
    return tq_get_float(h_, t, row, f, &v);
  }
  tq_error get_raw(const char *t, uint32_t row, const char *f, mac_address &v) const {
    return tq_get_mac(h_, t, row, f, v.data());
  }
  tq_error get_raw(const char *t, uint32_t row, const char *f, ipv4_address &v) const {
    return tq_get_ipv4(h_, t, row, f, v.data());
  }
  tq_error get_raw(const char *t, uint32_t row, const char *f, ipv6_address &v) const {
    return tq_get_ipv6(h_, t, row, f, v.data());
  }

  using text_get = tq_error (*)(tq_handle *, const char *, uint32_t, const char *, char *,
                                uint32_t);
  using text_set = tq_error (*)(tq_handle *, const char *, uint32_t, const char *, const char *);

  /* A value fills at most TQ_MAX_VALUE_LEN bytes and arrives without a NUL;
   * the text ends at its first NUL byte. */
  result<std::string> get_text(text_get fn, std::string_view table, uint32_t row,
                               std::string_view field) const {
    detail::name_buf t(table), f(field);
    if (!t.ok() || !f.ok()) return result<std::string>::failure(TQ_ERR_INVALID);
    char buf[TQ_MAX_VALUE_LEN + 1] = {};
    tq_error e = fn(h_, t.c_str(), row, f.c_str(), buf, TQ_MAX_VALUE_LEN);
    if (e != TQ_ERR_NONE) return result<std::string>::failure(e);
    return result<std::string>::success(std::string(buf, strnlen(buf, TQ_MAX_VALUE_LEN)));
  }

  result<void> set_text(text_set fn, std::string_view table, uint32_t row, std::string_view field,
                        std::string_view value) {
    detail::name_buf t(table), f(field);
    if (!h_ || !t.ok() || !f.ok() || value.find('\0') != value.npos) return TQ_ERR_INVALID;
    std::string v(value);
    return fn(h_, t.c_str(), row, f.c_str(), v.c_str());
  }

  tq_handle *h_ = nullptr;
  uintptr_t key_ = 0;
};

}  // namespace tq

#endif /* TQ_HPP */
