#!/usr/bin/env bash
# Builds libtq and runs every check, each as one suite: formatting and
# clang-tidy, the default build's tests, the AddressSanitizer + UBSan and
# ThreadSanitizer builds, the cross builds for 32-bit big-endian MIPS,
# 32-bit ARM and 64-bit ARM (tests under qemu-user) each with the size
# budget of its device-size-* library, valgrind, fuzzing, a short soak,
# the planted faults of tests/mutants/ (scripts/mutate.sh), a quick
# benchmark run, the Python package's pytest suite
# (skipped with a note where Python's development files or pybind11 are
# missing), and the Debian packages built, checked with lintian, unpacked
# and used (scripts/package_test.sh). A failing suite does not stop the
# others; the closing line counts them all, the lines before it name each
# test that failed in a build's suite, and the exit status is 0 only when
# every suite passed.
#
#   scripts/test.sh
#   scripts/test.sh --loaded     every suite with every CPU kept busy
#
# --loaded (or TQ_LOADED=1) runs it all under scripts/load.sh: a busy loop
# per CPU, at the tests' own priority, for as long as the run lasts, so
# that a test which waits for a time or an order instead of the event it
# needs fails here rather than on a busy CI machine. Under taskset it
# loads only the CPUs given (taskset -c 0 scripts/test.sh --loaded: one).
#
# Environment: TQ_JOBS (default: the number of processors) sets build and
# test parallelism, and the soak's model processes (TQ_SOAK_JOBS); TQ_FUZZ_SECONDS and TQ_SOAK_SECONDS (default 60) the
# length of the fuzz runs and the soak; TQ_CROSS (default
# "cross-mips cross-armhf cross-arm64") the cross presets to run.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--loaded" ]; then
  TQ_LOADED=1
  shift
fi
if [ "${TQ_LOADED:-0}" != 0 ] && [ -z "${TQ_UNDER_LOAD:-}" ]; then
  TQ_UNDER_LOAD=1 exec scripts/load.sh "$PWD/scripts/test.sh" "$@"
fi
scripts/deps.sh || exit 1
jobs=${TQ_JOBS:-$(nproc)}
logs=$(mktemp -d /tmp/tq-test.XXXXXX)
trap 'rm -rf "$logs"' EXIT

passed_suites=()
failed_suites=()
tests_passed=0
tests_failed=0
sizes=()

# suite NAME COMMAND...: runs one suite and keeps its outcome.
suite() {
  local name=$1
  shift
  echo
  echo "== $name"
  if "$@"; then
    passed_suites+=("$name")
  else
    echo "== $name FAILED"
    failed_suites+=("$name")
  fi
}

# preset NAME [VAR=VALUE...]: configures, builds and tests one preset (the
# variables go to ctest's environment) and counts its tests.
preset() {
  local name=$1
  shift
  cmake --preset "$name" >"$logs/$name.configure" 2>&1 || { cat "$logs/$name.configure"; return 1; }
  cmake --build --preset "$name" -j "$jobs" || return 1
  # (the Lua module's tests are a suite of their own: lua)
  env "$@" ctest --preset "$name" -j "$jobs" -LE '^lua$' 2>&1 | tee "$logs/$name.log"
  local rc=${PIPESTATUS[0]}
  local counts
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' \
    "$logs/$name.log")
  if [ -n "$counts" ]; then
    local failed total
    read -r failed total <<<"$counts"
    tests_failed=$((tests_failed + failed))
    tests_passed=$((tests_passed + total - failed))
  fi
  if [ -f "build/$name/libtq-size.txt" ]; then
    sizes+=("$(cat "build/$name/libtq-size.txt")")
  fi
  ((rc == 0)) || failed_tests "$name" "$logs/$name.log" >>"$logs/failed-tests"
  return "$rc"
}

# failed_tests PRESET LOG: each test that failed in a ctest log, with the
# first lines it printed (gtest's own progress lines left out), so that the
# end of the run says which tests failed and how, wherever the output of a
# long run is cut.
failed_tests() {
  awk -v preset="$1" '
    function stop() { if (grab && n == 0) print "    (it printed nothing)"; grab = 0 }
    /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
      stop()
      if ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped /) {
        line = $0
        sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", line)
        sub(/ *\.\.\.+(\*\*\*)? */, " (", line)
        sub(/ +[0-9.]+ sec$/, "", line)
        print preset ": " line ")"
        grab = 1; n = 0
      }
      next
    }
    /^ +Start +[0-9]+: / || /^The following tests FAILED:/ || /^[0-9]+% tests passed/ { stop(); next }
    grab && n < 12 && $0 != "" && $0 !~ /^\[ *(RUN|OK|PASSED|FAILED|=+|-+) *\]/ &&
      $0 !~ /^ *[0-9]+ FAILED TESTS?$/ &&
      $0 !~ /^Running main\(\) from / && $0 !~ /^Note: Google Test filter/ {
      print "    " substr($0, 1, 240); n++
    }
    END { stop() }
  ' "$2"
}

# size_preset NAME: builds only the library of a device-size-* preset and
# runs its library_size test (its size budget, cmake/size_budget.txt); the
# whole preset's tests are its own workflow.
size_preset() {
  local name=$1
  cmake --preset "$name" >"$logs/$name.configure" 2>&1 || { cat "$logs/$name.configure"; return 1; }
  cmake --build --preset "$name" -j "$jobs" --target tq || return 1
  ctest --preset "$name" -R '^library_size$' 2>&1 | tee "$logs/$name.log"
  local rc=${PIPESTATUS[0]}
  if grep -q '^100% tests passed, 0 tests failed out of 1$' "$logs/$name.log"; then
    tests_passed=$((tests_passed + 1))
  else
    tests_failed=$((tests_failed + 1))
  fi
  return "$rc"
}

# counted NAME COMMAND...: runs a script that ends with "... N passed, M
# failed" and adds its counts to the closing line.
counted() {
  local name=$1
  shift
  "$@" 2>&1 | tee "$logs/$name.log"
  local rc=${PIPESTATUS[0]}
  local counts
  counts=$(sed -n 's/^[a-z ]*: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$logs/$name.log" | tail -1)
  if [ -n "$counts" ]; then
    local p f
    read -r p f <<<"$counts"
    tests_passed=$((tests_passed + p))
    tests_failed=$((tests_failed + f))
  fi
  return "$rc"
}

# Every tracked C and C++ file is formatted as .clang-format says.
format_check() {
  git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
}

# clang-tidy (.clang-tidy) on the library and the tools, with the default
# build's compile database; any finding fails.
# clang-tidy's count of the warnings it suppressed is left out.
tidy_check() {
  git ls-files 'src/*.cpp' 'tools/*.cpp' |
    xargs -P "$jobs" -n 1 clang-tidy -p build/default --quiet --warnings-as-errors='*' 2>&1 |
    grep -v '^[0-9]* warnings* generated\.$'
  return "${PIPESTATUS[1]}"
}

suite format format_check
suite default preset default
suite clang-tidy tidy_check
suite python scripts/python_test.sh
# The pytest suite runs against the sanitizer build too (its C++ extension
# has threads of its own).
asan() { preset asan && TQ_PYTHON_BUILD=build/asan scripts/python_test.sh; }
suite asan asan
suite lua scripts/lua_test.sh default asan
suite tsan preset tsan TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for p in ${TQ_CROSS-cross-mips cross-armhf cross-arm64}; do
  suite "$p" preset "$p"
  suite "device-size-${p#cross-}" size_preset "device-size-${p#cross-}"
done
suite valgrind scripts/valgrind.sh
suite fuzz scripts/fuzz.sh "${TQ_FUZZ_SECONDS:-60}"
suite soak env TQ_SOAK_JOBS="${TQ_SOAK_JOBS:-$jobs}" scripts/soak.sh "${TQ_SOAK_SECONDS:-60}"
suite mutants counted mutants env TQ_JOBS="$jobs" scripts/mutate.sh
suite benchmarks bench/run.sh --quick
suite packages counted packages scripts/package_test.sh

echo
for s in "${sizes[@]}"; do echo "$s"; done
if [ -s "$logs/failed-tests" ]; then
  echo
  echo "failed tests:"
  cat "$logs/failed-tests"
fi
total=$((${#passed_suites[@]} + ${#failed_suites[@]}))
line="suites: $total ran, ${#passed_suites[@]} passed (${passed_suites[*]})"
if ((${#failed_suites[@]})); then
  line+=", ${#failed_suites[@]} failed (${failed_suites[*]})"
fi
echo "$line; tests: $tests_passed passed, $tests_failed failed"
((${#failed_suites[@]} == 0))
