#!/usr/bin/env bash
# The size table of README.md ("libtq.so stripped", "device-size-*",
# NEEDED), measured from builds, and its check.
#
#   scripts/size_table.sh [BUILD_DIR...]
#       prints the table from the builds given (default: every build/*
#       that has libtq.so): a row per processor, the stripped size of its
#       RelWithDebInfo build and of its device-size build. A figure with no
#       build behind it is printed as "?".
#   scripts/size_table.sh --check README BUILD_DIR
#       compares the figure of README's table for that one build with the
#       build's library; fails when they differ by more than 1 KiB.
#
# Sizes are those of the library after `strip --strip-all` with the build's
# own strip, in KiB rounded to the nearest (as exported_symbols prints).
set -euo pipefail

cache() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
processor() { sed -n 's/^set(CMAKE_SYSTEM_PROCESSOR "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeSystem.cmake | head -1; }

# measure BUILD_DIR: "PROCESSOR SIZED BYTES NEEDED..." of its libtq.so.
measure() {
  local build=$1 lib strip readelf tmp bytes needed
  lib=$(find "$build" -maxdepth 1 -name 'libtq.so.*.*' -type f | head -1)
  [ -n "$lib" ] || { echo "no libtq.so in $build" >&2; return 1; }
  strip=$(cache "$build" CMAKE_STRIP)
  readelf=$(cache "$build" CMAKE_READELF)
  tmp=$(mktemp)
  "${strip:-strip}" --strip-all -o "$tmp" "$lib"
  bytes=$(stat -c %s "$tmp")
  rm -f "$tmp"
  needed=$("${readelf:-readelf}" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$(processor "$build") $(cache "$build" TQ_SIZE) $bytes $needed"
}

kib() { echo $((($1 + 512) / 1024)); }

# The README row of a processor (the text its first cell starts with).
row_of() {
  case $1 in
    x86_64) echo "| x86-64 (default)" ;;
    mips*) echo "| 32-bit big-endian MIPS" ;;
    arm*) echo "| 32-bit ARM" ;;
    aarch64) echo "| 64-bit ARM" ;;
    *) return 1 ;;
  esac
}

if [ "${1:-}" = --check ]; then
  readme=$2
  build=$3
  read -r proc sized bytes _ < <(measure "$build")
  prefix=$(row_of "$proc") || { echo "no README row for processor $proc" >&2; exit 1; }
  line=$(grep -F -- "$prefix" "$readme" | head -1)
  [ -n "$line" ] || { echo "README has no row \"$prefix\"" >&2; exit 1; }
  # | name | stripped | device-size | NEEDED |
  column=3
  case $sized in ON | TRUE | 1 | YES) column=4 ;; esac
  cell=$(awk -F'|' -v c="$column" '{print $c}' <<<"$line")
  shown=$(sed -n 's/^ *\([0-9][0-9]*\) KiB.*/\1/p' <<<"$cell")
  [ -n "$shown" ] || { echo "README shows no size for this build: \"$cell\" in: $line" >&2; exit 1; }
  measured=$(kib "$bytes")
  echo "libtq.so ($proc, device-size ${sized}): $bytes bytes stripped ($measured KiB); README: $shown KiB"
  diff=$((bytes - shown * 1024))
  if ((diff > 1024 || diff < -1024)); then
    echo "README.md's size table is off by more than 1 KiB for this build: it shows $shown KiB," \
      "the build measures $measured KiB (scripts/size_table.sh prints the table)" >&2
    exit 1
  fi
  exit 0
fi

cd "$(dirname "$0")/.."
builds=("$@")
if [ ${#builds[@]} = 0 ]; then
  for b in build/*/; do
    [ -f "$b/CMakeCache.txt" ] && find "$b" -maxdepth 1 -name 'libtq.so.*.*' | grep -q . && builds+=("${b%/}")
  done
fi
declare -A plain sized needs
for b in "${builds[@]}"; do
  # Only the builds the table describes: RelWithDebInfo, and MinSizeRel
  # with TQ_SIZE (no sanitizer, GCC).
  [ -z "$(cache "$b" TQ_SANITIZE)" ] || continue
  [ "$(cache "$b" CMAKE_CXX_COMPILER_ID 2>/dev/null || true)" != Clang ] || continue
  read -r proc s bytes needed < <(measure "$b")
  case $s in
    ON | TRUE | 1 | YES) [ "$(cache "$b" CMAKE_BUILD_TYPE)" = MinSizeRel ] && sized[$proc]=$(kib "$bytes") ;;
    *) [ "$(cache "$b" CMAKE_BUILD_TYPE)" = RelWithDebInfo ] && plain[$proc]=$(kib "$bytes") ;;
  esac
  needs[$proc]=$needed
done
echo "| Build | \`libtq.so\` stripped | \`device-size-*\` | NEEDED |"
echo "|---|---|---|---|"
for proc in x86_64 mips arm aarch64; do
  case $proc in
    x86_64) name="x86-64 (default)" ;;
    mips) name="32-bit big-endian MIPS (\`cross-mips\`)" ;;
    arm) name="32-bit ARM, hard float (\`cross-armhf\`)" ;;
    aarch64) name="64-bit ARM (\`cross-arm64\`)" ;;
  esac
  p=${plain[$proc]:-?}
  [ "$p" = "?" ] || p="$p KiB"
  [ "$proc" = aarch64 ] && [ "$p" != "?" ] && p="$p (64 KiB page alignment)"
  d=${sized[$proc]:-?}
  [ "$d" = "?" ] || d="$d KiB"
  [ "$proc" = x86_64 ] && d="–"
  n=${needs[$proc]:-libc.so.6}
  n=$(echo $n | sed 's/\([^ ]*\)/`\1`/g; s/ /, /g')
  echo "| $name | $p | $d | $n |"
done
