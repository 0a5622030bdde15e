// connection.cpp - tqctl's event-loop handle, exit statuses and values.

#include "connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <tq.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "common/float_text.h"
#include "common/json_text.h"

namespace tqctl {

using tqtools::json_string;

// Folds the library's errors into the tool's few exit statuses. A lost connection and a timeout
// keep their own; an error without a case here counts as kExitStore.
int exit_status(tq_error e) {
  switch (e) {
    case TQ_ERR_NONE:
      return kExitOk;
    case TQ_ERR_SHUTDOWN:
      return kExitConnection;
    case TQ_ERR_TIMEOUT:
      return kExitTimeout;
    default:
      return kExitStore;
  }
}

namespace {

// -1 until watch_signals() succeeds. While it is negative, take_signal() does nothing and turn()
// leaves the descriptor out of its poll.
int g_signal_fd = -1;
// 0 means no signal so far. Once set it stays set, so every later caught_signal() reports the same
// signal.
int g_signal = 0;
std::string g_prefix = "tqctl: ";

// Reads a signal that has arrived, if any.
void take_signal() {
  // The first signal wins: a second one is left unread in the descriptor. The descriptor is
  // non-blocking, so with nothing waiting the read fails at once and g_signal stays 0.
  if (g_signal != 0 || g_signal_fd < 0) return;
  signalfd_siginfo info;
  if (read(g_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    g_signal = static_cast<int>(info.ssi_signo);
}

int signal_fd() {
  return g_signal_fd;
}

}  // namespace

bool watch_signals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Both signals are blocked before the descriptor is made: unblocked, they would take their
  // default action and kill the process instead of waiting to be read.
  if (sigprocmask(SIG_BLOCK, &sigs, nullptr) != 0 ||
      (g_signal_fd = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
    std::fprintf(stderr, "tqctl: cannot watch for signals: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

int caught_signal() {
  take_signal();
  return g_signal;
}

int signal_status() {
  // The shell's convention for a process ended by a signal: SIGINT (2) gives 130, SIGTERM (15)
  // gives 143. Meaningful after caught_signal() has returned nonzero; before that it is a bare
  // 128.
  return 128 + g_signal;
}

int signal_descriptor() {
  return g_signal_fd;
}

const char *me() {
  // The pointer goes into g_prefix, so a later set_line() can invalidate it. Use it at once, as
  // the fprintf calls here do.
  return g_prefix.c_str();
}

void set_line(unsigned long n) {
  g_prefix = n == 0 ? "tqctl: " : "tqctl: line " + std::to_string(n) + ": ";
}

int usage_error(const std::string &message) {
  std::fprintf(stderr, "%s%s\n(tqctl --help for usage)\n", me(), message.c_str());
  return kExitUsage;
}

int store_error(const std::string &what, tq_error e, const std::string &detail) {
  // A request that a signal cut off was never answered: nothing to say
  // about it (the tool says why it ends).
  if (caught_signal() != 0) return signal_status();
  std::fprintf(stderr, "%s%s: %s%s%s\n", me(), what.c_str(), tq_error_string(e),
               detail.empty() ? "" : ": ", detail.c_str());
  // Reaching this point means something failed, so even TQ_ERR_NONE must not end the tool with a
  // success status; it becomes kExitStore.
  return exit_status(e) == kExitOk ? kExitStore : exit_status(e);
}

bool print_line(const std::string &line) {
  // Written by length, so a NUL inside the line does not cut it short. The flush below hands each
  // line on at once, also when stdout is a pipe and would otherwise be buffered.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0;
}

JsonObject &JsonObject::str(const char *key, std::string_view v) {
  return raw(key, json_string(v));
}
JsonObject &JsonObject::num(const char *key, uint64_t v) {
  return raw(key, std::to_string(v));
}
JsonObject &JsonObject::boolean(const char *key, bool v) {
  return raw(key, v ? "true" : "false");
}
// The key is escaped here but v is pasted in as it stands, so it must already be valid JSON. The
// first member brings the opening brace, later ones a comma: num("a", 1) then boolean("b", true)
// leaves {"a":1,"b":true in body_, with no closing brace yet.
JsonObject &JsonObject::raw(const char *key, const std::string &v) {
  body_ += body_.empty() ? "{" : ",";
  body_ += json_string(key) + ":" + v;
  return *this;
}

namespace {

template <class T>
bool parse_number(std::string_view s, T &out) {
  if (s.empty()) return false;
  // The whole text must be the number: for "12x" the parse stops at the x and the result is false,
  // though out already holds 12. Leading spaces and a plus sign are refused, and so is a value too
  // large for T.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// ---- values -------------------------------------------------------------------

std::string plain_text(const Value &v) {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its NUL, and so also the 18 bytes of a MAC
  // and the 16 of an IPv4 address.
  char buf[INET6_ADDRSTRLEN];
  switch (v.type) {
    case TQ_TYPE_BOOL:
      return v.b ? "true" : "false";
    case TQ_TYPE_INT:
      return std::to_string(v.i32);
    case TQ_TYPE_INT64:
      return std::to_string(v.i64);
    case TQ_TYPE_FLOAT:
      return tqtools::float_text(v.f);
    case TQ_TYPE_MAC:
      std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", v.addr[0], v.addr[1],
                    v.addr[2], v.addr[3], v.addr[4], v.addr[5]);
      return buf;
    case TQ_TYPE_IPV4:
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v.addr[0], v.addr[1], v.addr[2], v.addr[3]);
      return buf;
    case TQ_TYPE_IPV6:
      if (!inet_ntop(AF_INET6, v.addr, buf, sizeof buf)) return "?";
      return buf;
    default:
      // The text types share this branch: ASCII, string and enum values are held in v.text.
      return v.text;
  }
}

// Booleans and integers have a plain text that is valid JSON already. Floats need their own form
// for NaN, the infinities and negative zero; addresses and texts become quoted strings.
std::string json_value(const Value &v) {
  switch (v.type) {
    case TQ_TYPE_BOOL:
    case TQ_TYPE_INT:
    case TQ_TYPE_INT64:
      return plain_text(v);
    case TQ_TYPE_FLOAT:
      return tqtools::float_json(v.f);
    default:
      return json_string(plain_text(v));
  }
}

// Unpacks a reply into the member of v that belongs to type. v.type is set first, so it changes
// even when the read fails; check the result before using v.
tq_error from_reply(const tq_async_value &in, int32_t type, Value &v) {
  v.type = type;
  switch (type) {
    case TQ_TYPE_BOOL: {
      uint8_t b = 0;
      tq_error e = tq_async_value_read(&in, type, &b, 1);
      v.b = b != 0;
      return e;
    }
    case TQ_TYPE_INT:
      return tq_async_value_read(&in, type, &v.i32, sizeof v.i32);
    case TQ_TYPE_INT64:
      return tq_async_value_read(&in, type, &v.i64, sizeof v.i64);
    case TQ_TYPE_FLOAT:
      return tq_async_value_read(&in, type, &v.f, sizeof v.f);
    case TQ_TYPE_MAC:
      return tq_async_value_read(&in, type, v.addr, 6);
    case TQ_TYPE_IPV4:
      return tq_async_value_read(&in, type, v.addr, 4);
    case TQ_TYPE_IPV6:
      return tq_async_value_read(&in, type, v.addr, 16);
    case TQ_TYPE_ASCII:
    case TQ_TYPE_STRING:
    case TQ_TYPE_ENUM: {
      // Zeroed, and measured with strnlen, so the text ends at its first NUL or, when the value
      // fills the whole buffer, at the buffer's end.
      char buf[TQ_MAX_VALUE_LEN] = {};
      tq_error e = tq_async_value_read(&in, type, buf, sizeof buf);
      if (e == TQ_ERR_NONE) v.text.assign(buf, strnlen(buf, sizeof buf));
      return e;
    }
    default:
      return TQ_ERR_TYPE;
  }
}

// Turns typed text into a Value, the reverse of plain_text(). On false v may be partly changed:
// its type is set, and the ASCII and string cases store the text before checking it.
bool parse_value(int32_t type, const std::string &text, Value &v) {
  v.type = type;
  switch (type) {
    case TQ_TYPE_BOOL:
      if (text == "true" || text == "1") return v.b = true, true;
      if (text == "false" || text == "0") return v.b = false, true;
      return false;
    case TQ_TYPE_INT: {
      // Parsed in 64 bits so that both the signed and the unsigned 32-bit spellings fit:
      // -2147483648 to 4294967295 is accepted, anything outside is refused.
      int64_t n = 0;
      if (!parse_number(text, n) || n < std::numeric_limits<int32_t>::min() ||
          n > std::numeric_limits<uint32_t>::max())
        return false;
      // Values above the signed maximum keep their bit pattern: 4294967295 is stored as -1, and
      // plain_text() prints it as -1.
      v.i32 = static_cast<int32_t>(static_cast<uint32_t>(n));
      return true;
    }
    case TQ_TYPE_INT64:
      return parse_number(text, v.i64);
    case TQ_TYPE_FLOAT:
      return tqtools::float_from_text(text, v.f);
    case TQ_TYPE_MAC:
      return tq_string2mac(text.c_str(), v.addr) == 0;
    case TQ_TYPE_IPV4:
      return tq_string2ipv4(text.c_str(), v.addr) == 0;
    case TQ_TYPE_IPV6:
      return tq_string2ipv6(text.c_str(), v.addr) == 0;
    case TQ_TYPE_ASCII:
      v.text = text;
      return tq_verify_printable_ascii(text.data(), static_cast<uint32_t>(text.size())) == 1;
    case TQ_TYPE_STRING:
      v.text = text;
      return tq_verify_utf8_encoding(text.data(), static_cast<int32_t>(text.size())) == 1;
    case TQ_TYPE_ENUM:
      v.text = text;
      // Any text passes, since the names the field allows are not known here.
      return true;
    default:
      return false;
  }
}

// The counterpart of from_reply(): picks the library's builder by v.type, so v must have been
// filled for that same type.
tq_error to_request(const Value &v, tq_async_value &out) {
  switch (v.type) {
    case TQ_TYPE_BOOL:
      return tq_async_value_bool(&out, v.b ? 1 : 0);
    case TQ_TYPE_INT:
      return tq_async_value_int(&out, v.i32);
    case TQ_TYPE_INT64:
      return tq_async_value_int64(&out, v.i64);
    case TQ_TYPE_FLOAT:
      return tq_async_value_float(&out, v.f);
    case TQ_TYPE_MAC:
      return tq_async_value_mac(&out, v.addr);
    case TQ_TYPE_IPV4:
      return tq_async_value_ipv4(&out, v.addr);
    case TQ_TYPE_IPV6:
      return tq_async_value_ipv6(&out, v.addr);
    case TQ_TYPE_ASCII:
      return tq_async_value_ascii(&out, v.text.c_str());
    case TQ_TYPE_STRING:
      return tq_async_value_string(&out, v.text.c_str());
    case TQ_TYPE_ENUM:
      return tq_async_value_enum(&out, v.text.c_str());
    default:
      return TQ_ERR_TYPE;
  }
}

// ---- the connection ---------------------------------------------------------

Connection::Connection(const Options &o, tq_async_state_fn state_cb, void *state_arg)
    : path_(o.socket ? o.socket : TQ_DEFAULT_SOCKET_PATH) {
  // Library defaults go in first; the lines below override some of them, so the init call has to
  // stay ahead of them.
  tq_async_options ao;
  tq_async_options_init(&ao);
  // May be null when no socket was given. path_ holds the default path in that case, for the
  // messages.
  ao.path = o.socket;
  ao.timeout_ms = o.timeout_ms;
  if (o.reconnect) {
    ao.reconnect_min_ms = 50;
    ao.reconnect_max_ms = 2000;
  }
  ao.state_cb = state_cb;
  ao.state_arg = state_arg;
  ao.peer_user = o.require_peer;
  // A std::string must not be assigned from a null pointer. An empty require_peer_ later tells
  // open_reason() that no user was demanded.
  if (o.require_peer) require_peer_ = o.require_peer;
  // A socket in a directory another user could change could be theirs.
  ao.require_safe_path = o.insecure_path ? 0 : 1;
  safe_path_ = !o.insecure_path;
  // Cleared so that a nonzero errno after a failed open stems from the open, not from some earlier
  // call. open_reason() relies on this to tell "no system error" from a real one.
  errno = 0;
  tq_error err = TQ_ERR_NONE;
  a_ = tq_async_open(&ao, &err);
  opened_ = a_ != nullptr;
  os_error_ = a_ ? 0 : errno;
  open_error_ = err;
}

Connection::~Connection() {
  // Closing completes requests still pending, and their callbacks use this object and the caller's
  // Reply objects. It happens in the body, while the members are still alive, and those Reply
  // objects must outlive the connection.
  tq_async_close(a_);
}  // NULL: nothing

// The particular causes come before the general ones, because the same error code means more when
// a peer user or a safe path was demanded: EPERM, for instance, is explained as a replaceable
// socket just when the path check was on.
std::string Connection::open_reason() const {
  std::string text = "cannot connect to the store at " + path_;
  if (!require_peer_.empty() && open_error_ == TQ_ERR_INVALID)
    return "--require-peer: no user " + require_peer_;
  if (!require_peer_.empty() && open_error_ == TQ_ERR_ERROR && os_error_ == EACCES)
    return "the daemon at " + path_ + " does not run as " + require_peer_ + "; nothing sent";
  if (safe_path_ && open_error_ == TQ_ERR_ERROR && os_error_ == EPERM)
    return "another user could replace the socket " + path_ +
           "; not connected (--insecure-path connects anyway)";
  // TQ_ERR_SHUTDOWN alone says little, so for it the system's own reason is given below if there
  // is one; other errors are named by the library's text.
  if (open_error_ != TQ_ERR_SHUTDOWN) return text + ": " + tq_error_string(open_error_);
  if (os_error_ != 0) return text + ": " + std::strerror(os_error_);
  return text;
}

int Connection::open_error() const {
  std::fprintf(stderr, "%s%s\n", me(), open_reason().c_str());
  return kExitConnection;
}

// Queues one request: submit(callback, argument, id) makes the library
// call; fn runs with the reply. The call's own refusal is returned, and fn
// then never runs.
template <class Submit>
tq_error Connection::request(Submit submit, ReplyFn fn) {
  if (!a_) return TQ_ERR_SHUTDOWN;             // down for good
  auto *call = new Call{this, std::move(fn)};  // on_reply deletes it
  tq_error e = submit(&Connection::on_reply, call, nullptr);
  if (e != TQ_ERR_NONE) {
    delete call;  // refused: no callback will run
    return e;
  }
  // Counted once the library has accepted the request; on_reply() takes it off again. run() waits
  // for this count to reach zero.
  pending_++;
  return e;
}

// Returns with the request queued, not answered. r is filled when turn() or run() processes the
// reply, so it must stay in place until r.done is set; a refused request is marked done at once.
// The other request methods work the same way.
void Connection::get(const char *t, uint32_t row, const char *f, Reply &r) {
  finish(r, request([&](auto cb, void *arg,
                        auto id) { return tq_async_get(a_, t, row, f, cb, arg, id); },
                    into(r)));
}

void Connection::set(const char *t, uint32_t row, const char *f, const tq_async_value &v,
                     Reply &r) {
  finish(r, request([&](auto cb, void *arg,
                        auto id) { return tq_async_set(a_, t, row, f, &v, cb, arg, id); },
                    into(r)));
}

void Connection::info(const char *t, uint32_t row, const char *f, int number, Reply &r) {
  finish(r, request(
                [&](auto cb, void *arg, auto id) {
                  // A field name takes precedence; number is used just when f is null.
                  return f ? tq_async_fieldinfo(a_, t, row, f, cb, arg, id)
                           : tq_async_fieldinfo_byindex(a_, t, row, number, cb, arg, id);
                },
                into(r)));
}

void Connection::lock(const char *t, bool on, Reply &r) {
  ReplyFn keep = into(r);
  // Copied, because the callback runs after this call has returned, when t may no longer be valid.
  std::string table = t;
  finish(r, request(
                [&](auto cb, void *arg, auto id) {
                  return on ? tq_async_lock(a_, t, cb, arg, id)
                            : tq_async_unlock(a_, t, cb, arg, id);
                },
                [this, keep, table, on](const tq_async_reply &x) {
                  // held_ follows what the store confirmed: a failed lock adds nothing and a
                  // failed unlock keeps the table listed. It is updated before r is filled.
                  if (x.status == TQ_ERR_NONE) {
                    if (on)
                      held_.insert(table);
                    else
                      held_.erase(table);
                  }
                  keep(x);
                }));
}

void Connection::subscribe(const char *t, bool on, Reply &r) {
  finish(r, request([&](auto cb, void *arg,
                        auto id) { return tq_async_subscribe(a_, t, on ? 1 : 0, cb, arg, id); },
                    into(r)));
}

void Connection::run() {
  // Also ends when turn() reports a signal or a lost connection, so callers look at each reply's
  // status rather than assume an answer.
  while (pending_ > 0 && turn() == 0) {
  }
}

// One round of the event loop: waits, then lets the library run callbacks. Gives 0 to go on, -1
// when the connection can't be used, kSignal when a signal ends the tool.
int Connection::turn(int timeout_ms) {
  // Checked before the wait as well: a signal already read no longer makes the descriptor
  // readable, so poll would not wake for it.
  if (caught_signal() != 0) return interrupted();
  if (!a_) return -1;
  pollfd fds[2] = {{tq_async_fd(a_), POLLIN, 0}, {signal_fd(), POLLIN, 0}};
  // Without a signal descriptor just the first entry is polled. An interrupted poll is not a
  // failure; the round goes on as if it had timed out.
  if (poll(fds, signal_fd() >= 0 ? 2 : 1, timeout_ms) < 0 && errno != EINTR) return -1;
  if (caught_signal() != 0) return interrupted();
  int rc = tq_async_process(a_);
  if (rc >= 0) return 0;
  // Down for good: closing now runs what is still pending (with
  // TQ_ERR_SHUTDOWN) while the replies it writes to still exist. At -2
  // a callback has closed the handle already: it is gone.
  if (rc != -2) tq_async_close(a_);
  // Cleared so that the destructor does not close the handle again and request() refuses new work.
  a_ = nullptr;
  return -1;
}

// The tool ends on the signal: the handle is closed here, so that what is
// pending completes (with TQ_ERR_SHUTDOWN) while the replies it writes to
// still exist, in the frame that waited for them.
int Connection::interrupted() {
  if (a_) tq_async_close(a_);
  a_ = nullptr;
  return kSignal;
}

bool Connection::pause(uint32_t ms) {
  const int32_t end = tq_nowms() + static_cast<int32_t>(ms);
  for (;;) {
    // A reply can end a turn early, so the remaining time is worked out anew each round: if a
    // pause of 500 ms is woken after 120, the next turn waits at most 380.
    const int32_t left = end - tq_nowms();
    if (left <= 0) return true;
    // False for a signal as well as for a lost connection; caught_signal() tells them apart.
    if (turn(left) != 0) return false;
  }
}

void Connection::on_reply(tq_async *, const tq_async_reply *reply, void *arg) {
  // Owns the Call from here, so it is freed on every way out, also if fn throws.
  std::unique_ptr<Call> call(static_cast<Call *>(arg));
  // Taken off before fn runs, so a request that fn itself queues is counted correctly.
  call->conn->pending_--;
  if (call->fn) call->fn(*reply);
}

ReplyFn Connection::into(Reply &r) {
  // Holds r by reference: the reply is written straight into the caller's object, whenever the
  // callback runs.
  return [&r](const tq_async_reply &x) {
    r.done = true;
    r.status = x.status;
    r.field = x.field ? x.field : "";
    r.value = x.value;
    r.length = x.length;
  };
}

// Makes a refusal look like an answered request, so callers need to check just r.done and
// r.status. An accepted request is left to its callback.
void Connection::finish(Reply &r, tq_error refused) {
  if (refused == TQ_ERR_NONE) return;
  r.done = true;
  r.status = refused;
}

}  // namespace tqctl
