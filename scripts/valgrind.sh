#!/usr/bin/env bash
# Valgrind memcheck of the client tests (tqapi_test, reliability_test,
# tqasync_test, tqasync_hpp_test) from
# build/default: fails on any invalid access, use of uninitialised memory,
# or definite or indirect leak. About two minutes.
#
#   scripts/valgrind.sh
#
# TQ_VALGRIND_BUILD overrides the build directory (default build/default,
# configured and built here when needed). Left out, with the reason:
#   InitFailure.LaterStepsAreUndone   - lowers RLIMIT_NOFILE to 256, below
#                                       the descriptors valgrind keeps for
#                                       itself, so the test cannot hold
#   Deadline.*, *ExpiryUnderStream*   - 10-15 s of waiting each, no new paths
#   Lifecycle.*                       - 10000 thread lifecycles; the leak of
#                                       one lifecycle shows in DestroyRace
#   *DestroyRace*/Slow                - the same paths as /Fast, at twice the
#                                       time
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TQ_VALGRIND_BUILD:-build/default}
if [ -z "${TQ_VALGRIND_BUILD:-}" ]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target tqapi_test reliability_test tqasync_test tqasync_hpp_test tqd -j "$(nproc)" >/dev/null

vg=(valgrind -q --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect
    --error-exitcode=1 --fair-sched=yes --suppressions=tests/valgrind.supp)
status=0
run() {
  echo "== valgrind $1"
  if ! "${vg[@]}" "$build/tests/$1" --gtest_filter="$2" --gtest_brief=1; then
    echo "valgrind: $1 FAILED"
    status=1
  fi
}
run tqapi_test '-InitFailure.LaterStepsAreUndone'
run reliability_test '-Deadline.*:*ExpiryUnderStream*:Lifecycle.*:*DestroyRace*/Slow'
run tqasync_test '*'
run tqasync_hpp_test '*'
exit $status
