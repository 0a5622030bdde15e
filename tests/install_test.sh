#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, checks what lands there and
# builds tests/consumer against it: with the CMake package (shared and
# static) and with pkg-config and a plain compiler command.
#   install_test.sh BUILD_DIR CONSUMER_DIR [EXTRA_COMPILER_FLAGS]
# For a cross build, TQ_TOOLCHAIN_FILE is the toolchain file the consumer is
# configured with, TQ_EMULATOR the command that runs the target's programs,
# and CC and CXX the target's compilers.
set -euo pipefail
build=$1
consumer=$2
flags=${3:-}
work=$(mktemp -d /tmp/tq-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
read -r -a run <<<"${TQ_EMULATOR:-}"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "install_test: $*" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'libtq.so' | head -1)")
[ -n "$libdir" ] && [ -d "$libdir" ] || fail "libtq.so not installed"
for f in "$prefix/include/tq.h" "$prefix/include/tq.hpp" "$libdir/libtq.a" \
         "$prefix/bin/tqd" "$prefix/bin/tqctl" "$libdir/cmake/tq/tqConfig.cmake" \
         "$libdir/cmake/tq/tqConfigVersion.cmake" "$libdir/pkgconfig/tq.pc"; do
  [ -e "$f" ] || fail "missing $f"
done
# tqctl's bash completion, where bash-completion finds it.
[ -n "$(find "$prefix" -path '*bash-completion/completions/tqctl')" ] ||
  fail "tqctl's bash completion not installed"
# The shared library with its SONAME links.
soname=$(objdump -p "$libdir/libtq.so" | awk '/SONAME/ {print $2}')
[ -n "$soname" ] && [ -e "$libdir/$soname" ] || fail "SONAME link ${soname:-?} missing"
[ -L "$libdir/libtq.so" ] || fail "libtq.so is not a link"
# The installed tools find the installed library: through their RPATH, or,
# in a build without one (CMAKE_SKIP_INSTALL_RPATH, as Debian's packages are
# built: there the library sits in a directory the loader searches), when
# the prefix's library directory is the one searched.
tools_env=()
if grep -q '^CMAKE_SKIP_INSTALL_RPATH:[A-Z]*=\(ON\|TRUE\|1\|YES\)$' "$build/CMakeCache.txt"; then
  tools_env=(env "LD_LIBRARY_PATH=$libdir")
  ! readelf -d "$prefix/bin/tqctl" | grep -qE 'R(UN)?PATH' || fail "tqctl has an RPATH in a build without one"
fi
"${tools_env[@]}" "${run[@]}" "$prefix/bin/tqctl" --help >/dev/null || fail "installed tqctl does not run"

gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
# A cross build searches packages inside the target's root only, so the
# package is named directly there.
find=(-DCMAKE_PREFIX_PATH="$prefix")
if [ -n "${TQ_TOOLCHAIN_FILE:-}" ]; then
  find=(-DCMAKE_TOOLCHAIN_FILE="$TQ_TOOLCHAIN_FILE" -Dtq_DIR="$libdir/cmake/tq")
fi
missing=$work/no-daemon/sock

echo "== CMake package"
cmake -S "$consumer" -B "$work/cmake-build" "${gen[@]}" "${find[@]}" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/consumer-config.log" \
  || { cat "$work/consumer-config.log" >&2; fail "consumer configure failed"; }
cmake --build "$work/cmake-build" >"$work/consumer-build.log" \
  || { cat "$work/consumer-build.log" >&2; fail "consumer build failed"; }
for p in consumer_shared consumer_static consumer_cpp; do
  "${run[@]}" "$work/cmake-build/$p" "$missing" 2>/dev/null || fail "$p failed"
done
# The static one must not need libtq.so at run time.
if readelf -d "$work/cmake-build/consumer_static" | grep -q 'NEEDED.*libtq\.so'; then
  fail "consumer_static links libtq.so"
fi

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --exists tq || fail "pkg-config does not find tq"
cc=${CC:-cc}
cxx=${CXX:-c++}
# shellcheck disable=SC2086,SC2046
$cc $flags -o "$work/pc_c" "$consumer/consumer.c" $(pkg-config --cflags --libs tq) \
  -Wl,-rpath,"$libdir" || fail "pkg-config C build failed"
# shellcheck disable=SC2086,SC2046
$cxx -std=c++20 $flags -o "$work/pc_cpp" "$consumer/consumer.cpp" \
  $(pkg-config --cflags --libs tq) -Wl,-rpath,"$libdir" || fail "pkg-config C++ build failed"
"${run[@]}" "$work/pc_c" "$missing" 2>/dev/null || fail "pkg-config C consumer failed"
"${run[@]}" "$work/pc_cpp" "$missing" 2>/dev/null || fail "pkg-config C++ consumer failed"
echo "install_test: ok"
