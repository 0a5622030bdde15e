#!/usr/bin/env bash
# scripts/demo.sh with the built tools: it runs through, and its narration
# is exact: every command it prints ("$ " lines) reads in a shell as the
# words that ran (no word lost to a comment), and the output of each
# command follows its own line.
#
# usage: demo_test.sh TOOLS_DIR SOURCE_ROOT
set -euo pipefail
tools=$1
root=$2
out=$(mktemp /tmp/tq-demo-test.XXXXXX)
trap 'rm -f "$out"' EXIT
status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}

if ! TQ_DEMO_BIN=$tools bash "$root/scripts/demo.sh" >"$out" 2>&1; then
  cat "$out" >&2
  fail "demo.sh did not run through"
fi

# Every printed command parses, and none has a word that a shell would
# read as the start of a comment.
while IFS= read -r line; do
  cmd=${line#\$ }
  cmd=${cmd%%    \#*} # the narration's own remark after a command
  if ! bash -n -c "$cmd" 2>/dev/null; then
    fail "printed command does not parse: $cmd"
    continue
  fi
  words=$(eval "printf '%s\n' $(printf '%s' "$cmd" | sed 's/[|&<>].*//')" 2>/dev/null || true)
  case $cmd in
    *"info net 0 "*)
      grep -qx '#1' <<<"$words" || [[ $cmd != *'#1'* ]] || fail "#1 is lost as a comment in: $cmd" ;;
  esac
done < <(grep '^\$ ' "$out")

grep -q '^\$ tqctl --socket .* info net 0 \\#1$' "$out" || fail "no quoted info net 0 #1 line"

# The output of a command comes after its own line: the dump's JSON after
# the line that wrote it and the cat that showed it; load's count after the
# load line.
awk '
  /^\$ / { last = $0; next }
  /^\{"tables"/ { if (last !~ /^\$ cat .*sys\.json$/) { print "JSON after: " last; bad = 1 } }
  /values set$/ { if (last !~ / load /) { print "load output after: " last; bad = 1 } }
  /values checked, nothing set$/ { if (last !~ / load --dry-run /) { print "dry run after: " last; bad = 1 } }
  END { exit bad }
' "$out" || fail "output under the wrong command"
grep -q '^\$ tqctl --socket .* dump sys >' "$out" || fail "the dump command is not shown"

if [ "$status" -ne 0 ]; then
  cat "$out" >&2
fi
exit "$status"
