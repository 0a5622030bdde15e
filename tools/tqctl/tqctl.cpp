// tqctl - command-line client of the configuration store.
//
// Built only on the public C interface of libtq (tq.h): every command opens
// one handle, talks to the store through the typed calls and closes it.
// Exit status: 0 success, 1 the store refused or the connection failed,
// 2 usage or input error (nothing sent for a value that does not parse).

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <tq.h>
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
#include <limits>
#include <map>
#include <mutex>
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
    "  get TABLE ROW FIELD          print a field's value\n"
    "  set TABLE ROW FIELD VALUE    parse VALUE for the field's type and store it\n"
    "  info TABLE ROW FIELD|#NUMBER type, length and name of a field, and the\n"
    "                               values of an enumeration (#NUMBER: 0 to 255)\n"
    "  describe TABLE [ROW]         every field of a table (ROW defaults to 0): one\n"
    "                               line per field: number, name, type, length, values\n"
    "  lock TABLE                   lock a table (a lock lasts as long as the\n"
    "  unlock TABLE                 connection, so tqctl's own ends when it exits)\n"
    "  watch [--count N] TABLE...   subscribe and print one line per change\n"
    "                               (TABLE ROW FIELD VALUE) until SIGINT or SIGTERM,\n"
    "                               or until N changes have been printed\n"
    "  dump TABLE...                every value of the tables as JSON (a schema with\n"
    "                               one init value per row)\n"
    "  load FILE                    set the values of a dump, table by table under\n"
    "                               the table's lock; stops at the first failure\n"
    "\n"
    "Options:\n"
    "  --socket PATH  the daemon's socket\n"
    "  --json         one JSON object per line on standard output\n"
    "  --count N      watch: stop after N changes\n"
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

// Reads a field whose type is known. Texts end at their first NUL.
tq_error read_value(tq_handle *h, const char *table, uint32_t row, const char *field, int32_t type,
                    Value &v) {
  v.type = type;
  switch (type) {
    case TQ_TYPE_BOOL: {
      uint8_t b = 0;
      tq_error e = tq_get_bool(h, table, row, field, &b);
      v.b = b != 0;
      return e;
    }
    case TQ_TYPE_INT:
      return tq_get_int(h, table, row, field, &v.i32);
    case TQ_TYPE_INT64:
      return tq_get_int64(h, table, row, field, &v.i64);
    case TQ_TYPE_FLOAT:
      return tq_get_float(h, table, row, field, &v.f);
    case TQ_TYPE_MAC:
      return tq_get_mac(h, table, row, field, v.addr);
    case TQ_TYPE_IPV4:
      return tq_get_ipv4(h, table, row, field, v.addr);
    case TQ_TYPE_IPV6:
      return tq_get_ipv6(h, table, row, field, v.addr);
    case TQ_TYPE_ASCII:
    case TQ_TYPE_STRING:
    case TQ_TYPE_ENUM: {
      char buf[TQ_MAX_VALUE_LEN + 1] = {};
      auto fn = type == TQ_TYPE_ASCII    ? tq_get_ascii
                : type == TQ_TYPE_STRING ? tq_get_string
                                         : tq_get_enum;
      tq_error e = fn(h, table, row, field, buf, TQ_MAX_VALUE_LEN);
      if (e == TQ_ERR_NONE) v.text.assign(buf, strnlen(buf, TQ_MAX_VALUE_LEN));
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

tq_error write_value(tq_handle *h, const char *table, uint32_t row, const char *field,
                     const Value &v) {
  switch (v.type) {
    case TQ_TYPE_BOOL:
      return tq_set_bool(h, table, row, field, v.b ? 1 : 0);
    case TQ_TYPE_INT:
      return tq_set_int(h, table, row, field, v.i32);
    case TQ_TYPE_INT64:
      return tq_set_int64(h, table, row, field, v.i64);
    case TQ_TYPE_FLOAT:
      return tq_set_float(h, table, row, field, v.f);
    case TQ_TYPE_MAC:
      return tq_set_mac(h, table, row, field, v.addr);
    case TQ_TYPE_IPV4:
      return tq_set_ipv4(h, table, row, field, v.addr);
    case TQ_TYPE_IPV6:
      return tq_set_ipv6(h, table, row, field, v.addr);
    case TQ_TYPE_ASCII:
      return tq_set_ascii(h, table, row, field, v.text.c_str());
    case TQ_TYPE_STRING:
      return tq_set_string(h, table, row, field, v.text.c_str());
    case TQ_TYPE_ENUM:
      return tq_set_enum(h, table, row, field, v.text.c_str());
    default:
      return TQ_ERR_TYPE;
  }
}

// ---- the tool ----------------------------------------------------------------

struct Options {
  const char *socket = nullptr;
  bool json = false;
  long count = 0;  // watch --count; 0: until a signal
  bool count_given = false;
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

// One open handle, closed when it goes out of scope; os_error() is the
// reason of a failed connect.
class Handle {
 public:
  explicit Handle(const char *path) {
    errno = 0;
    h_ = tq_init_ex(path);
    os_error_ = h_ ? 0 : errno;
  }
  ~Handle() {
    if (h_) tq_destroy(h_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  tq_handle *get() const { return h_; }
  int os_error() const { return os_error_; }

 private:
  tq_handle *h_;
  int os_error_;
};

int connect_error(const Options &o, const Handle &h) {
  const char *path = o.socket ? o.socket : TQ_DEFAULT_SOCKET_PATH;
  if (h.os_error() != 0)
    std::fprintf(stderr, "tqctl: cannot connect to the store at %s: %s\n", path,
                 std::strerror(h.os_error()));
  else
    std::fprintf(stderr, "tqctl: cannot connect to the store at %s\n", path);
  return kExitStore;
}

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

tq_error query_info(tq_handle *h, const char *table, uint32_t row, const char *field, int number,
                    FieldInfo &fi) {
  char name[MUXDX_NAME_SIZE] = {};
  char list[TQ_MAX_VALUE_LEN + 1] = {};
  tq_error e;
  if (field) {
    e = tq_get_fieldinfo(h, table, row, field, &fi.type, &fi.length, list, sizeof list);
    fi.name = field;
  } else {
    e = tq_get_fieldinfo_byindex(h, table, row, number, &fi.type, &fi.length, name, sizeof name,
                                 list, sizeof list);
    fi.name = name;
  }
  fi.number = field ? -1 : number;
  if (fi.type == TQ_TYPE_ENUM) fi.values = list;
  return e;
}

// What the store lacks when it answers "Item not found" for TABLE ROW
// FIELD (field NULL: the field numbered number).
enum class Missing { unknown, table, row, field, fields };

struct MissingPart {
  Missing what = Missing::unknown;
  std::string text;  // "no table net", ...; empty when unknown
};

// Finds out with requests that change nothing: an unsubscribe names only
// the table (tqctl's connection has no subscription to lose), and field
// number 0 tells whether a row has fields at all.
MissingPart missing_part(tq_handle *h, const char *table, uint32_t row, const char *field,
                         int number) {
  const std::string t = table;
  tq_error e = tq_subscribe(h, table, 0);
  if (e == TQ_ERR_NOT_FOUND) return {Missing::table, "no table " + t};
  if (e != TQ_ERR_NONE) return {};
  FieldInfo first;
  e = query_info(h, table, row, nullptr, 0, first);
  if (e == TQ_ERR_NONE)  // the row has fields, only not this one
    return {Missing::field, "table " + t + " has no field " +
                                (field ? std::string(field) : "#" + std::to_string(number))};
  if (e != TQ_ERR_NOT_FOUND) return {};
  if (row != 0) {
    e = query_info(h, table, 0, nullptr, 0, first);
    if (e == TQ_ERR_NONE)
      return {Missing::row, "table " + t + " has no row " + std::to_string(row)};
    if (e != TQ_ERR_NOT_FOUND) return {};
  }
  return {Missing::fields, "table " + t + " has no fields"};
}

// The message for a refused request on TABLE ROW FIELD, with what the store
// lacks when it did not find it.
int field_error(tq_handle *h, const std::string &what, tq_error e, const char *table, uint32_t row,
                const char *field, int number = -1) {
  std::string detail;
  if (e == TQ_ERR_NOT_FOUND) detail = missing_part(h, table, row, field, number).text;
  return store_error(what, e, detail);
}

// Asks the store for a field's type, length and values; kExitOk with fi
// set, or the exit status after the message for cmd.
int field_info(tq_handle *h, const char *cmd, const char *table, uint32_t row, const char *field,
               FieldInfo &fi) {
  tq_error e = query_info(h, table, row, field, -1, fi);
  const std::string what = std::string(cmd) + " " + where(table, row, field);
  if (e != TQ_ERR_NONE) return field_error(h, what, e, table, row, field);
  if (fi.type < TQ_TYPE_BOOL || fi.type > TQ_TYPE_IPV6) {
    std::fprintf(stderr, "tqctl: %s: unsupported value type %d\n", what.c_str(), fi.type);
    return kExitStore;
  }
  return kExitOk;
}

int cmd_get(const Options &o, char **args) {
  uint32_t row;
  if (!parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0], *field = args[2];
  int rc = kExitOk;
  if (!name_fits("table", table, rc) || !name_fits("field", field, rc)) return rc;
  Handle h(o.socket);
  if (!h.get()) return connect_error(o, h);
  FieldInfo fi;
  if (rc = field_info(h.get(), "get", table, row, field, fi); rc != kExitOk) return rc;
  Value v;
  tq_error e = read_value(h.get(), table, row, field, fi.type, v);
  if (e != TQ_ERR_NONE)
    return field_error(h.get(), "get " + where(table, row, field), e, table, row, field);
  print_line(o.json ? value_object(table, row, field, v).text() : plain_text(v));
  return kExitOk;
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
  Handle h(o.socket);
  if (!h.get()) return connect_error(o, h);
  FieldInfo fi;
  if (rc = field_info(h.get(), "set", table, row, field, fi); rc != kExitOk) return rc;
  Value v;
  if (!parse_value(fi.type, args[3], v)) {
    std::fprintf(stderr, "tqctl: field %s (%s): invalid value \"%s\"\n", field, type_name(fi.type),
                 args[3]);
    return kExitUsage;
  }
  tq_error e = write_value(h.get(), table, row, field, v);
  const std::string what = "set " + where(table, row, field);
  if (e == TQ_ERR_NOT_FOUND) return field_error(h.get(), what, e, table, row, field);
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
  Handle h(o.socket);
  if (!h.get()) return connect_error(o, h);
  FieldInfo fi;
  const char *by_name = number < 0 ? field : nullptr;
  tq_error e = query_info(h.get(), table, row, by_name, number, fi);
  if (e != TQ_ERR_NONE)
    return field_error(h.get(), "info " + where(table, row, field), e, table, row, by_name, number);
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

int cmd_describe(const Options &o, char **args, int nargs) {
  uint32_t row = 0;
  if (nargs == 2 && !parse_row(args[1], row)) return usage_error("invalid row " + quoted(args[1]));
  const char *table = args[0];
  int rc = kExitOk;
  if (!name_fits("table", table, rc)) return rc;
  Handle h(o.socket);
  if (!h.get()) return connect_error(o, h);
  const std::string what = "describe " + std::string(table) + " " + std::to_string(row);
  // Field numbers travel as 8 bits, so 255 is the last one that can be asked.
  for (int n = 0; n <= 255; n++) {
    FieldInfo fi;
    tq_error e = query_info(h.get(), table, row, nullptr, n, fi);
    if (e == TQ_ERR_NOT_FOUND && n > 0) break;
    if (e == TQ_ERR_NOT_FOUND) {
      // Nothing at number 0: no such table or row, or a table without
      // fields, which is described by an empty list.
      MissingPart m = missing_part(h.get(), table, row, nullptr, 0);
      if (m.what != Missing::fields) return store_error(what, e, m.text);
      std::fprintf(stderr, "tqctl: %s: %s\n", what.c_str(), m.text.c_str());
      return kExitOk;
    }
    if (e != TQ_ERR_NONE) return store_error(what, e);
    if (o.json) {
      print_line(info_object(table, row, fi).text());
    } else {
      std::string line = std::to_string(n) + "\t" + fi.name + "\t" + type_name(fi.type) + "\t" +
                         std::to_string(fi.length);
      if (fi.type == TQ_TYPE_ENUM) line += "\t" + fi.values;
      print_line(line);
    }
  }
  return kExitOk;
}

int cmd_lock(const Options &o, char **args, bool on) {
  int rc = kExitOk;
  if (!name_fits("table", args[0], rc)) return rc;
  Handle h(o.socket);
  if (!h.get()) return connect_error(o, h);
  tq_error e = on ? tq_lock_table(h.get(), args[0]) : tq_unlock_table(h.get(), args[0]);
  const std::string what = (on ? "lock " : "unlock ") + std::string(args[0]);
  if (e == TQ_ERR_NOT_FOUND) return store_error(what, e, "no table " + std::string(args[0]));
  if (e != TQ_ERR_NONE) return store_error(what, e);
  if (o.json) print_line(JsonObject().str("table", args[0]).boolean("locked", on).text());
  return kExitOk;
}

// ---- watch ------------------------------------------------------------------

// Notifications travel from the library's pool threads to the main thread
// through this queue; an eventfd wakes the main thread.
struct Notification {
  std::string table;
  uint32_t row;
  std::string field;
};

struct WatchQueue {
  std::mutex lock;
  std::deque<Notification> items;
  bool lost = false;
  int wake = -1;

  void kick() {
    uint64_t one = 1;
    ssize_t r = write(wake, &one, sizeof one);
    (void)r;  // a full counter is still readable, which is all that matters
  }
};

void on_notification(const char *table, uint32_t row, const char *field, void *arg) {
  auto *q = static_cast<WatchQueue *>(arg);
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->items.push_back({table, row, field});
  }
  q->kick();
}

void on_lost(void *arg) {
  auto *q = static_cast<WatchQueue *>(arg);
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->lost = true;
  }
  q->kick();
}

int cmd_watch(const Options &o, char **args, int nargs) {
  const long count = o.count;  // 0: until a signal
  if (nargs < 1) return usage_error("watch needs at least one TABLE");
  int rc = kExitOk;
  for (int i = 0; i < nargs; i++)
    if (!name_fits("table", args[i], rc)) return rc;

  // The signals are blocked before the library starts its threads, which
  // inherit the mask, so they reach only the signalfd below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &sigs, nullptr) != 0) return kExitStore;
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) {
    perror("tqctl: signalfd");
    return kExitStore;
  }
  // The queue is never freed: a callback may still be finishing on a pool
  // thread after the subscriber callback has been removed.
  static WatchQueue *const queue = new WatchQueue;
  WatchQueue &q = *queue;
  q.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q.wake < 0) {
    perror("tqctl: eventfd");
    close(sfd);
    return kExitStore;
  }

  {
    Handle h(o.socket);
    if (!h.get()) {
      close(sfd);
      return connect_error(o, h);
    }
    tq_error_cb(h.get(), on_lost, &q);
    tq_subscribe_cb(h.get(), on_notification, &q);
    int subscribed = 0;
    for (; subscribed < nargs; subscribed++) {
      tq_error e = tq_subscribe(h.get(), args[subscribed], 1);
      if (e != TQ_ERR_NONE) {
        rc = store_error("watch " + std::string(args[subscribed]), e,
                         e == TQ_ERR_NOT_FOUND ? "no table " + std::string(args[subscribed]) : "");
        break;
      }
    }
    if (rc == kExitOk) {
      std::string tables;
      for (int i = 0; i < nargs; i++) tables += std::string(" ") + args[i];
      std::fprintf(stderr, "tqctl: watching%s\n", tables.c_str());
    }

    std::map<std::string, int32_t> types;  // "table\0field" -> value type
    long printed = 0;
    while (rc == kExitOk && (count == 0 || printed < count)) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {q.wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        perror("tqctl: poll");
        rc = kExitStore;
        break;
      }
      if (fds[0].revents & POLLIN) break;  // SIGINT or SIGTERM: stop cleanly
      uint64_t n;
      if (read(q.wake, &n, sizeof n) < 0 && errno != EAGAIN) break;
      std::deque<Notification> batch;
      bool lost;
      {
        std::lock_guard<std::mutex> g(q.lock);
        batch.swap(q.items);
        lost = q.lost;
      }
      for (const Notification &nt : batch) {
        if (count != 0 && printed >= count) break;
        const char *t = nt.table.c_str(), *f = nt.field.c_str();
        std::string key = nt.table + '\0' + nt.field;
        auto it = types.find(key);
        tq_error e = TQ_ERR_NONE;
        if (it == types.end()) {
          int32_t type = 0;
          uint32_t len = 0;
          e = tq_get_fieldinfo(h.get(), t, nt.row, f, &type, &len, nullptr, 0);
          if (e == TQ_ERR_NONE) it = types.emplace(key, type).first;
        }
        Value v;
        if (e == TQ_ERR_NONE) e = read_value(h.get(), t, nt.row, f, it->second, v);
        if (e == TQ_ERR_SHUTDOWN) {
          lost = true;
          break;
        }
        bool ok;
        if (e != TQ_ERR_NONE) {
          store_error("get " + where(t, nt.row, f), e);
          ok = print_line(o.json ? JsonObject()
                                       .str("table", t)
                                       .num("row", nt.row)
                                       .str("field", f)
                                       .str("error", tq_error_string(e))
                                       .text()
                                 : where(t, nt.row, f));
        } else {
          ok = print_line(o.json ? value_object(t, nt.row, f, v).text()
                                 : where(t, nt.row, f) + " " + plain_text(v));
        }
        printed++;
        if (!ok) {
          rc = kExitStore;  // standard output is gone
          break;
        }
      }
      if (lost) rc = store_error("watch", TQ_ERR_SHUTDOWN);
    }
    for (int i = 0; i < subscribed; i++) (void)tq_subscribe(h.get(), args[i], 0);
    tq_subscribe_cb(h.get(), nullptr, nullptr);
    tq_error_cb(h.get(), nullptr, nullptr);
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
  // A daemon that went away must not kill the tool with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  std::string_view cmd = o.words[0];
  char **args = o.words.data() + 1;
  int nargs = static_cast<int>(o.words.size()) - 1;
  auto need = [&](int lo, int hi) { return nargs >= lo && nargs <= hi; };
  if (o.count_given && cmd != "watch") return usage_error("--count applies to watch only");
  if (cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (cmd == "get")
    return need(3, 3) ? cmd_get(o, args) : usage_error("usage: get TABLE ROW FIELD");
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
    return nargs >= 1 ? tqctl::dump(o.socket, args, nargs) : usage_error("usage: dump TABLE...");
  if (cmd == "load")
    return need(1, 1) ? tqctl::load(o.socket, args[0]) : usage_error("usage: load FILE");
  return usage_error("unknown command " + std::string(cmd));
}
