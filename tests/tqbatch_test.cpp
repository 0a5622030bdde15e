// The pipelined batch call against a scripted fake daemon: every kind of
// operation and failure in one batch, each result and output compared with
// what the single call returns and writes; a lost connection in the middle
// of a batch; a bad handle and bad arguments.

#include <signal.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "tq.hpp"
#include "tq_batch.h"

using tqtest::Bytes;
using tqtest::FakeDaemon;
using tqtest::Replies;
using tqtest::Request;

namespace {

// Set while the globals are initialised, so no test has to do it: a write to a connection the
// other end has closed then returns an error instead of killing the test process.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// The daemon's script, by field name (or, for a query by number, by the
// number): the answer or its absence.
Replies scripted(const Request &r) {
  // An empty list sends no answer, so the caller waits until its deadline or until the connection
  // ends.
  if (r.parse_rc != 0) return {};
  const muxdx_pdu &q = r.pdu;
  const std::string f = q.field;
  if (f == "silent") return {};
  muxdx_pdu p = tqtest::response_to(q, MUXDX_RES_OK);
  // Texts are copied without a terminating zero; the length alone marks their end, as with "hello"
  // and 5.
  auto value = [&p](uint16_t type, const void *bytes, uint16_t len) {
    p.value_type = type;
    p.value_len = len;
    memcpy(p.value, bytes, len);
  };
  const struct {
    const char *field;
    uint8_t code;
  } codes[] = {{"nf", MUXDX_RES_NOT_FOUND}, {"dtl", MUXDX_RES_TOO_LONG},  {"derr", MUXDX_RES_ERROR},
               {"dtype", MUXDX_RES_TYPE},   {"denc", MUXDX_RES_ENCODING}, {"dunk", 7}};
  // A field that is not in the table keeps MUXDX_RES_OK. Code 7 stands for a result the client has
  // no name for; the "dunk" case expects it to come back as TQ_ERR_UNKNOWN.
  for (const auto &c : codes)
    if (f == c.field) p.result = c.code;
  // Only a successful get carries a value. A set of "ok_int" or "ok_str" passes by here and is
  // answered with a bare OK.
  if (q.kind == MUXDX_PDU_GET && p.result == MUXDX_RES_OK) {
    const int32_t answer = 42;
    if (f == "ok_int") value(TQ_TYPE_INT, &answer, 4);
    if (f == "ok_str") value(TQ_TYPE_STRING, "hello", 5);
    // The daemon says OK but sends a string, so an int get has to find the mismatch on the
    // client's side. With "dtype" the daemon itself reports it.
    if (f == "other_type") value(TQ_TYPE_STRING, "4242", 4);
    // The temporary string lives until the end of this statement, long enough for the copy. Its 50
    // bytes do not fit the 10-byte buffer of the "get into small buffer" case.
    if (f == "long_str") value(TQ_TYPE_STRING, std::string(50, 'x').data(), 50);
    // Every byte differs, so a swapped or cut value cannot compare equal.
    const int64_t wide = 0x0102030405060708;
    if (f == "ok_i64") value(TQ_TYPE_INT64, &wide, 8);
  }
  if (q.kind == MUXDX_PDU_INFO) {
    if (f == "color") value(TQ_TYPE_ENUM, "red,green", 9);
    // The by-number case asks for field 300 and 44 arrives here: the request keeps the low eight
    // bits, 300 - 256 = 44. Any other number gets an OK without name or type.
    if (f.empty() && q.field_no == 44) {
      snprintf(p.field, sizeof p.field, "f44");
      p.value_type = TQ_TYPE_INT;
      p.value_len = 4;
    }
  }
  return {tqtest::encode(p)};
}

// Outputs of one operation, poisoned before each run.
struct Outputs {
  uint8_t out[64];
  int32_t type;
  uint32_t len;
  char name[16];
  // Both runs of a case start from the same fill, so bytes a call leaves alone compare equal and a
  // stray write by only one of them shows up.
  void poison() {
    memset(out, 0xAA, sizeof out);
    type = -7;
    len = 0xDEAD;
    memset(name, 0xAA, sizeof name);
  }
};

// One row of the mixed batch. The same row drives the batch and the single call, so want holds for
// both.
struct Case {
  const char *what;
  tq_batch_op op;  // its outputs point into an Outputs at run time
  // Read for the two info kinds only; false there leaves type_out null, which makes the call
  // invalid.
  bool uses_type_out;
  bool uses_name;
  tq_error want;
  // Defaulted so that only the one case that needs it has to name it.
  bool out_missing = false;  // GET: no output buffer
};

// The value-initialised op leaves every output pointer null; wire() or the test fills them in.
// size matters only for text, where it is the room in the output buffer.
tq_batch_op get(const char *field, int32_t type, uint32_t size = 0) {
  tq_batch_op op{};
  op.kind = TQ_BATCH_GET;
  op.table = "t";
  op.row = 3;
  op.field = field;
  op.type = type;
  op.size = size;
  return op;
}

// Only the pointer is stored, so the value must outlive the batch. That is why the values used
// here are globals or literals.
tq_batch_op set(const char *field, int32_t type, const void *value) {
  tq_batch_op op{};
  op.kind = TQ_BATCH_SET;
  op.table = "t";
  op.row = 3;
  op.field = field;
  op.type = type;
  op.value = value;
  return op;
}

tq_batch_op info(const char *field, uint32_t enum_size) {
  tq_batch_op op{};
  op.kind = TQ_BATCH_FIELDINFO;
  op.table = "t";
  op.field = field;
  op.size = enum_size;
  return op;
}

// name_size equals the size of Outputs::name, which wire() attaches as the buffer.
tq_batch_op info_byindex(int32_t number) {
  tq_batch_op op{};
  op.kind = TQ_BATCH_FIELDINFO_BYINDEX;
  op.table = "t";
  op.number = number;
  op.size = 32;
  op.name_size = 16;
  return op;
}

const int32_t kSeven = 7;
// 300 bytes, over the 256 a set value may have.
const std::string kLongText(300, 'v');

// Points the operation's outputs at o (except where the case leaves one
// missing on purpose).
void wire(tq_batch_op *op, Outputs *o, const Case &c) {
  // Poisoning here means that every wiring, for the batch or for a single call, starts from the
  // same bytes.
  o->poison();
  const bool is_info = op->kind == TQ_BATCH_FIELDINFO || op->kind == TQ_BATCH_FIELDINFO_BYINDEX;
  // Sets and the unknown kind have no output and keep a null pointer.
  if ((op->kind == TQ_BATCH_GET && !c.out_missing) || is_info) op->out = o->out;
  if (is_info && c.uses_type_out) op->type_out = &o->type;
  if (is_info) op->len_out = &o->len;
  if (c.uses_name) op->name_buf = o->name;
}

// The single call that the operation stands for.
tq_error single(tq_handle *h, const tq_batch_op &op) {
  void *out = op.out;
  switch (op.kind) {
    case TQ_BATCH_GET:
      // A type without a single call here leaves both switches and ends in the failure at the
      // bottom.
      switch (op.type) {
        case TQ_TYPE_INT:
          return tq_get_int(h, op.table, op.row, op.field, static_cast<int32_t *>(out));
        case TQ_TYPE_STRING:
          return tq_get_string(h, op.table, op.row, op.field, static_cast<char *>(out), op.size);
        case TQ_TYPE_INT64:
          return tq_get_int64(h, op.table, op.row, op.field, static_cast<int64_t *>(out));
        default:
          break;
      }
      break;
    case TQ_BATCH_SET:
      switch (op.type) {
        case TQ_TYPE_INT:
          return tq_set_int(h, op.table, op.row, op.field, *static_cast<const int32_t *>(op.value));
        case TQ_TYPE_STRING:
          return tq_set_string(h, op.table, op.row, op.field, static_cast<const char *>(op.value));
        default:
          break;
      }
      break;
    case TQ_BATCH_FIELDINFO:
      return tq_get_fieldinfo(h, op.table, op.row, op.field, op.type_out, op.len_out,
                              static_cast<char *>(out), op.size);
    case TQ_BATCH_FIELDINFO_BYINDEX:
      return tq_get_fieldinfo_byindex(h, op.table, op.row, op.number, op.type_out, op.len_out,
                                      op.name_buf, op.name_size, static_cast<char *>(out), op.size);
    default:
      break;
  }
  ADD_FAILURE() << "no single call for this operation";
  return TQ_ERR_UNKNOWN;
}

// The order of the rows is part of the test: MixedResultsMatchTheSingleCalls reads outputs 0, 1,
// 16, 17 and 20 by position, takes the fourth packet for "set int" and the last one for "set
// string". Its overall result comes from row 2, the first that fails. Add or move rows only
// together with those checks.
std::vector<Case> mixed_cases() {
  tq_batch_op bad_kind = get("ok_int", TQ_TYPE_INT);
  bad_kind.kind = 99;
  return {
      {"get int", get("ok_int", TQ_TYPE_INT), false, false, TQ_ERR_NONE},
      {"get string", get("ok_str", TQ_TYPE_STRING, 16), false, false, TQ_ERR_NONE},
      {"get not found", get("nf", TQ_TYPE_INT), false, false, TQ_ERR_NOT_FOUND},
      {"set int", set("ok_int", TQ_TYPE_INT, &kSeven), false, false, TQ_ERR_NONE},
      {"set text over 256", set("ok_str", TQ_TYPE_STRING, kLongText.c_str()), false, false,
       TQ_ERR_TOO_LONG},
      {"get without field", get(nullptr, TQ_TYPE_INT), false, false, TQ_ERR_INVALID},
      {"get without output", get("ok_int", TQ_TYPE_INT), false, false, TQ_ERR_INVALID, true},
      {"unknown kind", bad_kind, false, false, TQ_ERR_INVALID},
      {"unknown type", get("ok_int", 42), false, false, TQ_ERR_INVALID},
      {"get never answered", get("silent", TQ_TYPE_INT), false, false, TQ_ERR_TIMEOUT},
      {"set daemon error", set("derr", TQ_TYPE_INT, &kSeven), false, false, TQ_ERR_ERROR},
      {"get daemon type", get("dtype", TQ_TYPE_INT), false, false, TQ_ERR_TYPE},
      {"set daemon encoding", set("denc", TQ_TYPE_INT, &kSeven), false, false, TQ_ERR_ENCODING},
      {"get daemon code 7", get("dunk", TQ_TYPE_INT), false, false, TQ_ERR_UNKNOWN},
      {"get other type", get("other_type", TQ_TYPE_INT), false, false, TQ_ERR_TYPE},
      {"get into small buffer", get("long_str", TQ_TYPE_STRING, 10), false, false, TQ_ERR_TOO_LONG},
      {"info by name", info("color", 32), true, false, TQ_ERR_NONE},
      {"info by number", info_byindex(300), true, true, TQ_ERR_NONE},
      {"info without type_out", info("color", 32), false, false, TQ_ERR_INVALID},
      {"set daemon too long", set("dtl", TQ_TYPE_INT, &kSeven), false, false, TQ_ERR_TOO_LONG},
      {"get int64", get("ok_i64", TQ_TYPE_INT64), false, false, TQ_ERR_NONE},
      {"get text into no room", get("ok_str", TQ_TYPE_STRING, 0), false, false, TQ_ERR_INVALID},
      {"set string", set("ok_str", TQ_TYPE_STRING, "hello"), false, false, TQ_ERR_NONE},
  };
}

// Refused before anything is sent: bad arguments, and a set value over
// 256 bytes.
bool sent_at_all(const Case &c) {
  // TQ_ERR_TOO_LONG alone does not decide it: "get into small buffer" and "set daemon too long"
  // end with it too, but only after an answer. Of the 23 rows, six are invalid and one has the
  // long text, so 16 are sent.
  return c.want != TQ_ERR_INVALID && std::string(c.what) != "set text over 256";
}

TEST(Batch, MixedResultsMatchTheSingleCalls) {
  FakeDaemon d;
  d.set_handler(scripted);
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);

  const std::vector<Case> cases = mixed_cases();
  std::vector<tq_batch_op> ops;
  // Sized once before the loop, because the operations keep pointers into its elements. ops may
  // grow freely, as nothing points into it.
  std::vector<Outputs> batch_out(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ops.push_back(cases[i].op);
    wire(&ops.back(), &batch_out[i], cases[i]);
    // A value no case expects, so an operation whose result was never written fails the comparison
    // below.
    ops.back().result = static_cast<tq_error>(-1);
  }
  const tq_error r = tq_batch_exec(h, ops.data(), static_cast<uint32_t>(ops.size()));
  // "get not found" at index 2 decides it, although later rows fail too, some of them without
  // being sent.
  EXPECT_EQ(r, TQ_ERR_NOT_FOUND) << "the first failure in array order";
  size_t sent = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ops[i].result, cases[i].want) << cases[i].what;
    sent += sent_at_all(cases[i]);
  }
  // Nothing was sent for the operations refused before sending.
  ASSERT_TRUE(d.wait_packets(sent));
  const std::vector<Request> got = d.packets();
  // The wait only shows that at least this many arrived; this check rules out extra ones.
  EXPECT_EQ(got.size(), sent);
  std::vector<std::string> fields;
  for (const Request &q : got) fields.push_back(q.pdu.field);
  std::vector<std::string> want_fields;
  // The by-number info has a null field, and its request arrives with an empty name.
  for (const Case &c : cases)
    if (sent_at_all(c)) want_fields.push_back(c.op.field != nullptr ? c.op.field : "");
  EXPECT_EQ(fields, want_fields) << "one request per operation, in array order";
  ASSERT_GE(got.size(), 4u);
  // The first four rows are all sent, so packet 3 is "set int".
  EXPECT_EQ(got[3].pdu.kind, static_cast<uint32_t>(MUXDX_PDU_SET));
  EXPECT_EQ(got[3].pdu.value_len, 4u);
  EXPECT_EQ(memcmp(got[3].pdu.value, &kSeven, 4), 0);

  // Outputs as the cases expect them.
  int32_t v;
  memcpy(&v, batch_out[0].out, 4);
  EXPECT_EQ(v, 42);
  // Six bytes are compared, so the terminating zero that the client adds is checked as well.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(batch_out[1].out), 6), std::string("hello\0", 6));
  EXPECT_EQ(batch_out[16].type, TQ_TYPE_ENUM);
  EXPECT_EQ(batch_out[16].len, 9u);
  EXPECT_STREQ(reinterpret_cast<char *>(batch_out[16].out), "red,green");
  EXPECT_STREQ(batch_out[17].name, "f44");
  int64_t wide;
  memcpy(&wide, batch_out[20].out, 8);
  EXPECT_EQ(wide, 0x0102030405060708);
  // A text is sent without its terminating zero.
  EXPECT_EQ(got.back().pdu.kind, static_cast<uint32_t>(MUXDX_PDU_SET));
  EXPECT_EQ(got.back().pdu.value_len, 5u);
  EXPECT_EQ(memcmp(got.back().pdu.value, "hello", 5), 0);

  // Each answered operation again as its single call, into fresh poisoned
  // outputs: the same result and the same bytes.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    // These rows are not repeated: the silent field would wait out its deadline again, and kind 99
    // and type 42 have no single call.
    if (c.want == TQ_ERR_TIMEOUT || c.op.kind > TQ_BATCH_FIELDINFO_BYINDEX || c.op.type == 42)
      continue;
    SCOPED_TRACE(c.what);
    tq_batch_op op = c.op;
    Outputs o;
    wire(&op, &o, c);
    EXPECT_EQ(single(h, op), c.want);
    // The whole buffer is compared, not just the value. For a failed operation this means that
    // both ways left the same bytes behind.
    EXPECT_EQ(memcmp(o.out, batch_out[i].out, sizeof o.out), 0);
    EXPECT_EQ(o.type, batch_out[i].type);
    EXPECT_EQ(o.len, batch_out[i].len);
    EXPECT_EQ(memcmp(o.name, batch_out[i].name, sizeof o.name), 0);
  }
  tq_destroy(h);
}

// The daemon goes away after the first request's answer: the answered
// operation keeps its result, the others end with TQ_ERR_SHUTDOWN, as
// waiting single calls do.
TEST(Batch, LostConnectionEndsTheRest) {
  FakeDaemon d;
  d.set_handler([](const Request &r) -> Replies {
    // "ok_int" is answered at once and "silent" never, so operations 1 and 2 are still waiting
    // when the connection closes.
    if (std::string(r.pdu.field) == "ok_int") return scripted(r);
    return {};
  });
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  int32_t a = 0, b = 0, c = 0;
  tq_batch_op ops[3] = {get("ok_int", TQ_TYPE_INT), get("silent", TQ_TYPE_INT),
                        get("silent", TQ_TYPE_INT)};
  ops[0].out = &a;
  ops[1].out = &b;
  ops[2].out = &c;
  // A thread of its own, since tq_batch_exec blocks this one. It closes only after all three
  // requests have arrived, so the loss hits operations already sent.
  std::thread closer([&d] {
    if (d.wait_packets(3)) d.close_connections();
  });
  EXPECT_EQ(tq_batch_exec(h, ops, 3), TQ_ERR_SHUTDOWN);
  closer.join();
  EXPECT_EQ(ops[0].result, TQ_ERR_NONE);
  EXPECT_EQ(a, 42);
  EXPECT_EQ(ops[1].result, TQ_ERR_SHUTDOWN);
  EXPECT_EQ(ops[2].result, TQ_ERR_SHUTDOWN);
  // Later batches are refused without sending.
  ops[0].result = TQ_ERR_NONE;
  // The result was set to TQ_ERR_NONE just before, so the TQ_ERR_SHUTDOWN read next must come from
  // this call.
  EXPECT_EQ(tq_batch_exec(h, ops, 1), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(ops[0].result, TQ_ERR_SHUTDOWN);
  tq_destroy(h);
}

TEST(Batch, BadHandleAndEmptyBatches) {
  FakeDaemon d;
  d.set_handler(scripted);
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  int32_t v = 0;
  tq_batch_op ops[2] = {get("ok_int", TQ_TYPE_INT), get("ok_int", TQ_TYPE_INT)};
  ops[0].out = ops[1].out = &v;
  ops[0].result = ops[1].result = TQ_ERR_NONE;

  // Even without a handle the results are written, to every operation of the array.
  EXPECT_EQ(tq_batch_exec(nullptr, ops, 2), TQ_ERR_INVALID);
  EXPECT_EQ(ops[0].result, TQ_ERR_INVALID);
  EXPECT_EQ(ops[1].result, TQ_ERR_INVALID);
  // A null array is refused only when n says there is something in it; with n == 0 it is an empty
  // batch and succeeds.
  EXPECT_EQ(tq_batch_exec(h, nullptr, 2), TQ_ERR_INVALID);
  EXPECT_EQ(tq_batch_exec(h, nullptr, 0), TQ_ERR_NONE);
  EXPECT_EQ(tq_batch_exec(h, ops, 0), TQ_ERR_NONE);
  // The value is still the one left by the call with the null handle.
  EXPECT_EQ(ops[0].result, TQ_ERR_INVALID) << "n == 0 writes nothing";
  EXPECT_EQ(d.packet_count(), 0u);

  // A live handle: both go out and succeed.
  EXPECT_EQ(tq_batch_exec(h, ops, 2), TQ_ERR_NONE);
  EXPECT_EQ(ops[0].result, TQ_ERR_NONE);
  EXPECT_EQ(ops[1].result, TQ_ERR_NONE);
  EXPECT_EQ(d.packet_count(), 2u);
  tq_destroy(h);
}

// Many operations in one batch, more than the control pipe and the
// worker's batches hold at once: every one is answered with its own value.
TEST(Batch, LargeBatchAnswersEveryOperation) {
  FakeDaemon d;
  d.set_handler([](const Request &r) -> Replies {
    muxdx_pdu p = tqtest::response_to(r.pdu, MUXDX_RES_OK);
    // The answer depends on the row, 0 for row 0 and 1497 for row 499, so an answer given to the
    // wrong operation is noticed.
    const int32_t v = static_cast<int32_t>(r.pdu.row) * 3;
    p.value_type = TQ_TYPE_INT;
    p.value_len = 4;
    memcpy(p.value, &v, 4);
    return {tqtest::encode(p)};
  });
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  constexpr uint32_t kN = 500;
  std::vector<tq_batch_op> ops(kN);
  // Full size from the start, since each operation keeps the address of its element. The fill of
  // -1 is no row's answer.
  std::vector<int32_t> vals(kN, -1);
  for (uint32_t i = 0; i < kN; ++i) {
    ops[i] = get("v", TQ_TYPE_INT);
    ops[i].row = i;
    ops[i].out = &vals[i];
  }
  EXPECT_EQ(tq_batch_exec(h, ops.data(), kN), TQ_ERR_NONE);
  for (uint32_t i = 0; i < kN; ++i) {
    EXPECT_EQ(ops[i].result, TQ_ERR_NONE) << i;
    EXPECT_EQ(vals[i], static_cast<int32_t>(i * 3)) << i;
  }
  tq_destroy(h);
}

// The C++ client: get_many gives one result per field, in order, each as
// get<T> gives it; exec runs hand-made operations; a closed client's batch
// fails every operation with TQ_ERR_INVALID.
TEST(Batch, ClientGetManyAndExec) {
  FakeDaemon d;
  d.set_handler(scripted);
  auto c = tq::client::open(d.path());
  ASSERT_TRUE(c);
  // "ok_int" stands at both ends: a repeated field gets a result of its own, and the failures
  // between do not disturb it.
  const std::string_view fields[] = {"ok_int", "nf", "other_type", "ok_int"};
  const std::vector<tq::result<int32_t>> got = c->get_many<int32_t>("t", 3, fields);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value_or(-1), 42);
  EXPECT_EQ(got[1].error(), TQ_ERR_NOT_FOUND);
  EXPECT_EQ(got[2].error(), TQ_ERR_TYPE);
  EXPECT_EQ(got[3].value_or(-1), 42);
  for (size_t i = 0; i < 4; ++i) {
    const tq::result<int32_t> one = c->get<int32_t>("t", 3, fields[i]);
    EXPECT_EQ(one.error(), got[i].error()) << fields[i];
  }
  // Rows are sent as given.
  const tq::client::field_ref refs[] = {{7, "ok_int"}, {9, "ok_int"}};
  // The daemon's log already holds the requests made above, so the new ones are found from this
  // offset on.
  const size_t before = d.packet_count();
  EXPECT_EQ(c->get_many<uint32_t>("t", refs).size(), 2u);
  ASSERT_TRUE(d.wait_packets(before + 2));
  const std::vector<Request> sent = d.packets();
  EXPECT_EQ(sent[before].pdu.row, 7u);
  EXPECT_EQ(sent[before + 1].pdu.row, 9u);

  int32_t v = 0;
  tq_batch_op ops[2] = {get("ok_int", TQ_TYPE_INT), get("nf", TQ_TYPE_INT)};
  // Both operations share v: it must still be 42 afterwards, so the failed get may not have
  // written to it.
  ops[0].out = ops[1].out = &v;
  const tq::result<void> r = c->exec(ops);
  EXPECT_EQ(r.error(), TQ_ERR_NOT_FOUND);
  EXPECT_EQ(ops[0].result, TQ_ERR_NONE);
  EXPECT_EQ(v, 42);

  c->close();
  // A closed client still writes the results; the first one was TQ_ERR_NONE until this call.
  EXPECT_EQ(c->exec(ops).error(), TQ_ERR_INVALID);
  EXPECT_EQ(ops[0].result, TQ_ERR_INVALID);
  EXPECT_EQ(c->get_many<int32_t>("t", 3, fields)[0].error(), TQ_ERR_INVALID);
}

}  // namespace
