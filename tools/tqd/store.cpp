// store.cpp - the daemon's tables, the checks of each request and its answer.

#include "store.h"

#include <cstdio>
#include <cstring>

#include "base/tqname_int.h"

namespace tqd {

namespace {

// Packs a cell into one number for before_index_: the field in the low 8 bits, the row in the 32
// above, the table from bit 40. Table 1, row 2, field 3 gives (1 << 40) | 0x203. Two cells get
// different keys only while field numbers stay below 256; a larger one would run into the row's
// bits.
uint64_t cell_key(const Cell &c) {
  return (static_cast<uint64_t>(c.table) << 40) | (static_cast<uint64_t>(c.row) << 8) | c.field;
}

// The result code of storing req's value into field f.
uint8_t check_value(const Field &f, const muxdx_pdu &req) {
  if (req.value_type != f.type) return MUXDX_RES_TYPE;
  const uint32_t size = fixed_size(f.type);
  // A non-zero fixed size settles the matter by length alone; the types handled below have none.
  if (size) return req.value_len == size ? MUXDX_RES_OK : MUXDX_RES_ENCODING;
  if (f.type == TQ_TYPE_ENUM) {
    // The length is compared first, so with "off" and "dhcp" allowed, "of" or "dhcp" plus a
    // trailing NUL is refused. An enum never gets as far as the max_len check.
    for (const auto &v : f.values)
      if (v.size() == req.value_len && std::memcmp(v.data(), req.value, req.value_len) == 0)
        return MUXDX_RES_OK;
    return MUXDX_RES_ENCODING;
  }
  // Length goes before content: a text that is both too long and badly encoded is answered with
  // MUXDX_RES_TOO_LONG.
  if (req.value_len > f.max_len) return MUXDX_RES_TOO_LONG;
  if (f.type == TQ_TYPE_ASCII && !tq_verify_printable_ascii(req.value, req.value_len))
    return MUXDX_RES_ENCODING;
  if (f.type == TQ_TYPE_STRING && !tq_verify_utf8_encoding(req.value, req.value_len))
    return MUXDX_RES_ENCODING;
  return MUXDX_RES_OK;
}

}  // namespace

Store::Store(const Schema &schema) : schema_(schema) {
  tables_.resize(schema.tables.size());
  for (uint32_t t = 0; t < schema.tables.size(); t++) {
    const Table &def = schema.tables[t];
    TableState &ts = tables_[t];
    // Points into the caller's schema, so its tables must not be moved or resized while the store
    // lives.
    ts.def = &def;
    ts.cells.assign(def.rows, std::vector<Bytes>(def.fields.size()));
    for (uint32_t f = 0; f < def.fields.size(); f++) {
      ts.field_index.emplace(def.fields[f].name, f);
      // Reads one initial value per row, so init needs at least def.rows entries by now.
      for (uint32_t r = 0; r < def.rows; r++) ts.cells[r][f] = def.fields[f].init[r];
    }
    table_index_.emplace(def.name, t);
  }
}

const Store::TableState *Store::find_table(const char *name, uint32_t *index) const {
  auto it = table_index_.find(name);
  if (it == table_index_.end()) return nullptr;
  if (index != nullptr) *index = it->second;
  return &tables_[it->second];
}

namespace {

// The start of every answer: kind + 1, the cookie, and the request's names.
void begin_answer(const muxdx_pdu &req, muxdx_pdu &rsp) {
  // Clears the whole packet, so whatever a path of answer() doesn't set goes out as zero, not as
  // old memory.
  std::memset(&rsp, 0, sizeof rsp);
  rsp.kind = req.kind + 1;
  rsp.cookie = req.cookie;
  std::memcpy(rsp.table, req.table, sizeof rsp.table);
  rsp.row = req.row;
  std::memcpy(rsp.field, req.field, sizeof rsp.field);
}

}  // namespace

void Store::refusal(const muxdx_pdu &req, muxdx_pdu &rsp) {
  begin_answer(req, rsp);
  rsp.result = MUXDX_RES_ERROR;
}

void Store::answer(uint64_t conn, const muxdx_pdu &req, muxdx_pdu &rsp, Effect &effect) {
  effect = Effect{};
  begin_answer(req, rsp);

  uint32_t t = 0;
  const TableState *found = find_table(req.table, &t);
  if (!found) {
    rsp.result = MUXDX_RES_NOT_FOUND;
    return;
  }
  TableState &ts = tables_[t];
  effect.cell.table = t;

  switch (req.kind) {
    case MUXDX_PDU_SUBSCRIBE:
      effect.kind = req.flag ? Effect::kSubscribe : Effect::kUnsubscribe;
      return;
    case MUXDX_PDU_LOCK:
      // A lock taken by another connection is refused, and so is an unlock
      // of a table this connection does not hold (free, or another's).
      if (req.flag ? ts.lock_owner && ts.lock_owner != conn : ts.lock_owner != conn)
        rsp.result = MUXDX_RES_ERROR;
      else
        ts.lock_owner = req.flag ? conn : 0;
      return;
    default:
      break;
  }

  if (req.kind == MUXDX_PDU_SET && ts.lock_owner && ts.lock_owner != conn) {
    rsp.result = MUXDX_RES_ERROR;
    return;
  }
  // The field a request names: by name when it has one, else by number (not
  // for a set).
  uint32_t fi = req.field_no;
  if (req.field[0]) {
    auto it = ts.field_index.find(req.field);
    fi = it == ts.field_index.end() ? UINT32_MAX : it->second;
  } else if (req.kind == MUXDX_PDU_SET) {
    fi = UINT32_MAX;
  }
  if (req.row >= ts.def->rows || fi >= ts.def->fields.size()) {
    rsp.result = MUXDX_RES_NOT_FOUND;
    return;
  }
  const Field &f = ts.def->fields[fi];
  tq_copy_name(rsp.field, f.name.c_str());
  const Cell cell{t, req.row, fi};
  Bytes &value = cell_ref(cell);

  switch (req.kind) {
    case MUXDX_PDU_INFO:
      rsp.value_type = static_cast<uint16_t>(f.type);
      if (f.type == TQ_TYPE_ENUM) {
        rsp.value_len = static_cast<uint16_t>(f.value_list.size());
        std::memcpy(rsp.value, f.value_list.data(), f.value_list.size());
      } else {
        rsp.value_len = static_cast<uint16_t>(f.max_len);
      }
      return;
    case MUXDX_PDU_GET:
      rsp.value_type = static_cast<uint16_t>(f.type);
      rsp.value_len = static_cast<uint16_t>(value.size());
      if (!value.empty()) std::memcpy(rsp.value, value.data(), value.size());
      return;
    case MUXDX_PDU_SET:
      rsp.result = check_value(f, req);
      if (rsp.result != MUXDX_RES_OK) return;
      effect.kind = Effect::kSet;
      effect.cell = cell;
      if (value.size() == req.value_len &&
          (req.value_len == 0 || std::memcmp(value.data(), req.value, req.value_len) == 0))
        return;  // the value held already: nothing changes
      record(cell);
      value.assign(req.value, req.value + req.value_len);
      return;
    default:
      return;
  }
}

// Carries only the names and the row, not the new value.
muxdx_pdu Store::notification(const Cell &cell) const {
  muxdx_pdu ntf;
  std::memset(&ntf, 0, sizeof ntf);
  ntf.kind = MUXDX_PDU_NOTIFY;
  const Table &def = *tables_[cell.table].def;
  tq_copy_name(ntf.table, def.name.c_str());
  ntf.row = cell.row;
  tq_copy_name(ntf.field, def.fields[cell.field].name.c_str());
  return ntf;
}

void Store::release_locks(uint64_t conn) {
  for (auto &ts : tables_)
    if (ts.lock_owner == conn) ts.lock_owner = 0;
}

std::vector<uint64_t> Store::lock_holders() const {
  std::vector<uint64_t> out;
  for (const auto &ts : tables_)
    if (ts.lock_owner != 0) out.push_back(ts.lock_owner);
  return out;
}

std::vector<std::string> Store::locked_by(uint64_t conn) const {
  std::vector<std::string> out;
  for (const auto &ts : tables_)
    if (ts.lock_owner == conn) out.push_back(ts.def->name);
  return out;
}

const Bytes &Store::value(const Cell &cell) const {
  return tables_[cell.table].cells[cell.row][cell.field];
}

// Bypasses record(), so a loaded value isn't listed by changes().
void Store::load(const Cell &cell, Bytes value) {
  cell_ref(cell) = std::move(value);
}

void Store::record(const Cell &cell) {
  // emplace succeeds only for a cell's first change in the turn. If a cell goes from 1 to 2 to 3,
  // the 1 is kept, and that is what revert() needs.
  if (before_index_.emplace(cell_key(cell), before_.size()).second)
    before_.push_back({cell, cell_ref(cell)});
}

std::vector<Cell> Store::changes() const {
  std::vector<Cell> out;
  // A cell set to something else and then back again is in before_ but is left out here.
  for (const Before &b : before_)
    if (value(b.cell) != b.value) out.push_back(b.cell);
  return out;
}

void Store::accept() {
  before_.clear();
  before_index_.clear();
}

void Store::revert() {
  // Each cell is in before_ at most once, so the order of restoring doesn't matter. The moved-from
  // values are dropped by accept() right after.
  for (Before &b : before_) cell_ref(b.cell) = std::move(b.value);
  accept();
}

}  // namespace tqd
