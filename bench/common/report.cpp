/*
 * Collects what the suites measure and renders it as a text table or a JSON file. Suites fetch a
 * figure or ratio by its name or key and append a value per round; medians are taken only at
 * output, when settle also turns ratio rounds into flat keys. NAN marks a missing value, shown as
 * a dash in the table and as -1 in JSON. Lookups are linear scans, and output keeps insertion
 * order.
 */
#include "common/report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/stats.h"

namespace tqbench {

// The first call fixes unit, has_p99 and note; later calls with the same name get the existing
// figure and their other arguments are ignored.
Figure &Report::fig(const std::string &name, const std::string &unit, bool has_p99,
                    const std::string &note) {
  for (auto &f : figures_)
    if (f.name == name) return f;
  figures_.push_back(Figure{name, unit, note, {}, {}, has_p99});
  return figures_.back();
}

Ratio &Report::ratio(const std::string &key, const std::string &name, const std::string &goal,
                     double limit, bool upper) {
  for (auto &r : ratios_)
    if (r.key == key) return r;
  ratios_.push_back(Ratio{key, name, goal, limit, upper, {}});
  return ratios_.back();
}

const Ratio *Report::find_ratio(const std::string &key) const {
  for (auto &r : ratios_)
    if (r.key == key) return &r;
  return nullptr;
}

void Report::key(const std::string &k, double v) {
  for (auto &p : keys_)
    if (p.first == k) {
      p.second = v;
      return;
    }
  keys_.emplace_back(k, v);
}

double Report::value(const std::string &k) const {
  for (auto &p : keys_)
    if (p.first == k) return p.second;
  return NAN;
}

void Report::require(const std::string &k) {
  for (auto &r : required_)
    if (r == k) return;
  required_.push_back(k);
}

// A NAN value is dropped, so a goal that was not measured is left out instead of shown as missed.
void Report::goal(const std::string &label, double value, const std::string &goal_text, bool met) {
  if (!std::isnan(value)) goals_.push_back(Goal{label, value, goal_text, met});
}

// Recomputes from all rounds, so running it for both write_json and print gives the same keys. A
// ratio without rounds leaves its key alone, so a required one still shows up as not measured.
void Report::settle() {
  for (auto &r : ratios_)
    if (!r.rounds.empty()) key(r.key, median(r.rounds));
}

void Report::print(const RunInfo &info) {
  settle();
  printf("\nlibtq benchmark: %ld online CPUs, %ld usable%s%s, %s run\n", info.cpus,
         info.usable_cpus, info.pin.empty() ? "" : ", pinned to ", info.pin.c_str(),
         info.quick ? "quick" : "full");
  bool any_figure = false;
  for (auto &f : figures_) any_figure = any_figure || !f.med.empty();
  if (any_figure)
    printf("\n%-62s %-9s %10s %10s %21s %6s  %s\n", "figure", "unit", "median", "p99",
           "min-max of medians", "rounds", "note");
  for (auto &f : figures_) {
    if (f.med.empty()) continue;
    std::string mm = fmt(vmin(f.med)) + " - " + fmt(vmax(f.med));
    printf("%-62s %-9s %10s %10s %21s %6zu  %s\n", f.name.c_str(), f.unit.c_str(),
           fmt(median(f.med)).c_str(), f.has_p99 ? fmt(median(f.p99)).c_str() : "-", mm.c_str(),
           f.med.size(), f.note.c_str());
  }
  bool any_ratio = false;
  for (auto &r : ratios_) any_ratio = any_ratio || !r.rounds.empty();
  if (any_ratio)
    printf("\n%-62s %10s %21s %8s %6s\n", "ratio (paired, per round)", "median", "min-max", "goal",
           "met");
  for (auto &r : ratios_) {
    if (r.rounds.empty()) continue;
    double m = median(r.rounds);
    std::string mm = fmt(vmin(r.rounds)) + " - " + fmt(vmax(r.rounds));
    const char *met = "";
    // A NAN limit leaves the column blank. With upper set, a median of 1.3 meets a limit of 1.4;
    // without it, 0.5 meets 0.5 but 0.4 does not.
    if (!std::isnan(r.limit)) met = (r.upper ? m <= r.limit : m >= r.limit) ? "yes" : "NO";
    printf("%-62s %10s %21s %8s %6s\n", r.name.c_str(), fmt(m).c_str(), mm.c_str(), r.goal.c_str(),
           met);
  }
  if (!goals_.empty()) {
    printf("\n%-62s %10s %8s %6s\n", "other goals", "value", "goal", "met");
    for (auto &g : goals_)
      printf("%-62s %10s %8s %6s\n", g.label.c_str(), fmt(g.value).c_str(), g.goal.c_str(),
             g.met ? "yes" : "NO");
  }
  if (!notes_.empty()) {
    printf("\nnotes:\n");
    for (auto &n : notes_) printf("  - %s\n", n.c_str());
  }
  fflush(stdout);
}

namespace {

// Six significant digits, as the figures carry no more; -1 stands for a
// value that was not measured.
nlohmann::ordered_json jnum(double v) {
  // JSON has no NAN or infinity; the pinned pass in main.cpp turns -1 back into NAN.
  if (std::isnan(v) || std::isinf(v)) return -1;
  char b[64];
  // Rounds by way of text: 1234.5678 becomes "1234.57", which is then parsed back to a double.
  snprintf(b, sizeof b, "%.6g", v);
  return strtod(b, nullptr);
}

nlohmann::ordered_json jarr(const std::vector<double> &v) {
  auto a = nlohmann::ordered_json::array();
  for (double x : v) a.push_back(jnum(x));
  return a;
}

}  // namespace

bool Report::write_json(const std::string &path, const RunInfo &info) {
  // Has to come before the required_ scan, or a ratio that does have rounds would be listed as not
  // measured.
  settle();
  std::vector<std::string> skipped;
  for (auto &k : required_)
    if (std::isnan(value(k))) {
      skipped.push_back(k);
      // Gives the key an entry in keys_, so the file also holds it as -1.
      key(k, NAN);
    }
  nlohmann::ordered_json j;
  j["cpus"] = info.cpus;
  j["usable_cpus"] = info.usable_cpus;
  j["quick"] = info.quick ? 1 : 0;
  j["pinned"] = info.pin;
  for (auto &p : keys_) j[p.first] = jnum(p.second);
  j["not_measured"] = skipped;
  auto figs = nlohmann::ordered_json::array();
  // Unlike print, this keeps figures without rounds: their statistics become -1 and their rounds
  // an empty array.
  for (auto &x : figures_)
    figs.push_back({{"name", x.name},
                    {"unit", x.unit},
                    {"median", jnum(median(x.med))},
                    {"p99", x.has_p99 ? jnum(median(x.p99)) : nlohmann::ordered_json(-1)},
                    {"min", jnum(vmin(x.med))},
                    {"max", jnum(vmax(x.med))},
                    {"rounds", jarr(x.med)},
                    {"note", x.note}});
  j["figures"] = figs;
  auto rr = nlohmann::ordered_json::object();
  // The pinned pass reads these arrays back by key to rebuild its ratios.
  for (auto &r : ratios_) rr[r.key] = jarr(r.rounds);
  j["ratio_rounds"] = rr;
  j["notes"] = notes_;
  FILE *f = fopen(path.c_str(), "we");
  if (!f) return false;
  // Texts we wrote ourselves; a stray invalid byte is replaced, not fatal.
  std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may reach the file only here, so a full disk can show up in fclose after fwrite
  // succeeded.
  if (fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace tqbench
