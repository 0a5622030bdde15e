// database.h - the daemon's values kept in an SQLite file.
//
// One table holds one row per stored value, keyed by the names of its table
// and field and its row number, with the value's type code and its bytes:
//
//   tq_values(tbl TEXT, row INTEGER, field TEXT, type INTEGER, value BLOB,
//             PRIMARY KEY (tbl, row, field))
//
// A value that was never set is not stored: it comes from the schema's init.
// Names are the keys, so values of fields and tables that the schema no
// longer has stay in the file untouched. The file is in WAL mode with an
// exclusive lock held from open to close, so a second daemon cannot open it.
//
// Thread safety: one owner (the server's event loop).

#ifndef TQD_DATABASE_H
#define TQD_DATABASE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

namespace tqd {

class Database final : public Backing {
 public:
  Database() = default;
  ~Database() override;
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Opens path, creating an empty database when the file is missing or
  // empty. Refuses, without changing the file, one that is not a database,
  // is corrupt, is not a tqd data file or is in use by another process; on
  // a read-only file system it says so. A sound file needs no write: on a
  // full file system it opens (load then notes that sets fail until there
  // is space), and the file is set up by the first commit that finds some.
  // sync is SQLite's synchronous setting: "full", "normal" or "off". False
  // with error set to one line naming the file.
  bool open(const std::string &path, const std::string &sync, std::string &error);

  // Loads the stored values of the store's schema into it. A stored value
  // that no longer fits its field (another type, too long, an enumeration
  // value no longer listed, a row past the table's rows, a bad encoding) is
  // removed from the file, so the field keeps its init, and one line saying
  // which and why is added to notes. False with error set when the file
  // cannot be read or changed.
  bool load(Store &store, std::vector<std::string> &notes, std::string &error);

  // Writes the values of cells in one BEGIN IMMEDIATE transaction. False
  // with error set to one line naming the file and SQLite's error text (and
  // the file system's state: full, read-only); nothing is written then. A
  // failure is said once: error stays empty for a failure the same as the
  // last one, and the first success after failures sets error to a line
  // saying values are stored again (the result is still true).
  bool commit(const Store &store, const std::vector<Cell> &cells, std::string &error) override;

  // Checkpoints the log into the file and closes it. False with error set
  // when the checkpoint failed (the file is still consistent).
  bool close(std::string &error) override;

  uint64_t commits() const override { return commits_; }

 private:
  bool exec(const char *sql, std::string &error);
  bool setup(std::string &error);
  bool prepare(std::string &error);
  bool write(const Store &store, const std::vector<Cell> &cells, std::string &error);
  std::string cause() const;
  bool out_of_space() const;
  // Runs a statement that returns no rows; on failure sets error (commit).
  bool step(sqlite3_stmt *stmt, std::string &error);
  std::string failure(const char *what) const;

  std::string path_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr;
  sqlite3_stmt *put_ = nullptr;
  sqlite3_stmt *commit_ = nullptr;
  sqlite3_stmt *rollback_ = nullptr;
  uint64_t commits_ = 0;
  bool ready_ = false;   // the values table exists, the statements are prepared
  bool stored_ = false;  // the values table exists
  std::string said_;     // the failure said last (its cause, or its text); "" while commits succeed
  mutable std::string last_cause_;  // cause() at the last failure()
  std::string start_note_;          // opened without the space to set the file up
};

}  // namespace tqd

#endif  // TQD_DATABASE_H
