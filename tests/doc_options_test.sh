#!/usr/bin/env bash
# Checks that a tool's --help, its manual page and its guide name the same
# long options, and says which file lacks which option.
#   doc_options_test.sh TOOL_BINARY MAN_PAGE_SCD GUIDE_MD
# An option is "  --name" at the start of a --help line, "*--name*" at the
# start of a line of the manual page source, and "| `--name" at the start of
# a table row of the guide.
set -uo pipefail
tool=$1
man=$2
guide=$3
name=$(basename "$tool")
help=$("$tool" --help) || { echo "$name --help failed"; exit 1; }

from_help=$(grep -oE '^  --[a-z][a-z0-9-]*' <<<"$help" | sed 's/^ *//' | sort -u)
from_man=$(grep -oE '^\*--[a-z][a-z0-9-]*\*' "$man" | tr -d '*' | sort -u)
from_guide=$(grep -oE '^\| `--[a-z][a-z0-9-]*' "$guide" | sed 's/^| `//' | sort -u)
[ -n "$from_help" ] || { echo "$name: no option found in --help"; exit 1; }

all=$(printf '%s\n%s\n%s\n' "$from_help" "$from_man" "$from_guide" | grep . | sort -u)
rc=0
for opt in $all; do
  missing=()
  grep -qx -- "$opt" <<<"$from_help" || missing+=("$name --help (a line \"  $opt ...\" under Options)")
  grep -qx -- "$opt" <<<"$from_man" || missing+=("$man (an entry \"*$opt*\" under OPTIONS)")
  grep -qx -- "$opt" <<<"$from_guide" || missing+=("$guide (a row \"| \`$opt\` |\" in the options table)")
  for m in "${missing[@]}"; do
    echo "$name: option $opt is missing from $m"
    rc=1
  done
done
((rc == 0)) && echo "$name: $(wc -w <<<"$all") options, the same in --help, $man and $guide"
exit $rc
