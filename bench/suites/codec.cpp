// The codec, from the Google Benchmark program muxdx_bench: its JSON output
// (5 repetitions) gives cpu time per PDU and the allocation counters.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/stats.h"

namespace tqbench {
namespace {

// The ctype functions take an int that must be EOF or fit an unsigned char; a plain char may be
// negative, so both callers convert through here.
unsigned char uchar(char c) {
  return static_cast<unsigned char>(c);
}

std::string lower(std::string t) {
  for (auto &c : t) c = char(tolower(uchar(c)));
  return t;
}

// Nanoseconds of a benchmark's time in time_unit.
double to_ns(double t, const std::string &unit) {
  // "ns" and any unit not listed fall through unchanged; 1.5 "us" becomes 1500.
  if (unit == "us") return t * 1e3;
  if (unit == "ms") return t * 1e6;
  if (unit == "s") return t * 1e9;
  return t;
}

// Google Benchmark writes NaN and inf for undefined values (the allocation
// counter of its cv aggregate), which JSON does not have: they become null.
std::string json_without_nan(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // An escaped character is copied together with its backslash, so \" inside a string does not
      // end it.
      if (c == '\\' && i + 1 < text.size())
        out += text[++i];
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    // A leading sign belongs to the word, since "-null" would not be JSON either: "-inf" becomes
    // "null".
    size_t j = i + (c == '-' || c == '+' ? 1 : 0);
    bool word = false;
    for (const char *w : {"NaN", "nan", "inf", "Inf", "infinity", "Infinity"}) {
      size_t n = strlen(w);
      // The character after the word must not be alphanumeric, so "inf" does not match the start
      // of "infinity" and the longer entry gets its turn.
      if (text.compare(j, n, w) == 0 && (j + n >= text.size() || !isalnum(uchar(text[j + n])))) {
        out += "null";
        // Stops on the word's last character because the loop then adds one: for "-inf," at i =
        // 10, j is 11 and i becomes 13, so the comma is read next.
        i = j + n - 1;
        word = true;
        break;
      }
    }
    if (!word) out += c;
  }
  return out;
}

}  // namespace

void suite_codec(Context &ctx) {
  for (const char *k : {"encode_ns", "parse_ns"}) ctx.rep.require(k);
  if (ctx.cfg.muxdx_bench.empty() || access(ctx.cfg.muxdx_bench.c_str(), X_OK) != 0) {
    ctx.rep.note("muxdx_bench not built (needs libbenchmark-dev): codec figures skipped");
    return;
  }
  // popen runs a shell; the quotes keep a path with spaces in one word.
  std::string cmd =
      "'" + ctx.cfg.muxdx_bench + "' --benchmark_format=json --benchmark_repetitions=5";
  if (ctx.quick()) cmd += " --benchmark_min_time=0.02";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // With exceptions off, bad JSON yields a discarded value, which is tested below along with the
  // exit status.
  auto doc = nlohmann::json::parse(json_without_nan(out), nullptr, false);
  if (st != 0 || doc.is_discarded() || !doc.contains("benchmarks") ||
      !doc["benchmarks"].is_array()) {
    ctx.rep.note("muxdx_bench failed; codec figures skipped");
    return;
  }
  double allocs = 0;
  bool any_alloc = false;
  std::vector<Figure *> figs;
  // One object per repetition (run_type "iteration"); the aggregates are skipped.
  for (const auto &b : doc["benchmarks"]) {
    // The object test comes first because value() throws on other JSON types.
    if (!b.is_object() || b.value("run_type", "") == "aggregate") continue;
    std::string name = b.value("run_name", "");
    if (name.empty()) name = b.value("name", "");
    if (name.empty() || !b.contains("cpu_time") || !b["cpu_time"].is_number()) continue;
    Figure &f = ctx.rep.fig("codec " + name, "ns", false);
    // Repetitions share one figure, so it is listed once. The pointers are used after later fig()
    // calls and must stay valid until then.
    if (std::find(figs.begin(), figs.end(), &f) == figs.end()) figs.push_back(&f);
    f.med.push_back(to_ns(b["cpu_time"].get<double>(), b.value("time_unit", "ns")));
    // every counter whose name mentions allocations
    for (const auto &[key, v] : b.items()) {
      if (!v.is_number() || lower(key).find("alloc") == std::string::npos) continue;
      double a = v.get<double>();
      // Tells a measured zero from no counter at all, as allocs starts at 0.
      any_alloc = true;
      allocs = std::max(allocs, a);
      f.note = key + " = " + fmt(a);
    }
  }
  double enc = NAN, par = NAN;
  for (Figure *f : figs) {
    std::string low = lower(f->name);
    double m = median(f->med);
    // NAN means none found yet and is tested first, because std::max(NAN, m) would stay NAN.
    // Medians of 30 and 42 give 42.
    if (low.find("encode") != std::string::npos) enc = std::isnan(enc) ? m : std::max(enc, m);
    if (low.find("parse") != std::string::npos) par = std::isnan(par) ? m : std::max(par, m);
  }
  ctx.rep.key("encode_ns", enc);
  ctx.rep.key("parse_ns", par);
  ctx.rep.key("codec_allocs", any_alloc ? allocs : NAN);
  ctx.rep.note(
      "codec: 5 repetitions of muxdx_bench (cpu time per PDU); encode_ns/parse_ns are the "
      "slowest of their benchmarks");
  // If no benchmark matched, enc is NAN and the comparison is false.
  ctx.rep.goal("codec encode, ns per PDU (slowest benchmark)", enc, "< 50", enc < 50);
  ctx.rep.goal("codec parse, ns per PDU (slowest benchmark)", par, "< 50", par < 50);
  ctx.rep.goal("codec allocations per operation", any_alloc ? allocs : NAN, "0", allocs == 0);
}

}  // namespace tqbench
