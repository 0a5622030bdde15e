#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang) and runs every
# fuzz/*_fuzz.cpp target for SECONDS seconds each (default 60), starting from
# a small generated seed corpus. Exits non-zero on any finding; crash inputs
# are kept under <build>/fuzz-artifacts/.
#
# usage: scripts/fuzz.sh [SECONDS]    (TQ_FUZZ_BUILD_DIR overrides build/fuzz)
set -euo pipefail
secs=${1:-60}
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TQ_FUZZ_BUILD_DIR:-build/fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d /tmp/tq-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# Writes the bytes given in hexadecimal (spaces allowed) to a file.
seed() {
  local hex=${2// /}
  printf '%b' "$(printf '%s' "$hex" | sed 's/../\\x&/g')" >"$1"
}

seeds_muxdx_fuzz() {
  local d=$1
  # get request: table "net", cookie 12, row 1, field "mtu"
  seed "$d/get" "47 54 00 03 6E 65 74 43 00 01 0C 58 00 01 01 46 00 03 6D 74 75"
  # get request by field number
  seed "$d/get_no" "47 54 00 03 6E 65 74 43 00 01 0C 78 00 01 02"
  # get response: result 0, value of 4 bytes
  seed "$d/get_rsp" "67 52 00 01 00 54 00 03 6E 65 74 43 00 01 0C 46 00 03 6D 74 75 59 00 01 01 56 00 04 DC 05 00 00"
  # field-information response of an enumeration
  seed "$d/info_rsp" "69 52 00 01 00 43 00 02 01 00 54 00 01 74 46 00 01 66 59 00 01 05 4C 00 01 03 56 00 03 61 2C 62"
  # set request
  seed "$d/set" "53 54 00 01 74 43 00 04 00 01 00 00 59 00 01 03 46 00 01 66 56 00 02 6F 6B"
  # subscribe, lock, lock response, notification
  seed "$d/subscribe" "52 54 00 01 74 53 00 01 01 43 00 01 07"
  seed "$d/lock" "4C 43 00 01 07 54 00 01 74 57 00 01 01"
  seed "$d/lock_rsp" "6C 43 00 01 07 52 00 01 00"
  seed "$d/notify" "4E 54 00 01 74 58 00 03 01 02 03 46 00 01 66"
}

fail=0
for t in "${targets[@]}"; do
  corpus="$work/$t"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$corpus/"; fi
  if declare -F "seeds_$t" >/dev/null; then "seeds_$t" "$corpus"; fi
  bin="$build/fuzz/$t"
  [ -x "$bin" ] || bin="$build/$t"
  echo "== $t for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "$corpus"; then
    echo "FINDING in $t (inputs under $artifacts)" >&2
    fail=1
  fi
done
exit $fail
