// tqctl - command-line client of the configuration store.
//
// Built on the event-loop client of libtq (tq_async.h): a command opens one
// handle (a session, "tqctl -", keeps one for all its lines), sends at once
// the requests it needs that do not depend on each other's answers, and
// runs the loop until they have completed. Every request has the deadline
// of --timeout. The exit statuses are those of connection.h.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <tq.h>
#include <tq_async.h>
#include <tq_log.h>
#include <unistd.h>

#include <tq.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json_text.h"
#include "connection.h"
#include "dump.h"

namespace {

using namespace tqctl;  // NOLINT(google-build-using-namespace): the tool's own
using tq::type_name;
using tqtools::json_string;

const char kUsage[] =
    "usage: tqctl [OPTIONS] COMMAND [ARGS]   (options may also follow the command)\n"
    "       tqctl [OPTIONS] -|shell          (commands from standard input)\n"
    "\n"
    "Talks to the configuration store daemon over its socket (default " TQ_DEFAULT_SOCKET_PATH
    ").\n"
    "\n"
    "Commands:\n"
    "  get TABLE ROW FIELD...       print the value of each field, one line per field\n"
    "                               in order (a failed one: <error: REASON>)\n"
    "  set TABLE ROW FIELD VALUE    parse VALUE for the field's type and store it\n"
    "  info TABLE ROW FIELD|#NUMBER type, length and name of a field, and the\n"
    "                               values of an enumeration (#NUMBER: 0 to 255)\n"
    "  describe TABLE [ROW]         every field of a table (ROW defaults to 0): one\n"
    "                               line per field: number, name, type, length, values\n"
    "  lock [--wait T] TABLE        lock a table (a lock lasts as long as the\n"
    "  unlock TABLE                 connection: to the end of the command, or of the\n"
    "                               session); --wait: while the daemon refuses the\n"
    "                               lock, ask again until T has passed\n"
    "  watch [--count N] [--reconnect] TABLE...\n"
    "                               subscribe and print one line per change\n"
    "                               (TABLE ROW FIELD VALUE) until SIGINT or SIGTERM,\n"
    "                               or until N changes have been printed;\n"
    "                               --reconnect: wait for the daemon, and live\n"
    "                               through its restarts\n"
    "  dump TABLE...                every value of the tables as JSON (a schema with\n"
    "                               one init value per row)\n"
    "  load [--dry-run] FILE|-      check every value of a dump against the store's\n"
    "                               fields, then set them table by table under the\n"
    "                               table's lock (--dry-run: only check)\n"
    "  - | shell                    a session: one command per line from standard\n"
    "                               input, on one connection, answered in order\n"
    "\n"
    "Options:\n"
    "  --socket PATH  the daemon's socket\n"
    "  --require-peer USER  talk only to a daemon that runs as USER (a name, or a\n"
    "                 number); another is refused before anything is sent\n"
    "  --insecure-path  connect even when a directory on the way to the socket\n"
    "                 could be changed by a user other than root, this user and\n"
    "                 the --require-peer USER (refused by default)\n"
    "  --json         one JSON object per line on standard output\n"
    "  --timeout T    deadline of every request: milliseconds, or a number with a\n"
    "                 unit (200ms, 1.5s); default 10s\n"
    "  --wait T       lock: how long to ask again while the lock is refused (as\n"
    "                 --timeout; 0: once)\n"
    "  --count N      watch: stop after N changes\n"
    "  --reconnect    watch: wait for the daemon, and when it goes, wait again\n"
    "  --dry-run      load: check the file, set nothing\n"
    "  --keep-going   session: go on after a failed line\n"
    "  --help, -h     this text (after the command word, a value)\n"
    "  --version      the versions of tqctl and of the libtq it runs with\n"
    "  --             every word after it is an argument (for a value that\n"
    "                 starts with --); \"-5\" and \"-inf\" need no --\n"
    "\n"
    "Names of tables and fields are 1 to 63 characters.\n"
    "\n"
    "Values, by field type:\n"
    "  bool    true, false, 1 or 0; printed as true or false\n"
    "  int     decimal, -2147483648 to 4294967295; printed as a signed 32-bit number\n"
    "  int64   decimal, signed 64-bit\n"
    "  float   decimal or exponent form, inf, -inf, nan; printed as the shortest\n"
    "          text that reads back as the same value (-0 too)\n"
    "  ascii   printable ASCII text;  string  UTF-8 text;  enum  one of its values\n"
    "  mac     six hex octets separated by ':', '-' or ' '; printed aa:bb:cc:dd:ee:ff\n"
    "  ipv4    dotted quad;  ipv6  any standard form, printed compressed\n"
    "\n"
    "Session: words split as a shell does ('...', \"...\", \\), empty lines and\n"
    "lines starting with # skipped; a lock holds until the session ends. It stops\n"
    "at the first failed line (--keep-going: goes on) and exits with its status;\n"
    "every message names its line.\n"
    "\n"
    "SIGINT and SIGTERM end any wait at once: watch exits 0, any other command\n"
    "and a session (after the line in progress) exit 128 + the signal's number.\n"
    "\n"
    "Exit status (the reason on standard error):\n"
    "  0  success\n"
    "  1  the store refused a request (or standard output failed)\n"
    "  2  usage error, or a value or file that does not parse (nothing sent)\n"
    "  3  could not reach the daemon, or lost the connection\n"
    "  4  a request timed out\n";

template <class T>
bool parse_number(std::string_view s, T &out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string quoted(const char *s) {
  return std::string("\"") + s + "\"";
}

bool parse_row(const char *s, uint32_t &row) {
  return parse_number(std::string_view(s), row);
}

// The wire carries names of 1 to 63 characters; the library would cut a
// longer one and so address another table or field, and an empty field
// name would address the field numbered 0.
bool name_fits(const char *what, const char *name, int &rc) {
  const size_t n = std::strlen(name);
  if (n > 0 && n < MUXDX_NAME_SIZE) return true;
  if (n == 0)
    rc = usage_error(std::string("empty ") + what + " name");
  else
    rc = usage_error(std::string(what) + " name longer than " +
                     std::to_string(MUXDX_NAME_SIZE - 1) + " characters: " + name);
  return false;
}

// What a request of this kind most likely met when the store answered e,
// beside the library's text; "" when the text says it all.
enum class Kind { read, set, lock, unlock };

std::string likely_cause(Kind kind, tq_error e, const char *table) {
  const std::string t = table;
  switch (e) {
    case TQ_ERR_ERROR:
      // The answer does not say why: another client's lock and the
      // daemon's access rules give the same one.
      if (kind == Kind::lock)
        return "the daemon refused the lock (another client may hold it, or this user may not "
               "lock " +
               t + ")";
      if (kind == Kind::unlock) return "the daemon refused the unlock";
      if (kind == Kind::set)
        return "the daemon refused the write (another client may hold the lock of " + t +
               ", or this user may not write it)";
      return "the daemon refused the request";
    case TQ_ERR_UNKNOWN:
      if (kind == Kind::set)
        return "the daemon could not store the value (is its disk full or read-only?)";
      return "the daemon answered with a result this tqctl does not know";
    case TQ_ERR_SHUTDOWN:
      return "the daemon closed the connection before answering";
    default:
      return "";
  }
}

// The connection of the commands: opened at first use, and in a session
// kept for every line that follows (a lost one is not opened again: its
// locks are gone).
class Link {
 public:
  explicit Link(const Options &o) : o_(o) {}
  // NULL after the message when the daemon cannot be reached.
  Connection *open() {
    if (c_ && (c_->is_open() || c_->lost())) return c_.get();
    c_ = std::make_unique<Connection>(o_);
    if (c_->is_open()) return c_.get();
    c_->open_error();
    c_.reset();
    return nullptr;
  }

 private:
  const Options &o_;
  std::unique_ptr<Connection> c_;
};

std::string where(const char *table, uint32_t row, const char *field) {
  return std::string(table) + " " + std::to_string(row) + " " + field;
}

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
MissingPart missing_part(Connection &s, const char *table, uint32_t row, const char *field,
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
int field_error(Connection &s, const std::string &what, tq_error e, const char *table, uint32_t row,
                const char *field, int number = -1, Kind kind = Kind::read) {
  const std::string detail = e == TQ_ERR_NOT_FOUND ? missing_part(s, table, row, field, number).text
                                                   : likely_cause(kind, e, table);
  return store_error(what, e, detail);
}

// A field's information as get and set use it: kExitOk, or the exit status
// after the message.
int check_info(Connection &s, const std::string &what, const Reply &r, const char *table,
               uint32_t row, const char *field, FieldInfo &fi) {
  if (r.status != TQ_ERR_NONE) return field_error(s, what, r.status, table, row, field);
  fi = field_info_of(r, field, -1);
  if (fi.type < TQ_TYPE_BOOL || fi.type > TQ_TYPE_IPV6) {
    std::fprintf(stderr, "%s%s: unsupported value type %d\n", me(), what.c_str(), fi.type);
    return kExitStore;
  }
  return kExitOk;
}

// get TABLE ROW FIELD...: the information and the get of every field go out
// at once; the values are printed in the order of the fields.
int cmd_get(Link &link, const Options &o, char **args, int nargs) {
  uint32_t row;
  if (!parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0];
  int rc = kExitOk;
  if (!name_fits("table", table, rc)) return rc;
  for (int i = 2; i < nargs; i++)
    if (!name_fits("field", args[i], rc)) return rc;
  Connection *conn = link.open();
  if (!conn) return kExitConnection;
  Connection &s = *conn;
  const size_t n = static_cast<size_t>(nargs - 2);
  std::vector<Reply> infos(n), gets(n);
  for (size_t i = 0; i < n; i++) {
    s.info(table, row, args[2 + i], -1, infos[i]);
    s.get(table, row, args[2 + i], gets[i]);
  }
  s.run();
  // One line per field, in order: a failed one gets a marker line (an
  // object with "error" in JSON), its reason on standard error.
  bool out_ok = true;
  for (size_t i = 0; i < n; i++) {
    const char *field = args[2 + i];
    const std::string what = "get " + where(table, row, field);
    FieldInfo fi;
    int field_rc = check_info(s, what, infos[i], table, row, field, fi);
    tq_error e = infos[i].status != TQ_ERR_NONE ? infos[i].status : TQ_ERR_TYPE;
    Value v;
    if (field_rc == kExitOk) {
      e = gets[i].status;
      if (e == TQ_ERR_NONE) e = from_reply(gets[i].value, fi.type, v);
      if (e != TQ_ERR_NONE) field_rc = field_error(s, what, e, table, row, field);
    }
    std::string line;
    if (field_rc == kExitOk)
      line = o.json ? value_object(table, row, field, v).text() : plain_text(v);
    else if (o.json)
      line = JsonObject()
                 .str("table", table)
                 .num("row", row)
                 .str("field", field)
                 .str("error", tq_error_string(e))
                 .text();
    else
      line = std::string("<error: ") + tq_error_string(e) + ">";
    if (rc == kExitOk) rc = field_rc;
    out_ok = print_line(line) && out_ok;
  }
  return rc == kExitOk && !out_ok ? kExitStore : rc;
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

int cmd_set(Link &link, const Options &o, char **args) {
  uint32_t row;
  if (!parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0], *field = args[2];
  int rc = kExitOk;
  if (!name_fits("table", table, rc) || !name_fits("field", field, rc)) return rc;
  Connection *conn = link.open();
  if (!conn) return kExitConnection;
  Connection &s = *conn;
  const std::string what = "set " + where(table, row, field);
  Reply info;
  s.info(table, row, field, -1, info);
  s.run();
  FieldInfo fi;
  if (rc = check_info(s, what, info, table, row, field, fi); rc != kExitOk) return rc;
  Value v;
  if (!parse_value(fi.type, args[3], v)) {
    std::fprintf(stderr, "%sfield %s (%s): invalid value \"%s\"\n", me(), field, type_name(fi.type),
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
  if (e != TQ_ERR_NONE) {
    std::string detail = refusal_detail(e, fi, v);
    return store_error(what, e, detail.empty() ? likely_cause(Kind::set, e, table) : detail);
  }
  if (o.json && !print_line(value_object(table, row, field, v).text())) return kExitStore;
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

int cmd_info(Link &link, const Options &o, char **args) {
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
  Connection *conn = link.open();
  if (!conn) return kExitConnection;
  Connection &s = *conn;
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

int cmd_describe(Link &link, const Options &o, char **args, int nargs) {
  uint32_t row = 0;
  if (nargs == 2 && !parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0];
  int rc = kExitOk;
  if (!name_fits("table", table, rc)) return rc;
  Connection *conn = link.open();
  if (!conn) return kExitConnection;
  Connection &s = *conn;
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
        std::fprintf(stderr, "%s%s: %s\n", me(), what.c_str(), m.text.c_str());
        return kExitOk;
      }
      if (e != TQ_ERR_NONE) return store_error(what, e, likely_cause(Kind::read, e, table));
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

// How long a waiting lock waits between two asks: from the first to the
// last, doubling.
constexpr uint32_t kLockRetryFirstMs = 10;
constexpr uint32_t kLockRetryLastMs = 250;

int cmd_lock(Link &link, const Options &o, char **args, bool on) {
  int rc = kExitOk;
  const char *table = args[0];
  if (!name_fits("table", table, rc)) return rc;
  Connection *conn = link.open();
  if (!conn) return kExitConnection;
  Connection &s = *conn;
  const std::string what = (on ? "lock " : "unlock ") + std::string(table);
  const bool held = s.holds(table);
  Reply r;
  s.lock(table, on, r);
  s.run();
  // lock --wait: a refused lock is asked for again until it is taken or
  // the time is up; any other answer ends the wait.
  const int32_t end = tq_nowms() + static_cast<int32_t>(o.wait_ms);
  for (uint32_t pause = kLockRetryFirstMs;
       on && o.wait_given && r.status == TQ_ERR_ERROR && end - tq_nowms() > 0;
       pause = std::min(pause * 2, kLockRetryLastMs)) {
    if (!s.pause(std::min<uint32_t>(pause, static_cast<uint32_t>(end - tq_nowms())))) break;
    r = Reply();
    s.lock(table, on, r);
    s.run();
  }
  if (caught_signal() != 0) return signal_status();
  if (r.status == TQ_ERR_NOT_FOUND)
    return store_error(what, r.status, "no table " + std::string(table));
  if (r.status == TQ_ERR_ERROR && !on && !held)
    return store_error(what, r.status,
                       "the daemon refused the unlock: this connection does not hold the lock "
                       "of " +
                           std::string(table));
  if (r.status == TQ_ERR_ERROR && on && o.wait_given)
    return store_error(
        what, r.status,
        likely_cause(Kind::lock, r.status, table) + "; still refused after " + o.wait_text);
  if (r.status != TQ_ERR_NONE)
    return store_error(what, r.status,
                       likely_cause(on ? Kind::lock : Kind::unlock, r.status, table));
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
  Connection *session = nullptr;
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

  // SIGINT and SIGTERM end the watch cleanly (status 0), in whichever of
  // its waits they come: for the daemon, the subscriptions, the changes.
  Watch w;
  w.reconnect = o.reconnect;
  for (int i = 0; i < nargs; i++) w.tables += std::string(" ") + args[i];
  if (o.reconnect) {
    // A daemon that is not there yet is waited for: said once, and the
    // subscriptions wait for the connection instead of timing out.
    Options once = o;
    once.reconnect = false;
    Connection probe(once);
    if (!probe.is_open())
      std::fprintf(stderr, "tqctl: watch: %s; waiting for the daemon\n",
                   probe.open_reason().c_str());
  }
  {
    Connection s(o, on_state, &w);
    if (!s.is_open()) return s.open_error();
    w.session = &s;
    tq_async_on_notify(s.get(), on_change, &w);
    std::vector<Reply> subscribed(static_cast<size_t>(nargs));
    for (bool again = true; again && caught_signal() == 0;) {
      for (int i = 0; i < nargs; i++) {
        subscribed[static_cast<size_t>(i)] = Reply();
        s.subscribe(args[i], true, subscribed[static_cast<size_t>(i)]);
      }
      s.run();
      again = false;
      for (const Reply &r : subscribed)
        if (o.reconnect && (r.status == TQ_ERR_TIMEOUT || r.status == TQ_ERR_SHUTDOWN))
          again = s.is_open();
    }
    for (int i = 0; i < nargs && rc == kExitOk && caught_signal() == 0; i++) {
      tq_error e = subscribed[static_cast<size_t>(i)].status;
      if (e != TQ_ERR_NONE)
        rc = store_error("watch " + std::string(args[i]), e,
                         e == TQ_ERR_NOT_FOUND ? "no table " + std::string(args[i])
                                               : likely_cause(Kind::read, e, args[i]));
    }
    if (rc == kExitOk && caught_signal() == 0)
      std::fprintf(stderr, "tqctl: watching%s\n", w.tables.c_str());
    w.reconnected = false;

    long printed = 0;
    while (rc == kExitOk && caught_signal() == 0 && (o.count == 0 || printed < o.count)) {
      if (!print_changes(o, w, printed)) {
        rc = kExitStore;  // standard output is gone
        break;
      }
      if (w.lost) {
        rc = store_error("watch", TQ_ERR_SHUTDOWN, "the daemon closed the connection");
        break;
      }
      if (w.reconnected) {
        // Subscriptions are renewed before the handle reports a connection.
        std::fprintf(stderr, "tqctl: watching%s\n", w.tables.c_str());
        w.reconnected = false;
      }
      if (o.count != 0 && printed >= o.count) break;
      const int turned = s.turn();
      if (turned == Connection::kSignal) break;  // SIGINT or SIGTERM: stop cleanly
      if (turned < 0) w.lost = true;
    }
    // Whatever is still pending completes inside tq_async_close.
    tq_async_on_notify(s.get(), nullptr, nullptr);
  }
  return caught_signal() != 0 ? kExitOk : rc;
}

// A duration (--timeout, --wait): a decimal number of milliseconds, or
// one with the unit ms or s ("250", "1.5s"), rounded to the
// nearest millisecond. False when it is not that, or more than 2^32-1 ms,
// or (unless zero_ok) below 1 ms.
bool parse_duration(std::string_view s, uint32_t &ms, bool zero_ok) {
  double scale = 1;
  if (s.size() > 2 && s.substr(s.size() - 2) == "ms") {
    s.remove_suffix(2);
  } else if (s.size() > 1 && s.back() == 's') {
    s.remove_suffix(1);
    scale = 1000;
  }
  // Digits, with at most one point between or after them: no sign, no
  // exponent, no "inf".
  const size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? "" : s.substr(point + 1);
  auto digits = [](std::string_view d) {
    return d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.empty() || !digits(whole) || !digits(part) ||
      (point != std::string_view::npos && part.empty()))
    return false;
  double n = 0;
  if (!parse_number(s, n)) return false;
  const double total = n * scale + 0.5;
  if (total >= 4294967296.0) return false;
  ms = static_cast<uint32_t>(total);
  return ms > 0 || zero_ok;
}

// Options may stand anywhere on the line: a word that starts with "--" (or
// is -h before the command word) is an option, any other word (also "-5",
// "-inf", "-") belongs to the command, and after "--" every word does; so
// do "-h" and "--help" after the command word, as values. Returns -1 to go
// on, or the exit status. in_session: a line of a session, where the
// options of the connection cannot change.
int parse_command_line(int argc, char **argv, Options &o, bool in_session = false) {
  bool options_end = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    const bool after_command = !o.words.empty();
    if (options_end || a.size() < 2 || (a.substr(0, 2) != "--" && a != "-h") ||
        (after_command && (a == "-h" || a == "--help"))) {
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
    if (in_session && (name == "--socket" || name == "--require-peer" || name == "--timeout" ||
                       a == "--keep-going" || a == "--insecure-path"))
      return usage_error(std::string(name) + " applies to the whole session: give it before -");
    if (a == "--") {
      options_end = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--version") {
      std::printf("tqctl %s\n", TQ_VERSION_STRING);
      if (std::strcmp(tq_version_string(), TQ_VERSION_STRING) != 0)
        std::printf("libtq %s\n", tq_version_string());
      return std::fflush(stdout) == 0 ? kExitOk : kExitStore;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--insecure-path") {
      o.insecure_path = true;
    } else if (name == "--socket") {
      if (!(o.socket = value("a PATH"))) return kExitUsage;
    } else if (name == "--require-peer") {
      if (!(o.require_peer = value("a USER"))) return kExitUsage;
      const std::string_view user = o.require_peer;
      if (getpwnam(o.require_peer) == nullptr &&
          (user.empty() || user.find_first_not_of("0123456789") != std::string_view::npos))
        return usage_error("--require-peer: no user " + quoted(o.require_peer));
    } else if (name == "--timeout") {
      const char *n = value("a number of milliseconds");
      if (!n) return kExitUsage;
      if (!parse_duration(n, o.timeout_ms, false))
        return usage_error(
            "--timeout takes a number of milliseconds of at least 1, or one with a unit "
            "(200ms, 1.5s), not " +
            quoted(n));
    } else if (name == "--wait") {
      const char *n = value("a time");
      if (!n) return kExitUsage;
      if (!parse_duration(n, o.wait_ms, true))
        return usage_error(
            "--wait takes a number of milliseconds, or one with a unit (500ms, "
            "1.5s), not " +
            quoted(n));
      o.wait_given = true;
      o.wait_text = n;
    } else if (a == "--reconnect") {
      o.reconnect = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--keep-going") {
      o.keep_going = true;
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

// Runs one command (o.words) on link's connection.
int run_command(Link &link, Options &o, bool in_session) {
  if (o.words.empty()) return usage_error("no command given");
  std::string_view cmd = o.words[0];
  char **args = o.words.data() + 1;
  int nargs = static_cast<int>(o.words.size()) - 1;
  auto need = [&](int lo, int hi) { return nargs >= lo && nargs <= hi; };
  if (o.count_given && cmd != "watch") return usage_error("--count applies to watch only");
  if (o.reconnect && cmd != "watch") return usage_error("--reconnect applies to watch only");
  if (o.dry_run && cmd != "load") return usage_error("--dry-run applies to load only");
  if (o.wait_given && cmd != "lock") return usage_error("--wait applies to lock only");
  if (o.keep_going && !in_session && cmd != "-" && cmd != "shell")
    return usage_error("--keep-going applies to a session only");
  if (cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (cmd == "get")
    return nargs >= 3 ? cmd_get(link, o, args, nargs)
                      : usage_error("usage: get TABLE ROW FIELD...");
  if (cmd == "set")
    return need(4, 4) ? cmd_set(link, o, args) : usage_error("usage: set TABLE ROW FIELD VALUE");
  if (cmd == "info")
    return need(3, 3) ? cmd_info(link, o, args)
                      : usage_error("usage: info TABLE ROW FIELD|#NUMBER");
  if (cmd == "describe")
    return need(1, 2) ? cmd_describe(link, o, args, nargs)
                      : usage_error("usage: describe TABLE [ROW]");
  if (cmd == "lock")
    return need(1, 1) ? cmd_lock(link, o, args, true) : usage_error("usage: lock [--wait T] TABLE");
  if (cmd == "unlock")
    return need(1, 1) ? cmd_lock(link, o, args, false) : usage_error("usage: unlock TABLE");
  if (cmd == "watch") return cmd_watch(o, args, nargs);
  if (cmd == "dump") {
    if (nargs < 1) return usage_error("usage: dump TABLE...");
    int rc = kExitOk;
    for (int i = 0; i < nargs; i++)
      if (!name_fits("table", args[i], rc)) return rc;
    Connection *conn = link.open();
    return conn ? tqctl::dump(*conn, args, nargs) : kExitConnection;
  }
  if (cmd == "load" && in_session && need(1, 1) && std::string_view(args[0]) == "-")
    return usage_error("load - in a session: the session reads standard input; give a FILE");
  if (cmd == "load")
    return need(1, 1) ? tqctl::load([&] { return link.open(); }, args[0], o.dry_run)
                      : usage_error("usage: load [--dry-run] FILE|-");
  if (cmd == "-" || cmd == "shell")
    return usage_error(in_session ? "a session cannot start another"
                                  : "usage: tqctl [OPTIONS] - (commands on standard input)");
  return usage_error("unknown command " + std::string(cmd));
}

// Splits a line into words as a shell does: blanks separate, '...' keeps
// everything, "..." keeps everything but \" and \\, a backslash elsewhere
// keeps the next character. False with why set on an open quote.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &why) {
  std::string w;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); i++) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(w), w.clear(), in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i < line.size()) w += line[i];
    } else if (c == '\'' || c == '"') {
      const size_t start = i++;
      for (; i < line.size() && line[i] != c; i++) {
        if (c == '"' && line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\'))
          i++;
        w += line[i];
      }
      if (i >= line.size()) {
        why = "no closing " + std::string(1, c) + " for the one at column " +
              std::to_string(start + 1);
        return false;
      }
    } else {
      w += c;
    }
  }
  if (in_word) words.push_back(w);
  return true;
}

const char *signal_name() {
  return caught_signal() == SIGINT ? "SIGINT" : "SIGTERM";
}

// Standard input, a line at a time, read so that a signal ends the wait
// for the next line.
class LineReader {
 public:
  enum Result { kLine, kEnd, kSignal };
  Result next(std::string &line) {
    for (;;) {
      const size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return kLine;
      }
      if (end_) {
        if (buffered_.empty()) return kEnd;
        line.swap(buffered_);  // a last line without its line end
        buffered_.clear();
        return kLine;
      }
      pollfd fds[2] = {{0, POLLIN, 0}, {signal_descriptor(), POLLIN, 0}};
      if (caught_signal() != 0) return kSignal;
      if (poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
        end_ = true;
        continue;
      }
      if (caught_signal() != 0) return kSignal;
      if (fds[0].revents & POLLNVAL) {  // no standard input at all
        end_ = true;
        continue;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n > 0)
        buffered_.append(chunk, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        end_ = true;
    }
  }

 private:
  std::string buffered_;
  bool end_ = false;
};

// tqctl -: one command per line of standard input on one connection,
// answered in order; the status of the first failed line (after it, only
// with --keep-going, the lines that follow still run). A signal ends the
// session after the line in progress, with 128 + its number.
int run_session(const Options &base) {
  Link link(base);
  const bool interactive = isatty(0) == 1;
  int status = kExitOk;
  std::string line;
  LineReader in;
  for (unsigned long n = 1;; n++) {
    set_line(0);
    if (interactive) std::fputs("tqctl> ", stderr);
    const LineReader::Result got = in.next(line);
    if (got == LineReader::kEnd) break;
    if (got == LineReader::kSignal) {
      n--;  // no line was read
      break;
    }
    set_line(n);
    std::vector<std::string> words;
    std::string why;
    int rc = kExitOk;
    if (!split_words(line, words, why)) {
      rc = usage_error(why);
    } else if (words.empty() || words[0][0] == '#') {
      continue;
    } else {
      std::vector<char *> argv = {const_cast<char *>("tqctl")};
      for (std::string &w : words) argv.push_back(w.data());
      Options o = base;
      o.words.clear();
      o.json = base.json;
      rc = parse_command_line(static_cast<int>(argv.size()), argv.data(), o, true);
      if (rc < 0) rc = run_command(link, o, true);
    }
    if (caught_signal() != 0) break;
    if (rc != kExitOk && status == kExitOk) status = rc;
    if (rc != kExitOk && !base.keep_going) break;
  }
  set_line(0);
  if (interactive) std::fputc('\n', stderr);
  if (caught_signal() != 0) {
    std::fprintf(stderr, "tqctl: the session ends on %s\n", signal_name());
    return signal_status();
  }
  return status;
}

// The library's diagnostics, behind tqctl's own prefix.
void library_line(void *, int32_t, const char *text) {
  std::fprintf(stderr, "%slibtq: %s\n", me(), text);
}

}  // namespace

int main(int argc, char **argv) {
  // A closed standard descriptor reads as empty (and takes writes) instead
  // of being reused by the first descriptor tqctl opens.
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR | O_CLOEXEC) != fd) return kExitStore;
  tq_log_set(library_line, nullptr);
  Options o;
  if (int rc = parse_command_line(argc, argv, o); rc >= 0) return rc;
  if (o.words.empty()) return usage_error("no command given");
  // A reader of standard output that went away must not kill the tool: a
  // failed write ends it with status 1 instead.
  signal(SIGPIPE, SIG_IGN);
  if (!watch_signals()) return kExitStore;
  const std::string_view cmd = o.words[0];
  if (cmd == "-" || cmd == "shell") {
    if (o.words.size() > 1) return usage_error("a session takes its commands on standard input");
    if (o.count_given || o.reconnect || o.dry_run || o.wait_given)
      return usage_error(
          "give --count, --reconnect, --dry-run and --wait on the lines of a session");
    return run_session(o);
  }
  Link link(o);
  const int rc = run_command(link, o, false);
  if (caught_signal() == 0 || cmd == "watch") return rc;
  std::fprintf(stderr, "tqctl: %s ends on %s\n", o.words[0], signal_name());
  return signal_status();
}
