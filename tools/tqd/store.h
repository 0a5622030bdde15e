// store.h - the daemon's tables and its answer to each request.
//
// The store holds the value of every field of every row, the table locks,
// and the checks a request goes through. It knows nothing of sockets: the
// server hands it a parsed request and the id of the connection it came on,
// and gets back the answer and what else the request did (a subscription
// change, or a set to notify).
//
// Changes are kept as a turn: every cell changed since the last accept() or
// revert() is remembered once, with the value it held before, so that a
// durable server can write the turn's changes in one transaction and, when
// that fails, put the tables back to what is stored.
//
// Thread safety: none; the server's event loop owns the store.

#ifndef TQD_STORE_H
#define TQD_STORE_H

#include <tq.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tqd.h"

namespace tqd {

// Result of a set whose value could not be stored (a failed commit). Clients
// read codes above MUXDX_RES_ENCODING as TQ_ERR_UNKNOWN.
constexpr uint8_t kResNotStored = 6;

// One value of one row: indexes into the schema.
struct Cell {
  uint32_t table = 0;
  uint32_t row = 0;
  uint32_t field = 0;
  bool operator==(const Cell &) const = default;
};

// What a request did besides its answer.
struct Effect {
  enum Kind {
    kNone,
    kSubscribe,    // the connection subscribed to cell.table
    kUnsubscribe,  // the connection unsubscribed from cell.table
    kSet,          // a set succeeded on cell (notify it, also when the value was held already)
  };
  Kind kind = kNone;
  Cell cell;
};

class Store {
 public:
  // The schema must outlive the store.
  explicit Store(const Schema &schema);

  const Schema &schema() const { return schema_; }
  size_t table_count() const { return tables_.size(); }

  // Answers req, received on connection conn (ids are non-zero), into rsp:
  // kind + 1, the request's cookie, a result code and what that result
  // carries.
  void answer(uint64_t conn, const muxdx_pdu &req, muxdx_pdu &rsp, Effect &effect);
  // The answer refusing req (MUXDX_RES_ERROR), with nothing changed.
  static void refusal(const muxdx_pdu &req, muxdx_pdu &rsp);
  // The change notification of a set of cell.
  muxdx_pdu notification(const Cell &cell) const;
  // Ends the table locks that conn holds (its connection has closed).
  void release_locks(uint64_t conn);
  // Whether a table of that name is served.
  bool has_table(const char *name) const { return find_table(name, nullptr) != nullptr; }
  // The connections holding a table lock (one entry per table locked).
  std::vector<uint64_t> lock_holders() const;
  // The names of the tables conn holds locked.
  std::vector<std::string> locked_by(uint64_t conn) const;

  // The value held by a cell (indexes within the schema).
  const Bytes &value(const Cell &cell) const;
  // Puts a value into a cell without recording a change (start-up load).
  void load(const Cell &cell, Bytes value);

  // The cells changed since the last accept() or revert() whose value now
  // differs from the one they held then, in the order of their first change.
  std::vector<Cell> changes() const;
  // The changes of the turn are stored: forget the values held before.
  void accept();
  // The changes of the turn could not be stored: put back the values held
  // before the turn.
  void revert();

 private:
  struct TableState {
    const Table *def = nullptr;
    std::vector<std::vector<Bytes>> cells;  // [row][field]
    std::unordered_map<std::string, uint32_t> field_index;
    uint64_t lock_owner = 0;  // connection id, 0 when unlocked
  };
  struct Before {
    Cell cell;
    Bytes value;
  };

  const TableState *find_table(const char *name, uint32_t *index) const;
  Bytes &cell_ref(const Cell &cell) { return tables_[cell.table].cells[cell.row][cell.field]; }
  void record(const Cell &cell);

  const Schema &schema_;
  std::vector<TableState> tables_;
  std::unordered_map<std::string, uint32_t> table_index_;
  std::vector<Before> before_;                         // the turn's changed cells
  std::unordered_map<uint64_t, size_t> before_index_;  // cell key -> index into before_
};

// Where a durable store keeps its values (database.h). The server commits
// the changes of each turn through it.
class Backing {
 public:
  virtual ~Backing() = default;
  // Writes the values of cells in one transaction. False with error set to
  // one line naming the file and the reason; nothing is written then.
  virtual bool commit(const Store &store, const std::vector<Cell> &cells, std::string &error) = 0;
  // Flushes and closes. False with error set when that failed.
  virtual bool close(std::string &error) = 0;
  // Transactions committed so far.
  virtual uint64_t commits() const = 0;
};

}  // namespace tqd

#endif  // TQD_STORE_H
