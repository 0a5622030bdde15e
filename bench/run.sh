#!/usr/bin/env bash
# Builds libtq in Release and runs its benchmark suite against an in-process
# minimal responder, the reference daemon tqd and (for comparison)
# redis-server, each on a socket in a fresh temporary directory.
#
#   bench/run.sh            full run (every figure at least 5 rounds, < 5 min)
#   bench/run.sh --quick    about a second per figure (CI)
#   bench/run.sh --json F   also write the figures to F
#
# Any other argument is passed on to tqbench (see tqbench --help). The
# suite "python" (in --suite, or when no --suite is given) is the Python
# package's: bench/python_bench.py runs after tqbench against the same tqd
# and redis-server (with redis-py from python3-redis) and merges its figures
# into the JSON file; it is skipped with a note where the package cannot be
# built. The suite "lua" is the Lua module's: bench/lua_bench.lua runs under
# the first Lua the module was built for (5.4, 5.3, LuaJIT, 5.1) against
# the same tqd, and its figures are merged the same way.
# TQ_BENCH_BUILD overrides the build directory (default build/bench); the
# temporary directory (sockets, the durable suite's databases) goes in
# TMPDIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TQ_BENCH_BUILD:-$root/build/bench}
args=()
json_out=""
want_python=1
want_lua=1
tq_suites=""
quick=""
rounds=""
while (($#)); do
  case $1 in
    --suite)
      list=",$2,"
      [[ $list == *,python,* ]] || want_python=0
      [[ $list == *,lua,* ]] || want_lua=0
      list=${list//,python,/,}
      list=${list//,lua,/,}
      list=${list#,}
      tq_suites=${list%,}
      shift 2
      [ -n "$tq_suites" ] && args+=(--suite "$tq_suites") || tq_suites="-"
      continue
      ;;
    --json) json_out=$2; args+=("$1" "$2"); shift 2; continue ;;
    --rounds) rounds=$2; args+=("$1" "$2"); shift 2; continue ;;
    --quick) quick=--quick ;;
  esac
  args+=("$1")
  shift
done

# The Redis peer comes from scripts/deps.sh; without it the run goes on and
# the Redis figures are skipped.
if ! command -v redis-server >/dev/null 2>&1; then
  echo "tqbench: note: redis-server not found (scripts/deps.sh installs it); the Redis figures are skipped" >&2
elif ! pkg-config --exists hiredis 2>/dev/null; then
  echo "tqbench: note: hiredis not found (scripts/deps.sh installs libhiredis-dev); the Redis figures are skipped" >&2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=OFF \
  -DTQ_WERROR=OFF >/dev/null
cmake --build "$build" --target tqbench
tqd_bin=""
if cmake --build "$build" --target tqd >/dev/null 2>&1; then tqd_bin=$build/tools/tqd; fi
muxdx_bin=""
# muxdx_bench exists only where Google Benchmark was found.
if cmake --build "$build" --target muxdx_bench >/dev/null 2>&1; then
  muxdx_bin=$build/bench/muxdx_bench
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tqbench-run.XXXXXX")
tqd_pid=""
redis_pid=""
bench_pid=""
cleanup() {
  if [ -n "$bench_pid" ]; then kill "$bench_pid" 2>/dev/null || true; wait "$bench_pid" 2>/dev/null || true; fi
  if [ -n "$tqd_pid" ]; then kill "$tqd_pid" 2>/dev/null || true; wait "$tqd_pid" 2>/dev/null || true; fi
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_socket() { # path pid
  for _ in $(seq 1 500); do
    [ -S "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

extra=()
if [ -n "$tqd_bin" ]; then
  "$tqd_bin" --socket "$tmp/tqd.sock" 2>"$tmp/tqd.log" &
  tqd_pid=$!
  if wait_socket "$tmp/tqd.sock" "$tqd_pid"; then
    extra+=(--tqd-socket "$tmp/tqd.sock")
  else
    echo "tqbench: note: tqd did not start: $(head -c 300 "$tmp/tqd.log")" >&2
  fi
else
  echo "tqbench: note: tqd not built; its figures are skipped" >&2
fi
if command -v redis-server >/dev/null 2>&1; then
  redis-server --port 0 --unixsocket "$tmp/redis.sock" --save '' --appendonly no \
    --dir "$tmp" >"$tmp/redis.log" 2>&1 &
  redis_pid=$!
  if wait_socket "$tmp/redis.sock" "$redis_pid"; then
    extra+=(--redis-socket "$tmp/redis.sock")
  else
    echo "tqbench: note: redis-server did not start" >&2
  fi
fi
if [ -n "$muxdx_bin" ]; then extra+=(--muxdx-bench "$muxdx_bin"); fi
if [ -n "$tqd_bin" ]; then extra+=(--tqd "$tqd_bin"); fi

# tqbench's own directory (sockets, databases) goes inside $tmp as well.
status=0
if [ "$tq_suites" != "-" ]; then
  TMPDIR=$tmp "$build/bench/tqbench" "${extra[@]}" "${args[@]}" &
  bench_pid=$!
  wait "$bench_pid" || status=$?
  bench_pid=""
fi

# The Python package's figures, with the interpreter it was built for.
if ((want_python)); then
  if [ -z "$tqd_pid" ]; then
    echo "tqbench: note: no tqd; the python figures are skipped" >&2
  elif ! cmake --build "$build" --target tq_python >/dev/null 2>&1; then
    echo "tqbench: note: the Python package is not built (python3-dev, pybind11-dev: scripts/deps.sh); the python figures are skipped" >&2
  else
    . "$build/python/python.env"
    py_args=(--tqd-socket "$tmp/tqd.sock")
    if [ -n "$redis_pid" ] && "$TQ_PYTHON" -c "import redis" 2>/dev/null; then
      py_args+=(--redis-socket "$tmp/redis.sock")
    else
      echo "tqbench: note: redis-py not found (python3-redis: scripts/deps.sh); the redis-py figures are skipped" >&2
    fi
    [ -n "$quick" ] && py_args+=(--quick)
    [ -n "$rounds" ] && py_args+=(--rounds "$rounds")
    [ -n "$json_out" ] && py_args+=(--json "$json_out")
    PYTHONPATH=$TQ_PYTHONPATH "$TQ_PYTHON" "$root/bench/python_bench.py" "${py_args[@]}" || status=1
  fi
fi
# The Lua module's figures.
if ((want_lua)); then
  lua_interp=""
  lua_dir=""
  for v in 5.4:lua5.4 5.3:lua5.3 jit:luajit 5.1:lua5.1; do
    id=${v%%:*}
    target=tq_lua${id//./}
    if command -v "${v#*:}" >/dev/null 2>&1 &&
      cmake --build "$build" --target "$target" >/dev/null 2>&1; then
      lua_interp=${v#*:}
      lua_dir=$build/lua/$id
      break
    fi
  done
  if [ -z "$tqd_pid" ]; then
    echo "tqbench: note: no tqd; the lua figures are skipped" >&2
  elif [ -z "$lua_interp" ]; then
    echo "tqbench: note: the Lua module is not built (liblua5.4-dev and lua5.4: scripts/deps.sh); the lua figures are skipped" >&2
  else
    lua_args=()
    [ -n "$quick" ] && lua_args+=(--quick)
    [ -n "$rounds" ] && lua_args+=(--rounds "$rounds")
    [ -n "$json_out" ] && lua_args+=(--json "$tmp/lua.json")
    if LUA_CPATH="$lua_dir/?.so;;" "$lua_interp" "$root/bench/lua_bench.lua" "$tmp/tqd.sock" \
      "${lua_args[@]}"; then
      if [ -n "$json_out" ]; then
        /usr/bin/python3 - "$json_out" "$tmp/lua.json" <<'PY' || status=1
import json, sys
path, part = sys.argv[1], json.load(open(sys.argv[2]))
try:
    doc = json.load(open(path))
except (OSError, ValueError):
    doc = {"figures": [], "ratio_rounds": {}, "notes": [], "not_measured": []}
for k, v in part.items():
    if k in ("figures", "notes"):
        doc.setdefault(k, []).extend(v)
    elif k == "ratio_rounds":
        doc.setdefault(k, {}).update(v)
    else:
        doc[k] = v
with open(path, "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
PY
      fi
    else
      status=1
    fi
  fi
fi
exit "$status"
