#!/usr/bin/env bash
# Builds the Python package in build/default and runs its pytest suite
# (python/tests) with the interpreter the package was built for (CMake's
# Python3_EXECUTABLE: Debian's /usr/bin/python3 unless chosen otherwise).
# Skips, with exit status 0 and a note, when Python's development files or
# pybind11 are missing.
#
# TQ_PYTHON_BUILD=build/asan runs the suite against the AddressSanitizer +
# UndefinedBehaviorSanitizer build (configured with the preset of that
# name when missing): the sanitizer runtimes are preloaded into the
# interpreter, leak checking off (the interpreter keeps memory until exit).
#
#   scripts/python_test.sh [PYTEST ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TQ_PYTHON_BUILD:-build/default}
jobs=${TQ_JOBS:-$(nproc)}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset "$(basename "$build")" >/dev/null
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
if grep -q '^TQ_SANITIZE:STRING=.*address' "$build/CMakeCache.txt"; then
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$build/CMakeCache.txt")
  preload=
  for rt in libasan.so libubsan.so; do
    path=$("$cxx" -print-file-name="$rt")
    [ -f "$path" ] || { echo "python: no $rt for $cxx"; exit 1; }
    preload="$preload${preload:+ }$path"
  done
  export LD_PRELOAD=$preload
  export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi
exec "$TQ_PYTHON" -m pytest -q -p no:cacheprovider python/tests "$@"
