// Clock and order statistics shared by every suite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqbench {

// CLOCK_MONOTONIC in nanoseconds.
int64_t now_ns();
// Sleeps for ns nanoseconds (resumed after a signal).
void sleep_ns(int64_t ns);

// The q-quantile (0 < q <= 1) by the nearest-rank rule; NAN when v is empty.
double quantile(std::vector<double> v, double q);
// The median (mean of the two middle values for an even count); NAN when empty.
double median(const std::vector<double> &v);
double vmin(const std::vector<double> &v);  // NAN when empty
double vmax(const std::vector<double> &v);  // NAN when empty

// A figure for the table: four significant digits at most, "-" for NAN.
std::string fmt(double v);

}  // namespace tqbench
