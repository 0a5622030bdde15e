// dump.cpp - tqctl's dump and load, on the event-loop connection: the
// requests of a step go out together (up to kWindow at once), each with the
// deadline of --timeout.

#include "dump.h"

#include <tq.h>

#include <tq.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/float_text.h"
#include "common/json_text.h"

#ifdef TQCTL_HAVE_JSON
#include <nlohmann/json.hpp>
#endif

namespace tqctl {

namespace {

// Rows asked for before dump gives up on a store that never says "no row".
constexpr uint32_t kMaxRows = 1u << 20;
// Requests of one step in flight at once.
constexpr size_t kWindow = 256;

// Names one value in messages, so that dump and load report a cell alike: where("ports", 3,
// "speed") gives "table ports row 3 field speed".
std::string where(const std::string &table, uint32_t row, const std::string &field) {
  return "table " + table + " row " + std::to_string(row) + " field " + field;
}

// What the store says of one field. length matters for text fields, where it is the most bytes a
// value may have; values is filled for enumerations and stays empty for other types.
struct FieldInfo {
  std::string name;
  int32_t type = 0;
  uint32_t length = 0;
  std::vector<std::string> values;  // enumerations
};

// The caller passes the name because it may come from the reply (asked by number) or from the file
// (asked by name). r must have status TQ_ERR_NONE, since its type and length are taken unchecked.
FieldInfo info_of(const Reply &r, const std::string &name) {
  FieldInfo fi;
  fi.name = name;
  fi.type = r.value.type;
  fi.length = r.length;
  // For an enumeration the reply's value carries the list of permitted values as one text, which
  // is split here. strnlen stops at the first NUL but never reads past value.len, so the text need
  // not be terminated.
  if (fi.type == TQ_TYPE_ENUM)
    fi.values = tq::split_values(
        std::string(reinterpret_cast<const char *>(r.value.data),
                    strnlen(reinterpret_cast<const char *>(r.value.data), r.value.len)));
  return fi;
}

// "tqctl: WHAT: ERROR[: the daemon closed ...]"; the status of e.
int failed(const std::string &what, tq_error e) {
  // TQ_ERR_SHUTDOWN is also the status a Reply starts with, so a request that never got an answer
  // is reported with this detail too.
  return store_error(
      what, e, e == TQ_ERR_SHUTDOWN ? "the daemon closed the connection before answering" : "");
}

// --- dump -------------------------------------------------------------------

// Appends a value as JSON; replaced counts the text bytes that JSON could
// not carry.
void append_value(std::string &out, const Value &v, size_t &replaced) {
  // Texts do not go through json_value because that returns only the string, and the count of
  // replaced bytes would be lost. The count is added to replaced, so the caller must start it at 0
  // for each value it reports on.
  switch (v.type) {
    case TQ_TYPE_ASCII:
    case TQ_TYPE_STRING:
    case TQ_TYPE_ENUM:
      replaced += tqtools::append_json_string(out, v.text);
      return;
    default:
      out += json_value(v);
  }
}

// Appends one table's JSON object to out. It works in stages, each needing the one before: does
// the table exist, which fields has it, how many rows, then the values field by field. Any error
// returns at once and may leave out with a partial object, so the caller must drop out on a status
// other than kExitOk. exact is only ever cleared here, never set.
int dump_table(Connection &s, const char *table, std::string &out, bool &exact) {
  // The limit counts the terminating NUL, hence >= and the "- 1" in the message. The check comes
  // before any request, so a bad name costs no round trip.
  if (std::strlen(table) >= MUXDX_NAME_SIZE || !table[0]) {
    std::fprintf(stderr, "%sdump: table name is not 1 to %d characters: \"%s\"\n", me(),
                 MUXDX_NAME_SIZE - 1, table);
    return kExitUsage;
  }
  const std::string t = table;
  // An unsubscribe names only the table: it tells a missing table from one
  // without fields, and changes nothing for tqctl's own connection.
  Reply exists;
  s.subscribe(table, false, exists);
  s.run();
  if (exists.status == TQ_ERR_NOT_FOUND) {
    std::fprintf(stderr, "%sdump: no table %s\n", me(), table);
    return kExitStore;
  }
  if (exists.status != TQ_ERR_NONE) return failed("dump " + t, exists.status);

  // The fields, by number, 16 at a time, until the store has none.
  std::vector<FieldInfo> fields;
  // A batch is sent whole before its answers are read, so it usually asks for numbers past the
  // last field. With 20 fields the second batch asks for 16 to 31, and the answer for 20 is the
  // first TQ_ERR_NOT_FOUND. A table with all 256 fields never gets that answer and ends when base
  // reaches 256.
  for (int base = 0, more = 1; more && base <= 255; base += 16) {
    // The replies land in these elements after the request call has returned, so the vector has
    // its full size from the start and must not grow while requests are pending.
    std::vector<Reply> r(16);
    const int n = std::min(16, 256 - base);
    for (int i = 0; i < n; i++) s.info(table, 0, nullptr, base + i, r[static_cast<size_t>(i)]);
    s.run();
    for (int i = 0; i < n && more; i++) {
      const Reply &x = r[static_cast<size_t>(i)];
      tq_error e = x.status;
      // Not found ends the list and is no error. Answers are read in number order, so whatever
      // came back for higher numbers is ignored.
      if (e == TQ_ERR_NOT_FOUND) {
        more = 0;
        break;
      }
      // An answer with a type outside the known range is turned into an error here, because the
      // type decides below how the field's values are read and written. The test relies on the
      // type constants from TQ_TYPE_BOOL to TQ_TYPE_IPV6 being consecutive.
      if (e == TQ_ERR_NONE && (x.value.type < TQ_TYPE_BOOL || x.value.type > TQ_TYPE_IPV6))
        e = TQ_ERR_TYPE;
      if (e != TQ_ERR_NONE) return failed("dump " + t + " field #" + std::to_string(base + i), e);
      // The request named no field, so the name comes from the reply; the values are later fetched
      // by that name.
      fields.push_back(info_of(x, x.field));
    }
  }
  // The rows: field 0 of rows 1, 2, ... until the store has no such row.
  uint32_t rows = 1;
  // Row 0 is taken as given, so the count starts at 1. Without a field there is nothing to ask a
  // row for, and a table without fields is written with "rows": 1.
  if (!fields.empty()) {
    for (bool more = true; more && rows < kMaxRows;) {
      std::vector<Reply> r(kWindow);
      for (size_t i = 0; i < kWindow; i++)
        s.info(table, rows + static_cast<uint32_t>(i), nullptr, 0, r[i]);
      s.run();
      // rows is both the count so far and the number of the row whose answer is being read, which
      // is why the message below can use it. With 300 rows, the first window covers rows 1 to 256
      // and leaves rows at 257; in the second, the answer for row 300 is the first "not found",
      // and rows stays 300.
      for (size_t i = 0; i < kWindow && more; i++) {
        if (r[i].status == TQ_ERR_NOT_FOUND) {
          more = false;
          break;
        }
        if (r[i].status != TQ_ERR_NONE)
          return failed("dump " + t + " row " + std::to_string(rows), r[i].status);
        // Must not move into the sending loop above: there the row number is rows + i, and
        // changing rows at the same time would skip rows.
        rows++;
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
    // The values are written by column: one "init" list per field, with the value of row 0 first.
    // 300 rows take two windows, of 256 and 44 gets; min keeps the last one from asking past the
    // end.
    for (uint32_t base = 0; base < rows; base += kWindow) {
      const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(kWindow), rows - base);
      std::vector<Reply> r(n);
      for (uint32_t k = 0; k < n; k++) s.get(table, base + k, fi.name.c_str(), r[k]);
      s.run();
      for (uint32_t k = 0; k < n; k++) {
        const uint32_t row = base + k;
        Value v;
        tq_error e = r[k].status;
        // The value is read as the type the field information gave, so a stored value of another
        // type ends the dump with TQ_ERR_TYPE instead of being written in a form that does not
        // match "type".
        if (e == TQ_ERR_NONE) e = from_reply(r[k].value, fi.type, v);
        if (e != TQ_ERR_NONE) return failed("dump: " + where(t, row, fi.name), e);
        // Tests the row and not k, because k starts again at 0 in each window and the comma
        // between two windows would be missing.
        if (row) out += ", ";
        size_t replaced = 0;
        append_value(out, v, replaced);
        // Replaced bytes do not stop the dump: the document is still written in full, and the
        // cleared exact turns the exit status into kExitStore, so that a script notices the loss.
        if (replaced) {
          std::fprintf(stderr, "%sdump: %s: %zu bytes that are not UTF-8 written as U+FFFD\n", me(),
                       where(t, row, fi.name).c_str(), replaced);
          exact = false;
        }
      }
    }
    out += "]}";
  }
  // Closes the list on the same line when it is empty, giving "fields": [], and on its own line
  // otherwise.
  out += fields.empty() ? "]}" : "\n    ]}";
  return kExitOk;
}

}  // namespace

// Gathers all tables into one document in memory. The first table that fails ends the command with
// its status, and nothing reaches standard output, not even the tables already read.
int dump(Connection &s, char **tables, int ntables) {
  std::string out = "{\"tables\": [\n";
  bool exact = true;
  for (int t = 0; t < ntables; t++) {
    if (t) out += ",\n";
    if (int rc = dump_table(s, tables[t], out, exact); rc != kExitOk) return rc;
  }
  out += "\n]}\n";
  // Written only once complete, so that a failure leaves no half document.
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%sdump: %s\n", me(), std::strerror(errno));
    return kExitStore;
  }
  return exact ? kExitOk : kExitStore;
}

#ifdef TQCTL_HAVE_JSON

namespace {

using nlohmann::json;

// Reads one value given as JSON for field fi into v; false with why set
// when it does not fit the field (its type, and what the store checks: an
// enumeration's values, a text's length and encoding).
bool value_of(const FieldInfo &fi, const json &j, Value &v, std::string &why) {
  // The type comes from the store's field information, never from the file. In the returns below,
  // the comma operator first assigns why and then yields false.
  v.type = fi.type;
  switch (fi.type) {
    case TQ_TYPE_BOOL:
      if (!j.is_boolean()) return why = "expected true or false", false;
      v.b = j.get<bool>();
      return true;
    case TQ_TYPE_INT:
      // The parser keeps non-negative integers as unsigned and negative ones as signed, so the two
      // halves of the range are tested apart. Values above 2147483647 are taken as the bit pattern
      // of an unsigned 32-bit number: 4294967295 is stored as -1. A number written as 1.0 is a
      // float to the parser and is refused.
      if (j.is_number_unsigned() && j.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        v.i32 = static_cast<int32_t>(static_cast<uint32_t>(j.get<uint64_t>()));
        return true;
      }
      if (j.is_number_integer() && !j.is_number_unsigned() &&
          j.get<int64_t>() >= std::numeric_limits<int32_t>::min()) {
        v.i32 = static_cast<int32_t>(j.get<int64_t>());
        return true;
      }
      return why = "expected an integer from -2147483648 to 4294967295", false;
    case TQ_TYPE_INT64:
      // Only an unsigned number can be too large here: 9223372036854775808 is one more than the
      // largest int64_t and would turn negative in the conversion below.
      if (!j.is_number_integer() ||
          (j.is_number_unsigned() &&
           j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
        return why = "expected a signed 64-bit integer", false;
      v.i64 = j.get<int64_t>();
      return true;
    case TQ_TYPE_FLOAT:
      if (j.is_number()) {
        if (!tqtools::float_from_double(j.get<double>(), v.f))
          return why = "out of the float range", false;
        return true;
      }
      // JSON has no literals for infinities and NaN, so they are accepted as strings, the form in
      // which dump writes them.
      if (j.is_string() && tqtools::float_from_json_word(j.get<std::string>(), v.f)) return true;
      return why = "expected a number, \"inf\", \"-inf\" or \"nan\"", false;
    default:
      break;
  }
  // From here on each type is written as a JSON string; the types with bare values have returned
  // above.
  if (!j.is_string()) return why = "expected a string", false;
  const std::string s = j.get<std::string>();
  // JSON can carry a NUL as an escape, but the C functions below and the reading of replies stop
  // at the first one, so the rest of the text would be lost unnoticed.
  if (s.find('\0') != std::string::npos) return why = "a text with a NUL character", false;
  v.text = s;
  const uint32_t n = static_cast<uint32_t>(s.size());
  switch (fi.type) {
    case TQ_TYPE_MAC:
      if (tq_string2mac(s.c_str(), v.addr) != 0) return why = "not a mac address", false;
      return true;
    case TQ_TYPE_IPV4:
      if (tq_string2ipv4(s.c_str(), v.addr) != 0) return why = "not an ipv4 address", false;
      return true;
    case TQ_TYPE_IPV6:
      if (tq_string2ipv6(s.c_str(), v.addr) != 0) return why = "not an ipv6 address", false;
      return true;
    case TQ_TYPE_ASCII:
    case TQ_TYPE_STRING:
      // The limit is in bytes, not characters, and is the smaller of the field's own length and
      // TQ_MAX_VALUE_LEN. The encoding checks below are skipped for an empty text, which fits any
      // text field.
      if (n > std::min<uint32_t>(fi.length, TQ_MAX_VALUE_LEN))
        return why = std::to_string(n) + " bytes; the field holds at most " +
                     std::to_string(std::min<uint32_t>(fi.length, TQ_MAX_VALUE_LEN)),
               false;
      if (fi.type == TQ_TYPE_ASCII && n && tq_verify_printable_ascii(s.data(), n) != 1)
        return why = "not printable ASCII", false;
      if (fi.type == TQ_TYPE_STRING && n &&
          tq_verify_utf8_encoding(s.data(), static_cast<int32_t>(n)) != 1)
        return why = "not UTF-8", false;
      return true;
    case TQ_TYPE_ENUM:
      // The text must match one of the store's values exactly, including case.
      for (const std::string &e : fi.values)
        if (e == s) return true;
      return why = tqtools::json_string(s) + " is not one of its values", false;
    default:
      return why = "unsupported value type " + std::to_string(fi.type), false;
  }
}

// The failure of a load: the status, and the message after "tqctl: load: ".
struct Failure {
  // kExitOk means no failure, so a default Failure, as in "return {};", is the success result.
  int status = kExitOk;
  std::string message;
};

// One value to set.
struct Op {
  uint32_t row;
  size_t field;  // in Plan::fields
  Value value;
};

// A table of the file, checked: every value read for its field.
struct Plan {
  std::string table;
  std::vector<FieldInfo> fields;
  std::vector<Op> ops;
};

// Like failed(), but returns the text instead of printing it, because load puts the messages
// together and prints them in one place.
std::string error_text(tq_error e) {
  std::string text = tq_error_string(e);
  if (e == TQ_ERR_SHUTDOWN) text += ": the daemon closed the connection before answering";
  return text;
}

// Checks one table of the file against the store's field information: the
// fields' information by name goes out at once, with the last row's.
Failure check_table(Connection &s, const json &jt, Plan &plan) {
  // contains() comes before each [] here and below: on a const json, [] with a missing key is
  // undefined behaviour, not a null value.
  if (!jt.is_object() || !jt.contains("name") || !jt["name"].is_string())
    return {kExitUsage, "a table without a \"name\""};
  const std::string table = jt["name"].get<std::string>();
  if (table.empty() || table.size() >= MUXDX_NAME_SIZE || table.find('\0') != std::string::npos)
    return {kExitUsage, "table name " + tqtools::json_string(table) + " is not 1 to 63 characters"};
  plan.table = table;
  const char *t = plan.table.c_str();
  // A table without "rows" counts as having the single row 0.
  uint64_t rows = 1;
  if (jt.contains("rows")) {
    if (!jt["rows"].is_number_unsigned() || jt["rows"].get<uint64_t>() < 1 ||
        jt["rows"].get<uint64_t>() > (uint64_t{1} << 32))
      return {kExitUsage, "table " + table + ": \"rows\" is not a number from 1 to 2^32"};
    rows = jt["rows"].get<uint64_t>();
  }
  if (!jt.contains("fields") || !jt["fields"].is_array())
    return {kExitUsage, "table " + table + " has no \"fields\" list"};
  const json &fields = jt["fields"];
  std::vector<std::string> names;
  for (const json &jf : fields) {
    if (!jf.is_object() || !jf.contains("name") || !jf["name"].is_string())
      return {kExitUsage, "table " + table + ": a field without a \"name\""};
    const std::string name = jf["name"].get<std::string>();
    if (name.empty() || name.size() >= MUXDX_NAME_SIZE || name.find('\0') != std::string::npos) {
      std::string at = "table " + table;
      at += " field " + name + ": the name is not 1 to 63 characters";
      return {kExitUsage, at};
    }
    names.push_back(name);
  }
  // One reply for each name at the same index, so names[i], fields[i] and infos[i] belong
  // together, and later plan.fields[i] too. An index can be used this way because a field that
  // fails its check returns instead of being skipped.
  std::vector<Reply> infos(names.size());
  for (size_t i = 0; i < names.size(); i++) s.info(t, 0, names[i].c_str(), -1, infos[i]);
  Reply last;
  // The upper limit of 2^32 rows makes the last row 4294967295, which just fits uint32_t. With one
  // row no extra request is needed, as the field requests already ask about row 0.
  const uint32_t last_row = static_cast<uint32_t>(rows - 1);
  if (rows > 1 && !names.empty()) s.info(t, last_row, nullptr, 0, last);
  s.run();
  for (size_t i = 0; i < names.size(); i++) {
    const json &jf = fields[i];
    const std::string &name = names[i];
    std::string at = "table " + table;
    at += " field " + name;
    if (infos[i].status != TQ_ERR_NONE)
      return {exit_status(infos[i].status), at + ": " + error_text(infos[i].status)};
    plan.fields.push_back(info_of(infos[i], name));
    const FieldInfo &fi = plan.fields.back();
    // "type" is optional, but when present it must equal the store's name for the type. A "type"
    // that is not a string never compares equal and is refused as well.
    if (jf.contains("type") && jf["type"] != tq::type_name(fi.type))
      return {kExitUsage, at + ": the file says " + jf["type"].dump() + ", the store " +
                              tq::type_name(fi.type)};
    // A field without "init" is still checked for existence and type, but none of its values is
    // set.
    if (!jf.contains("init")) continue;
    const json &init = jf["init"];
    // "init" is either a list with exactly one value per row or a single value that is used for
    // every row: with "rows": 3, "init": 7 sets rows 0, 1 and 2 to 7.
    if (init.is_array() && init.size() != rows)
      return {kExitUsage, at + ": \"init\" has " + std::to_string(init.size()) + " values for " +
                              std::to_string(rows) + " rows"};
    for (uint64_t r = 0; r < rows; r++) {
      Op op{static_cast<uint32_t>(r), i, {}};
      std::string why;
      if (!value_of(fi, init.is_array() ? init[r] : init, op.value, why))
        return {kExitUsage, where(table, op.row, name) + ": " + why};
      plan.ops.push_back(std::move(op));
    }
  }
  if (rows > 1 && !names.empty()) {
    // The last row of the file must be one of the store's.
    if (last.status == TQ_ERR_NOT_FOUND)
      return {kExitStore,
              "table " + table + " has fewer than the file's " + std::to_string(rows) + " rows"};
    if (last.status != TQ_ERR_NONE)
      return {exit_status(last.status), "table " + table + " row " + std::to_string(last_row) +
                                            ": " + error_text(last.status)};
  }
  return {};
}

// Sets a checked table's values under its lock, kWindow sets at a time;
// stops after the window with the first refusal.
Failure load_table(Connection &s, const Plan &plan, uint64_t &set) {
  const char *t = plan.table.c_str();
  // A table the session locked stays locked: load neither takes the lock
  // again nor gives it back.
  const bool held = s.holds(plan.table);
  // Asked before the lock request, because afterwards holds() would also be true for a lock taken
  // here, and the unlock at the end would be left out.
  Reply locked;
  if (held)
    locked.status = TQ_ERR_NONE;
  else
    s.lock(t, true, locked);
  s.run();
  if (locked.status != TQ_ERR_NONE)
    return {exit_status(locked.status),
            "lock table " + plan.table + ": " + error_text(locked.status) +
                (locked.status == TQ_ERR_ERROR
                     ? ": the daemon refused the lock (another client may hold it, or this user "
                       "may not lock " +
                           plan.table + ")"
                     : "")};
  Failure failure;
  // A refusal ends the loop only between windows, since the rest of its window is already on its
  // way. With 600 values and a refusal at the tenth, the other sets of the first 256 still run,
  // and the remaining 344 are never sent.
  for (size_t base = 0; base < plan.ops.size() && failure.status == kExitOk; base += kWindow) {
    const size_t n = std::min(kWindow, plan.ops.size() - base);
    // Kept outside the inner loop so that each record lives until run() has returned.
    std::vector<tq_async_value> requests(n);
    std::vector<Reply> r(n);
    for (size_t k = 0; k < n; k++) {
      const Op &op = plan.ops[base + k];
      tq_error e = to_request(op.value, requests[k]);
      if (e == TQ_ERR_NONE)
        s.set(t, op.row, plan.fields[op.field].name.c_str(), requests[k], r[k]);
      else
        r[k].done = true, r[k].status = e;
    }
    s.run();
    for (size_t k = 0; k < n; k++) {
      const Op &op = plan.ops[base + k];
      if (r[k].status == TQ_ERR_NONE) {
        // Successes after the first refusal in the window count too, so the number reported
        // matches what was really stored. Only the first refusal is kept for the message.
        set++;
      } else if (failure.status == kExitOk) {
        std::string text = error_text(r[k].status);
        if (r[k].status == TQ_ERR_UNKNOWN)
          text += ": the daemon could not store the value (is its disk full or read-only?)";
        failure = {exit_status(r[k].status),
                   where(plan.table, op.row, plan.fields[op.field].name) + ": " + text};
      }
    }
  }
  // The unlock is sent after a failed set as well, so a lock taken here is not left behind. Its
  // own error is reported only when no set failed, so that it cannot hide the cause.
  Reply unlocked;
  if (held)
    unlocked.status = TQ_ERR_NONE;
  else
    s.lock(t, false, unlocked);
  s.run();
  if (failure.status == kExitOk && unlocked.status != TQ_ERR_NONE)
    failure = {exit_status(unlocked.status),
               "unlock table " + plan.table + ": " + error_text(unlocked.status)};
  return failure;
}

}  // namespace

int load(const std::function<Connection *()> &connect, const char *file, bool dry_run) {
  // "-": standard input.
  const bool from_stdin = std::strcmp(file, "-") == 0;
  // Cleared so that an old error is not blamed on this file; if it is still 0 when reading fails,
  // the message says "read error".
  errno = 0;
  std::ifstream in;
  if (!from_stdin) in.open(file, std::ios::binary);
  std::istream &source = from_stdin ? std::cin : in;
  std::stringstream text;
  if (source) text << source.rdbuf();
  if (!source) {
    std::fprintf(stderr, "%sload: cannot read %s: %s\n", me(), from_stdin ? "standard input" : file,
                 errno ? std::strerror(errno) : "read error");
    return kExitUsage;
  }
  if (from_stdin) file = "standard input";
  // The false turns parse exceptions off: bad text gives a discarded value, which the next test
  // catches. Empty input ends there too.
  const json root = json::parse(text.str(), nullptr, false);
  if (root.is_discarded() || !root.is_object() || !root.contains("tables") ||
      !root["tables"].is_array()) {
    std::fprintf(stderr, "%sload: %s is not a JSON object with a \"tables\" list\n", me(), file);
    return kExitUsage;
  }
  // Called only after the file has been read and parsed, so an unreadable or malformed file is
  // reported without needing the daemon. A null result adds no message here.
  Connection *conn = connect();
  if (!conn) return kExitConnection;
  Connection &s = *conn;
  // Every value is checked before the first is set.
  std::vector<Plan> plans(root["tables"].size());
  uint64_t values = 0;
  for (size_t i = 0; i < plans.size(); i++) {
    const Failure f = check_table(s, root["tables"][i], plans[i]);
    if (f.status != kExitOk) {
      std::fprintf(stderr, "%sload: %s\n%sload: nothing set\n", me(), f.message.c_str(), me());
      return f.status;
    }
    values += plans[i].ops.size();
  }
  // A dry run still needs the store, as the checks above ask it for fields and rows, but it takes
  // no lock and sends no set.
  if (dry_run) {
    std::printf("%llu values checked, nothing set\n", static_cast<unsigned long long>(values));
    return std::fflush(stdout) == 0 ? kExitOk : kExitStore;
  }
  // Runs across all tables. Nothing is rolled back on failure: tables loaded earlier keep their
  // new values, and the count in the message includes them.
  uint64_t set = 0;
  for (const Plan &plan : plans) {
    const Failure f = load_table(s, plan, set);
    if (f.status == kExitOk) continue;
    std::fprintf(stderr, "%sload: %s\n%sload: %llu values set before the failure\n", me(),
                 f.message.c_str(), me(), static_cast<unsigned long long>(set));
    return f.status;
  }
  std::printf("%llu values set\n", static_cast<unsigned long long>(set));
  return std::fflush(stdout) == 0 ? kExitOk : kExitStore;
}

#else  // !TQCTL_HAVE_JSON

// Stands in for load when there is no parser, and returns without calling connect. dump is not
// affected, since it writes its JSON without the library.
int load(const std::function<Connection *()> &, const char *file, bool) {
  std::fprintf(stderr, "%sload %s: this tqctl was built without a JSON parser\n", me(), file);
  return kExitUsage;
}

#endif

}  // namespace tqctl
