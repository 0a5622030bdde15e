#!/usr/bin/env bash
# Builds the Python package in build/default and runs its pytest suite
# (python/tests) with the interpreter the package was built for (CMake's
# Python3_EXECUTABLE: Debian's /usr/bin/python3 unless chosen otherwise).
# Skips, with exit status 0 and a note, when Python's development files or
# pybind11 are missing.
#
#   scripts/python_test.sh [PYTEST ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TQ_PYTHON_BUILD:-build/default}
jobs=${TQ_JOBS:-$(nproc)}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" -j "$jobs" --target tqd
if ! cmake --build "$build" -j "$jobs" --target tq_python 2>/dev/null; then
  echo "python: skipped: Python's development files or pybind11 not found" \
    "(scripts/deps.sh installs python3-dev, pybind11-dev and python3-pybind11)"
  exit 0
fi
# shellcheck disable=SC1091
. "$build/python/python.env"
if ! "$TQ_PYTHON" -c "import pytest" 2>/dev/null; then
  echo "python: skipped: pytest not found for $TQ_PYTHON (scripts/deps.sh installs python3-pytest)"
  exit 0
fi
export TQ_TQD=$PWD/$build/tools/tqd
export TQ_BUILD_DIR=$PWD/$build
export PYTHONPATH=$TQ_PYTHONPATH
exec "$TQ_PYTHON" -m pytest -q -p no:cacheprovider python/tests "$@"
