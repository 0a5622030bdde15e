#!/usr/bin/env bash
# Builds the Debian packages (dpkg-buildpackage -us -uc -b, Debian's default
# build, which runs the project's tests) from a copy of the tree, runs lintian on them, unpacks
# them into a fresh root and checks what a user gets: the files of each
# package, a program built with pkg-config tq and one built with
# find_package(tq), both run against the packaged tqd, the packaged tqctl,
# the systemd units (systemd-analyze verify, and socket activation through
# systemd-socket-activate),
# the Python package, and every manual page rendered by man -l.
#
#   scripts/package_test.sh
#
# Where the packages cannot be built (not Debian, or build dependencies
# missing), it says why and exits 0 without checking anything. Ends with
# "package checks: N passed, M failed"; exits 0 only when none failed.
# TQ_PACKAGE_KEEP=1 keeps the packages and the unpacked root (the path is
# printed at the end).
set -uo pipefail
cd "$(dirname "$0")/.."
src=$PWD

skip() {
  echo "package suite skipped: $*"
  exit 0
}
command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage not found (Debian's dpkg-dev)"
command -v dh >/dev/null || skip "dh not found (Debian's debhelper)"
deps=$(dpkg-checkbuilddeps -B 2>&1) || skip "build dependencies missing: ${deps#*: }"

work=$(mktemp -d /tmp/tq-package.XXXXXX)
tqd_pid=""
cleanup() {
  if [ -n "$tqd_pid" ]; then kill "$tqd_pid" 2>/dev/null; wait "$tqd_pid" 2>/dev/null; fi
  [ -n "${TQ_PACKAGE_KEEP:-}" ] && { echo "kept: $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
# check NAME COMMAND...: one check; its output is shown when it fails.
check() {
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    echo "ok   $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    # A failed assertion of a test run by the build, wherever it stands,
    # then how the command ended.
    grep -A 8 ': Failure$' "$work/check.log" | head -n 60 | sed 's/^/     /' || true
    tail -n 40 "$work/check.log" | sed 's/^/     /'
    failed=$((failed + 1))
  fi
}
finish() {
  echo "package checks: $passed passed, $failed failed"
  ((failed == 0))
  exit
}

# The tree as git sees it (tracked and new files, no build directories),
# so that dpkg-buildpackage writes its output into $work, not beside the
# checkout.
mkdir "$work/libtq"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar -cf - --null -T - | tar -xf - -C "$work/libtq"

version=$(sed -n 's/^project(libtq VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

build_packages() {
  cd "$work/libtq" &&
    DEB_BUILD_OPTIONS="parallel=${TQ_JOBS:-$(nproc)}" dpkg-buildpackage -us -uc -b
}
check "dpkg-buildpackage -us -uc -b" build_packages
debs=()
for p in libtq0 libtq-dev tq-tools python3-tq lua-tq; do
  debs+=("$work/${p}_${version}_${arch}.deb")
done
for d in "${debs[@]}"; do
  [ -f "$d" ] || { echo "FAIL $(basename "$d") was not built"; failed=$((failed + 1)); finish; }
done

# lintian: no error and no warning (overrides in debian/*.lintian-overrides).
check "lintian" lintian --fail-on error,warning "${debs[@]}"

# Each package holds what it should, and nothing of another's.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$'; }
only() {
  local deb=$1 pattern=$2
  local stray
  stray=$(contents "$deb" | grep -vE "$pattern")
  [ -z "$stray" ] || { echo "unexpected files: $stray"; return 1; }
}
has() {
  local deb=$1
  shift
  local f
  for f in "$@"; do
    contents "$deb" | grep -qx "$f" || { echo "missing $f"; return 1; }
  done
}
lib=/usr/lib/$multiarch
doc='^/usr/share/doc/'
check "libtq0 holds libtq.so.0* only" only "${debs[0]}" "^$lib/libtq\.so\.0(\..*)?\$|$doc"
check "libtq0 holds the shared object" has "${debs[0]}" "$lib/libtq.so.0" "$lib/libtq.so.$version"
check "libtq-dev holds headers, libraries, pkg-config and CMake files" has "${debs[1]}" \
  /usr/include/tq.h /usr/include/tq_async.h /usr/include/tq_batch.h /usr/include/tq_open.h \
  /usr/include/tq_stats.h /usr/include/tq.hpp /usr/include/tq_log.h /usr/include/tq_version.h \
  "$lib/libtq.so" "$lib/libtq.a" "$lib/pkgconfig/tq.pc" "$lib/cmake/tq/tqConfig.cmake" \
  /usr/share/man/man3/libtq.3.gz /usr/share/man/man3/tq_async.3.gz \
  /usr/share/man/man3/tq_batch.3.gz /usr/share/man/man3/tq_stats.3.gz
check "libtq-dev holds nothing else" only "${debs[1]}" "^/usr/include/|^$lib/(libtq\.so|libtq\.a|pkgconfig/|cmake/)|^/usr/share/man/man3/|$doc"
check "tq-tools holds tqctl, tqd, their pages and tqctl's completion" has "${debs[2]}" \
  /usr/bin/tqctl /usr/bin/tqd /usr/share/man/man1/tqctl.1.gz /usr/share/man/man8/tqd.8.gz \
  /usr/share/bash-completion/completions/tqctl
check "tq-tools holds the systemd units" has "${debs[2]}" \
  /lib/systemd/system/tqd.service /lib/systemd/system/tqd.socket
check "python3-tq holds the package tq and its dist-info" has "${debs[3]}" \
  /usr/lib/python3/dist-packages/tq/__init__.py /usr/lib/python3/dist-packages/tq/aio.py \
  "/usr/lib/python3/dist-packages/tq-$version.dist-info/METADATA"
check "python3-tq holds nothing else" only "${debs[3]}" \
  "^/usr/lib/python3/dist-packages/(tq|tq-$version\.dist-info)/|$doc"
check "lua-tq holds the module for 5.1, 5.3, 5.4 and the wrappers" has "${debs[4]}" \
  "$lib/lua/5.1/tq.so" "$lib/lua/5.3/tq.so" "$lib/lua/5.4/tq.so" \
  /usr/share/lua/5.1/tq/luv.lua /usr/share/lua/5.4/tq/cqueues.lua
check "lua-tq holds nothing else" only "${debs[4]}" "^$lib/lua/5\.[134]/tq\.so\$|^/usr/share/lua/5\.[134]/tq/|$doc"
same_version() {
  local d v
  for d in "${debs[@]}"; do
    v=$(dpkg-deb -f "$d" Version)
    [ "$v" = "$version" ] || { echo "$(basename "$d"): version $v, CMakeLists.txt $version"; return 1; }
  done
}
check "package versions are the project version $version" same_version

# A fresh root with the three packages unpacked.
root=$work/root
for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done
export LD_LIBRARY_PATH=$root$lib

sock=$work/run/sock
start_tqd() {
  "$root/usr/bin/tqd" --socket "$sock" 2>"$work/tqd.log" &
  tqd_pid=$!
  local i
  for i in $(seq 1 100); do
    [ -S "$sock" ] && return 0
    kill -0 "$tqd_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/tqd.log"
  return 1
}
check "packaged tqd starts" start_tqd

pkgconfig_consumer() {
  PKG_CONFIG_PATH=$root$lib/pkgconfig PKG_CONFIG_LIBDIR=$root$lib/pkgconfig \
    pkg-config --modversion tq | grep -qx "$version" || { echo "pkg-config: not version $version"; return 1; }
  # shellcheck disable=SC2046
  cc -o "$work/pc_consumer" "$src/tests/package/consumer.c" \
    $(PKG_CONFIG_LIBDIR=$root$lib/pkgconfig pkg-config --cflags --libs tq) &&
    "$work/pc_consumer" "$sock" 1400
}
check "pkg-config tq consumer runs against tqd" pkgconfig_consumer

cmake_consumer() {
  cmake -S "$src/tests/package" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$root/usr" &&
    grep -q "^tq_DIR:PATH=$root" "$work/cmake-consumer/CMakeCache.txt" &&
    cmake --build "$work/cmake-consumer" &&
    "$work/cmake-consumer/consumer" "$sock" 1280
}
check "find_package(tq) consumer runs against tqd" cmake_consumer

tqctl_reads() {
  local v
  v=$("$root/usr/bin/tqctl" --socket "$sock" get net 0 mtu) && [ "$v" = 1280 ] ||
    { echo "tqctl get net 0 mtu: ${v:-nothing}, not 1280"; return 1; }
}
check "packaged tqctl reads the consumer's value" tqctl_reads

# Debian's own interpreter, the one the package is built for.
python_client() {
  PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 - "$sock" "$root" "$version" <<'PY'
import importlib.metadata
import sys
import tq
assert tq.__file__.startswith(sys.argv[2]), tq.__file__
dist = importlib.metadata.distribution("tq")
assert str(dist.locate_file("tq")).startswith(sys.argv[2]), dist.locate_file("tq")
assert importlib.metadata.version("tq") == tq.__version__ == sys.argv[3], (
    importlib.metadata.version("tq"), tq.__version__, sys.argv[3])
with tq.Client(sys.argv[1]) as c:
    assert c.get("net", 0, "mtu") == 1280, c.get("net", 0, "mtu")
    c.set("net", 0, "mtu", 1500)
    assert c.get("net", 0, "mtu") == 1500
print("python3-tq: ok")
PY
}
check "python3-tq client runs against tqd" python_client

# The units as systemd reads them: no error and no warning. The service
# runs the unpacked tqd (verify wants its program to exist); manual pages
# are not looked up (they are not installed here).
verify_units() {
  command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found (Debian's systemd)"; return 1; }
  mkdir -p "$work/units"
  cp "$root/lib/systemd/system/tqd.socket" "$work/units/"
  sed "s|^ExecStart=/usr/bin/tqd |ExecStart=$root/usr/bin/tqd |" \
    "$root/lib/systemd/system/tqd.service" >"$work/units/tqd.service"
  grep -q "^ExecStart=$root/usr/bin/tqd " "$work/units/tqd.service" || { echo "no ExecStart of tqd"; return 1; }
  local out
  out=$(cd "$work/units" && systemd-analyze verify --man=no tqd.socket tqd.service 2>&1) &&
    [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd-analyze verify accepts tqd.socket and tqd.service" verify_units

# Socket activation without a running systemd: systemd-socket-activate
# binds the socket, starts the packaged tqd on the first connection with
# the listening socket as descriptor 3 (LISTEN_FDS), and tqd says it is
# ready on NOTIFY_SOCKET.
socket_activation() {
  command -v systemd-socket-activate >/dev/null || { echo "systemd-socket-activate not found"; return 1; }
  local dir=$work/activate
  mkdir -m 0755 "$dir" || return 1
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(30)
open(sys.argv[2], "wb").write(s.recv(4096))
' "$dir/notify" "$dir/notified" &
  local listener=$!
  local i
  for i in $(seq 1 100); do [ -S "$dir/notify" ] && break; sleep 0.1; done
  systemd-socket-activate --seqpacket -l "$dir/sock" -E LD_LIBRARY_PATH \
    -E NOTIFY_SOCKET="$dir/notify" "$root/usr/bin/tqd" --socket "$dir/sock" 2>"$dir/log" &
  local activator=$!
  for i in $(seq 1 100); do [ -S "$dir/sock" ] && break; sleep 0.1; done
  local v rc=0
  v=$("$root/usr/bin/tqctl" --socket "$dir/sock" get net 0 mtu) && [ "$v" = 1500 ] ||
    { echo "tqctl get net 0 mtu: ${v:-nothing}"; rc=1; }
  wait "$listener"
  [ "$(cat "$dir/notified" 2>/dev/null)" = "READY=1" ] || { echo "no READY=1 on NOTIFY_SOCKET"; rc=1; }
  grep -q "a socket passed by the service manager" "$dir/log" || rc=1
  kill "$activator" 2>/dev/null
  wait "$activator" 2>/dev/null
  cat "$dir/log"
  return $rc
}
check "systemd-socket-activate starts the packaged tqd on a passed socket" socket_activation

# The Lua module under each Debian interpreter found (LuaJIT loads the 5.1
# one), from the unpacked root only.
lua_client() {
  local interp=$1 v=$2
  LUA_CPATH="$root$lib/lua/$v/?.so;;" LUA_PATH="$root/usr/share/lua/$v/?.lua;;" \
    "$interp" - "$sock" "$root" <<'LUA'
local path, root = arg[1], arg[2]
local tq = require "tq"
assert(package.searchpath == nil or package.searchpath("tq", package.cpath):sub(1, #root) == root)
local c = assert(tq.open(path))
assert(c:get("net", 0, "mtu") == 1500)
assert(c:set("net", 0, "mtu", 1400))
local a = assert(tq.async { path = path })
local got
a:spawn(function() got = a:get("net", 0, "mtu") end)
assert(a:run())
assert(got == 1400, tostring(got))
assert(c:set("net", 0, "mtu", 1500))
assert(require("tq.luv") and require("tq.cqueues") or true)
a:close()
c:close()
print("lua-tq: ok")
LUA
}
for lv in lua5.1:5.1 lua5.3:5.3 lua5.4:5.4 luajit:5.1; do
  if command -v "${lv%%:*}" >/dev/null; then
    check "lua-tq runs under ${lv%%:*}" lua_client "${lv%%:*}" "${lv#*:}"
  fi
done

# Every manual page renders without a warning.
render() {
  local out
  out=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null) && [ -z "$out" ] ||
    { echo "$out"; return 1; }
  [ "$(MANWIDTH=80 man -l "$1" 2>/dev/null | wc -l)" -gt 10 ] || { echo "nearly empty"; return 1; }
}
for page in man1/tqctl.1 man8/tqd.8 man3/libtq.3 man3/tq_async.3 man3/tq_batch.3 man3/tq_stats.3; do
  check "man -l $(basename "$page") renders" render "$root/usr/share/man/$page.gz"
done
finish
