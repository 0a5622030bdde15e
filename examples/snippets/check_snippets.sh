#!/usr/bin/env bash
# Checks the code shown in README.md and docs/*.md against the programs in
# this directory: every C and C++ block of the documents is one of the
# files here, byte for byte; each file's output (FILE.out) is shown in the
# documents too; and each program, built with all warnings as errors, prints
# exactly that output when run against a fresh tqd of its own.
#
# usage: check_snippets.sh TQD SOURCE_ROOT SOURCE=PROGRAM...
set -euo pipefail
tqd=$1
root=$2
shift 2
dir=$(mktemp -d /tmp/tq-snippets.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}

# Every fenced block, one file each: blocks/N holds its lines, blocks/N.lang
# the word after the opening fence, blocks/N.at where it stands.
mkdir "$dir/blocks"
for doc in "$root/README.md" "$root"/docs/*.md; do
  awk -v out="$dir/blocks" -v doc="${doc#"$root"/}" '
    BEGIN { n = 0; while ((getline line < (out "/count")) > 0) n = line }
    /^```/ {
      if (open) { close(f); open = 0; next }
      n++; f = out "/" n; open = 1
      printf "" > f
      print substr($0, 4) > (f ".lang"); close(f ".lang")
      print doc ":" NR > (f ".at"); close(f ".at")
      next
    }
    open { print > f }
    END { print n > (out "/count") }
  ' "$doc"
done
blocks=$(cat "$dir/blocks/count")

# A block equal to the file, or nothing.
shown() {
  local i
  for ((i = 1; i <= blocks; i++)); do
    if cmp -s "$1" "$dir/blocks/$i"; then
      cat "$dir/blocks/$i.at"
      return 0
    fi
  done
  return 1
}

sources=()
for pair in "$@"; do
  src=${pair%%=*}
  sources+=("$src")
  shown "$src" >/dev/null || fail "$(basename "$src") is not shown in README.md or docs/ as it stands"
  shown "$src.out" >/dev/null || fail "the output of $(basename "$src") ($src.out) is not shown"
done
for ((i = 1; i <= blocks; i++)); do
  case $(cat "$dir/blocks/$i.lang") in
    c | cpp | c++ | C)
      found=0
      for src in "${sources[@]}"; do cmp -s "$src" "$dir/blocks/$i" && found=1; done
      [ $found = 1 ] || fail "the block at $(cat "$dir/blocks/$i.at") is not one of the checked programs"
      ;;
  esac
done

# Each program on a daemon of its own, fresh as a reader's would be, so
# that what one program sets never shows in another's output.
# A log of its own, too: the shell opens a redirection in the child, so
# a shared log could still hold the last daemon's "listening on" when
# the first look comes.
start_tqd() {
  sock=$dir/$1.sock
  log=$dir/$1.log
  "$tqd" --socket "$sock" 2>"$log" &
  pid=$!
  for _ in $(seq 200); do
    grep -q "listening on" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; echo "tqd did not start" >&2; exit 1; }
    sleep 0.05
  done
  echo "tqd did not start within 10 s" >&2
  exit 1
}
stop_tqd() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
n=0
for pair in "$@"; do
  src=${pair%%=*}
  prog=${pair#*=}
  echo "== $(basename "$src")"
  start_tqd $((n += 1))
  if ! timeout 60 "$prog" "$sock" >"$dir/out"; then
    fail "$prog exited with an error"
  elif ! diff -u "$src.out" "$dir/out"; then
    fail "$prog printed something else than $(basename "$src").out"
  fi
  stop_tqd
done
exit $status
