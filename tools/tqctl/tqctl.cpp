// tqctl - command-line client of the configuration store.
//
// Built on the event-loop client of libtq (tq_async.h): every command opens
// one handle, sends at once the requests it needs that do not depend on
// each other's answers, runs the loop until they have completed, and closes
// the handle. Every request has the deadline of --timeout.
// Exit status: 0 success, 1 the store refused or the connection failed,
// 2 usage or input error (nothing sent for a value that does not parse).

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <tq.h>
#include <tq_async.h>
#include <unistd.h>

#include <tq.hpp>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json_text.h"
#include "dump.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStore = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: tqctl [OPTIONS] COMMAND [ARGS]   (options may also follow the command)\n"
    "\n"
    "Talks to the configuration store daemon over its socket (default " TQ_DEFAULT_SOCKET_PATH
    ").\n"
    "\n"
    "Commands:\n"
    "  get TABLE ROW FIELD...       print the value of each field, one per line\n"
    "  set TABLE ROW FIELD VALUE    parse VALUE for the field's type and store it\n"
    "  info TABLE ROW FIELD|#NUMBER type, length and name of a field, and the\n"
    "                               values of an enumeration (#NUMBER: 0 to 255)\n"
    "  describe TABLE [ROW]         every field of a table (ROW defaults to 0): one\n"
    "                               line per field: number, name, type, length, values\n"
    "  lock TABLE                   lock a table (a lock lasts as long as the\n"
    "  unlock TABLE                 connection, so tqctl's own ends when it exits)\n"
    "  watch [--count N] [--reconnect] TABLE...\n"
    "                               subscribe and print one line per change\n"
    "                               (TABLE ROW FIELD VALUE) until SIGINT or SIGTERM,\n"
    "                               or until N changes have been printed;\n"
    "                               --reconnect: live through a daemon restart\n"
    "  dump TABLE...                every value of the tables as JSON (a schema with\n"
    "                               one init value per row)\n"
    "  load FILE                    set the values of a dump, table by table under\n"
    "                               the table's lock; stops at the first failure\n"
    "\n"
    "Options:\n"
    "  --socket PATH  the daemon's socket\n"
    "  --require-peer USER  talk only to a daemon that runs as USER (a name, or a\n"
    "                 number); another is refused before anything is sent\n"
    "  --json         one JSON object per line on standard output\n"
    "  --timeout MS   deadline of every request (default 10000)\n"
    "  --count N      watch: stop after N changes\n"
    "  --reconnect    watch: when the daemon goes, wait for it and go on\n"
    "  --help         this text\n"
    "  --             every word after it is an argument (for a value that\n"
    "                 starts with --); \"-5\" and \"-inf\" need no --\n"
    "\n"
    "Names of tables and fields are at most 63 characters.\n"
    "\n"
    "Values, by field type:\n"
    "  bool    true, false, 1 or 0; printed as true or false\n"
    "  int     decimal, -2147483648 to 4294967295; printed as a signed 32-bit number\n"
    "  int64   decimal, signed 64-bit\n"
    "  float   decimal or exponent form, inf, nan; printed as the shortest text that\n"
    "          reads back as the same value\n"
    "  ascii   printable ASCII text;  string  UTF-8 text;  enum  one of its values\n"
    "  mac     six hex octets separated by ':', '-' or ' '; printed aa:bb:cc:dd:ee:ff\n"
    "  ipv4    dotted quad;  ipv6  any standard form, printed compressed\n"
    "\n"
    "Exit status: 0 success; 1 the store refused the request or the connection\n"
    "failed (the reason on standard error); 2 usage error or a value that does not\n"
    "parse (nothing is sent).\n";

using tq::type_name;
using tqtools::json_string;

// ---- output ---------------------------------------------------------------

// Builds one JSON object, members in the order they are added.
class JsonObject {
 public:
  JsonObject &str(const char *key, std::string_view v) { return raw(key, json_string(v)); }
  JsonObject &num(const char *key, uint64_t v) { return raw(key, std::to_string(v)); }
  JsonObject &boolean(const char *key, bool v) { return raw(key, v ? "true" : "false"); }
  JsonObject &raw(const char *key, const std::string &v) {
    body_ += body_.empty() ? "{" : ",";
    body_ += json_string(key) + ":" + v;
    return *this;
  }
  std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

 private:
  std::string body_;
};

bool print_line(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0;
}

// ---- values ---------------------------------------------------------------

struct Value {
  int32_t type = 0;
  bool b = false;
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f = 0;
  uint8_t addr[16] = {};
  std::string text;
};

std::string float_text(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// The natural text form of a value.
std::string plain_text(const Value &v) {
  char buf[INET6_ADDRSTRLEN];
  switch (v.type) {
    case TQ_TYPE_BOOL:
      return v.b ? "true" : "false";
    case TQ_TYPE_INT:
      return std::to_string(v.i32);
    case TQ_TYPE_INT64:
      return std::to_string(v.i64);
    case TQ_TYPE_FLOAT:
      return float_text(v.f);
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
      return v.text;
  }
}

// The value as a JSON member value: numbers and booleans bare, everything
// else (and floats that JSON cannot write: inf, nan) as a string.
std::string json_value(const Value &v) {
  switch (v.type) {
    case TQ_TYPE_BOOL:
    case TQ_TYPE_INT:
    case TQ_TYPE_INT64:
      return plain_text(v);
    case TQ_TYPE_FLOAT:
      if (v.f == v.f && v.f - v.f == 0) return plain_text(v);
      return json_string(plain_text(v));
    default:
      return json_string(plain_text(v));
  }
}

// The value of a reply, read as the given type (a stored value of another
// type is TQ_ERR_TYPE, as the typed gets of tq.h give it). Texts end at
// their first NUL.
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
      char buf[TQ_MAX_VALUE_LEN] = {};
      tq_error e = tq_async_value_read(&in, type, buf, sizeof buf);
      if (e == TQ_ERR_NONE) v.text.assign(buf, strnlen(buf, sizeof buf));
      return e;
    }
    default:
      return TQ_ERR_TYPE;
  }
}

template <class T>
bool parse_number(std::string_view s, T &out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_float(std::string_view s, float &out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Parses text for a field of the given type. False when it does not parse.
bool parse_value(int32_t type, const std::string &text, Value &v) {
  v.type = type;
  switch (type) {
    case TQ_TYPE_BOOL:
      if (text == "true" || text == "1") return v.b = true, true;
      if (text == "false" || text == "0") return v.b = false, true;
      return false;
    case TQ_TYPE_INT: {
      int64_t n = 0;
      if (!parse_number(text, n) || n < std::numeric_limits<int32_t>::min() ||
          n > std::numeric_limits<uint32_t>::max())
        return false;
      v.i32 = static_cast<int32_t>(static_cast<uint32_t>(n));
      return true;
    }
    case TQ_TYPE_INT64:
      return parse_number(text, v.i64);
    case TQ_TYPE_FLOAT:
      return parse_float(text, v.f);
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
      return true;
    default:
      return false;
  }
}

// The value as the record a set sends.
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

// ---- the tool ----------------------------------------------------------------

struct Options {
  const char *socket = nullptr;
  const char *require_peer = nullptr;  // --require-peer USER
  bool json = false;
  uint32_t timeout_ms = 10000;
  long count = 0;  // watch --count; 0: until a signal
  bool count_given = false;
  bool reconnect = false;     // watch --reconnect
  std::vector<char *> words;  // the command and its arguments
};

int usage_error(const std::string &message) {
  std::fprintf(stderr, "tqctl: %s\n(tqctl --help for usage)\n", message.c_str());
  return kExitUsage;
}

std::string quoted(const char *s) {
  return std::string("\"") + s + "\"";
}

// Prints "tqctl: WHAT: ERROR[: DETAIL]".
int store_error(const std::string &what, tq_error e, const std::string &detail = "") {
  std::fprintf(stderr, "tqctl: %s: %s%s%s\n", what.c_str(), tq_error_string(e),
               detail.empty() ? "" : ": ", detail.c_str());
  return kExitStore;
}

bool parse_row(const char *s, uint32_t &row) {
  return parse_number(std::string_view(s), row);
}

// The wire carries names of at most 63 characters; the library would cut a
// longer one and so address another table or field.
bool name_fits(const char *what, const char *name, int &rc) {
  if (std::strlen(name) < MUXDX_NAME_SIZE) return true;
  rc = usage_error(std::string(what) + " name longer than " + std::to_string(MUXDX_NAME_SIZE - 1) +
                   " characters: " + name);
  return false;
}

std::string where(const char *table, uint32_t row, const char *field) {
  return std::string(table) + " " + std::to_string(row) + " " + field;
}

// ---- the session ---------------------------------------------------------------

// What a request's callback was given, kept after it returned.
struct Reply {
  bool done = false;
  tq_error status = TQ_ERR_SHUTDOWN;  // also for a request never answered
  std::string field;                  // the reply's field name (by number: the store's)
  tq_async_value value{};
  uint32_t length = 0;
};

using ReplyFn = std::function<void(const tq_async_reply &)>;

// One event-loop handle and the loop that runs it. Requests take a
// function that runs with their reply; run() turns the loop until every
// request made so far has completed.
class Session {
 public:
  Session(const Options &o, tq_async_state_fn state_cb = nullptr, void *state_arg = nullptr) {
    tq_async_options ao;
    tq_async_options_init(&ao);
    ao.path = o.socket;
    ao.timeout_ms = o.timeout_ms;
    if (o.reconnect) {
      ao.reconnect_min_ms = 50;
      ao.reconnect_max_ms = 2000;
    }
    ao.state_cb = state_cb;
    ao.state_arg = state_arg;
    ao.peer_user = o.require_peer;
    errno = 0;
    tq_error err = TQ_ERR_NONE;
    a_ = tq_async_open(&ao, &err);
    os_error_ = a_ ? 0 : errno;
    open_error_ = err;
  }
  ~Session() { tq_async_close(a_); }  // runs what is still pending (NULL: nothing)
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  tq_async *get() const { return a_; }
  bool is_open() const { return a_ != nullptr; }

  // The message for a failed open; the exit status.
  int open_error(const Options &o) const {
    const char *path = o.socket ? o.socket : TQ_DEFAULT_SOCKET_PATH;
    if (o.require_peer && open_error_ == TQ_ERR_INVALID) {
      std::fprintf(stderr, "tqctl: --require-peer: no user %s\n", o.require_peer);
      return kExitUsage;
    }
    if (o.require_peer && open_error_ == TQ_ERR_ERROR && os_error_ == EACCES)
      std::fprintf(stderr, "tqctl: the daemon at %s does not run as %s; nothing sent\n", path,
                   o.require_peer);
    else if (open_error_ != TQ_ERR_SHUTDOWN)
      std::fprintf(stderr, "tqctl: cannot connect to the store at %s: %s\n", path,
                   tq_error_string(open_error_));
    else if (os_error_ != 0)
      std::fprintf(stderr, "tqctl: cannot connect to the store at %s: %s\n", path,
                   std::strerror(os_error_));
    else
      std::fprintf(stderr, "tqctl: cannot connect to the store at %s\n", path);
    return kExitStore;
  }

  // Queues one request: submit(callback, argument, id) makes the library
  // call; fn runs with the reply. The call's own refusal is returned, and
  // fn then never runs.
  template <class Submit>
  tq_error request(Submit submit, ReplyFn fn) {
    if (!a_) return TQ_ERR_SHUTDOWN;             // down for good
    auto *call = new Call{this, std::move(fn)};  // on_reply deletes it
    tq_error e = submit(&Session::on_reply, call, nullptr);
    if (e != TQ_ERR_NONE) {
      delete call;  // refused: no callback will run
      return e;
    }
    pending_++;
    return e;
  }

  // Requests whose reply lands in r (a refusal too).
  void get(const char *t, uint32_t row, const char *f, Reply &r) {
    finish(r, request([&](auto cb, void *arg,
                          auto id) { return tq_async_get(a_, t, row, f, cb, arg, id); },
                      into(r)));
  }
  void set(const char *t, uint32_t row, const char *f, const tq_async_value &v, Reply &r) {
    finish(r, request([&](auto cb, void *arg,
                          auto id) { return tq_async_set(a_, t, row, f, &v, cb, arg, id); },
                      into(r)));
  }
  // field NULL: by number.
  void info(const char *t, uint32_t row, const char *f, int number, Reply &r) {
    finish(r, request(
                  [&](auto cb, void *arg, auto id) {
                    return f ? tq_async_fieldinfo(a_, t, row, f, cb, arg, id)
                             : tq_async_fieldinfo_byindex(a_, t, row, number, cb, arg, id);
                  },
                  into(r)));
  }
  void lock(const char *t, bool on, Reply &r) {
    finish(r, request(
                  [&](auto cb, void *arg, auto id) {
                    return on ? tq_async_lock(a_, t, cb, arg, id)
                              : tq_async_unlock(a_, t, cb, arg, id);
                  },
                  into(r)));
  }
  void subscribe(const char *t, bool on, Reply &r) {
    finish(r, request([&](auto cb, void *arg,
                          auto id) { return tq_async_subscribe(a_, t, on ? 1 : 0, cb, arg, id); },
                      into(r)));
  }

  // Turns the loop until no request is pending, or the handle is down for
  // good (whatever was pending then completes with TQ_ERR_SHUTDOWN).
  void run() {
    while (pending_ > 0 && turn(-1) >= 0) {
    }
  }

  // Waits for the handle's descriptor (and extra_fd, when not -1), then
  // processes. Returns 1 when extra_fd became readable, 0 otherwise, -1
  // once the handle is down for good.
  int turn(int extra_fd) {
    if (!a_) return -1;
    pollfd fds[2] = {{tq_async_fd(a_), POLLIN, 0}, {extra_fd, POLLIN, 0}};
    if (poll(fds, extra_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return -1;
    if (extra_fd >= 0 && (fds[1].revents & POLLIN)) return 1;
    if (tq_async_process(a_) >= 0) return 0;
    // Down for good: closing now runs what is still pending (with
    // TQ_ERR_SHUTDOWN) while the replies it writes to still exist.
    tq_async_close(a_);
    a_ = nullptr;
    return -1;
  }

 private:
  struct Call {
    Session *session;
    ReplyFn fn;
  };

  static void on_reply(tq_async *, const tq_async_reply *reply, void *arg) {
    std::unique_ptr<Call> call(static_cast<Call *>(arg));
    call->session->pending_--;
    if (call->fn) call->fn(*reply);
  }

  static ReplyFn into(Reply &r) {
    return [&r](const tq_async_reply &x) {
      r.done = true;
      r.status = x.status;
      r.field = x.field ? x.field : "";
      r.value = x.value;
      r.length = x.length;
    };
  }
  static void finish(Reply &r, tq_error refused) {
    if (refused == TQ_ERR_NONE) return;
    r.done = true;
    r.status = refused;
  }

  tq_async *a_ = nullptr;
  int os_error_ = 0;
  tq_error open_error_ = TQ_ERR_NONE;
  int pending_ = 0;
};

JsonObject value_object(const char *table, uint32_t row, const char *field, const Value &v) {
  JsonObject o;
  o.str("table", table).num("row", row).str("field", field).str("type", type_name(v.type));
  o.raw("value", json_value(v));
  return o;
}

struct FieldInfo {
  int number = -1;  // -1: asked by name
  std::string name;
  int32_t type = 0;
  uint32_t length = 0;
  std::string values;  // an enumeration's list, as the store sends it
};

// The field information of a reply; asked_name: the name asked for, or
// NULL when asked by number.
FieldInfo field_info_of(const Reply &r, const char *asked_name, int number) {
  FieldInfo fi;
  fi.number = asked_name ? -1 : number;
  fi.name = asked_name ? asked_name : r.field;
  fi.type = r.value.type;
  fi.length = r.length;
  if (fi.type == TQ_TYPE_ENUM)
    fi.values.assign(reinterpret_cast<const char *>(r.value.data),
                     strnlen(reinterpret_cast<const char *>(r.value.data), r.value.len));
  return fi;
}

// What the store lacks when it answers "Item not found" for TABLE ROW
// FIELD (field NULL: the field numbered number).
enum class Missing { unknown, table, row, field, fields };

struct MissingPart {
  Missing what = Missing::unknown;
  std::string text;  // "no table net", ...; empty when unknown
};

// Finds out with requests that change nothing, sent at once: an
// unsubscribe names only the table (tqctl's connection has no subscription
// to lose), and field number 0 tells whether a row has fields at all.
MissingPart missing_part(Session &s, const char *table, uint32_t row, const char *field,
                         int number) {
  const std::string t = table;
  Reply exists, first_here, first_row0;
  s.subscribe(table, false, exists);
  s.info(table, row, nullptr, 0, first_here);
  if (row != 0) s.info(table, 0, nullptr, 0, first_row0);
  s.run();
  if (exists.status == TQ_ERR_NOT_FOUND) return {Missing::table, "no table " + t};
  if (exists.status != TQ_ERR_NONE) return {};
  if (first_here.status == TQ_ERR_NONE)  // the row has fields, only not this one
    return {Missing::field, "table " + t + " has no field " +
                                (field ? std::string(field) : "#" + std::to_string(number))};
  if (first_here.status != TQ_ERR_NOT_FOUND) return {};
  if (row != 0) {
    if (first_row0.status == TQ_ERR_NONE)
      return {Missing::row, "table " + t + " has no row " + std::to_string(row)};
    if (first_row0.status != TQ_ERR_NOT_FOUND) return {};
  }
  return {Missing::fields, "table " + t + " has no fields"};
}

// The message for a refused request on TABLE ROW FIELD, with what the store
// lacks when it did not find it.
int field_error(Session &s, const std::string &what, tq_error e, const char *table, uint32_t row,
                const char *field, int number = -1) {
  std::string detail;
  if (e == TQ_ERR_NOT_FOUND) detail = missing_part(s, table, row, field, number).text;
  return store_error(what, e, detail);
}

// A field's information as get and set use it: kExitOk, or the exit status
// after the message.
int check_info(Session &s, const std::string &what, const Reply &r, const char *table, uint32_t row,
               const char *field, FieldInfo &fi) {
  if (r.status != TQ_ERR_NONE) return field_error(s, what, r.status, table, row, field);
  fi = field_info_of(r, field, -1);
  if (fi.type < TQ_TYPE_BOOL || fi.type > TQ_TYPE_IPV6) {
    std::fprintf(stderr, "tqctl: %s: unsupported value type %d\n", what.c_str(), fi.type);
    return kExitStore;
  }
  return kExitOk;
}

// get TABLE ROW FIELD...: the information and the get of every field go out
// at once; the values are printed in the order of the fields.
int cmd_get(const Options &o, char **args, int nargs) {
  uint32_t row;
  if (!parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0];
  int rc = kExitOk;
  if (!name_fits("table", table, rc)) return rc;
  for (int i = 2; i < nargs; i++)
    if (!name_fits("field", args[i], rc)) return rc;
  Session s(o);
  if (!s.is_open()) return s.open_error(o);
  const size_t n = static_cast<size_t>(nargs - 2);
  std::vector<Reply> infos(n), gets(n);
  for (size_t i = 0; i < n; i++) {
    s.info(table, row, args[2 + i], -1, infos[i]);
    s.get(table, row, args[2 + i], gets[i]);
  }
  s.run();
  for (size_t i = 0; i < n; i++) {
    const char *field = args[2 + i];
    const std::string what = "get " + where(table, row, field);
    FieldInfo fi;
    int field_rc = check_info(s, what, infos[i], table, row, field, fi);
    Value v;
    tq_error e = gets[i].status;
    if (field_rc == kExitOk && e == TQ_ERR_NONE) e = from_reply(gets[i].value, fi.type, v);
    if (field_rc == kExitOk && e != TQ_ERR_NONE)
      field_rc = field_error(s, what, e, table, row, field);
    if (field_rc != kExitOk) {
      rc = field_rc;
      continue;
    }
    print_line(o.json ? value_object(table, row, field, v).text() : plain_text(v));
  }
  return rc;
}

// What the field takes, for a value the store refused.
std::string refusal_detail(tq_error e, const FieldInfo &fi, const Value &v) {
  const bool text = fi.type == TQ_TYPE_ASCII || fi.type == TQ_TYPE_STRING;
  if (e == TQ_ERR_TOO_LONG && text)
    return std::to_string(v.text.size()) + " bytes; field " + fi.name + " holds at most " +
           std::to_string(std::min<uint32_t>(fi.length, TQ_MAX_VALUE_LEN));
  if (e == TQ_ERR_ENCODING && fi.type == TQ_TYPE_ENUM) {
    std::string list;
    for (const std::string &s : tq::split_values(fi.values)) list += (list.empty() ? "" : ", ") + s;
    return quoted(v.text.c_str()) + " is not one of " + list;
  }
  return "";
}

int cmd_set(const Options &o, char **args) {
  uint32_t row;
  if (!parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0], *field = args[2];
  int rc = kExitOk;
  if (!name_fits("table", table, rc) || !name_fits("field", field, rc)) return rc;
  Session s(o);
  if (!s.is_open()) return s.open_error(o);
  const std::string what = "set " + where(table, row, field);
  Reply info;
  s.info(table, row, field, -1, info);
  s.run();
  FieldInfo fi;
  if (rc = check_info(s, what, info, table, row, field, fi); rc != kExitOk) return rc;
  Value v;
  if (!parse_value(fi.type, args[3], v)) {
    std::fprintf(stderr, "tqctl: field %s (%s): invalid value \"%s\"\n", field, type_name(fi.type),
                 args[3]);
    return kExitUsage;
  }
  tq_async_value request{};
  Reply done;
  tq_error e = to_request(v, request);
  if (e == TQ_ERR_NONE) {
    s.set(table, row, field, request, done);
    s.run();
    e = done.status;
  }
  if (e == TQ_ERR_NOT_FOUND) return field_error(s, what, e, table, row, field);
  if (e != TQ_ERR_NONE) return store_error(what, e, refusal_detail(e, fi, v));
  if (o.json) print_line(value_object(table, row, field, v).text());
  return kExitOk;
}

JsonObject info_object(const char *table, uint32_t row, const FieldInfo &fi) {
  JsonObject o;
  o.str("table", table).num("row", row);
  if (fi.number >= 0) o.num("number", static_cast<uint64_t>(fi.number));
  o.str("field", fi.name).str("type", type_name(fi.type)).num("length", fi.length);
  if (fi.type == TQ_TYPE_ENUM) {
    std::string arr = "[";
    for (const std::string &s : tq::split_values(fi.values)) {
      if (arr.size() > 1) arr += ",";
      arr += json_string(s);
    }
    o.raw("values", arr + "]");
  }
  return o;
}

int cmd_info(const Options &o, char **args) {
  uint32_t row;
  if (!parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0], *field = args[2];
  int number = -1;
  int rc = kExitOk;
  if (!name_fits("table", table, rc)) return rc;
  if (field[0] == '#') {
    unsigned n = 0;
    if (!parse_number(std::string_view(field + 1), n) || n > 255)
      return usage_error("invalid field number " + quoted(field) + " (0 to 255)");
    number = static_cast<int>(n);
  } else if (!name_fits("field", field, rc)) {
    return rc;
  }
  Session s(o);
  if (!s.is_open()) return s.open_error(o);
  const char *by_name = number < 0 ? field : nullptr;
  Reply r;
  s.info(table, row, by_name, number, r);
  s.run();
  if (r.status != TQ_ERR_NONE)
    return field_error(s, "info " + where(table, row, field), r.status, table, row, by_name,
                       number);
  const FieldInfo fi = field_info_of(r, by_name, number);
  if (o.json) {
    print_line(info_object(table, row, fi).text());
    return kExitOk;
  }
  std::string out = "name: " + fi.name + "\n";
  if (fi.number >= 0) out += "number: " + std::to_string(fi.number) + "\n";
  out += std::string("type: ") + type_name(fi.type) + "\n";
  out += "length: " + std::to_string(fi.length);
  if (fi.type == TQ_TYPE_ENUM) out += "\nvalues: " + fi.values;
  print_line(out);
  return kExitOk;
}

// describe asks for the fields by number, this many at once, until the
// store has none at a number.
constexpr int kDescribeWindow = 16;

int cmd_describe(const Options &o, char **args, int nargs) {
  uint32_t row = 0;
  if (nargs == 2 && !parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0];
  int rc = kExitOk;
  if (!name_fits("table", table, rc)) return rc;
  Session s(o);
  if (!s.is_open()) return s.open_error(o);
  const std::string what = "describe " + std::string(table) + " " + std::to_string(row);
  // Field numbers travel as 8 bits, so 255 is the last one that can be asked.
  for (int base = 0; base <= 255; base += kDescribeWindow) {
    std::vector<Reply> replies(kDescribeWindow);
    for (int i = 0; i < kDescribeWindow && base + i <= 255; i++)
      s.info(table, row, nullptr, base + i, replies[i]);
    s.run();
    for (int i = 0; i < kDescribeWindow && base + i <= 255; i++) {
      const int n = base + i;
      tq_error e = replies[i].status;
      if (e == TQ_ERR_NOT_FOUND && n > 0) return kExitOk;
      if (e == TQ_ERR_NOT_FOUND) {
        // Nothing at number 0: no such table or row, or a table without
        // fields, which is described by an empty list.
        MissingPart m = missing_part(s, table, row, nullptr, 0);
        if (m.what != Missing::fields) return store_error(what, e, m.text);
        std::fprintf(stderr, "tqctl: %s: %s\n", what.c_str(), m.text.c_str());
        return kExitOk;
      }
      if (e != TQ_ERR_NONE) return store_error(what, e);
      const FieldInfo fi = field_info_of(replies[i], nullptr, n);
      if (o.json) {
        print_line(info_object(table, row, fi).text());
      } else {
        std::string line = std::to_string(n) + "\t" + fi.name + "\t" + type_name(fi.type) + "\t" +
                           std::to_string(fi.length);
        if (fi.type == TQ_TYPE_ENUM) line += "\t" + fi.values;
        print_line(line);
      }
    }
  }
  return kExitOk;
}

int cmd_lock(const Options &o, char **args, bool on) {
  int rc = kExitOk;
  const char *table = args[0];
  if (!name_fits("table", table, rc)) return rc;
  Session s(o);
  if (!s.is_open()) return s.open_error(o);
  Reply r;
  s.lock(table, on, r);
  s.run();
  const std::string what = (on ? "lock " : "unlock ") + std::string(table);
  if (r.status == TQ_ERR_NOT_FOUND)
    return store_error(what, r.status, "no table " + std::string(table));
  if (r.status != TQ_ERR_NONE) return store_error(what, r.status);
  if (o.json) print_line(JsonObject().str("table", table).boolean("locked", on).text());
  return kExitOk;
}

// ---- watch ------------------------------------------------------------------

// One change: the notification, and the get it caused. Lines are printed
// in the order of the notifications, each once its get has completed.
struct Change {
  std::string table;
  uint32_t row = 0;
  std::string field;
  Reply value;
};

struct Watch {
  Session *session = nullptr;
  bool reconnect = false;
  std::string tables;  // " net sys"
  std::deque<std::unique_ptr<Change>> changes;
  bool lost = false;         // down for good
  bool reconnected = false;  // a CONNECTED after a loss, not yet told
};

void on_change(tq_async *, const char *table, uint32_t row, const char *field, void *arg) {
  auto *w = static_cast<Watch *>(arg);
  auto c = std::make_unique<Change>();
  c->table = table;
  c->row = row;
  c->field = field;
  w->session->get(c->table.c_str(), row, c->field.c_str(), c->value);
  w->changes.push_back(std::move(c));
}

void on_state(tq_async *, tq_async_state state, int reason, void *arg) {
  auto *w = static_cast<Watch *>(arg);
  if (state == TQ_ASYNC_CONNECTED) {
    w->reconnected = true;
    return;
  }
  if (!w->reconnect) {
    w->lost = true;
    return;
  }
  if (state == TQ_ASYNC_WRONG_PEER) {
    std::fprintf(stderr, "tqctl: watch: the daemon does not run as the required user; waiting\n");
    return;
  }
  std::fprintf(stderr, "tqctl: watch: connection lost (%s); reconnecting\n",
               reason ? std::strerror(reason) : "closed");
}

// Prints the changes at the front whose get has completed; false when
// standard output is gone.
bool print_changes(const Options &o, Watch &w, long &printed) {
  while (!w.changes.empty() && w.changes.front()->value.done &&
         (o.count == 0 || printed < o.count)) {
    std::unique_ptr<Change> c = std::move(w.changes.front());
    w.changes.pop_front();
    const char *t = c->table.c_str(), *f = c->field.c_str();
    tq_error e = c->value.status;
    // A get cut off by a lost connection: with --reconnect the change is
    // left out (the value that follows is read after the reconnect).
    if (e == TQ_ERR_SHUTDOWN) {
      if (w.reconnect) continue;
      w.lost = true;
      return true;
    }
    Value v;
    if (e == TQ_ERR_NONE) e = from_reply(c->value.value, c->value.value.type, v);
    bool ok;
    if (e != TQ_ERR_NONE) {
      store_error("get " + where(t, c->row, f), e);
      ok = print_line(o.json ? JsonObject()
                                   .str("table", t)
                                   .num("row", c->row)
                                   .str("field", f)
                                   .str("error", tq_error_string(e))
                                   .text()
                             : where(t, c->row, f));
    } else {
      ok = print_line(o.json ? value_object(t, c->row, f, v).text()
                             : where(t, c->row, f) + " " + plain_text(v));
    }
    printed++;
    if (!ok) return false;
  }
  return true;
}

int cmd_watch(const Options &o, char **args, int nargs) {
  if (nargs < 1) return usage_error("watch needs at least one TABLE");
  int rc = kExitOk;
  for (int i = 0; i < nargs; i++)
    if (!name_fits("table", args[i], rc)) return rc;

  // SIGINT and SIGTERM end the watch cleanly, through a descriptor the loop
  // polls beside the handle's.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &sigs, nullptr) != 0) return kExitStore;
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) {
    perror("tqctl: signalfd");
    return kExitStore;
  }

  Watch w;
  w.reconnect = o.reconnect;
  for (int i = 0; i < nargs; i++) w.tables += std::string(" ") + args[i];
  {
    Session s(o, on_state, &w);
    if (!s.is_open()) {
      close(sfd);
      return s.open_error(o);
    }
    w.session = &s;
    tq_async_on_notify(s.get(), on_change, &w);
    std::vector<Reply> subscribed(static_cast<size_t>(nargs));
    for (int i = 0; i < nargs; i++) s.subscribe(args[i], true, subscribed[static_cast<size_t>(i)]);
    s.run();
    for (int i = 0; i < nargs && rc == kExitOk; i++) {
      tq_error e = subscribed[static_cast<size_t>(i)].status;
      if (e != TQ_ERR_NONE)
        rc = store_error("watch " + std::string(args[i]), e,
                         e == TQ_ERR_NOT_FOUND ? "no table " + std::string(args[i]) : "");
    }
    if (rc == kExitOk) std::fprintf(stderr, "tqctl: watching%s\n", w.tables.c_str());
    w.reconnected = false;

    long printed = 0;
    while (rc == kExitOk && (o.count == 0 || printed < o.count)) {
      if (!print_changes(o, w, printed)) {
        rc = kExitStore;  // standard output is gone
        break;
      }
      if (w.lost) {
        rc = store_error("watch", TQ_ERR_SHUTDOWN);
        break;
      }
      if (w.reconnected) {
        // Subscriptions are renewed before the handle reports a connection.
        std::fprintf(stderr, "tqctl: watching%s\n", w.tables.c_str());
        w.reconnected = false;
      }
      if (o.count != 0 && printed >= o.count) break;
      const int turned = s.turn(sfd);
      if (turned == 1) break;  // SIGINT or SIGTERM: stop cleanly
      if (turned < 0) w.lost = true;
    }
    // Whatever is still pending completes inside tq_async_close.
    tq_async_on_notify(s.get(), nullptr, nullptr);
  }
  close(sfd);
  return rc;
}

// Options may stand anywhere on the line: a word that starts with "--" (or
// is -h) is an option, any other word (also "-5", "-inf", "-") belongs to
// the command, and after "--" every word does. Returns -1 to go on, or the
// exit status.
int parse_command_line(int argc, char **argv, Options &o) {
  bool options_end = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (options_end || a.size() < 2 || (a.substr(0, 2) != "--" && a != "-h")) {
      o.words.push_back(argv[i]);
      continue;
    }
    // An option's value follows it, or comes after '='.
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    auto value = [&](const char *what) -> const char * {
      if (eq != std::string_view::npos) return argv[i] + eq + 1;
      if (i + 1 < argc) return argv[++i];
      usage_error(std::string(name) + " needs " + what);
      return nullptr;
    };
    if (a == "--") {
      options_end = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--json") {
      o.json = true;
    } else if (name == "--socket") {
      if (!(o.socket = value("a PATH"))) return kExitUsage;
    } else if (name == "--require-peer") {
      if (!(o.require_peer = value("a USER"))) return kExitUsage;
    } else if (name == "--timeout") {
      const char *n = value("a number of milliseconds");
      if (!n) return kExitUsage;
      if (!parse_number(std::string_view(n), o.timeout_ms) || o.timeout_ms < 1)
        return usage_error("--timeout takes a number of milliseconds of at least 1");
    } else if (a == "--reconnect") {
      o.reconnect = true;
    } else if (name == "--count") {
      const char *n = value("a number");
      if (!n) return kExitUsage;
      if (!parse_number(std::string_view(n), o.count) || o.count < 1)
        return usage_error("--count takes a number of at least 1");
      o.count_given = true;
    } else {
      return usage_error("unknown option " + std::string(a) +
                         " (a value that starts with -- goes after --)");
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (int rc = parse_command_line(argc, argv, o); rc >= 0) return rc;
  if (o.words.empty()) return usage_error("no command given");
  // A reader of standard output that went away must not kill the tool: a
  // failed write ends it with status 1 instead.
  signal(SIGPIPE, SIG_IGN);

  std::string_view cmd = o.words[0];
  char **args = o.words.data() + 1;
  int nargs = static_cast<int>(o.words.size()) - 1;
  auto need = [&](int lo, int hi) { return nargs >= lo && nargs <= hi; };
  if (o.count_given && cmd != "watch") return usage_error("--count applies to watch only");
  if (o.reconnect && cmd != "watch") return usage_error("--reconnect applies to watch only");
  if (cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (cmd == "get")
    return nargs >= 3 ? cmd_get(o, args, nargs) : usage_error("usage: get TABLE ROW FIELD...");
  if (cmd == "set")
    return need(4, 4) ? cmd_set(o, args) : usage_error("usage: set TABLE ROW FIELD VALUE");
  if (cmd == "info")
    return need(3, 3) ? cmd_info(o, args) : usage_error("usage: info TABLE ROW FIELD|#NUMBER");
  if (cmd == "describe")
    return need(1, 2) ? cmd_describe(o, args, nargs) : usage_error("usage: describe TABLE [ROW]");
  if (cmd == "lock") return need(1, 1) ? cmd_lock(o, args, true) : usage_error("usage: lock TABLE");
  if (cmd == "unlock")
    return need(1, 1) ? cmd_lock(o, args, false) : usage_error("usage: unlock TABLE");
  if (cmd == "watch") return cmd_watch(o, args, nargs);
  if (cmd == "dump")
    return nargs >= 1 ? tqctl::dump(o.socket, args, nargs, o.require_peer)
                      : usage_error("usage: dump TABLE...");
  if (cmd == "load")
    return need(1, 1) ? tqctl::load(o.socket, args[0], o.require_peer)
                      : usage_error("usage: load FILE");
  return usage_error("unknown command " + std::string(cmd));
}
