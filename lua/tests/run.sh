#!/bin/sh
# Runs the Lua module's busted suite (lua/tests/*_test.lua) under one Lua.
#
#   lua/tests/run.sh INTERPRETER MODULE_DIR TQD TQCTL [BUSTED ARGS...]
#
# MODULE_DIR holds the tq.so built for that interpreter. A module of a
# sanitizer build is loaded with the sanitizer runtimes preloaded (the
# interpreter itself is not built with them).
set -eu
interp=$1
moddir=$(cd "$2" && pwd)
TQ_TQD=$(realpath "$3")
TQ_TQCTL=$(realpath "$4")
shift 4
TQ_LUA_INTERP=$interp
export TQ_TQD TQ_TQCTL TQ_LUA_INTERP
lua_dir=$(cd "$(dirname "$0")/.." && pwd)
export LUA_CPATH="$moddir/?.so;;"
export LUA_PATH="$lua_dir/?.lua;$lua_dir/tests/?.lua;;"
# The same for the version-named variables, which win where they are set.
unset LUA_PATH_5_3 LUA_PATH_5_4 LUA_CPATH_5_3 LUA_CPATH_5_4 LUA_INIT LUA_INIT_5_3 LUA_INIT_5_4
if ldd "$moddir/tq.so" | grep -q libasan; then
  cc=${CC:-cc}
  LD_PRELOAD="$($cc -print-file-name=libasan.so) $($cc -print-file-name=libubsan.so)"
  export LD_PRELOAD
  # The interpreters keep some of their memory to the end on purpose.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  # luv (libuv) crashes inside uv_poll_init under the preloaded runtime;
  # its cases are left out of this run (the default build runs them).
  export TQ_LUA_NO_LUV=1
fi
busted=$(command -v busted)
cd "$lua_dir/tests"
exec "$interp" "$busted" --pattern=_test "$@" .
