#!/usr/bin/env bash
# Soak test: 64 threads on 4 handles against tqd with faults (every 101st
# answer dropped, every connection cut after 1000 requests) for SECONDS
# (default 60), reopening handles after each lost connection. Prints calls,
# results by code, reconnects, notifications delivered and lost, and the
# process's resident memory, heap, descriptors and threads at start and end;
# fails when descriptors or threads grew or memory grew beyond its bound.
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
cmake --build "$build" --target tqsoak tqd -j "$(nproc)" >/dev/null
exec "$build/tests/tqsoak" --seconds "$seconds" --tqd "$build/tools/tqd" "$@"
