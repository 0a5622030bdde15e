#!/usr/bin/env bash
# Starts tqd on a temporary socket, runs each example program against it
# and checks that it exits 0.  usage: run_examples.sh TQD PROGRAM...
set -euo pipefail
tqd=$1
shift
dir=$(mktemp -d /tmp/tq-examples.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
sock=$dir/sock
"$tqd" --socket "$sock" 2>"$dir/tqd.log" &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$dir/tqd.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/tqd.log" >&2; echo "tqd did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q "listening on" "$dir/tqd.log" || { echo "tqd did not start within 5 s" >&2; exit 1; }
status=0
for prog in "$@"; do
  echo "== $(basename "$prog")"
  if ! timeout 60 "$prog" "$sock"; then
    echo "FAILED: $prog" >&2
    status=1
  fi
done
exit $status
