// Codec benchmark: encode and parse of a typical get request and get
// response. Every allocation of the process goes through the malloc below;
// the "allocs" counter is the number made inside the timed loop.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tq.h"

// The glibc allocator itself, which the replacements below forward to; calling malloc from inside
// them would recurse without end.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);

namespace {
// Constant-initialized, so it is ready for allocations made before any constructor has run.
std::atomic<uint64_t> g_allocs{0};
}

// Also counts allocations made inside libraries that call malloc. free needs no replacement, since
// the memory still comes from glibc.
extern "C" void *malloc(size_t size) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Counts one per call, even when the block is resized in place.
extern "C" void *realloc(void *ptr, size_t size) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}

namespace {

muxdx_pdu get_request() {
  muxdx_pdu p;
  memset(&p, 0, sizeof p);
  p.kind = MUXDX_PDU_GET;
  strcpy(p.table, "net");
  strcpy(p.field, "mtu");
  p.row = 1;
  p.cookie = 12;
  return p;
}

muxdx_pdu get_response() {
  muxdx_pdu p = get_request();
  p.kind = MUXDX_PDU_GET_RSP;
  p.value_type = TQ_TYPE_INT;
  p.value_len = 4;
  const uint32_t mtu = 1500;
  // Copied in host byte order; value_len above must equal the four bytes written here.
  memcpy(p.value, &mtu, sizeof mtu);
  return p;
}

void report(benchmark::State &state, uint64_t allocs_before, int bytes) {
  // A total for the whole loop, not per iteration: one allocation per pass over 1000 passes
  // reports 1000.
  state.counters["allocs"] =
      static_cast<double>(g_allocs.load(std::memory_order_relaxed) - allocs_before);
  state.counters["pdu_bytes"] = bytes;
}

void encode(benchmark::State &state, const muxdx_pdu &pdu) {
  uint8_t buf[MUXDX_MAX_PDU_LEN];
  int n = 0;
  // Read just before the loop, so setup done earlier is not counted.
  const uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // These barriers stop the compiler from assuming the input is unchanged between passes or
    // dropping a result nobody uses.
    benchmark::DoNotOptimize(&pdu);
    n = muxdx_encode_pdu(buf, sizeof buf, &pdu);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  report(state, before, n);
  if (n <= 0) state.SkipWithError("encoding failed");
}

void parse(benchmark::State &state, const muxdx_pdu &pdu) {
  uint8_t buf[MUXDX_MAX_PDU_LEN];
  // Encoded once, outside the timed loop, so that only parsing is measured, on bytes the encoder
  // itself produced.
  const int n = muxdx_encode_pdu(buf, sizeof buf, &pdu);
  muxdx_pdu out;
  int rc = 0;
  const uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buf);
    rc = muxdx_parse_pdu(buf, static_cast<uint32_t>(n), &out);
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  report(state, before, n);
  // Checked after the loop to keep the branch out of the timing; rc is the result of the last
  // pass.
  if (rc != 0) state.SkipWithError("parse failed");
}

void BM_EncodeGetRequest(benchmark::State &state) {
  // The temporary PDU lives until encode returns, so the reference stays valid through the loop.
  encode(state, get_request());
}
void BM_ParseGetRequest(benchmark::State &state) {
  parse(state, get_request());
}
void BM_EncodeGetResponse(benchmark::State &state) {
  encode(state, get_response());
}
void BM_ParseGetResponse(benchmark::State &state) {
  parse(state, get_response());
}

BENCHMARK(BM_EncodeGetRequest);
BENCHMARK(BM_ParseGetRequest);
BENCHMARK(BM_EncodeGetResponse);
BENCHMARK(BM_ParseGetResponse);

}  // namespace

BENCHMARK_MAIN();
