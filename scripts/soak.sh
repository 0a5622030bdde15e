#!/usr/bin/env bash
# Soak test: 64 threads on 4 handles against tqd with faults (every 101st
# answer dropped, every connection cut after 1000 requests) for SECONDS
# (default 60), reopening handles after each lost connection. Prints calls,
# results by code, reconnects, notifications delivered and lost, and the
# process's resident memory, heap, descriptors and threads at start and end;
# fails when descriptors or threads grew or memory grew beyond its bound.
# Before that, tqd --data is killed with SIGKILL under load and restarted
# TQ_SOAK_CRASHES times (default 20) per --sync mode, every acknowledged set
# read back. Before that, the event-loop client runs TQ_SOAK_SCHEDULES
# (default 2000000) random schedules against its model, in TQ_SOAK_JOBS
# processes at once (default: the number of processors).
#
#   scripts/soak.sh              60 s
#   scripts/soak.sh 600          10 minutes
#   scripts/soak.sh 60 --drop-every 53 --close-after 300 --threads 32
#
# Arguments after SECONDS go to tqsoak (tqsoak --help lists them). Builds the
# default preset (build/default) first; TQ_SOAK_BUILD overrides the build
# directory, which must then already be configured.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${TQ_SOAK_BUILD:-}
if [ -z "$build" ]; then
  build=build/default
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target tqsoak tqd tqd_durable_test tqasync_model_test -j "$(nproc)" >/dev/null

# The event-loop client's schedule tester, far beyond the CI's bounded run:
# TQ_SOAK_SCHEDULES (default 2000000) seeded schedules after the CI's
# ones, split over TQ_SOAK_JOBS processes (default: the number of
# processors) that run at once. A failing schedule is named with what
# replays it.
schedules=${TQ_SOAK_SCHEDULES:-2000000}
jobs=${TQ_SOAK_JOBS:-$(nproc)}
echo "soak: $schedules event-loop schedules against the model, in $jobs processes"
model_logs=$(mktemp -d /tmp/tq-soak.XXXXXX)
trap 'rm -rf "$model_logs"' EXIT
per=$(((schedules + jobs - 1) / jobs))
pids=()
for ((j = 0; j < jobs; j++)); do
  first=$((100000 + j * per))
  count=$((schedules - j * per < per ? schedules - j * per : per))
  ((count > 0)) || break
  TQ_MODEL_SCHEDULES=$count TQ_MODEL_FIRST=$first "$build/tests/tqasync_model_test" \
    --gtest_filter=AsyncModel.RandomSchedulesKeepEveryRule --gtest_brief=1 \
    >"$model_logs/$j.log" 2>&1 &
  pids+=($!)
done
model_failed=0
for ((j = 0; j < ${#pids[@]}; j++)); do
  if ! wait "${pids[$j]}"; then
    model_failed=1
    cat "$model_logs/$j.log"
  fi
done
if ((model_failed)); then
  echo "soak: a schedule broke a rule (above)"
  exit 1
fi
echo "soak: $schedules schedules kept every rule"
rm -rf "$model_logs"
trap - EXIT

# Crash repeats: tqd --data under 16 writer threads on 4 handles is killed
# with SIGKILL at a random moment and restarted on the same file, and every
# acknowledged set must read back; TQ_SOAK_CRASHES times (default 20) for
# each --sync mode that promises to survive it (full, normal).
crashes=${TQ_SOAK_CRASHES:-20}
echo "soak: $crashes SIGKILL crashes of tqd --data per --sync mode"
TQD_CRASH_REPEAT=$crashes "$build/tests/tqd_durable_test" \
  --gtest_filter=TqdDurable.AcknowledgedSetsSurviveSigkill --gtest_brief=1

exec "$build/tests/tqsoak" --seconds "$seconds" --tqd "$build/tools/tqd" "$@"
