// schema.cpp - the daemon's schema: the built-in sample, loading a JSON file,
// and printing a schema back as JSON.

#include <arpa/inet.h>
#include <sys/stat.h>
#include <tq.h>

#include <tq.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "common/float_text.h"
#include "common/json_text.h"
#include "json_place.h"
#include "tqd.h"

#ifdef TQD_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace tqd {

namespace {

// Indexed by the TQ_TYPE_ code. A 0 marks a type without a fixed size, whose length limit lives in
// the field's max_len instead.
constexpr uint32_t kFixedSizes[] = {1, 4, 8, 0, 0, 0, 6, 4, 4, 16};
// Checks the number of entries only, so a new type code must also get its size at the right
// position.
static_assert(sizeof(kFixedSizes) / sizeof(kFixedSizes[0]) == TQ_TYPE_IPV6 + 1);

// Copies the value in the host's byte order; json_value reads it back with memcpy in the same
// order. The width comes from T, so callers name the type (raw_bytes<int32_t>) or cast first to
// get exactly the 4 or 8 bytes the field needs.
template <typename T>
Bytes raw_bytes(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes text_bytes(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// Parses the text form of an address type into its value bytes.
bool parse_address(int type, const std::string &text, Bytes &out) {
  // Sized for the longest of the three, an IPv6 address.
  uint8_t buf[16];
  // Starts as a failure, so a type that is none of the three below returns false instead of
  // copying an unset buffer. On failure out is left as it was.
  int rc = 1;
  if (type == TQ_TYPE_MAC) rc = tq_string2mac(text.c_str(), buf);
  if (type == TQ_TYPE_IPV4) rc = tq_string2ipv4(text.c_str(), buf);
  if (type == TQ_TYPE_IPV6) rc = tq_string2ipv6(text.c_str(), buf);
  if (rc != 0) return false;
  out.assign(buf, buf + fixed_size(type));
  return true;
}

// The result can only be split again if no value is empty or holds a comma, which load_field
// enforces for schemas read from a file.
std::string join_values(const std::vector<std::string> &values) {
  std::string list;
  for (const auto &v : values) {
    if (!list.empty()) list += ',';
    list += v;
  }
  return list;
}

// --- building the sample schema ----------------------------------------------

Field make_field(const char *name, int type, uint32_t rows) {
  Field f;
  f.name = name;
  f.type = type;
  f.max_len = fixed_size(type);
  // One value per row, all zero bytes. For text and enum types the size is 0, so max_len is 0 and
  // the values are empty until make_text or make_enum replaces them.
  f.init.assign(rows, Bytes(fixed_size(type), 0));
  return f;
}

Field make_text(const char *name, int type, uint32_t max, uint32_t rows, const char *init) {
  Field f = make_field(name, type, rows);
  f.max_len = max;
  f.init.assign(rows, text_bytes(init));
  return f;
}

// Nothing here checks that init is one of values, so the caller must pass one that is.
Field make_enum(const char *name, std::vector<std::string> values, uint32_t rows,
                const char *init) {
  Field f = make_field(name, TQ_TYPE_ENUM, rows);
  f.values = std::move(values);
  f.value_list = join_values(f.values);
  f.max_len = 0;
  // The limit is the longest value: off, dhcp and static give 6, while value_list becomes
  // "off,dhcp,static".
  for (const auto &v : f.values) f.max_len = std::max<uint32_t>(f.max_len, v.size());
  f.init.assign(rows, text_bytes(init));
  return f;
}

// --- printing ------------------------------------------------------------------

void json_string(std::string &out, const std::string &s) {
  tqtools::append_json_string(out, s);
}

// Appends one stored value in the form init_value accepts for that type. Numbers and booleans
// return early without quotes; the address cases break out of the switch to be quoted at the end.
// v must hold at least the fixed size of the type, since no case checks it.
void json_value(std::string &out, const Field &f, const Bytes &v) {
  char buf[64];
  switch (f.type) {
    case TQ_TYPE_BOOL:
      out += v[0] ? "true" : "false";
      return;
    case TQ_TYPE_INT: {
      int32_t i;
      // memcpy instead of a cast, because the byte vector promises no alignment for an int32_t.
      std::memcpy(&i, v.data(), 4);
      out += std::to_string(i);
      return;
    }
    case TQ_TYPE_INT64: {
      int64_t i;
      std::memcpy(&i, v.data(), 8);
      out += std::to_string(i);
      return;
    }
    case TQ_TYPE_FLOAT: {
      float x;
      std::memcpy(&x, v.data(), 4);
      out += tqtools::float_json(x);
      return;
    }
    case TQ_TYPE_MAC:
      std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4],
                    v[5]);
      break;
    case TQ_TYPE_IPV4:
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
      break;
    case TQ_TYPE_IPV6:
      if (!inet_ntop(AF_INET6, v.data(), buf, sizeof buf)) buf[0] = 0;
      break;
    // The text and enum types: the bytes are the text itself, without a terminator, so the string
    // is built from the whole range.
    default:
      json_string(out, std::string(v.begin(), v.end()));
      return;
  }
  json_string(out, buf);
}

}  // namespace

// An unknown code gives 0, just like a text type, so a caller that must tell them apart has to
// check the code first, as load_field does.
uint32_t fixed_size(int type) {
  return type >= 0 && type <= TQ_TYPE_IPV6 ? kFixedSizes[type] : 0;
}

Schema builtin_schema() {
  Schema s;

  Table net;
  net.name = "net";
  net.rows = 4;
  // A copy of the row count, used for each field so that every init list has exactly one entry per
  // row.
  const uint32_t n = net.rows;
  net.fields.push_back(make_field("enabled", TQ_TYPE_BOOL, n));
  // back() is the field pushed just before, so each adjustment has to stay directly after its
  // push_back. Here only row 0 starts as true.
  net.fields.back().init[0] = Bytes{1};
  net.fields.push_back(make_field("mtu", TQ_TYPE_INT, n));
  for (auto &v : net.fields.back().init) v = raw_bytes<int32_t>(1500);
  net.fields.push_back(make_field("rx_bytes", TQ_TYPE_INT64, n));
  net.fields.push_back(make_text("hostname", TQ_TYPE_ASCII, 32, n, ""));
  // Gives eth0 to eth3, so the rows can be told apart.
  for (uint32_t r = 0; r < n; r++)
    net.fields.back().init[r] = text_bytes("eth" + std::to_string(r));
  net.fields.push_back(make_text("descr", TQ_TYPE_STRING, 64, n, ""));
  net.fields.push_back(make_enum("mode", {"off", "dhcp", "static"}, n, "off"));
  net.fields.back().init[0] = text_bytes("dhcp");
  net.fields.push_back(make_field("mac", TQ_TYPE_MAC, n));
  for (uint32_t r = 0; r < n; r++)
    net.fields.back().init[r] = Bytes{0x02, 0, 0, 0, 0, uint8_t(r + 1)};
  net.fields.push_back(make_field("gain", TQ_TYPE_FLOAT, n));
  for (auto &v : net.fields.back().init) v = raw_bytes<float>(1.0f);
  net.fields.push_back(make_field("ipv4", TQ_TYPE_IPV4, n));
  for (uint32_t r = 0; r < n; r++) net.fields.back().init[r] = Bytes{192, 168, uint8_t(r), 1};
  net.fields.push_back(make_field("ipv6", TQ_TYPE_IPV6, n));
  for (uint32_t r = 0; r < n; r++) {
    Bytes v;
    parse_address(TQ_TYPE_IPV6, "fe80::" + std::to_string(r + 1), v);
    net.fields.back().init[r] = v;
  }
  s.tables.push_back(std::move(net));

  Table sys;
  sys.name = "sys";
  sys.rows = 1;
  sys.fields.push_back(make_text("name", TQ_TYPE_ASCII, 32, 1, "device"));
  sys.fields.push_back(make_text("location", TQ_TYPE_STRING, 128, 1, ""));
  sys.fields.push_back(make_enum("loglevel", {"error", "warning", "info", "debug"}, 1, "info"));
  sys.fields.push_back(make_field("uptime", TQ_TYPE_INT64, 1));
  sys.fields.push_back(make_field("counter", TQ_TYPE_INT, 1));
  sys.fields.push_back(make_field("maintenance", TQ_TYPE_BOOL, 1));
  s.tables.push_back(std::move(sys));
  return s;
}

// Writes the keys load_schema_json accepts, with rows, max and init spelled out even where they
// equal the defaults. Separators are put before each element except the first, so no trailing
// comma can arise.
std::string schema_to_json(const Schema &schema) {
  std::string out = "{\n  \"tables\": [";
  for (size_t t = 0; t < schema.tables.size(); t++) {
    const Table &tab = schema.tables[t];
    out += t ? ",\n    {\n" : "\n    {\n";
    out += "      \"name\": ";
    json_string(out, tab.name);
    out += ",\n      \"rows\": " + std::to_string(tab.rows) + ",\n      \"fields\": [";
    for (size_t i = 0; i < tab.fields.size(); i++) {
      const Field &f = tab.fields[i];
      out += i ? ",\n        {" : "\n        {";
      out += "\"name\": ";
      json_string(out, f.name);
      out += ", \"type\": ";
      json_string(out, tq::type_name(f.type));
      // Written for the text types only, because load_field refuses "max" on any other; the limit
      // of an enum follows from its values.
      if (f.type == TQ_TYPE_ASCII || f.type == TQ_TYPE_STRING)
        out += ", \"max\": " + std::to_string(f.max_len);
      if (f.type == TQ_TYPE_ENUM) {
        out += ", \"values\": [";
        for (size_t k = 0; k < f.values.size(); k++) {
          if (k) out += ", ";
          json_string(out, f.values[k]);
        }
        out += "]";
      }
      out += ", \"init\": ";
      // When all rows start alike, one value stands for them all, which load_field spreads over
      // the rows again. In the sample, mtu prints as 1500 but enabled as [true, false, false,
      // false]. The comparison is on bytes, so a float 0 and -0 count as different. Using init[0]
      // requires at least one row, and load_schema_json refuses a row count below 1.
      bool same = true;
      for (const auto &v : f.init) same = same && v == f.init[0];
      if (same) {
        json_value(out, f, f.init[0]);
      } else {
        out += "[";
        for (size_t r = 0; r < f.init.size(); r++) {
          if (r) out += ", ";
          json_value(out, f, f.init[r]);
        }
        out += "]";
      }
      out += "}";
    }
    // An empty list closes on the line it was opened on, giving [] without a blank line inside.
    out += tab.fields.empty() ? "]\n    }" : "\n      ]\n    }";
  }
  out += schema.tables.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

#ifdef TQD_HAVE_JSON

namespace {

using json_place::extend;
using json_place::Path;
using nlohmann::json;

// A semantic error in a schema, with the place it concerns.
struct SchemaError {
  // Holds neither file name nor line; load_schema_file puts them in front.
  std::string message;
  // Empty when the error concerns the whole document.
  Path where;
};

// Being noreturn, it ends the caller's check: code after a failed test may rely on the condition
// holding.
[[noreturn]] void fail(const std::string &msg, const Path &where = {}) {
  throw SchemaError{msg, where};
}

// The length is tested first, so the cast to 32 bits cannot cut it short.
bool printable_name(const std::string &s) {
  return !s.empty() && s.size() <= kMaxName &&
         tq_verify_printable_ascii(s.data(), static_cast<uint32_t>(s.size())) == 1;
}

// obj must already be known to be an object, since key() throws for list elements. The path is
// extended by the unknown key, so the reported line is that of the key and not of the object
// around it. The library keeps members sorted by name, so of several unknown keys the
// alphabetically first is reported.
void check_keys(const json &obj, std::initializer_list<const char *> allowed, const char *what,
                const Path &where) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool ok = false;
    for (const char *k : allowed) ok = ok || it.key() == k;
    if (!ok)
      fail(std::string("unknown key \"") + it.key() + "\" in " + what, extend(where, it.key()));
  }
}

// Turns one JSON value into the stored bytes of field f, or throws through fail. For an enum
// f.values, and for text f.max_len, must be filled in before the call.
Bytes init_value(const json &j, const Field &f, const Path &where) {
  // Declared to return Bytes only so that the checks can be written as "return bad(...)"; fail
  // throws before anything is returned.
  auto bad = [&](const std::string &why) -> Bytes {
    fail("bad initial value of field \"" + f.name + "\": " + why, where);
  };
  switch (f.type) {
    case TQ_TYPE_BOOL:
      if (!j.is_boolean()) return bad("expected true or false");
      return Bytes{static_cast<uint8_t>(j.get<bool>() ? 1 : 0)};
    case TQ_TYPE_INT:
      if (!j.is_number_integer()) return bad("expected an integer");
      // The parser stores non-negative integers as unsigned and negative ones as signed, so each
      // branch needs just one bound. Values above the signed maximum are taken as a 32-bit
      // pattern: 4294967295 is stored as four 0xff bytes and json_value prints it as -1.
      if (j.is_number_unsigned()) {
        if (j.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
          return bad("out of range -2147483648..4294967295");
        return raw_bytes(static_cast<uint32_t>(j.get<uint64_t>()));
      }
      if (j.get<int64_t>() < std::numeric_limits<int32_t>::min())
        return bad("out of range -2147483648..4294967295");
      return raw_bytes(static_cast<int32_t>(j.get<int64_t>()));
    case TQ_TYPE_INT64:
      if (!j.is_number_integer()) return bad("expected an integer");
      // Without this test, 9223372036854775808 would wrap to a negative number in the conversion
      // below. A number below the signed minimum is parsed as floating point, so the integer test
      // has already refused it.
      if (j.is_number_unsigned() &&
          j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return bad("out of the signed 64-bit range");
      return raw_bytes(j.get<int64_t>());
    case TQ_TYPE_FLOAT: {
      // Read as the decimal it was written as (the largest float's shortest
      // text is just above it), or one of the words JSON has no number for.
      float x = 0;
      // A string that is not one of the words falls through to the number test and is refused
      // there.
      if (j.is_string() && tqtools::float_from_json_word(j.get<std::string>(), x))
        return raw_bytes(x);
      if (!j.is_number()) return bad("expected a number, \"inf\", \"-inf\" or \"nan\"");
      if (!tqtools::float_from_double(j.get<double>(), x)) return bad("out of the float range");
      return raw_bytes(x);
    }
    case TQ_TYPE_MAC:
    case TQ_TYPE_IPV4:
    case TQ_TYPE_IPV6: {
      if (!j.is_string()) return bad("expected a string");
      Bytes out;
      if (!parse_address(f.type, j.get<std::string>(), out))
        return bad(std::string("not a ") + tq::type_name(f.type) + " address");
      return out;
    }
    default:
      break;
  }
  // Only ascii, string and enum values get here.
  if (!j.is_string()) return bad("expected a string");
  const std::string s = j.get<std::string>();
  if (f.type == TQ_TYPE_ENUM) {
    // An exact match, so case and spaces count.
    for (const auto &v : f.values)
      if (v == s) return text_bytes(s);
    return bad("\"" + s + "\" is not one of its values");
  }
  // Counts bytes, not characters, so a UTF-8 letter outside ASCII uses up more than one.
  if (s.size() > f.max_len) return bad("longer than its maximum " + std::to_string(f.max_len));
  // A text value ends at its first NUL on the way to a client.
  if (s.find('\0') != std::string::npos) return bad("contains a NUL character");
  if (f.type == TQ_TYPE_ASCII && !tq_verify_printable_ascii(s.data(), uint32_t(s.size())))
    return bad("not printable ASCII");
  return text_bytes(s);
}

// Builds one field, checking in an order later steps depend on: the name first, since the messages
// quote it, then the type, then max or values, and init last because init_value tests against
// them. tab.rows must already be set, as it decides how many initial values there are.
Field load_field(const json &j, const Table &tab, const Path &where) {
  if (!j.is_object()) fail("a field must be an object", where);
  if (!j.contains("name") || !j["name"].is_string()) fail("a field has no \"name\" string", where);
  Field f;
  f.name = j["name"].get<std::string>();
  if (!printable_name(f.name))
    fail("field name \"" + f.name + "\" must be 1 to 63 printable ASCII characters", where);
  check_keys(j, {"name", "type", "max", "values", "init"}, ("field \"" + f.name + "\"").c_str(),
             where);
  if (!j.contains("type") || !j["type"].is_string())
    fail("field \"" + f.name + "\" has no \"type\" string", where);
  f.type = tq::type_code(j["type"].get<std::string>());
  if (f.type < 0)
    fail("field \"" + f.name + "\" has unknown type \"" + j["type"].get<std::string>() +
             "\" (bool, int, int64, ascii, string, enum, mac, float, ipv4, ipv6)",
         where);
  const bool text = f.type == TQ_TYPE_ASCII || f.type == TQ_TYPE_STRING;
  // An enum starts at 0 here and grows to its longest value in the loop below.
  f.max_len = text ? kDefaultTextMax : fixed_size(f.type);
  if (j.contains("max")) {
    if (!text) fail("field \"" + f.name + "\": \"max\" applies to ascii and string only", where);
    // The unsigned test refuses negative numbers and fractions such as 8.0; a maximum of 0 is
    // allowed and leaves room for the empty text only.
    if (!j["max"].is_number_unsigned() || j["max"].get<uint64_t>() > TQ_MAX_VALUE_LEN)
      fail("field \"" + f.name + "\": \"max\" must be 0 to 256", where);
    f.max_len = static_cast<uint32_t>(j["max"].get<uint64_t>());
  }
  if (f.type == TQ_TYPE_ENUM) {
    if (!j.contains("values") || !j["values"].is_array() || j["values"].empty())
      fail("enumeration \"" + f.name + "\" needs a non-empty \"values\" list", where);
    std::set<std::string> seen;
    for (const auto &v : j["values"]) {
      if (!v.is_string()) fail("enumeration \"" + f.name + "\": values must be strings", where);
      const std::string s = v.get<std::string>();
      // A comma inside a value would make it look like two in value_list.
      if (s.empty() || s.find(',') != std::string::npos ||
          !tq_verify_printable_ascii(s.data(), uint32_t(s.size())))
        fail("enumeration \"" + f.name + "\": value \"" + s +
                 "\" must be non-empty printable ASCII without a comma",
             where);
      if (!seen.insert(s).second)
        fail("enumeration \"" + f.name + "\": value \"" + s + "\" given twice", where);
      f.values.push_back(s);
      f.max_len = std::max<uint32_t>(f.max_len, uint32_t(s.size()));
    }
    f.value_list = join_values(f.values);
    // The commas count too: off, dhcp and static take 3 + 4 + 6 + 2 = 15 bytes.
    if (f.value_list.size() > TQ_MAX_VALUE_LEN)
      fail("enumeration \"" + f.name + "\": its values joined by commas exceed 256 bytes", where);
  } else if (j.contains("values")) {
    fail("field \"" + f.name + "\": \"values\" applies to enum only", where);
  }
  // Default initial value: zero bytes, an empty text, the first enumeration value.
  Bytes dflt(fixed_size(f.type), 0);
  // values[0] exists, because an empty list was refused above.
  if (f.type == TQ_TYPE_ENUM) dflt = text_bytes(f.values[0]);
  f.init.assign(tab.rows, dflt);
  if (j.contains("init")) {
    const json &init = j["init"];
    // No type has a list as its value, so a list can only mean one value per row. It must match
    // the row count exactly; a short list is not padded with the default.
    if (init.is_array()) {
      if (init.size() != tab.rows)
        fail("field \"" + f.name + "\": \"init\" list has " + std::to_string(init.size()) +
                 " values for " + std::to_string(tab.rows) + " rows",
             where);
      for (uint32_t r = 0; r < tab.rows; r++) f.init[r] = init_value(init[r], f, where);
    } else {
      f.init.assign(tab.rows, init_value(init, f, where));
    }
  }
  return f;
}

// Checks and converts the whole document, stopping at the first error by throwing. An empty
// "tables" list is accepted and gives a schema without tables.
Schema load_schema_json(const json &root) {
  if (!root.is_object()) fail("the schema must be an object with a \"tables\" list");
  check_keys(root, {"tables"}, "the schema", {});
  if (!root.contains("tables") || !root["tables"].is_array())
    fail("the schema has no \"tables\" list");
  Schema s;
  std::set<std::string> tables;
  for (size_t ti = 0; ti < root["tables"].size(); ti++) {
    const json &jt = root["tables"][ti];
    // For the second table the path is "tables", then index 1; fields add "fields" and their own
    // index to it.
    const Path where = extend(extend({}, "tables"), ti);
    if (!jt.is_object()) fail("a table must be an object", where);
    if (!jt.contains("name") || !jt["name"].is_string())
      fail("a table has no \"name\" string", where);
    Table t;
    t.name = jt["name"].get<std::string>();
    if (!printable_name(t.name))
      fail("table name \"" + t.name + "\" must be 1 to 63 printable ASCII characters", where);
    check_keys(jt, {"name", "rows", "fields"}, ("table \"" + t.name + "\"").c_str(), where);
    if (!tables.insert(t.name).second) fail("table \"" + t.name + "\" given twice", where);
    // Read before the fields, since load_field sizes the initial values by t.rows. Without the
    // key, the default of Table stays.
    if (jt.contains("rows")) {
      if (!jt["rows"].is_number_unsigned() || jt["rows"].get<uint64_t>() < 1 ||
          jt["rows"].get<uint64_t>() > kMaxRows)
        fail("table \"" + t.name + "\": \"rows\" must be 1 to " + std::to_string(kMaxRows), where);
      t.rows = static_cast<uint32_t>(jt["rows"].get<uint64_t>());
    }
    if (!jt.contains("fields") || !jt["fields"].is_array())
      fail("table \"" + t.name + "\" has no \"fields\" list", where);
    if (jt["fields"].size() > kMaxFields)
      fail("table \"" + t.name + "\" has more than 256 fields", where);
    // Created anew for each table, so two tables may use the same field name.
    std::set<std::string> names;
    for (size_t fi = 0; fi < jt["fields"].size(); fi++) {
      const Path fwhere = extend(extend(where, "fields"), fi);
      Field f = load_field(jt["fields"][fi], t, fwhere);
      if (!names.insert(f.name).second)
        fail("table \"" + t.name + "\": field \"" + f.name + "\" given twice", fwhere);
      t.fields.push_back(std::move(f));
    }
    s.tables.push_back(std::move(t));
  }
  return s;
}

}  // namespace

// On failure error holds the message and out keeps its old contents, because it is assigned only
// after load_schema_json has returned a complete schema.
bool load_schema_file(const std::string &path, Schema &out, std::string &error) {
  std::string text;
  json root;
  if (!json_place::read_file(path, "a schema file", "schema", text, root, error)) return false;
  try {
    out = load_schema_json(root);
  } catch (const SchemaError &e) {
    std::string where = path;
    // The parsed tree carries no positions, so the place is searched for again in the text. If it
    // is not found, the message names the file without a line.
    const size_t pos = json_place::locate(text, e.where);
    if (pos != std::string::npos) where += ":" + std::to_string(json_place::line_of(text, pos));
    error = where + ": " + e.message;
    // The library's own exceptions are a separate type and carry no path, so they are reported
    // below with the file name alone.
    return false;
  } catch (const json::exception &e) {
    error = path + ": " + e.what();
    return false;
  }
  return true;
}

#else  // !TQD_HAVE_JSON

// Keeps the same signature so callers need no conditional code; the schema argument is left
// untouched.
bool load_schema_file(const std::string &path, Schema &, std::string &error) {
  error = path + ": this tqd was built without JSON support, so it cannot load a schema";
  return false;
}

#endif

}  // namespace tqd
