// connection.h - what tqctl's commands share: the exit statuses, the
// options, one event-loop handle with the loop that runs it, and the
// values of the store as text and JSON.
//
// Thread safety: one thread (tqctl has no other).

#ifndef TQ_TOOLS_TQCTL_CONNECTION_H
#define TQ_TOOLS_TQCTL_CONNECTION_H

#include <tq.h>
#include <tq_async.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tqctl {

// Exit statuses (docs/tqctl.md). A session ends with the first failure's.
constexpr int kExitOk = 0;
constexpr int kExitStore = 1;       // the store refused a request (or output failed)
constexpr int kExitUsage = 2;       // usage error, a value or file that does not parse
constexpr int kExitConnection = 3;  // could not reach the daemon, or lost it
constexpr int kExitTimeout = 4;     // a request got no answer within --timeout

// The status for a request that ended with e (TQ_ERR_NONE: kExitOk).
int exit_status(tq_error e);

struct Options {
  const char *socket = nullptr;
  const char *require_peer = nullptr;  // --require-peer USER
  bool insecure_path = false;          // --insecure-path: no check of the socket's directories
  bool json = false;
  uint32_t timeout_ms = 10000;
  long count = 0;  // watch --count; 0: until a signal
  bool count_given = false;
  bool reconnect = false;   // watch --reconnect
  bool dry_run = false;     // load --dry-run
  bool keep_going = false;  // a session: go on after a failed line
  uint32_t wait_ms = 0;     // lock --wait
  bool wait_given = false;
  std::string wait_text;      // as given, for the message
  std::vector<char *> words;  // the command and its arguments
};

// ---- signals and messages ----------------------------------------------------

// Blocks SIGINT and SIGTERM and opens the descriptor through which every
// wait of tqctl hears them (watch_signals), so that each wait ends on them
// at once instead of the signal killing the tool half-way. False (after
// the message) when that is not possible.
bool watch_signals();
// The signal that arrived (SIGINT or SIGTERM), 0 while none has. Once one
// has, every wait returns at once and no request waits for its answer.
int caught_signal();
// The exit status for a command that a signal ended: 128 + its number.
int signal_status();
// The descriptor that hears them (-1 before watch_signals).
int signal_descriptor();

// The prefix of every message on standard error: "tqctl: ", and in a
// session "tqctl: line N: " (set_line(0): outside a session).
const char *me();
void set_line(unsigned long n);

// "tqctl: MESSAGE" and the hint to --help on standard error; kExitUsage.
int usage_error(const std::string &message);

// Prints "tqctl: WHAT: ERROR[: DETAIL]" on standard error; the status of e.
int store_error(const std::string &what, tq_error e, const std::string &detail = "");

// One line on standard output, flushed; false when it could not be written.
bool print_line(const std::string &line);

// Builds one JSON object, members in the order they are added.
class JsonObject {
 public:
  JsonObject &str(const char *key, std::string_view v);
  JsonObject &num(const char *key, uint64_t v);
  JsonObject &boolean(const char *key, bool v);
  JsonObject &raw(const char *key, const std::string &v);
  std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

 private:
  std::string body_;
};

// ---- values -------------------------------------------------------------------

struct Value {
  int32_t type = 0;
  bool b = false;
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f = 0;
  uint8_t addr[16] = {};
  std::string text;
};

// The natural text form of a value (floats: float_text.h).
std::string plain_text(const Value &v);
// The value as a JSON member value: numbers and booleans bare, everything
// else (and floats that JSON cannot write: inf, nan) as a string.
std::string json_value(const Value &v);
// The value of a reply, read as the given type (a stored value of another
// type is TQ_ERR_TYPE). Texts end at their first NUL.
tq_error from_reply(const tq_async_value &in, int32_t type, Value &v);
// Parses text for a field of the given type. False when it does not parse.
bool parse_value(int32_t type, const std::string &text, Value &v);
// The value as the record a set sends.
tq_error to_request(const Value &v, tq_async_value &out);

// ---- the connection ---------------------------------------------------------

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
// request made so far has completed. Once the handle is down for good
// every request completes with TQ_ERR_SHUTDOWN.
class Connection {
 public:
  explicit Connection(const Options &o, tq_async_state_fn state_cb = nullptr,
                      void *state_arg = nullptr);
  ~Connection();  // runs what is still pending
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  tq_async *get() const { return a_; }
  bool is_open() const { return a_ != nullptr; }
  // Whether the handle was open and went down since.
  bool lost() const { return opened_ && !a_; }

  // The message for a failed open; the exit status (kExitConnection).
  int open_error() const;
  // "cannot connect to the store at PATH: REASON".
  std::string open_reason() const;

  // Requests whose reply lands in r (a refusal too).
  void get(const char *t, uint32_t row, const char *f, Reply &r);
  void set(const char *t, uint32_t row, const char *f, const tq_async_value &v, Reply &r);
  // field NULL: by number.
  void info(const char *t, uint32_t row, const char *f, int number, Reply &r);
  void lock(const char *t, bool on, Reply &r);
  // Whether this connection holds the lock of table t (taken with lock()).
  bool holds(const std::string &t) const { return held_.count(t) != 0; }
  void subscribe(const char *t, bool on, Reply &r);

  // Turns the loop until no request is pending, the handle is down for
  // good (whatever was pending then completes with TQ_ERR_SHUTDOWN), or a
  // signal has arrived (what is pending stays pending).
  void run();

  // Waits up to timeout_ms (-1: no limit) for the handle's descriptor or a
  // signal, then processes. Returns kSignal when a signal has arrived
  // (now or before: the handle is then closed, and what was pending has
  // completed with TQ_ERR_SHUTDOWN), 0 otherwise (also when the time is
  // up), -1 once the handle is down for good.
  static constexpr int kSignal = 1;
  int turn(int timeout_ms = -1);
  // Turns the loop for ms milliseconds. False when a signal ended it or
  // the handle is down for good.
  bool pause(uint32_t ms);

 private:
  struct Call {
    Connection *conn;
    ReplyFn fn;
  };
  template <class Submit>
  tq_error request(Submit submit, ReplyFn fn);
  static void on_reply(tq_async *, const tq_async_reply *reply, void *arg);
  static ReplyFn into(Reply &r);
  static void finish(Reply &r, tq_error refused);
  int interrupted();

  std::string path_;
  std::string require_peer_;  // empty: any daemon
  bool safe_path_ = true;     // the socket's directories are checked
  tq_async *a_ = nullptr;
  bool opened_ = false;
  int os_error_ = 0;
  tq_error open_error_ = TQ_ERR_NONE;
  int pending_ = 0;
  std::set<std::string> held_;  // tables locked on this connection
};

}  // namespace tqctl

#endif  // TQ_TOOLS_TQCTL_CONNECTION_H
