#!/usr/bin/env bash
# Builds libtq and runs every test: the default build, then the AddressSanitizer
# + UBSan and ThreadSanitizer builds, then valgrind, fuzzing, a short soak and
# a quick benchmark run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

echo "== default preset"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== asan preset"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== tsan preset"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j "$jobs"

if [ -x scripts/valgrind.sh ]; then
  echo "== valgrind"
  scripts/valgrind.sh
fi
if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh "${TQ_FUZZ_SECONDS:-60}"
fi
if [ -x scripts/soak.sh ]; then
  echo "== soak"
  scripts/soak.sh "${TQ_SOAK_SECONDS:-60}"
fi
if [ -x bench/run.sh ]; then
  echo "== benchmarks (quick)"
  bench/run.sh --quick
fi
