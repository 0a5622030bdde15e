/*
 * Reads the monotonic clock, sleeps, and computes order statistics that give NAN for no samples,
 * which fmt prints as a dash.
 */
#include "common/stats.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tqbench {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ns(int64_t ns) {
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  // nanosleep stores the time left in ts, so a retry after a signal sleeps only for the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // The rank counts from 1: 150 samples at q = 0.99 give ceil(148.5) = 149, hence index 148.
  size_t i = size_t(std::ceil(q * double(v.size())));
  if (i > 0) --i;
  if (i >= v.size()) i = v.size() - 1;
  return v[i];
}

double median(const std::vector<double> &v) {
  if (v.empty()) return NAN;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  size_t n = s.size();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

double vmin(const std::vector<double> &v) {
  return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

double vmax(const std::vector<double> &v) {
  return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

std::string fmt(double v) {
  if (std::isnan(v)) return "-";
  char b[64];
  double a = std::fabs(v);
  // Decimals shrink as the magnitude grows: 1.5 prints as 1.500, 150 as 150.0.
  snprintf(b, sizeof b, a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 10 ? "%.2f" : "%.3f", v);
  return b;
}

}  // namespace tqbench
