#!/usr/bin/env bash
# Installs what libtq needs and a fresh Debian machine may lack.
#
#   scripts/deps.sh build   building the library, tqd and tqctl (scripts/demo.sh)
#   scripts/deps.sh [test]  that and everything scripts/test.sh runs: tests,
#                           sanitizers, fuzzing, valgrind, format and lint
#                           checks, benchmarks and their peers, cross builds,
#                           manual pages, API reference, Debian packages
#
# Nothing is installed when everything is already there.
set -euo pipefail
set_name=${1:-test}

build_set=(cmake ninja-build g++ nlohmann-json3-dev libsqlite3-dev)
test_set=("${build_set[@]}"
  binutils pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang clang-format clang-tidy valgrind
  libuv1-dev libhiredis-dev redis-server
  python3-dev pybind11-dev python3-pybind11 python3-setuptools python3-pytest python3-mypy
  python3-venv python3-pip
  python3-redis
  liblua5.1-0-dev liblua5.3-dev liblua5.4-dev libluajit-5.1-dev
  lua5.1 lua5.3 lua5.4 luajit lua-busted lua-luv lua-cqueues
  qemu-user g++-mips-linux-gnu g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
  libsystemd-dev systemd
  scdoc doxygen man-db debhelper dpkg-dev dh-python lintian)
case "$set_name" in
  build) wanted=("${build_set[@]}") ;;
  test) wanted=("${test_set[@]}") ;;
  *) echo "usage: scripts/deps.sh [build|test]" >&2; exit 2 ;;
esac

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# clang's sanitizer and fuzzer runtimes: the package of the release's
# default clang. Newer releases have an unversioned libclang-rt-dev; older
# ones name it after the version clang depends on, or ship the runtimes in
# clang's own dependencies (then nothing more is needed).
have_clang_rt() {
  have_pkg libclang-rt-dev && return 0
  dpkg-query -W -f='${Package} ${Status}\n' 'libclang-rt-*-dev' 2>/dev/null |
    grep -q "install ok installed"
}
clang_rt_pkg() {
  if apt-cache show libclang-rt-dev >/dev/null 2>&1; then
    echo libclang-rt-dev
    return
  fi
  local v
  v=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9.]*\)$/\1/p' | head -1)
  if [ -n "$v" ] && apt-cache show "libclang-rt-$v-dev" >/dev/null 2>&1; then
    echo "libclang-rt-$v-dev"
  fi
}

need=()
for pkg in "${wanted[@]}"; do
  have_pkg "$pkg" || need+=("$pkg")
done
# Wanted where the release has them: redis-py's C parser (the Python
# benchmark's peer runs without it, slower).
if [ "$set_name" = test ]; then
  for pkg in python3-hiredis; do
    if ! have_pkg "$pkg" && apt-cache show "$pkg" >/dev/null 2>&1; then need+=("$pkg"); fi
  done
fi
need_rt=0
if [ "$set_name" = test ] && ! have_clang_rt; then need_rt=1; fi
if ((${#need[@]} == 0 && need_rt == 0)); then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
if ((need_rt)); then
  rt=$(clang_rt_pkg)
  if [ -n "$rt" ]; then need+=("$rt"); fi
fi
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
