#!/usr/bin/env bash
# Plants each fault of the catalog in tests/mutants/ into a copy of the
# sources, rebuilds the test programs that guard the code it touches, runs
# them, and requires one to fail. A fault that survives, does not build or
# no longer applies (the code it names has moved) fails the run and is
# named. The faults run in parallel over a few copies sized by the number
# of processors. The format of a fault is described in scripts/mutate.py.
#
#   scripts/mutate.sh [--copies N] [--keep] [NAME...]
#
# Environment: TQ_JOBS (default: the number of processors) bounds the
# processors used.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 scripts/mutate.py "$@"
