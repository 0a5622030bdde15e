#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang) and runs every
# fuzz/*_fuzz.cpp target for SECONDS seconds each (default 60), starting from
# a copy of its checked-in seed corpus fuzz/corpus/<target>/ (see
# fuzz/README.md), so the corpus in the tree is never changed. Exits non-zero
# on any finding; crash inputs are kept under <build>/fuzz-artifacts/.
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

fail=0
for t in "${targets[@]}"; do
  corpus="$work/$t"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$corpus/"; fi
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
