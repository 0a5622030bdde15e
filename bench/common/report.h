// What a run measured: figures, paired ratios, other goals, flat JSON keys
// and notes, and the two ways out (the text table, the JSON file).
#pragma once

#include <cmath>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace tqbench {

// One measured quantity: a value per round (and its p99 where it has one).
struct Figure {
  std::string name, unit, note;
  std::vector<double> med, p99;  // per round
  bool has_p99 = false;
};

// A ratio of two figures measured in alternating blocks, one value per round.
// Its median lands in the JSON under `key`.
struct Ratio {
  std::string key, name, goal;  // goal: "<= 3.0" or ">= 3", or empty
  double limit = NAN;           // NAN: no goal
  bool upper = true;            // the goal is value <= limit
  std::vector<double> rounds;
};

// A goal on a single value (not a ratio), shown under "other goals".
struct Goal {
  std::string label;
  double value = NAN;
  std::string goal;
  bool met = false;
};

// Header of the table and of the JSON file.
struct RunInfo {
  long cpus = 0;         // online
  long usable_cpus = 0;  // in the process's affinity mask: those it may run on
  bool quick = false;
  std::string pin;  // CPUs the run is pinned to, or empty
};

// Not thread-safe: suites fill it from their main thread.
class Report {
 public:
  // The figure of that name, created on first use. References stay valid.
  Figure &fig(const std::string &name, const std::string &unit, bool has_p99,
              const std::string &note = "");
  // The ratio of that key, created on first use. References stay valid.
  Ratio &ratio(const std::string &key, const std::string &name, const std::string &goal = "",
               double limit = NAN, bool upper = true);
  const Ratio *find_ratio(const std::string &key) const;
  // Sets the flat JSON key k (replacing an earlier value).
  void key(const std::string &k, double v);
  // The value of key k, or NAN.
  double value(const std::string &k) const;
  // Lists k in the JSON's "not_measured" when no value (or NAN) is set.
  void require(const std::string &k);
  void goal(const std::string &label, double value, const std::string &goal_text, bool met);
  void note(const std::string &text) { notes_.push_back(text); }

  // Copies every ratio's median into its key; done by print and write_json.
  void settle();
  void print(const RunInfo &info);
  // false (errno set) when the file cannot be written.
  bool write_json(const std::string &path, const RunInfo &info);

 private:
  std::deque<Figure> figures_;  // deque: references stay valid as figures are added
  std::deque<Ratio> ratios_;
  std::vector<Goal> goals_;
  std::vector<std::string> notes_;
  std::vector<std::string> required_;
  std::vector<std::pair<std::string, double>> keys_;  // in the order they were set
};

}  // namespace tqbench
