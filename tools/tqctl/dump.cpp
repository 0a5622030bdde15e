// dump.cpp - tqctl's dump and load.

#include "dump.h"

#include <arpa/inet.h>
#include <tq.h>
#include <tq_open.h>

#include <tq.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_text.h"

#ifdef TQCTL_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace tqctl {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStore = 1;
constexpr int kExitUsage = 2;
// Rows asked for before dump gives up on a store that never says "no row".
constexpr uint32_t kMaxRows = 1u << 20;

// One open handle, closed when it goes out of scope.
class Handle {
 public:
  Handle(const char *path, const char *require_peer) {
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = path;
    o.peer_user = require_peer;
    h_ = tq_open(&o, nullptr);
  }
  ~Handle() {
    if (h_) tq_destroy(h_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  tq_handle *get() const { return h_; }

 private:
  tq_handle *h_ = nullptr;
};

int connect_error(const char *socket) {
  std::fprintf(stderr, "tqctl: cannot connect to the store at %s\n",
               socket ? socket : TQ_DEFAULT_SOCKET_PATH);
  return kExitStore;
}

std::string where(const std::string &table, uint32_t row, const std::string &field) {
  return "table " + table + " row " + std::to_string(row) + " field " + field;
}

struct FieldInfo {
  std::string name;
  int32_t type = 0;
  uint32_t length = 0;
  std::vector<std::string> values;  // enumerations
};

tq_error field_by_number(tq_handle *h, const char *table, uint32_t row, int number, FieldInfo &fi) {
  char name[MUXDX_NAME_SIZE] = {};
  char list[TQ_MAX_VALUE_LEN + 1] = {};
  const tq_error e = tq_get_fieldinfo_byindex(h, table, row, number, &fi.type, &fi.length, name,
                                              sizeof name, list, sizeof list);
  fi.name = name;
  if (e == TQ_ERR_NONE && fi.type == TQ_TYPE_ENUM) fi.values = tq::split_values(list);
  return e;
}

// --- dump -------------------------------------------------------------------

std::string float_text(float f) {
  if (std::isnan(f)) return "\"nan\"";
  if (std::isinf(f)) return f > 0 ? "\"inf\"" : "\"-inf\"";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// Reads one value and appends it as JSON; replaced counts the text bytes
// that JSON could not carry.
tq_error dump_value(tq_handle *h, const char *table, uint32_t row, const FieldInfo &fi,
                    std::string &out, size_t &replaced) {
  const char *field = fi.name.c_str();
  char buf[TQ_MAX_VALUE_LEN + 1] = {};
  uint8_t addr[16] = {};
  tq_error e = TQ_ERR_TYPE;
  switch (fi.type) {
    case TQ_TYPE_BOOL: {
      uint8_t b = 0;
      e = tq_get_bool(h, table, row, field, &b);
      out += b ? "true" : "false";
      return e;
    }
    case TQ_TYPE_INT: {
      int32_t v = 0;
      e = tq_get_int(h, table, row, field, &v);
      out += std::to_string(v);
      return e;
    }
    case TQ_TYPE_INT64: {
      int64_t v = 0;
      e = tq_get_int64(h, table, row, field, &v);
      out += std::to_string(v);
      return e;
    }
    case TQ_TYPE_FLOAT: {
      float v = 0;
      e = tq_get_float(h, table, row, field, &v);
      out += float_text(v);
      return e;
    }
    case TQ_TYPE_MAC:
      e = tq_get_mac(h, table, row, field, addr);
      std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2],
                    addr[3], addr[4], addr[5]);
      break;
    case TQ_TYPE_IPV4:
      e = tq_get_ipv4(h, table, row, field, addr);
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
      break;
    case TQ_TYPE_IPV6:
      e = tq_get_ipv6(h, table, row, field, addr);
      if (!inet_ntop(AF_INET6, addr, buf, sizeof buf)) buf[0] = 0;
      break;
    case TQ_TYPE_ASCII:
      e = tq_get_ascii(h, table, row, field, buf, TQ_MAX_VALUE_LEN);
      break;
    case TQ_TYPE_STRING:
      e = tq_get_string(h, table, row, field, buf, TQ_MAX_VALUE_LEN);
      break;
    case TQ_TYPE_ENUM:
      e = tq_get_enum(h, table, row, field, buf, TQ_MAX_VALUE_LEN);
      break;
    default:
      return TQ_ERR_TYPE;
  }
  replaced += tqtools::append_json_string(out, std::string_view(buf, strnlen(buf, sizeof buf)));
  return e;
}

int dump_table(tq_handle *h, const char *table, std::string &out, bool &exact) {
  if (std::strlen(table) >= MUXDX_NAME_SIZE) {
    std::fprintf(stderr, "tqctl: dump: table name longer than %d characters: %s\n",
                 MUXDX_NAME_SIZE - 1, table);
    return kExitUsage;
  }
  // An unsubscribe names only the table: it tells a missing table from one
  // without fields, and changes nothing for tqctl's own connection.
  tq_error e = tq_subscribe(h, table, 0);
  if (e == TQ_ERR_NOT_FOUND) {
    std::fprintf(stderr, "tqctl: dump: no table %s\n", table);
    return kExitStore;
  }
  if (e != TQ_ERR_NONE) {
    std::fprintf(stderr, "tqctl: dump %s: %s\n", table, tq_error_string(e));
    return kExitStore;
  }
  std::vector<FieldInfo> fields;
  for (int n = 0; n <= 255; n++) {
    FieldInfo fi;
    e = field_by_number(h, table, 0, n, fi);
    if (e == TQ_ERR_NOT_FOUND) break;
    if (e == TQ_ERR_NONE && (fi.type < TQ_TYPE_BOOL || fi.type > TQ_TYPE_IPV6)) e = TQ_ERR_TYPE;
    if (e != TQ_ERR_NONE) {
      std::fprintf(stderr, "tqctl: dump %s field #%d: %s\n", table, n, tq_error_string(e));
      return kExitStore;
    }
    fields.push_back(fi);
  }
  uint32_t rows = 1;
  if (!fields.empty()) {
    for (FieldInfo probe; rows < kMaxRows; rows++) {
      e = field_by_number(h, table, rows, 0, probe);
      if (e == TQ_ERR_NOT_FOUND) break;
      if (e != TQ_ERR_NONE) {
        std::fprintf(stderr, "tqctl: dump %s row %u: %s\n", table, rows, tq_error_string(e));
        return kExitStore;
      }
    }
  }
  out += "    {\"name\": " + tqtools::json_string(table) + ", \"rows\": " + std::to_string(rows) +
         ", \"fields\": [";
  for (size_t i = 0; i < fields.size(); i++) {
    const FieldInfo &fi = fields[i];
    out += i ? ",\n" : "\n";
    out += "      {\"name\": " + tqtools::json_string(fi.name) + ", \"type\": \"" +
           tq::type_name(fi.type) + "\"";
    if (fi.type == TQ_TYPE_ASCII || fi.type == TQ_TYPE_STRING)
      out += ", \"max\": " + std::to_string(fi.length);
    if (fi.type == TQ_TYPE_ENUM) {
      out += ", \"values\": [";
      for (size_t k = 0; k < fi.values.size(); k++)
        out += (k ? ", " : "") + tqtools::json_string(fi.values[k]);
      out += "]";
    }
    out += ", \"init\": [";
    for (uint32_t r = 0; r < rows; r++) {
      if (r) out += ", ";
      size_t replaced = 0;
      e = dump_value(h, table, r, fi, out, replaced);
      if (e != TQ_ERR_NONE) {
        std::fprintf(stderr, "tqctl: dump: %s: %s\n", where(table, r, fi.name).c_str(),
                     tq_error_string(e));
        return kExitStore;
      }
      if (replaced) {
        std::fprintf(stderr, "tqctl: dump: %s: %zu bytes that are not UTF-8 written as U+FFFD\n",
                     where(table, r, fi.name).c_str(), replaced);
        exact = false;
      }
    }
    out += "]}";
  }
  out += fields.empty() ? "]}" : "\n    ]}";
  return kExitOk;
}

}  // namespace

int dump(const char *socket, char **tables, int ntables, const char *require_peer) {
  Handle h(socket, require_peer);
  if (!h.get()) return connect_error(socket);
  std::string out = "{\"tables\": [\n";
  bool exact = true;
  for (int t = 0; t < ntables; t++) {
    if (t) out += ",\n";
    if (int rc = dump_table(h.get(), tables[t], out, exact); rc != kExitOk) return rc;
  }
  out += "\n]}\n";
  // Written only once complete, so that a failure leaves no half document.
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0) {
    std::perror("tqctl: dump");
    return kExitStore;
  }
  return exact ? kExitOk : kExitStore;
}

#ifdef TQCTL_HAVE_JSON

namespace {

using nlohmann::json;

// Sets one value given as JSON; false with why set when the JSON does not
// fit the field's type (nothing sent then), else e is the store's result.
bool load_value(tq_handle *h, const char *table, uint32_t row, const FieldInfo &fi, const json &v,
                tq_error &e, std::string &why) {
  const char *field = fi.name.c_str();
  switch (fi.type) {
    case TQ_TYPE_BOOL:
      if (!v.is_boolean()) return why = "expected true or false", false;
      e = tq_set_bool(h, table, row, field, v.get<bool>() ? 1 : 0);
      return true;
    case TQ_TYPE_INT:
      if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        e = tq_set_uint(h, table, row, field, static_cast<uint32_t>(v.get<uint64_t>()));
        return true;
      }
      if (v.is_number_integer() && !v.is_number_unsigned() &&
          v.get<int64_t>() >= std::numeric_limits<int32_t>::min()) {
        e = tq_set_int(h, table, row, field, static_cast<int32_t>(v.get<int64_t>()));
        return true;
      }
      return why = "expected an integer from -2147483648 to 4294967295", false;
    case TQ_TYPE_INT64:
      if (!v.is_number_integer() ||
          (v.is_number_unsigned() &&
           v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
        return why = "expected a signed 64-bit integer", false;
      e = tq_set_int64(h, table, row, field, v.get<int64_t>());
      return true;
    case TQ_TYPE_FLOAT: {
      float f;
      if (v.is_number()) {
        const double d = v.get<double>();
        if (std::fabs(d) > std::numeric_limits<float>::max())
          return why = "out of the float range", false;
        f = static_cast<float>(d);
      } else if (v == "inf") {
        f = std::numeric_limits<float>::infinity();
      } else if (v == "-inf") {
        f = -std::numeric_limits<float>::infinity();
      } else if (v == "nan") {
        f = std::numeric_limits<float>::quiet_NaN();
      } else {
        return why = "expected a number, \"inf\", \"-inf\" or \"nan\"", false;
      }
      e = tq_set_float(h, table, row, field, f);
      return true;
    }
    default:
      break;
  }
  if (!v.is_string()) return why = "expected a string", false;
  const std::string s = v.get<std::string>();
  if (s.find('\0') != std::string::npos) return why = "a text with a NUL character", false;
  uint8_t addr[16];
  switch (fi.type) {
    case TQ_TYPE_MAC:
      if (tq_string2mac(s.c_str(), addr) != 0) return why = "not a mac address", false;
      e = tq_set_mac(h, table, row, field, addr);
      return true;
    case TQ_TYPE_IPV4:
      if (tq_string2ipv4(s.c_str(), addr) != 0) return why = "not an ipv4 address", false;
      e = tq_set_ipv4(h, table, row, field, addr);
      return true;
    case TQ_TYPE_IPV6:
      if (tq_string2ipv6(s.c_str(), addr) != 0) return why = "not an ipv6 address", false;
      e = tq_set_ipv6(h, table, row, field, addr);
      return true;
    case TQ_TYPE_ASCII:
      e = tq_set_ascii(h, table, row, field, s.c_str());
      return true;
    case TQ_TYPE_STRING:
      e = tq_set_string(h, table, row, field, s.c_str());
      return true;
    case TQ_TYPE_ENUM:
      e = tq_set_enum(h, table, row, field, s.c_str());
      return true;
    default:
      return why = "unsupported value type " + std::to_string(fi.type), false;
  }
}

// Finds a field's type in the store by its name.
tq_error field_by_name(tq_handle *h, const char *table, const std::string &name, FieldInfo &fi) {
  char list[TQ_MAX_VALUE_LEN + 1] = {};
  fi.name = name;
  return tq_get_fieldinfo(h, table, 0, name.c_str(), &fi.type, &fi.length, list, sizeof list);
}

// The failure of one table's load: the status, and the message after
// "tqctl: load: ".
struct Failure {
  int status = kExitOk;
  std::string message;
};

Failure load_table(tq_handle *h, const json &jt, uint64_t &set) {
  if (!jt.is_object() || !jt.contains("name") || !jt["name"].is_string())
    return {kExitUsage, "a table without a \"name\""};
  const std::string table = jt["name"].get<std::string>();
  if (table.empty() || table.size() >= MUXDX_NAME_SIZE || table.find('\0') != std::string::npos)
    return {kExitUsage, "table name " + tqtools::json_string(table) + " is not 1 to 63 characters"};
  const char *t = table.c_str();
  uint64_t rows = 1;
  if (jt.contains("rows")) {
    if (!jt["rows"].is_number_unsigned() || jt["rows"].get<uint64_t>() < 1 ||
        jt["rows"].get<uint64_t>() > (uint64_t{1} << 32))
      return {kExitUsage, "table " + table + ": \"rows\" is not a number from 1 to 2^32"};
    rows = jt["rows"].get<uint64_t>();
  }
  if (!jt.contains("fields") || !jt["fields"].is_array())
    return {kExitUsage, "table " + table + " has no \"fields\" list"};
  tq_error e = tq_lock_table(h, t);
  if (e != TQ_ERR_NONE) return {kExitStore, "lock table " + table + ": " + tq_error_string(e)};
  Failure failure;
  for (const json &jf : jt["fields"]) {
    if (!jf.is_object() || !jf.contains("name") || !jf["name"].is_string()) {
      failure = {kExitUsage, "table " + table + ": a field without a \"name\""};
      break;
    }
    const std::string name = jf["name"].get<std::string>();
    std::string at = "table " + table;
    at += " field " + name;
    if (name.empty() || name.size() >= MUXDX_NAME_SIZE || name.find('\0') != std::string::npos) {
      failure = {kExitUsage, at + ": the name is not 1 to 63 characters"};
      break;
    }
    FieldInfo fi;
    e = field_by_name(h, t, name, fi);
    if (e != TQ_ERR_NONE) {
      failure = {kExitStore, at + ": " + tq_error_string(e)};
      break;
    }
    if (jf.contains("type") && jf["type"] != tq::type_name(fi.type)) {
      failure = {kExitUsage, at + ": the file says " + jf["type"].dump() + ", the store " +
                                 tq::type_name(fi.type)};
      break;
    }
    if (!jf.contains("init")) continue;
    const json &init = jf["init"];
    if (init.is_array() && init.size() != rows) {
      failure = {kExitUsage, at + ": \"init\" has " + std::to_string(init.size()) + " values for " +
                                 std::to_string(rows) + " rows"};
      break;
    }
    for (uint64_t r = 0; r < rows && failure.status == kExitOk; r++) {
      const uint32_t row = static_cast<uint32_t>(r);
      std::string why;
      if (!load_value(h, t, row, fi, init.is_array() ? init[r] : init, e, why))
        failure = {kExitUsage, where(table, row, name) + ": " + why};
      else if (e != TQ_ERR_NONE)
        failure = {kExitStore, where(table, row, name) + ": " + tq_error_string(e)};
      else
        set++;
    }
    if (failure.status != kExitOk) break;
  }
  e = tq_unlock_table(h, t);
  if (failure.status == kExitOk && e != TQ_ERR_NONE)
    failure = {kExitStore, "unlock table " + table + ": " + tq_error_string(e)};
  return failure;
}

}  // namespace

int load(const char *socket, const char *file, const char *require_peer) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "tqctl: load: cannot read %s: %s\n", file, std::strerror(errno));
    return kExitUsage;
  }
  const json root = json::parse(text.str(), nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("tables") ||
      !root["tables"].is_array()) {
    std::fprintf(stderr, "tqctl: load: %s is not a JSON object with a \"tables\" list\n", file);
    return kExitUsage;
  }
  Handle h(socket, require_peer);
  if (!h.get()) return connect_error(socket);
  uint64_t set = 0;
  for (const json &jt : root["tables"]) {
    const Failure f = load_table(h.get(), jt, set);
    if (f.status == kExitOk) continue;
    std::fprintf(stderr, "tqctl: load: %s\ntqctl: load: %llu values set before the failure\n",
                 f.message.c_str(), static_cast<unsigned long long>(set));
    return f.status;
  }
  std::printf("%llu values set\n", static_cast<unsigned long long>(set));
  return kExitOk;
}

#else  // !TQCTL_HAVE_JSON

int load(const char *, const char *file, const char *) {
  std::fprintf(stderr, "tqctl: load %s: this tqctl was built without a JSON parser\n", file);
  return kExitUsage;
}

#endif

}  // namespace tqctl
