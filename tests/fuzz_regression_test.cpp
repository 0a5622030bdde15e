// The fuzz targets' entry points, built without libFuzzer, on every input of
// the checked-in seed corpus and on a table of regression inputs. A target
// checks its own invariants and aborts with a message on a violation, so an
// input that breaks it ends this program; the sanitizer builds add what the
// fuzzing build would see (reads past an input, races, leaks).
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "seeds.h"
#include "support/pdus.h"
#include "support/thread_probe.h"
#include "support/wait.h"
#include "tq.h"

// The fuzzers' LLVMFuzzerTestOneInput, renamed by the build.
extern "C" int tq_async_rx_fuzz_one_input(const uint8_t *data, size_t size);
extern "C" int tq_muxdx_fuzz_one_input(const uint8_t *data, size_t size);
extern "C" int tq_rx_fuzz_one_input(const uint8_t *data, size_t size);

namespace {

using tqtest::Bytes;
using Entry = int (*)(const uint8_t *, size_t);

Entry entry_of(const std::string &target) {
  if (target == "async_rx_fuzz") return tq_async_rx_fuzz_one_input;
  if (target == "muxdx_fuzz") return tq_muxdx_fuzz_one_input;
  if (target == "rx_fuzz") return tq_rx_fuzz_one_input;
  return nullptr;
}

// rx_fuzz requires that an input leaves no thread behind. A sanitizer may
// start a helper thread of its own with the first thread the process
// creates; have that happen before the first input.
void start_sanitizer_threads() {
  static const bool done = [] {
    long tid = 0;
    std::thread([&tid] { tid = tqtest::current_tid(); }).join();
    return tqtest::wait_until([tid] { return !tqtest::thread_alive(tid); });
  }();
  (void)done;
}

// Runs one input from an exact-size heap copy, so that a read past its end
// is seen by the address sanitizer.
int run(Entry entry, const Bytes &input) {
  start_sanitizer_threads();
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.empty() ? 1 : input.size()]);
  std::copy(input.begin(), input.end(), copy.get());
  return entry(copy.get(), input.size());
}

std::string corpus_dir(const std::string &target) {
  return std::string(TQ_SOURCE_DIR) + "/fuzz/corpus/" + target;
}

// Every regular file of dir, by name.
std::map<std::string, Bytes> read_dir(const std::string &dir) {
  std::map<std::string, Bytes> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
    out[e->d_name] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return out;
}

// Makes dir hold exactly the seeds.
void write_dir(const std::string &dir, const std::vector<tqfuzz::Seed> &seeds) {
  mkdir(dir.c_str(), 0755);
  const std::string prefix = dir + "/";
  for (const auto &[name, bytes] : read_dir(dir)) unlink((prefix + name).c_str());
  for (const tqfuzz::Seed &s : seeds) {
    std::ofstream out(dir + "/" + s.name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(s.bytes.data()),
              static_cast<std::streamsize>(s.bytes.size()));
  }
}

// ---- the seeds ----------------------------------------------------------------

TEST(FuzzSeeds, SamplePdusAreValidAndEncodeAsTheyParse) {
  std::set<std::string> names;
  for (const tqtest::SamplePdu &s : tqtest::sample_pdus()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(names.insert(s.name).second) << "name used twice";
    const Bytes wire = tqtest::encode(s.pdu);
    ASSERT_FALSE(wire.empty());
    muxdx_pdu back;
    ASSERT_EQ(muxdx_parse_pdu(wire.data(), static_cast<uint32_t>(wire.size()), &back), 0);
    EXPECT_EQ(back.kind, s.pdu.kind);
    EXPECT_EQ(tqtest::encode(back), wire);
  }
  std::set<uint32_t> kinds;
  for (const tqtest::SamplePdu &s : tqtest::sample_pdus()) kinds.insert(s.pdu.kind);
  EXPECT_EQ(kinds.size(), size_t{MUXDX_PDU_KINDS}) << "a kind without a sample";
}

// fuzz/corpus/ is what seeds.h generates. With TQ_WRITE_FUZZ_SEEDS set in
// the environment the directories are rewritten first.
TEST(FuzzSeeds, CheckedInCorpusIsTheGeneratedOne) {
  const bool write = getenv("TQ_WRITE_FUZZ_SEEDS") != nullptr;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // Values are carried as the bytes they have in memory, so the seeds made
  // here differ from the checked-in ones, written on a little-endian
  // machine. The checked-in inputs still run below.
  if (!write) GTEST_SKIP() << "the checked-in corpus holds little-endian values";
#endif
  for (const tqfuzz::Target &t : tqfuzz::targets()) {
    SCOPED_TRACE(t.name);
    const std::vector<tqfuzz::Seed> seeds = t.seeds();
    if (write) write_dir(corpus_dir(t.name), seeds);
    std::map<std::string, Bytes> want;
    for (const tqfuzz::Seed &s : seeds) {
      EXPECT_TRUE(want.emplace(s.name, s.bytes).second) << s.name << " named twice";
      EXPECT_LE(s.bytes.size(), 4096u) << s.name << " is longer than the fuzzers' -max_len";
    }
    EXPECT_EQ(read_dir(corpus_dir(t.name)), want)
        << "fuzz/corpus/" << t.name << " differs from seeds.h; regenerate it with "
        << "TQ_WRITE_FUZZ_SEEDS=1 fuzz_regression_test --gtest_filter=FuzzSeeds.*";
  }
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, EveryInputPasses) {
  const Entry entry = entry_of(GetParam());
  ASSERT_NE(entry, nullptr);
  const std::map<std::string, Bytes> inputs = read_dir(corpus_dir(GetParam()));
  EXPECT_FALSE(inputs.empty()) << "no seeds in fuzz/corpus/" << GetParam();
  for (const auto &[name, bytes] : inputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(entry, bytes), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values("async_rx_fuzz", "muxdx_fuzz", "rx_fuzz"),
                         [](const auto &info) { return info.param; });

// ---- the regressions ----------------------------------------------------------

// An input that broke a target once (a crash file reduced with -minimize_crash)
// or that stands at a place where a fault would break it.
struct Regression {
  const char *target;
  const char *name;
  Bytes input;
  const char *guards;  // what a fault there would look like
};

Bytes bytes_of(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Regression> regressions() {
  using tqfuzz::Script;
  using tqtest::text_bytes;
  const Bytes int4 = tqtest::raw_bytes<uint32_t>(1500);
  return {
      {"muxdx_fuzz",
       "text_header_without_data",
       {'G', 'T', 0x00, 0x03},
       "a text item cut before its data leaves the table without its NUL"},
      {"muxdx_fuzz",
       "text_cut_after_one_byte",
       {'N', 'T', 0x00, 0x3f, 'a'},
       "a text cut short is read past the packet or left unterminated"},
      {"muxdx_fuzz", "field_of_63_then_cut", bytes_of({{'G', 'F', 0x00, 0x3f}, Bytes(62, 'f')}),
       "the longest field one byte short is read past the packet"},
      {"muxdx_fuzz",
       "number_cut_short",
       {'g', 'R', 0x00, 0x01, 0x00, 'C', 0x00, 0x04, 0x01},
       "a number item cut short is read past the packet"},
      {"muxdx_fuzz",
       "length_item_of_four_bytes",
       {'i', 'R', 0x00, 0x01, 0x00, 'L', 0x00, 0x04, 0xff, 0xff, 0xff, 0xff},
       "a length beyond the record's value reaches the encoder"},
      {"muxdx_fuzz", "value_exactly_256",
       bytes_of(
           {{'g', 'R', 0x00, 0x01, 0x00, 'C', 0x00, 0x01, 0x02, 'V', 0x01, 0x00}, Bytes(256, 'v')}),
       "the largest value is cut or overflows the record on the way back"},
      {"rx_fuzz", "names_of_64_and_99_to_the_subscriber",
       Script().subscriber(true).notify(64, 99).notify(99, 64).end().bytes(),
       "a notification name over 63 characters reaches the subscriber"},
      {"rx_fuzz", "answer_in_a_packet_of_exactly_32768_bytes",
       Script().call(0).long_answer(0, 64).end().bytes(),
       "a packet that just fills the receive buffer is cut, and its answer lost"},
      {"rx_fuzz", "answer_sent_before_its_request",
       Script().stray(MUXDX_PDU_GET_RSP, 10).call(0).end().bytes(),
       "an answer to the first cookie, sent before the call, may be taken by it when the "
       "worker reads it late; the script must allow both outcomes"},
      {"rx_fuzz", "answer_in_front_of_a_packet_of_32769_bytes",
       Script().call(1, 255).long_answer(0, 65).end().bytes(),
       "a packet one byte over the receive buffer is read past it, or its call hangs"},
      {"rx_fuzz", "answer_with_value_over_the_buffer",
       Script()
           .call(1, 3)
           .call(5, 2)
           .answer(0, 0, TQ_TYPE_STRING, Bytes(256, 's'))
           .answer(1, 0, TQ_TYPE_ENUM, Bytes(256, 'e'))
           .end()
           .bytes(),
       "a value longer than the caller's buffer is written past it"},
      {"rx_fuzz", "fixed_size_answers_of_the_wrong_size",
       Script()
           .call(2)
           .call(3)
           .call(4)
           .answer(0, 0, TQ_TYPE_MAC, Bytes(2, 1))
           .answer(1, 0, TQ_TYPE_IPV6, Bytes(200, 2))
           .answer(2, 0, TQ_TYPE_INT64, {})
           .end()
           .bytes(),
       "a MAC, IPv6 or 64-bit answer of another length is copied at its own length"},
      {"rx_fuzz", "answer_then_close_with_calls_waiting",
       Script().call(0).call(0).call(8).answer(1, 0, TQ_TYPE_INT, int4).end().bytes(),
       "a waiting call hangs or an answered one loses its answer at the close"},
      {"rx_fuzz", "destroy_with_calls_and_notifications",
       Script().subscriber(true).call(0).call(9).notify(5, 5).notify(5, 5).destroy().bytes(),
       "tq_destroy with waiting calls hangs, or a callback runs after it"},
      {"rx_fuzz", "subscriber_removed_while_notifications_queue",
       Script()
           .subscriber(true)
           .notify(1, 1)
           .notify(2, 2)
           .subscriber(false)
           .notify(3, 3)
           .call(0)
           .answer(0, 0, TQ_TYPE_INT, int4)
           .end()
           .bytes(),
       "a removed subscriber still runs, or the change waits forever"},
      {"rx_fuzz", "answer_of_a_request_kind",
       Script()
           .call(0)
           .raw(text_bytes("G"))
           .stray(MUXDX_PDU_GET, 10)
           .answer(0, 0, 0, {})
           .end()
           .bytes(),
       "a request-kind packet or a bare lead byte is taken as an answer"},
  };
}

class FuzzRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(FuzzRegression, Passes) {
  const Regression &r = GetParam();
  const Entry entry = entry_of(r.target);
  ASSERT_NE(entry, nullptr) << r.target;
  SCOPED_TRACE(r.guards);
  EXPECT_EQ(run(entry, r.input), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, ::testing::ValuesIn(regressions()),
                         [](const auto &info) {
                           return std::string(info.param.target) + "_" + info.param.name;
                         });

}  // namespace
