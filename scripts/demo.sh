#!/usr/bin/env bash
# One-command tour of libtq on a fresh machine: installs what the build
# needs (scripts/deps.sh build), builds the library and the tools (the
# "demo" preset: no tests, no benchmarks), starts the reference daemon tqd
# on a temporary socket with its sample tables and runs a short tqctl
# session against it. Everything it starts is stopped, and the temporary directory
# removed, when it exits. Every command it prints is the one that ran, as a
# shell reads it: pasted into a shell (with the tools on PATH, and the
# daemon still running), it runs the same.
#
# TQ_DEMO_BIN=DIR skips the install and the build and takes tqd and tqctl
# from DIR (the tests do so).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${TQ_DEMO_BIN:-}" ]; then
  bin=$TQ_DEMO_BIN
else
  scripts/deps.sh build
  cmake --preset demo
  cmake --build --preset demo
  bin=build/demo/tools
fi
bin=$(cd "$bin" && pwd)
export PATH="$bin:$PATH"
tqd=$bin/tqd

dir=$(mktemp -d /tmp/tq-demo.XXXXXX)
sock=$dir/sock
tqd_pid=
watch_pid=
cleanup() {
  for p in $watch_pid $tqd_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

wait_for() { # FILE TEXT: waits up to 5 s for TEXT to appear in FILE
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "demo: gave up waiting for \"$2\" in $1" >&2
  cat "$1" >&2 || true
  return 1
}

data=$dir/values.db
start_tqd() { # tqd on $sock keeping its values in $data
  # Emptied here, not by the child's redirection: a restart must not find
  # the last run's "listening on".
  : >"$dir/tqd.log"
  "$tqd" --socket "$sock" --data "$data" 2>>"$dir/tqd.log" &
  tqd_pid=$!
  wait_for "$dir/tqd.log" "listening on"
}

echo
echo "== starting tqd on $sock, its values kept in $data"
start_tqd

shown() { # prints a command line (already quoted for the shell), then runs it
  echo
  echo "\$ $1"
  eval "$1"
}
tq() { # tqctl --socket $sock ARGS..., printed quoted, then run
  local line
  printf -v line ' %q' tqctl --socket "$sock" "$@"
  shown "${line# }"
}
q() { printf '%q' "$1"; }

tq describe net
tq get net 0 mtu
tq set net 0 mtu 1400
tq get net 0 mtu
tq set net 0 hostname demo-box
tq get net 0 hostname
tq set net 0 ipv6 2001:db8:0:0:0:0:0:1
tq get net 0 ipv6
tq --json get net 0 ipv6
tq info net 0 mode
tq info net 0 '#1'
tq set net 0 mode bogus || echo "(exit status $?: the store refused the value)"
tq set net 0 mtu lots || echo "(exit status $?: refused before anything was sent)"
tq lock net
tq unlock net || echo "(exit status $?: a lock ends with its connection, so this new one holds none)"

echo
echo "# a second client waits for a change:"
echo "\$ tqctl --socket $(q "$sock") watch --count 1 net >$(q "$dir/watch.out") 2>$(q "$dir/watch.err") &"
tqctl --socket "$sock" watch --count 1 net >"$dir/watch.out" 2>"$dir/watch.err" &
watch_pid=$!
wait_for "$dir/watch.err" "watching"
tq set net 1 mtu 9000
for _ in $(seq 100); do
  kill -0 "$watch_pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$watch_pid" 2>/dev/null; then
  echo "demo: the watcher saw no change within 5 s" >&2
  exit 1
fi
if wait "$watch_pid"; then
  watch_pid=
  shown "cat $(q "$dir/watch.out")    # what the watcher printed"
else
  watch_pid=
  echo "demo: the watcher did not see the change" >&2
  cat "$dir/watch.err" >&2
  exit 1
fi

echo
echo "== restarting tqd on the same data file: what was set survives"
kill "$tqd_pid"
wait "$tqd_pid" || true
tqd_pid=
start_tqd
tq get net 0 mtu
tq get net 0 hostname
tq get net 1 mtu
if [ "$(tqctl --socket "$sock" get net 0 mtu)" != 1400 ]; then
  echo "demo: the value set before the restart was lost" >&2
  exit 1
fi

echo
echo "== saving a table and bringing it back"
shown "tqctl --socket $(q "$sock") dump sys >$(q "$dir/sys.json")"
shown "cat $(q "$dir/sys.json")"
tq set sys 0 name changed
tq load --dry-run "$dir/sys.json"
tq load "$dir/sys.json"
tq get sys 0 name

echo
echo "== one session: several commands on one connection, a lock held across them"
shown "printf '%s\\n' 'lock net' 'set net 2 mtu 1280' 'set net 2 hostname session' 'get net 2 mtu hostname' 'unlock net' | tqctl --socket $(q "$sock") -"

echo
echo "== stopping tqd"
kill "$tqd_pid"
wait "$tqd_pid" || true
tqd_pid=
echo "demo: done"
