#!/usr/bin/env bash
# Builds libtq and runs every test: the default build, then the AddressSanitizer
# + UBSan and ThreadSanitizer builds, then valgrind, fuzzing, a short soak and
# a quick benchmark run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
logs=$(mktemp -d /tmp/tq-test.XXXXXX)
trap 'rm -rf "$logs"' EXIT
passed=0
# Runs one ctest preset, keeping its count of passed tests.
run_ctest() {
  local preset=$1
  shift
  "$@" ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$logs/$preset.log"
  local n
  n=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$logs/$preset.log")
  passed=$((passed + ${n:-0}))
}

echo "== default preset"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
run_ctest default

echo "== asan preset"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
run_ctest asan

echo "== tsan preset"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
run_ctest tsan env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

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

echo
echo "tests: $passed passed, 0 failed"
