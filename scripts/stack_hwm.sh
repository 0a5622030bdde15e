#!/bin/sh
# stack_hwm.sh [ctest -R regex] - the deepest stack use of the library's
# worker and pool threads across the tests of build/default.
#
# Builds scripts/stack_hwm.c as an LD_PRELOAD shim, runs the tests with it
# and prints, per stack size the library chose, the number of threads and
# the most bytes any of them used.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TQ_BUILD:-$root/build/default}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cc -O1 -shared -fPIC -o "$out/stack_hwm.so" "$root/scripts/stack_hwm.c" -ldl -lpthread
STACK_HWM_FILE=$out/hwm LD_PRELOAD=$out/stack_hwm.so \
  ctest --test-dir "$build" -j "${TQ_JOBS:-4}" ${1:+-R "$1"} >"$out/ctest.log" 2>&1 ||
  { tail -20 "$out/ctest.log"; echo "stack_hwm: some tests failed" >&2; }
awk '{ n[$1]++; if ($2 > m[$1]) m[$1] = $2 }
     END { for (s in n) printf "stack %d KiB: %d threads, deepest %d bytes (%.1f KiB)\n", s / 1024, n[s], m[s], m[s] / 1024 }' \
  "$out/hwm" | sort
