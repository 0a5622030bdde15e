// Tests of tqd's data file (--data): values that survive a restart and a
// SIGKILL, a commit that fails, the schema changing under a stored file, and
// files that are refused. The schema cases use the store and the database
// directly; the others run the built tqd.

#include <gtest/gtest.h>

#ifdef TQD_HAVE_SQLITE

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tq.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "store.h"
#include "support/pdus.h"
#include "tqd.h"
#include "tqd_process.h"

namespace {

using tqd::Bytes;
using tqd::Cell;
using Clock = std::chrono::steady_clock;

// A private directory for data files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tqd-durable.XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~TempDir() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string file(const std::string &name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_lines(const std::string &s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

template <typename T>
Bytes raw(T v) {
  return tqtest::raw_bytes(v);
}

// A text's bytes, NULs included.
Bytes text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// --- schema evolution, without sockets -----------------------------------------

tqd::Field field(const char *name, int type, uint32_t rows, const Bytes &init, uint32_t max = 0,
                 std::vector<std::string> values = {}) {
  tqd::Field f;
  f.name = name;
  f.type = type;
  f.max_len = max ? max : tqd::fixed_size(type);
  f.values = std::move(values);
  for (const auto &v : f.values) {
    if (!f.value_list.empty()) f.value_list += ',';
    f.value_list += v;
  }
  f.init.assign(rows, init);
  return f;
}

// Table t (3 rows): a int, s ascii of at most 8, m enum x|y|z; table u (1
// row): b bool.
tqd::Schema base_schema() {
  tqd::Schema s;
  tqd::Table t;
  t.name = "t";
  t.rows = 3;
  t.fields.push_back(field("a", TQ_TYPE_INT, 3, raw<int32_t>(0)));
  t.fields.push_back(field("s", TQ_TYPE_ASCII, 3, Bytes{}, 8));
  t.fields.push_back(field("m", TQ_TYPE_ENUM, 3, text("x"), 1, {"x", "y", "z"}));
  s.tables.push_back(t);
  tqd::Table u;
  u.name = "u";
  u.fields.push_back(field("b", TQ_TYPE_BOOL, 1, Bytes{0}));
  s.tables.push_back(u);
  return s;
}

void resize_rows(tqd::Table &t, uint32_t rows) {
  t.rows = rows;
  for (auto &f : t.fields) f.init.resize(rows, f.init[0]);
}

// A stored or initial value expected after the change: table, row, field.
struct Expect {
  const char *table;
  uint32_t row;
  const char *field;
  Bytes value;
};

struct EvolutionCase {
  const char *name;
  std::function<void(tqd::Schema &)> change;
  std::vector<Expect> values;
  std::vector<std::string> lines;  // one note each, in any order
  std::vector<Cell> reset;         // stored values the change removed from the file
};

// Sets, by a request like a client's, and commits: the stored values the
// cases start from.
void store_base_values(tqd::Database &db, tqd::Store &store) {
  struct Set {
    const char *table;
    const char *field;
    uint32_t row;
    int type;
    Bytes value;
  };
  const Set sets[] = {
      {"t", "a", 0, TQ_TYPE_INT, raw<int32_t>(5)},  {"t", "a", 2, TQ_TYPE_INT, raw<int32_t>(7)},
      {"t", "s", 1, TQ_TYPE_ASCII, text("abcdef")}, {"t", "m", 0, TQ_TYPE_ENUM, text("z")},
      {"u", "b", 0, TQ_TYPE_BOOL, Bytes{1}},
  };
  for (const Set &s : sets) {
    muxdx_pdu req, rsp;
    std::memset(&req, 0, sizeof req);
    req.kind = MUXDX_PDU_SET;
    std::snprintf(req.table, sizeof req.table, "%s", s.table);
    std::snprintf(req.field, sizeof req.field, "%s", s.field);
    req.row = s.row;
    req.value_type = static_cast<uint16_t>(s.type);
    req.value_len = static_cast<uint16_t>(s.value.size());
    std::memcpy(req.value, s.value.data(), s.value.size());
    tqd::Effect effect;
    store.answer(2, req, rsp, effect);
    ASSERT_EQ(rsp.result, MUXDX_RES_OK) << s.field;
  }
  std::string error;
  ASSERT_TRUE(db.commit(store, store.changes(), error)) << error;
  store.accept();
}

const Bytes *find_value(const tqd::Store &store, const Expect &e) {
  const tqd::Schema &s = store.schema();
  for (uint32_t t = 0; t < s.tables.size(); t++) {
    if (s.tables[t].name != e.table) continue;
    for (uint32_t f = 0; f < s.tables[t].fields.size(); f++)
      if (s.tables[t].fields[f].name == e.field && e.row < s.tables[t].rows)
        return &store.value(Cell{t, e.row, f});
  }
  return nullptr;
}

TEST(TqdDataFile, SchemaChangesUnderAStoredFile) {
  const EvolutionCase cases[] = {
      {"unchanged",
       [](tqd::Schema &) {},
       {{"t", 0, "a", raw<int32_t>(5)},
        {"t", 1, "a", raw<int32_t>(0)},
        {"t", 1, "s", text("abcdef")},
        {"t", 0, "m", text("z")},
        {"u", 0, "b", Bytes{1}}},
       {},
       {}},
      {"field added",
       [](tqd::Schema &s) { s.tables[0].fields.push_back(field("n", TQ_TYPE_INT, 3, raw(42))); },
       {{"t", 0, "a", raw<int32_t>(5)}, {"t", 2, "n", raw<int32_t>(42)}},
       {},
       {}},
      {"table added",
       [](tqd::Schema &s) {
         tqd::Table v;
         v.name = "v";
         v.fields.push_back(field("c", TQ_TYPE_INT64, 1, raw<int64_t>(-1)));
         s.tables.push_back(v);
       },
       {{"v", 0, "c", raw<int64_t>(-1)}, {"u", 0, "b", Bytes{1}}},
       {},
       {}},
      {"field removed",
       [](tqd::Schema &s) { s.tables[0].fields.erase(s.tables[0].fields.begin() + 1); },
       {{"t", 0, "a", raw<int32_t>(5)}, {"t", 0, "m", text("z")}},
       {},
       {}},
      {"type changed",
       [](tqd::Schema &s) {
         s.tables[0].fields[0] = field("a", TQ_TYPE_INT64, 3, raw<int64_t>(9));
       },
       {{"t", 0, "a", raw<int64_t>(9)}, {"t", 2, "a", raw<int64_t>(9)}},
       {"t 0 a reset to its init: stored as int, the field is int64",
        "t 2 a reset to its init: stored as int, the field is int64"},
       {{0, 0, 0}, {0, 2, 0}}},
      {"max shrunk",
       [](tqd::Schema &s) { s.tables[0].fields[1].max_len = 4; },
       {{"t", 1, "s", Bytes{}}, {"t", 0, "a", raw<int32_t>(5)}},
       {"t 1 s reset to its init: stored value has 6 bytes, more than its max 4"},
       {{0, 1, 1}}},
      {"enum value removed",
       [](tqd::Schema &s) {
         s.tables[0].fields[2] = field("m", TQ_TYPE_ENUM, 3, text("y"), 1, {"x", "y"});
       },
       {{"t", 0, "m", text("y")}},
       {"t 0 m reset to its init: \"z\" is no longer one of its values"},
       {{0, 0, 2}}},
      {"rows shrunk",
       [](tqd::Schema &s) { resize_rows(s.tables[0], 2); },
       {{"t", 0, "a", raw<int32_t>(5)}, {"t", 1, "s", text("abcdef")}},
       {"t 2 a reset to its init: row 2 is past the table's 2 rows"},
       {{0, 2, 0}}},
      {"rows grown",
       [](tqd::Schema &s) { resize_rows(s.tables[0], 5); },
       {{"t", 2, "a", raw<int32_t>(7)}, {"t", 4, "a", raw<int32_t>(0)}, {"t", 4, "m", text("x")}},
       {},
       {}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string file = dir.file("data.db");
    const tqd::Schema before = base_schema();
    std::string error;
    {
      tqd::Store store(before);
      tqd::Database db;
      ASSERT_TRUE(db.open(file, "off", error)) << error;
      std::vector<std::string> notes;
      ASSERT_TRUE(db.load(store, notes, error)) << error;
      ASSERT_TRUE(notes.empty());
      store_base_values(db, store);
      ASSERT_TRUE(db.close(error)) << error;
    }
    tqd::Schema after = base_schema();
    tc.change(after);
    {
      tqd::Store store(after);
      tqd::Database db;
      ASSERT_TRUE(db.open(file, "off", error)) << error;
      std::vector<std::string> notes;
      ASSERT_TRUE(db.load(store, notes, error)) << error;
      std::vector<std::string> expected;
      for (const auto &l : tc.lines) expected.push_back(file + ": " += l);
      std::sort(notes.begin(), notes.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(notes, expected);
      for (const Expect &e : tc.values) {
        SCOPED_TRACE(std::string(e.table) + " " + std::to_string(e.row) + " " + e.field);
        const Bytes *v = find_value(store, e);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, e.value);
      }
      ASSERT_TRUE(db.close(error)) << error;
    }
    // Back under the first schema: what the change did not reset is still
    // in the file, the values of removed fields included; a reset value
    // stays reset.
    tqd::Store store(before);
    tqd::Database db;
    ASSERT_TRUE(db.open(file, "off", error)) << error;
    std::vector<std::string> notes;
    ASSERT_TRUE(db.load(store, notes, error)) << error;
    EXPECT_TRUE(notes.empty());
    const tqd::Store fresh(before);
    const std::vector<std::pair<Cell, Bytes>> stored = {{{0, 0, 0}, raw<int32_t>(5)},
                                                        {{0, 2, 0}, raw<int32_t>(7)},
                                                        {{0, 1, 1}, text("abcdef")},
                                                        {{0, 0, 2}, text("z")}};
    for (const auto &[cell, value] : stored) {
      const bool reset = std::find(tc.reset.begin(), tc.reset.end(), cell) != tc.reset.end();
      EXPECT_EQ(store.value(cell), reset ? fresh.value(cell) : value)
          << cell.table << " " << cell.row << " " << cell.field;
    }
    EXPECT_EQ(store.value(Cell{1, 0, 0}), Bytes{1});
  }
}

// A stored value that is not a valid value of its type (an edited file) is
// reset like one that no longer fits.
TEST(TqdDataFile, StoredValuesWithABadEncodingAreReset) {
  TempDir dir;
  const std::string file = dir.file("data.db");
  const tqd::Schema schema = base_schema();
  std::string error;
  {
    tqd::Store store(schema);
    tqd::Database db;
    ASSERT_TRUE(db.open(file, "off", error)) << error;
    ASSERT_TRUE(db.close(error)) << error;
  }
  // Written by hand under the schema's names and types.
  const std::string sql = "sqlite3 '" + file +
                          "' \"INSERT INTO tq_values VALUES ('t', 0, 'a', 1, x'0102');"
                          " INSERT INTO tq_values VALUES ('t', 1, 's', 3, x'610962');"
                          " INSERT INTO tq_values VALUES ('t', 2, 'a', 1, x'07000000')\"";
  if (std::system(sql.c_str()) != 0) GTEST_SKIP() << "no sqlite3 command";
  tqd::Store store(schema);
  tqd::Database db;
  ASSERT_TRUE(db.open(file, "off", error)) << error;
  std::vector<std::string> notes;
  ASSERT_TRUE(db.load(store, notes, error)) << error;
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       file + ": t 0 a reset to its init: stored value has 2 bytes, not 4",
                       file + ": t 1 s reset to its init: stored value is not printable ASCII"}));
  EXPECT_EQ(store.value(Cell{0, 0, 0}), raw<int32_t>(0));
  EXPECT_EQ(store.value(Cell{0, 2, 0}), raw<int32_t>(7));
}

// --- the daemon -------------------------------------------------------------

// One raw connection to tqd.
class Conn {
 public:
  explicit Conn(const std::string &path) : fd_(tq_client_socket_init(path.c_str())) {}
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool send(muxdx_pdu p, uint32_t cookie) {
    p.cookie = cookie;
    return tq_send_pdu(fd_, &p) == 0;
  }
  // The next answer (notifications are counted on the way); kind 0xff when
  // none came within 10 s.
  muxdx_pdu receive() {
    muxdx_pdu p;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (tq_rx_pdu(fd_, &p, 100) < 0) break;
      if (p.kind == MUXDX_PDU_NOTIFY) {
        notifications++;
        continue;
      }
      if (p.kind != 0) return p;
    }
    std::memset(&p, 0, sizeof p);
    p.kind = 0xff;
    return p;
  }
  muxdx_pdu call(const muxdx_pdu &req) {
    if (!send(req, ++cookie_)) return receive_none();
    for (;;) {
      muxdx_pdu p = receive();
      if (p.kind == 0xff || p.cookie == cookie_) return p;
    }
  }

  int notifications = 0;

 private:
  static muxdx_pdu receive_none() {
    muxdx_pdu p;
    std::memset(&p, 0, sizeof p);
    p.kind = 0xff;
    return p;
  }
  int fd_;
  uint32_t cookie_ = 0;
};

muxdx_pdu make(uint32_t kind, const char *table, uint32_t row, const char *field) {
  muxdx_pdu p;
  std::memset(&p, 0, sizeof p);
  p.kind = kind;
  std::snprintf(p.table, sizeof p.table, "%s", table);
  p.row = row;
  std::snprintf(p.field, sizeof p.field, "%s", field);
  return p;
}

muxdx_pdu set_req(const char *table, uint32_t row, const char *field, int type, const Bytes &v) {
  muxdx_pdu p = make(MUXDX_PDU_SET, table, row, field);
  p.value_type = static_cast<uint16_t>(type);
  p.value_len = static_cast<uint16_t>(v.size());
  if (!v.empty()) std::memcpy(p.value, v.data(), v.size());
  return p;
}

Bytes value_of(const muxdx_pdu &p) {
  return Bytes(p.value, p.value + p.value_len);
}

// One value of every type, set in a row of the sample schema.
struct TypedValue {
  const char *field;
  int type;
  Bytes value;
};
const TypedValue kEveryType[] = {
    {"enabled", TQ_TYPE_BOOL, Bytes{1}},
    {"mtu", TQ_TYPE_INT, raw<int32_t>(-9000)},
    {"rx_bytes", TQ_TYPE_INT64, raw<int64_t>(1LL << 40)},
    {"hostname", TQ_TYPE_ASCII, text("kept")},
    {"descr", TQ_TYPE_STRING, text("caf\xC3\xA9")},
    {"mode", TQ_TYPE_ENUM, text("static")},
    {"mac", TQ_TYPE_MAC, Bytes{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
    {"gain", TQ_TYPE_FLOAT, raw(0.25f)},
    {"ipv4", TQ_TYPE_IPV4, Bytes{10, 9, 8, 7}},
    {"ipv6", TQ_TYPE_IPV6, Bytes(16, 0xfe)},
};

TEST(TqdDurable, ValuesSurviveARestart) {
  TempDir dir;
  const std::string data = dir.file("data.db");
  {
    tqtest::TqdProcess d({"--data", data, "--stats"});
    ASSERT_TRUE(d.ready()) << d.errors();
    Conn c(d.path());
    for (const auto &v : kEveryType)
      ASSERT_EQ(c.call(set_req("net", 3, v.field, v.type, v.value)).result, MUXDX_RES_OK);
    // The value held already: answered, but nothing to write.
    ASSERT_EQ(c.call(set_req("net", 3, "mtu", TQ_TYPE_INT, raw<int32_t>(-9000))).result,
              MUXDX_RES_OK);
    const int status = d.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(d.output(), "tqd: commits=10 sets=11\n");
  }
  // A clean exit leaves no log beside the file.
  struct stat st;
  EXPECT_NE(stat((data + "-wal").c_str(), &st), 0);
  tqtest::TqdProcess d({"--data", data});
  ASSERT_TRUE(d.ready()) << d.errors();
  Conn c(d.path());
  for (const auto &v : kEveryType) {
    SCOPED_TRACE(v.field);
    const muxdx_pdu rsp = c.call(make(MUXDX_PDU_GET, "net", 3, v.field));
    EXPECT_EQ(rsp.result, MUXDX_RES_OK);
    EXPECT_EQ(value_of(rsp), v.value);
  }
  // Rows never set keep the schema's init.
  EXPECT_EQ(value_of(c.call(make(MUXDX_PDU_GET, "net", 2, "hostname"))), text("eth2"));
}

// 16 writer threads on 4 handles, each thread with its own row of a table
// of int64 counters that it raises by one per set. tqd is killed with
// SIGKILL once a random number of sets have been acknowledged; restarted on
// the same file, every row holds at least its last acknowledged value (and
// no more than its last attempted one).
void crash_and_check(const std::string &sync, unsigned seed) {
  TempDir dir;
  const std::string schema = dir.file("schema.json"), data = dir.file("data.db");
  std::ofstream(schema) << R"({"tables": [{"name": "c", "rows": 16, "fields": [
      {"name": "v", "type": "int64"}]}]})";
  constexpr int kThreads = 16, kHandles = 4;
  std::mt19937 rng(seed);
  const int kill_after = std::uniform_int_distribution<int>(50, 400)(rng);

  std::vector<int64_t> acked(kThreads, 0), tried(kThreads, 0);
  {
    tqtest::TqdProcess d({"--schema", schema, "--data", data, "--sync", sync});
    ASSERT_TRUE(d.ready()) << d.errors();
    std::vector<tq_handle *> handles;
    for (int i = 0; i < kHandles; i++) {
      handles.push_back(tq_init_ex(d.path().c_str()));
      ASSERT_NE(handles.back(), nullptr);
    }
    std::mutex m;
    std::condition_variable cv;
    int total = 0;
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&, t] {
        tq_handle *h = handles[t % kHandles];
        for (int64_t v = 1;; v++) {
          tried[t] = v;
          if (tq_set_int64(h, "c", static_cast<uint32_t>(t), "v", v) != TQ_ERR_NONE) return;
          acked[t] = v;
          std::lock_guard<std::mutex> g(m);
          if (++total == kill_after) cv.notify_all();
        }
      });
    }
    {
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return total >= kill_after; }));
    }
    const int status = d.stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (auto &w : writers) w.join();
    for (tq_handle *h : handles) tq_destroy(h);
  }
  tqtest::TqdProcess d({"--schema", schema, "--data", data, "--sync", sync});
  ASSERT_TRUE(d.ready()) << d.errors();
  Conn c(d.path());
  for (int t = 0; t < kThreads; t++) {
    SCOPED_TRACE("row " + std::to_string(t));
    const muxdx_pdu rsp = c.call(make(MUXDX_PDU_GET, "c", static_cast<uint32_t>(t), "v"));
    ASSERT_EQ(rsp.result, MUXDX_RES_OK);
    int64_t v = 0;
    std::memcpy(&v, rsp.value, sizeof v);
    EXPECT_GE(v, acked[t]);
    EXPECT_LE(v, tried[t]);
  }
}

// Three runs for each --sync mode that promises to survive a crash of tqd;
// TQD_CRASH_REPEAT in the environment sets another count (the soak's).
TEST(TqdDurable, AcknowledgedSetsSurviveSigkill) {
  const char *env = std::getenv("TQD_CRASH_REPEAT");
  const int repeat = env && std::atoi(env) > 0 ? std::atoi(env) : 3;
  std::random_device rd;
  for (const char *sync : {"full", "normal"}) {
    for (int i = 0; i < repeat; i++) {
      const unsigned seed = rd();
      SCOPED_TRACE(std::string("--sync ") + sync + " seed " + std::to_string(seed));
      crash_and_check(sync, seed);
    }
  }
}

// The file may not grow past a limit, so commits start failing: each failed
// set is answered with the failure code and notified to nobody, a get sent
// with it reads the stored value, tqd keeps serving, and a restart finds
// every acknowledged value and nothing else.
TEST(TqdDurable, FailedCommitLosesNothingAndServesNothingUnstored) {
  TempDir dir;
  const std::string data = dir.file("data.db");
  std::string last_acked = "eth0";
  int acked = 0, failed = 0;
  {
    tqtest::TqdProcess d({"--data", data}, TQD_BIN, rlim_t{64} * 1024);
    ASSERT_TRUE(d.ready()) << d.errors();
    Conn setter(d.path()), watcher(d.path());
    muxdx_pdu sub = make(MUXDX_PDU_SUBSCRIBE, "net", 0, "");
    sub.flag = 1;
    ASSERT_EQ(watcher.call(sub).result, MUXDX_RES_OK);
    for (int i = 0; i < 2000 && failed < 3; i++) {
      const std::string value = "v" + std::to_string(i);
      // The get goes out with the set, so that it often reads in the same
      // turn of tqd's loop.
      ASSERT_TRUE(setter.send(set_req("net", 0, "hostname", TQ_TYPE_ASCII, text(value)), 1));
      ASSERT_TRUE(setter.send(make(MUXDX_PDU_GET, "net", 0, "hostname"), 2));
      muxdx_pdu set_rsp{}, get_rsp{};
      for (int k = 0; k < 2; k++) {
        const muxdx_pdu p = setter.receive();
        ASSERT_NE(p.kind, 0xffu);
        (p.cookie == 1 ? set_rsp : get_rsp) = p;
      }
      if (set_rsp.result == MUXDX_RES_OK) {
        ASSERT_EQ(failed, 0) << "a set succeeded after a failed commit";
        acked++;
        last_acked = value;
      } else {
        ASSERT_EQ(set_rsp.result, tqd::kResNotStored);
        failed++;
      }
      ASSERT_EQ(get_rsp.result, MUXDX_RES_OK);
      // The get sees the stored value: this set's when it was stored, the
      // last stored one when not.
      EXPECT_EQ(value_of(get_rsp), text(last_acked)) << value;
    }
    ASSERT_GT(failed, 0) << "the file never reached its limit";
    ASSERT_GT(acked, 0);
    // tqd goes on serving, and each acknowledged set was notified, no other.
    EXPECT_EQ(value_of(watcher.call(make(MUXDX_PDU_GET, "net", 0, "hostname"))), text(last_acked));
    EXPECT_EQ(watcher.call(make(MUXDX_PDU_INFO, "net", 0, "mode")).result, MUXDX_RES_OK);
    EXPECT_EQ(watcher.notifications, acked);
    const std::string errors = d.errors();
    const std::string line = "tqd: " + data + ": commit failed: ";
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_NE(errors.find("(the file reached the process's file size limit)"), std::string::npos)
        << errors;
    EXPECT_EQ(count_lines(errors), 2u) << errors;  // "listening", and the failure said once
  }
  tqtest::TqdProcess d({"--data", data});
  ASSERT_TRUE(d.ready()) << d.errors();
  Conn c(d.path());
  EXPECT_EQ(value_of(c.call(make(MUXDX_PDU_GET, "net", 0, "hostname"))), text(last_acked));
}

// tqd starts on a full disk (here: a file size limit below what any write
// needs): it serves every stored value, answers sets with the failure code
// and says so once, and stores again once there is space (the limit is
// raised). The same for a data file that does not exist yet, which is set
// up by the first commit that finds space.
TEST(TqdDurable, StartsOnAFullDiskServesAndRecovers) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "stored file" : "new file");
    TempDir dir;
    const std::string data = dir.file("data.db");
    if (existing) {
      tqtest::TqdProcess d({"--data", data});
      ASSERT_TRUE(d.ready()) << d.errors();
      Conn c(d.path());
      ASSERT_EQ(c.call(set_req("net", 1, "hostname", TQ_TYPE_ASCII, text("kept"))).result,
                MUXDX_RES_OK);
    }
    const std::string stored = existing ? "kept" : "eth1";
    // 4 KiB: below the first page of the log (and of a new file), above
    // what tqd writes on standard error.
    tqtest::TqdProcess d({"--data", data}, TQD_BIN, 4096);
    ASSERT_TRUE(d.ready()) << d.errors();
    Conn c(d.path());
    EXPECT_EQ(value_of(c.call(make(MUXDX_PDU_GET, "net", 1, "hostname"))), text(stored));
    EXPECT_EQ(value_of(c.call(make(MUXDX_PDU_GET, "net", 0, "hostname"))), text("eth0"));
    for (const char *v : {"a", "b", "c"})
      EXPECT_EQ(c.call(set_req("net", 1, "hostname", TQ_TYPE_ASCII, text(v))).result,
                tqd::kResNotStored);
    EXPECT_EQ(value_of(c.call(make(MUXDX_PDU_GET, "net", 1, "hostname"))), text(stored));
    std::string errors = d.errors();
    EXPECT_EQ(count_lines(errors), 2u) << errors;  // "listening", and the failure said once
    EXPECT_NE(errors.find("tqd: " + data + ": "), std::string::npos) << errors;
    EXPECT_NE(errors.find("size limit"), std::string::npos) << errors;

    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
    EXPECT_EQ(c.call(set_req("net", 1, "hostname", TQ_TYPE_ASCII, text("later"))).result,
              MUXDX_RES_OK);
    EXPECT_EQ(c.call(set_req("net", 2, "hostname", TQ_TYPE_ASCII, text("more"))).result,
              MUXDX_RES_OK);
    errors = d.errors();
    EXPECT_NE(errors.find("tqd: " + data + ": values are stored again\n"), std::string::npos)
        << errors;
    EXPECT_EQ(count_lines(errors), 3u) << errors;
    d.stop(SIGTERM);
    tqtest::TqdProcess again({"--data", data});
    ASSERT_TRUE(again.ready()) << again.errors();
    Conn a(again.path());
    EXPECT_EQ(value_of(a.call(make(MUXDX_PDU_GET, "net", 1, "hostname"))), text("later"));
    EXPECT_EQ(value_of(a.call(make(MUXDX_PDU_GET, "net", 2, "hostname"))), text("more"));
  }
}

// On a read-only file system tqd says so (a private mount namespace makes
// a read-only bind mount; skipped where that is not allowed).
TEST(TqdDurable, ReadOnlyFileSystemIsNamed) {
  TempDir dir;
  const std::string ro = dir.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  // A shell in a private mount namespace where ro is a read-only bind mount.
  std::string in_ro = "unshare -rm sh -c 'mount --bind ";
  in_ro += ro + " " + ro + " && mount -o remount,ro,bind " + ro + " " + ro;
  const std::string probe = in_ro + "' 2>/dev/null";
  if (std::system(probe.c_str()) != 0)
    GTEST_SKIP() << "cannot make a read-only mount here (unshare -rm with mount)";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "stored file" : "new file");
    const std::string data = ro + "/data.db";
    if (existing) {
      tqtest::TqdProcess d({"--data", data});
      ASSERT_TRUE(d.ready()) << d.errors();
    }
    const std::string err = dir.file("ro.err");
    std::string cmd = in_ro + " && exec " TQD_BIN " --socket ";
    cmd += dir.file("sock");
    cmd += " --data " + data;
    cmd += "' 2>" + err;
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string said = read_file(err);
    EXPECT_EQ(count_lines(said), 1u) << said;
    EXPECT_EQ(said.rfind("tqd: " + data + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("the file system is read-only"), std::string::npos) << said;
  }
}

// A file tqd cannot use is refused with one line and exit status 1, and left
// as it was.
TEST(TqdDurable, UnusableFilesAreRefusedAndLeftAlone) {
  TempDir dir;
  const std::string good = dir.file("good.db");
  {
    tqtest::TqdProcess d({"--data", good});
    ASSERT_TRUE(d.ready()) << d.errors();
    Conn c(d.path());
    for (const auto &v : kEveryType)
      ASSERT_EQ(c.call(set_req("net", 1, v.field, v.type, v.value)).result, MUXDX_RES_OK);
  }
  const std::string image = read_file(good);
  ASSERT_GE(image.size(), 4096u * 2);
  struct Case {
    const char *name;
    std::string content;  // written to the file
    const char *problem;
  };
  std::string corrupt = image;
  for (size_t i = 4096 + 100; i < size_t{2} * 4096; i++) corrupt[i] = static_cast<char>(0xa5 ^ i);
  std::string bad_header = image;
  bad_header.replace(0, 16, "not a database!!");
  const Case cases[] = {
      {"text file", "net 0 mtu 1500\n", "not a database"},
      {"bad header", bad_header, "not a database"},
      {"corrupt page", corrupt, "corrupt"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string file = dir.file("case.db");
    std::ofstream(file, std::ios::binary) << tc.content;
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);  // tqd's alone, or refused for that
    tqtest::TqdProcess d({"--data", file});
    EXPECT_FALSE(d.ready());
    const int status = d.start_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string errors = d.errors();
    EXPECT_NE(errors.find("tqd: " + file + ": "), std::string::npos) << errors;
    EXPECT_NE(errors.find(tc.problem), std::string::npos) << errors;
    EXPECT_EQ(count_lines(errors), 1u) << errors;
    EXPECT_EQ(read_file(file), tc.content);
    unlink(file.c_str());
  }

  // A second daemon on a file in use.
  tqtest::TqdProcess first({"--data", good});
  ASSERT_TRUE(first.ready()) << first.errors();
  tqtest::TqdProcess second({"--data", good});
  EXPECT_FALSE(second.ready());
  EXPECT_TRUE(WIFEXITED(second.start_status()) && WEXITSTATUS(second.start_status()) == 1);
  EXPECT_NE(second.errors().find("in use by another process"), std::string::npos)
      << second.errors();
  EXPECT_EQ(count_lines(second.errors()), 1u) << second.errors();
  Conn c(first.path());
  EXPECT_EQ(value_of(c.call(make(MUXDX_PDU_GET, "net", 1, "hostname"))), text("kept"));
}

}  // namespace

#endif  // TQD_HAVE_SQLITE
