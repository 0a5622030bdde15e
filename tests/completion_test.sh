#!/usr/bin/env bash
# tqctl's bash completion against a tqd with the sample tables: commands,
# options, and the field names of a table asked from the daemon.
#
# usage: completion_test.sh TQD TOOLS_DIR COMPLETION_SCRIPT
set -euo pipefail
tqd=$1
tools=$2
script=$3
dir=$(mktemp -d /tmp/tq-completion.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
"$tqd" --socket "$dir/sock" 2>"$dir/tqd.err" &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$dir/tqd.err" 2>/dev/null && break
  sleep 0.05
done

status=0
# complete WORD... : what completing the last word offers, one per line.
complete_line() {
  PATH="$tools:$PATH" bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tqctl
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@" | sort | tr '\n' ' '
}
expect() { # WANT WORD...
  local want=$1 got
  shift
  got=$(complete_line "$@")
  if [ "$got" != "$want" ]; then
    echo "FAILED: completing '$*': got '$got', want '$want'" >&2
    status=1
  fi
}
s=$dir/sock
expect "describe " tqctl de
expect "load lock " tqctl lo
expect "--json " tqctl get --js
expect "--dry-run " tqctl load --dr
expect "mac mode mtu " tqctl --socket "$s" get net 0 m
expect "mac mode mtu " tqctl get net --socket "$s" 0 mtu m
expect "mac mode mtu " tqctl --socket="$s" --json set net 1 m
expect "location loglevel " tqctl --socket "$s" info sys 0 lo
expect "" tqctl --socket "$s" set net 0 mtu 1
expect "" tqctl --socket "$s" get nosuchtable 0 m
expect "" tqctl --socket "$dir/nothing" get net 0 m
exit "$status"
