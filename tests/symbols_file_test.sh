#!/usr/bin/env bash
# Checks that the Debian symbols file lists exactly the exported functions
# of tests/exports.txt, so that a new export is added there in the same
# change (with the version that introduces it).
#   symbols_file_test.sh EXPORTS_TXT LIBTQ0_SYMBOLS
set -uo pipefail
exports=$1
symbols=$2
expected=$(grep -E '^[A-Za-z_]' "$exports" | sort)
listed=$(sed -n 's/^ \([A-Za-z_][A-Za-z0-9_]*\)@Base .*/\1/p' "$symbols" | sort)
rc=0
for s in $(comm -23 <(echo "$expected") <(echo "$listed")); do
  echo "$symbols lacks $s (add \" $s@Base VERSION\", VERSION the release that brings it)"
  rc=1
done
for s in $(comm -13 <(echo "$expected") <(echo "$listed")); do
  echo "$symbols lists $s, which $exports does not"
  rc=1
done
((rc == 0)) && echo "$(wc -l <<<"$listed") symbols, as in $exports"
exit $rc
