#!/usr/bin/env bash
# Runs a command with every CPU it may use kept busy: one busy loop per CPU
# of the command's CPU set (nproc, so it follows taskset), at the same
# priority as the command (TQ_LOAD_NICE, default 0), so that its threads
# share every CPU and are preempted as on a machine busy with other work.
# The loops are started before the command and killed when it ends, also
# when it fails or is interrupted; the exit status is the command's.
#
#   scripts/load.sh COMMAND [ARG...]
#   taskset -c 0 scripts/load.sh ctest --preset default   # one busy CPU
#   TQ_LOAD_CPUS=4 scripts/load.sh ...                    # 4 loops
#
# TQ_LOAD_CPUS sets the number of loops (default: nproc), TQ_LOAD_NICE
# their nice value. Used by
# scripts/test.sh --loaded.
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: scripts/load.sh COMMAND [ARG...]" >&2
  exit 2
fi
loops=${TQ_LOAD_CPUS:-$(nproc)}
niceness=${TQ_LOAD_NICE:-0}
pids=()
stop_load() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT TERM
# Each loop also ends by itself once this script is gone (killed with
# SIGKILL, say): no load is ever left behind.
for ((i = 0; i < loops; i++)); do
  nice -n "$niceness" bash -c "while kill -0 $$ 2>/dev/null; do :; done" &
  pids+=($!)
done
echo "load: $loops busy loops" >&2
"$@"
rc=$?
stop_load
exit "$rc"
