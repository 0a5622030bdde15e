// database.cpp - the daemon's values kept in an SQLite file.

#include "database.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <tq.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tqd {

namespace {

// Marks a database as a tqd data file ("tqd1").
constexpr int32_t kApplicationId = 0x74716431;

const char kCreate[] =
    "CREATE TABLE IF NOT EXISTS tq_values ("
    " tbl TEXT NOT NULL, row INTEGER NOT NULL, field TEXT NOT NULL,"
    " type INTEGER NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY (tbl, row, field)) WITHOUT ROWID";

std::string type_text(int64_t type) {
  if (type < 0 || type > TQ_TYPE_IPV6) return "type " + std::to_string(type);
  return tq::type_name(static_cast<int32_t>(type));
}

// Why value no longer fits field f, or "" when it does.
std::string misfit(const Field &f, int64_t type, const Bytes &value) {
  if (type != f.type)
    return "stored as " + type_text(type) + ", the field is " + tq::type_name(f.type);
  const uint32_t size = fixed_size(f.type);
  const std::string len = std::to_string(value.size());
  if (size) {
    if (value.size() != size)
      return "stored value has " + len + " bytes, not " + std::to_string(size);
    return "";
  }
  if (f.type == TQ_TYPE_ENUM) {
    const std::string text(value.begin(), value.end());
    for (const auto &v : f.values)
      if (v == text) return "";
    return "\"" + text + "\" is no longer one of its values";
  }
  if (value.size() > f.max_len)
    return "stored value has " + len + " bytes, more than its max " + std::to_string(f.max_len);
  const uint32_t n = static_cast<uint32_t>(value.size());
  if (f.type == TQ_TYPE_ASCII && n && !tq_verify_printable_ascii(value.data(), n))
    return "stored value is not printable ASCII";
  if (f.type == TQ_TYPE_STRING && n &&
      !tq_verify_utf8_encoding(value.data(), static_cast<int32_t>(n)))
    return "stored value is not UTF-8";
  return "";
}

}  // namespace

Database::~Database() {
  for (sqlite3_stmt *s : {begin_, put_, commit_, rollback_}) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// What the file system says about the last failure: it is read-only, or
// full, or the file reached the process's file size limit; "" otherwise.
// SQLite reports a write cut short by a full disk as "database or disk is
// full", one refused outright (EFBIG) as an I/O error without the errno:
// the space left and the limit tell them apart.
std::string Database::cause() const {
  const int primary = db_ ? sqlite3_errcode(db_) & 0xff : SQLITE_OK;
  const int os = db_ ? sqlite3_system_errno(db_) : 0;
  const std::string dir = path_.find('/') == std::string::npos
                              ? std::string(".")
                              : path_.substr(0, std::max<size_t>(path_.rfind('/'), 1));
  struct statvfs vfs;
  const bool have_vfs = statvfs(dir.c_str(), &vfs) == 0;
  if (os == EROFS || primary == SQLITE_READONLY || (have_vfs && (vfs.f_flag & ST_RDONLY)))
    return "the file system is read-only";
  if (primary != SQLITE_FULL && primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return "";
  constexpr uint64_t kSlack = uint64_t{64} * 1024;  // a transaction's few pages
  rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    uint64_t largest = 0;
    struct stat st;
    for (const std::string &f : {path_, path_ + "-wal", path_ + "-journal"})
      if (stat(f.c_str(), &st) == 0) largest = std::max<uint64_t>(largest, st.st_size);
    if (largest + kSlack > lim.rlim_cur) return "the file reached the process's file size limit";
  }
  if (os == ENOSPC || os == EDQUOT || primary == SQLITE_FULL ||
      (have_vfs && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < kSlack))
    return "the file system is full";
  return "";
}

bool Database::out_of_space() const {
  const std::string c = cause();
  return c.find("full") != std::string::npos || c.find("size limit") != std::string::npos;
}

std::string Database::failure(const char *what) const {
  const std::string c = cause();
  last_cause_ = c;
  return path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory") +
         (c.empty() ? "" : " (" + c + ")");
}

bool Database::exec(const char *sql, std::string &error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = failure("cannot set up the database");
  return false;
}

bool Database::open(const std::string &path, const std::string &sync, std::string &error) {
  path_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = path + (S_ISDIR(st.st_mode) ? ": is a directory" : ": not a regular file");
    return false;
  }
  if (sqlite3_open_v2(
          path.c_str(), &db_,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
          nullptr) != SQLITE_OK) {
    const std::string c = cause();
    error = c.empty() ? failure("cannot open") : path + ": cannot open: " + c;
    return false;
  }
  // The exclusive lock, taken by the first read and kept to the end, keeps
  // any other process off the file; set before WAL mode, it also means no
  // shared-memory index beside the file.
  if (!exec("PRAGMA locking_mode=EXCLUSIVE", error)) return false;

  // Only reads until the file is known to be a sound tqd data file, so that
  // a refused file is left as it was.
  sqlite3_stmt *st_objects = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &st_objects, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st_objects);
  const int64_t objects = rc == SQLITE_ROW ? sqlite3_column_int64(st_objects, 0) : 0;
  sqlite3_finalize(st_objects);
  if (rc != SQLITE_ROW) {
    const int primary = sqlite3_errcode(db_) & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
      error = path + ": in use by another process (is another tqd running on it?)";
    else if (primary == SQLITE_NOTADB)
      error = path + ": not a database";
    else if (primary == SQLITE_CORRUPT)
      error = failure("corrupt database");
    else
      error = failure("cannot read");
    return false;
  }
  int64_t app_id = 0;
  std::string check;
  sqlite3_stmt *q = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA application_id", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    app_id = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  if (objects > 0 && app_id != kApplicationId) {
    error = path + ": a database, but not a tqd data file";
    return false;
  }
  q = nullptr;
  rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &q, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(q);
  if (rc == SQLITE_ROW) {
    const unsigned char *text = sqlite3_column_text(q, 0);
    check = text ? reinterpret_cast<const char *>(text) : "";
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_ROW) {
    error = failure("corrupt database");
    return false;
  }
  if (check != "ok") {
    std::replace(check.begin(), check.end(), '\n', ' ');
    error = path + ": corrupt database: " + check;
    return false;
  }

  q = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char *text = sqlite3_column_text(q, 0);
    mode = text ? reinterpret_cast<const char *>(text) : "";
  }
  sqlite3_finalize(q);
  if (mode != "wal") {
    error = failure("cannot switch to WAL mode");
    return false;
  }
  const std::string pragma = "PRAGMA synchronous=" + sync;
  if (!exec(pragma.c_str(), error)) return false;
  // A sound tqd file needs no write to be served: one on a full file
  // system starts, serves what it stores, and is set up on the first
  // commit that finds space.
  q = nullptr;
  int64_t tables = 0;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'tq_values'", -1, &q,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    tables = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  stored_ = tables == 1;
  ready_ = stored_ && app_id == kApplicationId;
  if (sqlite3_db_readonly(db_, "main") == 1) {
    const std::string c = cause();
    error = path + ": cannot write: " + (c.empty() ? "the file is read-only" : c);
    return false;
  }
  if (ready_) return prepare(error);
  if (setup(error)) return true;
  if (!out_of_space() || cause().find("read-only") != std::string::npos) return false;
  said_ = last_cause_;
  start_note_ = error + "; serving the stored values, sets fail until there is space";
  error.clear();
  return true;
}

// Creates the values table and marks the file, then prepares the
// statements; false with error set.
bool Database::setup(std::string &error) {
  const std::string init = std::string("BEGIN IMMEDIATE; ") + kCreate +
                           "; PRAGMA application_id=" + std::to_string(kApplicationId) + "; COMMIT";
  if (sqlite3_exec(db_, init.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int primary = sqlite3_errcode(db_) & 0xff;
    error = primary == SQLITE_BUSY
                ? path_ + ": in use by another process (is another tqd running on it?)"
                : failure("cannot set up the database");
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  ready_ = true;
  return prepare(error);
}

bool Database::prepare(std::string &error) {
  const struct {
    sqlite3_stmt **stmt;
    const char *sql;
  } statements[] = {
      {&begin_, "BEGIN IMMEDIATE"},
      {&put_,
       "INSERT OR REPLACE INTO tq_values (tbl, row, field, type, value) VALUES (?, ?, ?, ?, ?)"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
  };
  for (const auto &s : statements) {
    if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr) !=
        SQLITE_OK) {
      error = failure("cannot prepare statements");
      return false;
    }
  }
  return true;
}

bool Database::load(Store &store, std::vector<std::string> &notes, std::string &error) {
  struct Stale {
    std::string table, field;
    int64_t row;
  };
  std::vector<Stale> stale;
  if (!start_note_.empty()) notes.push_back(start_note_);
  if (!ready_ && !stored_) return true;  // a new file, not yet set up: nothing stored
  const Schema &schema = store.schema();
  sqlite3_stmt *q = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT tbl, row, field, type, value FROM tq_values", -1, &q,
                              nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(q);
    if (rc != SQLITE_ROW) break;
    const char *tname = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
    const int64_t row = sqlite3_column_int64(q, 1);
    const char *fname = reinterpret_cast<const char *>(sqlite3_column_text(q, 2));
    const int64_t type = sqlite3_column_int64(q, 3);
    const uint8_t *blob = static_cast<const uint8_t *>(sqlite3_column_blob(q, 4));
    const Bytes value(blob, blob + sqlite3_column_bytes(q, 4));
    if (!tname || !fname) continue;
    uint32_t t = 0, f = 0;
    while (t < schema.tables.size() && schema.tables[t].name != tname) t++;
    if (t == schema.tables.size()) continue;  // a table the schema no longer has
    const Table &table = schema.tables[t];
    while (f < table.fields.size() && table.fields[f].name != fname) f++;
    if (f == table.fields.size()) continue;  // a field the schema no longer has
    std::string why;
    if (row < 0 || row >= table.rows)
      why = "row " + std::to_string(row) + " is past the table's " + std::to_string(table.rows) +
            " rows";
    else
      why = misfit(table.fields[f], type, value);
    if (why.empty()) {
      store.load(Cell{t, static_cast<uint32_t>(row), f}, value);
      continue;
    }
    notes.push_back(path_ + ": " + tname + " " + std::to_string(row) + " " + fname +
                    " reset to its init: " + why);
    stale.push_back({tname, fname, row});
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) {
    error = failure("cannot read the stored values");
    return false;
  }
  if (stale.empty()) return true;
  if (!ready_) return true;  // no space to remove them: they stay ignored
  q = nullptr;
  rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db_, "DELETE FROM tq_values WHERE tbl = ? AND row = ? AND field = ?",
                            -1, &q, nullptr);
  for (size_t i = 0; rc == SQLITE_OK && i < stale.size(); i++) {
    sqlite3_bind_text(q, 1, stale[i].table.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(q, 2, stale[i].row);
    sqlite3_bind_text(q, 3, stale[i].field.c_str(), -1, SQLITE_STATIC);
    rc = sqlite3_step(q) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    error = failure("cannot remove the values that no longer fit");
    const bool full = out_of_space();
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Without space they stay in the file, ignored as now, and go at the
    // next start that has space.
    if (full) {
      notes.push_back(error + "; they stay ignored");
      error.clear();
      return true;
    }
    return false;
  }
  return true;
}

bool Database::step(sqlite3_stmt *stmt, std::string &error) {
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  if (!ok) error = failure("commit failed");
  sqlite3_reset(stmt);
  return ok;
}

bool Database::commit(const Store &store, const std::vector<Cell> &cells, std::string &error) {
  if (cells.empty()) return true;
  last_cause_.clear();
  bool ok = ready_ || setup(error);
  if (ok) ok = write(store, cells, error);
  // A failure is said once, not at every commit that meets it again; the
  // first commit that succeeds after it says so.
  if (ok) {
    commits_++;
    if (!said_.empty()) error = path_ + ": values are stored again";
    said_.clear();
    return true;
  }
  const std::string key = last_cause_.empty() ? error : last_cause_;
  if (key == said_)
    error.clear();
  else
    said_ = key;
  return false;
}

bool Database::write(const Store &store, const std::vector<Cell> &cells, std::string &error) {
  const Schema &schema = store.schema();
  bool ok = step(begin_, error);
  for (size_t i = 0; ok && i < cells.size(); i++) {
    const Cell &c = cells[i];
    const Table &table = schema.tables[c.table];
    const Field &field = table.fields[c.field];
    const Bytes &value = store.value(c);
    sqlite3_bind_text(put_, 1, table.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(put_, 2, c.row);
    sqlite3_bind_text(put_, 3, field.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(put_, 4, field.type);
    // A zero-length blob, not NULL, for an empty text.
    sqlite3_bind_blob(put_, 5, value.empty() ? "" : static_cast<const void *>(value.data()),
                      static_cast<int>(value.size()), SQLITE_STATIC);
    ok = step(put_, error);
  }
  sqlite3_clear_bindings(put_);
  if (ok) ok = step(commit_, error);
  if (ok) return true;
  if (!sqlite3_get_autocommit(db_)) {
    sqlite3_step(rollback_);
    sqlite3_reset(rollback_);
  }
  return false;
}

bool Database::close(std::string &error) {
  if (!db_) return true;
  bool ok = true;
  if (sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    error = failure("checkpoint failed");
    ok = false;
  }
  for (sqlite3_stmt **s : {&begin_, &put_, &commit_, &rollback_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  sqlite3_close(db_);
  db_ = nullptr;
  return ok;
}

}  // namespace tqd
