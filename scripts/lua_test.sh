#!/usr/bin/env bash
# Builds the Lua module for every Lua whose development files are installed
# and runs its busted suite (lua/tests) under each of them, in the default
# build and against the AddressSanitizer + UBSan build of the library
# (build/asan, whose module is loaded with the sanitizer runtimes
# preloaded). Skips, with exit status 0 and a note, when no Lua development
# package or busted is installed.
#
#   scripts/lua_test.sh [PRESET...]   (default: default asan)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TQ_JOBS:-$(nproc)}
presets=("$@")
((${#presets[@]})) || presets=(default asan)
if ! command -v busted >/dev/null; then
  echo "lua: skipped: busted not found (scripts/deps.sh installs lua-busted)"
  exit 0
fi
rc=0
for p in "${presets[@]}"; do
  if [ ! -f "build/$p/CMakeCache.txt" ]; then
    cmake --preset "$p" >/dev/null
  fi
  build=build/$p
  targets=$(cmake --build "$build" --target help | sed -n 's/^\(tq_lua[a-z0-9]*\):.*/\1/p')
  if [ -z "$targets" ]; then
    echo "lua: skipped: no Lua development files found" \
      "(scripts/deps.sh installs liblua5.1-0-dev, liblua5.3-dev, liblua5.4-dev, libluajit-5.1-dev)"
    exit 0
  fi
  # shellcheck disable=SC2086
  cmake --build "$build" -j "$jobs" --target tqd tqctl $targets
  ctest --test-dir "$build" -L '^lua$' -j "$jobs" --output-on-failure || rc=1
done
exit "$rc"
