// What every suite is given: the options of the run, the report it fills,
// and the peers of the run (the server child's sockets in a private
// directory, the optional tqd and redis-server).
#pragma once

#include <algorithm>
#include <string>

#include "common/peers.h"
#include "common/report.h"

namespace tqbench {

struct Config {
  bool quick = false;
  bool quiet = false;
  std::string json;               // also write the figures to this file
  std::string tqd_socket;         // a running tqd, or empty
  std::string tqd_bin;            // a tqd program the suites may start themselves, or empty
  std::string redis_socket;       // a running redis-server, or empty
  std::string muxdx_bench;        // the codec's Google Benchmark program, or empty
  std::string suites;             // comma-separated names to run; empty: all
  std::string pin;                // CPUs to pin to ("0,1"), or empty
  bool pinned_pass = true;        // rerun the latency suite pinned to CPUs 0 and 1
  int rounds = 0;                 // > 0: rounds of every suite (at least 5)
  bool round_trips_only = false;  // the async suite measures its round trips only
};

struct Context {
  Config cfg;
  Report rep;
  std::string dir;                // private directory of this run, removed at the end
  FloodControl *flood = nullptr;  // shared with the server child

  std::string raw() const { return raw_socket(dir); }
  std::string resp() const { return resp_socket(dir); }
  std::string raw_mmsg() const { return raw_mmsg_socket(dir); }
  std::string resp_mmsg() const { return resp_mmsg_socket(dir); }
  bool quick() const { return cfg.quick; }
  // Rounds of a suite: --rounds when given (at least 5), else quick or full.
  int rounds_or(int quick_rounds, int full_rounds) const {
    if (cfg.rounds > 0) return std::max(5, cfg.rounds);
    return cfg.quick ? quick_rounds : full_rounds;
  }
};

}  // namespace tqbench
