"""The blocking client against tqd and the fake daemon."""

from __future__ import annotations

import asyncio
import gc
import ipaddress
import os
import signal
import struct
import sys
import threading
import time
import tracemalloc
from typing import Any, Iterator, List

import pytest

import tq
import tq.aio

FLT_MAX = struct.unpack("f", struct.pack("I", 0x7F7FFFFF))[0]
FLT_MIN = struct.unpack("f", struct.pack("I", 0x00800000))[0]

ROUND_TRIPS = [
    ("b", [True, False]),
    ("i", [0, -1, -2**31, 2**31 - 1]),
    ("i64", [0, -2**63, 2**63 - 1]),
    ("f", [0.0, -0.0, FLT_MAX, -FLT_MAX, FLT_MIN, 1.5, float("inf")]),
    ("a", ["", "x", "~" * 256, " !az09"]),
    ("s", ["", "grüße ☃", "é" * 128, "x" * 256]),
    ("e", ["off", "dhcp", "static"]),
    ("m", [tq.MAC("00:00:00:00:00:00"), tq.MAC("ff:ff:ff:ff:ff:ff"), tq.MAC("02:1a:b:c:d:e")]),
    ("v4", [ipaddress.IPv4Address("0.0.0.0"), ipaddress.IPv4Address("255.255.255.255")]),
    ("v6", [ipaddress.IPv6Address("::"), ipaddress.IPv6Address("fe80::1:2"),
            ipaddress.IPv6Address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")]),
]


@pytest.mark.parametrize("field,values", ROUND_TRIPS, ids=[f for f, _ in ROUND_TRIPS])
def test_every_type_round_trips(tqd: Any, field: str, values: List[Any]) -> None:
    with tq.Client(tqd.sock) as c:
        for v in values:
            c.set("t", 1, field, v)
            got = c.get("t", 1, field)
            assert got == v and type(got) is type(v), (field, v, got)
            if isinstance(v, float):
                assert str(got) == str(v)  # -0.0 keeps its sign
        c.set_many([("t", 0, field, values[-1])])
        assert c.get_many([("t", 0, field), ("t", 1, field)]) == [values[-1]] * 2


def test_unsigned_and_typed_gets(tqd: Any) -> None:
    with tq.Client(tqd.sock) as c:
        c.set("t", 0, "i", 2**32 - 1)
        assert c.get_uint("t", 0, "i") == 2**32 - 1 and c.get_int("t", 0, "i") == -1
        c.set("t", 0, "m", "aa-bb-cc-dd-ee-ff")
        assert str(c.get_mac("t", 0, "m")) == "aa:bb:cc:dd:ee:ff"
        with pytest.raises(tq.TypeMismatch):
            c.get_int("t", 0, "a")
        info = c.info("t", 0, "e")
        assert (info.type, info.enum_values, info.name) == (tq.FieldType.ENUM,
                                                            ("off", "dhcp", "static"), "e")
        with pytest.raises(AttributeError):
            info.length = 3  # type: ignore[misc]
        assert c.info_byindex("t", 0, 2).name == "i64"


WRONG = [
    ("b", 1, TypeError), ("i", True, TypeError), ("i", "1", TypeError), ("i", 1.0, TypeError),
    ("i", 2**32, ValueError), ("i", -2**31 - 1, ValueError), ("i64", 2**63, ValueError),
    ("f", "1", TypeError), ("f", 1e39, ValueError), ("a", b"x", TypeError),
    ("a", "é", ValueError), ("s", 3, TypeError), ("s", "a\0b", ValueError),
    ("e", "on", ValueError), ("m", b"123456", TypeError), ("m", "zz:00:00:00:00:00", ValueError),
    ("v4", ipaddress.IPv6Address("::1"), TypeError), ("v6", "1.2.3.4", ValueError),
]


def test_wrong_kinds_are_refused_before_sending(fake: Any) -> None:
    types = {"b": 0, "i": 1, "i64": 2, "a": 3, "s": 4, "e": 5, "m": 6, "f": 7, "v4": 8, "v6": 9}

    def reply(p: Any) -> int:
        if p.kind == 0:  # field information
            p.value_type = types[p.field.decode()]
            if p.value_type == 5:
                p.value[:9] = list(b"off,dhcp,")[:9]
                p.value_len = 8
        return 0

    d = fake(reply)
    with tq.Client(d.path) as c:
        for field, value, exc in WRONG:
            with pytest.raises(exc):
                c.set("t", 0, field, value)
            with pytest.raises(exc):
                c.set_many([("t", 0, "i", 5), ("t", 0, field, value)])
        assert all(k == 0 for k in d.requests), d.requests  # only information asked
        c.set("t", 0, "e", "dhcp")
        assert d.requests[-1] == 4


# Daemon result code -> the exception it raises.
DAEMON_CODES = [(1, tq.NotFound), (2, tq.TooLong), (3, tq.DaemonError), (4, tq.TypeMismatch),
                (5, tq.EncodingError), (77, tq.UnknownError)]


@pytest.mark.parametrize("code,exc", DAEMON_CODES, ids=[e.__name__ for _, e in DAEMON_CODES])
def test_each_error_raises_its_class(fake: Any, code: int, exc: type) -> None:
    d = fake(lambda p: code)
    with tq.Client(d.path) as c:
        def locked() -> None:
            with c.lock("t"):
                pass

        for call in (lambda: c.get_int("t", 0, "x"), lambda: c.get("t", 0, "x"),
                     lambda: c.get_many([("t", 0, "x")]), locked):
            with pytest.raises(exc) as info:
                call()
            assert isinstance(info.value, tq.Error) and info.value.code == exc.code


def test_shutdown_invalid_and_connect_errno(fake: Any, tmp_path: Any) -> None:
    with pytest.raises(tq.Shutdown) as info:
        tq.Client(str(tmp_path / "nobody"))
    assert info.value.errno == 2
    import os
    import pwd
    other = "nobody" if os.getuid() == 0 else "root"
    with pytest.raises(tq.DaemonError) as refused:
        tq.Client(fake(lambda p: 0).path, peer_user=other)
    assert refused.value.errno == 13  # EACCES: another user runs the daemon
    with tq.Client(fake(lambda p: 0).path, peer_user=pwd.getpwuid(os.getuid()).pw_name):
        pass
    d = fake(lambda p: "close")
    c = tq.Client(d.path)
    lost = threading.Event()
    c.on_error(lost.set)
    with pytest.raises(tq.Shutdown):
        c.get_int("t", 0, "x")
    assert lost.wait(10)
    with pytest.raises(tq.Shutdown):
        c.get_int("t", 0, "x")
    c.close()
    c.close()
    with pytest.raises(tq.Shutdown):
        c.get("t", 0, "x")
    assert issubclass(tq.InvalidArgument, ValueError)
    with pytest.raises(tq.InvalidArgument):
        tq.Client(d.path)._h.get_typed("t", 0, "x", 42)


def test_gil_is_released_while_a_get_waits(slow_tqd: Any) -> None:
    with tq.Client(slow_tqd.sock) as c:
        done = threading.Event()
        spins = 0

        def spin() -> None:
            nonlocal spins
            while not done.is_set():
                spins += 1

        t = threading.Thread(target=spin)
        t.start()
        time.sleep(0.05)
        before = spins
        c.get_int("t", 0, "i")  # about 300 ms in the daemon
        during = spins - before
        done.set()
        t.join()
        assert during > 10000, during


def test_callbacks_that_raise_go_to_unraisablehook(tqd: Any, monkeypatch: Any) -> None:
    seen: List[BaseException] = []
    got = threading.Event()

    def hook(u: Any) -> None:
        seen.append(u.exc_value)
        got.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)
    with tq.Client(tqd.sock) as c, tq.Client(tqd.sock) as writer:
        calls: List[int] = []

        def cb(table: str, row: int, field: str) -> None:
            calls.append(row)
            raise RuntimeError("boom")

        c.subscribe("t", cb)
        writer.set("t", 1, "i", 7)
        assert got.wait(10)
        assert isinstance(seen[0], RuntimeError)
        writer.set("t", 0, "i", 8)  # the handle still works
        assert c.get("t", 0, "i") == 8
        deadline = time.monotonic() + 10
        while len(calls) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert calls == [1, 0]


def test_close_inside_own_callback(tqd: Any) -> None:
    c = tq.Client(tqd.sock)
    closed = threading.Event()
    errors: List[BaseException] = []

    def cb(table: str, row: int, field: str) -> None:
        try:
            c.get("t", 0, "i")
            c.close()
            c.get("t", 0, "i")
        except BaseException as e:
            errors.append(e)
        closed.set()

    c.subscribe("t", cb)
    with tq.Client(tqd.sock) as w:
        w.set("t", 0, "i", 1)
        assert closed.wait(10)
        w.set("t", 0, "i", 2)  # no callback on a closed handle
    assert len(errors) == 1 and isinstance(errors[0], tq.Shutdown)
    with pytest.raises(tq.Shutdown):
        c.get("t", 0, "i")


def test_close_and_collect_while_other_threads_wait(slow_tqd: Any) -> None:
    c = tq.Client(slow_tqd.sock)
    results: List[object] = []

    def call() -> None:
        try:
            results.append(c.get("t", 0, "i"))
        except tq.Error as e:
            results.append(e)

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    c.close()
    del c
    gc.collect()
    for t in threads:
        t.join(30)
    assert len(results) == 8 and all(r == 0 or isinstance(r, tq.Shutdown) for r in results)


def test_no_memory_growth(tqd: Any) -> None:
    def rss_kb() -> int:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))

    with tq.Client(tqd.sock) as c:
        def run(n: int) -> None:
            for i in range(n):
                c.set("t", 0, "i", i)
                c.get("t", 0, "i")
                c.get("t", 0, "s")
                c.get_many([("t", 0, "m"), ("t", 0, "v6")])
                try:
                    c.get("t", 9, "i")
                except tq.NotFound:
                    pass

        async def run_aio(n: int) -> None:
            async with tq.aio.Client(tqd.sock) as a:
                for _ in range(n // 100):
                    await asyncio.gather(*(a.get("t", 0, "i") for _ in range(99)))
                    await a.get_many([("t", 0, "s")])
                    with pytest.raises(tq.NotFound):
                        await a.get("t", 9, "i")

        run(2000)  # warm up
        asyncio.run(run_aio(2000))
        gc.collect()
        tracemalloc.start()
        rss0 = rss_kb()
        snap0 = tracemalloc.take_snapshot()
        run(20000)  # 100 000 calls
        asyncio.run(run_aio(20000))  # and 20 000 more on tq.aio
        gc.collect()
        grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap0, "filename"))
        tracemalloc.stop()
        assert grown < 64 * 1024, grown
        if "asan" not in os.environ.get("LD_PRELOAD", ""):  # ASan holds freed memory back
            assert rss_kb() - rss0 < 4096


EXIT_SCRIPT = """
import sys, threading, time, tq
c = tq.Client(sys.argv[1])
w = tq.Client(sys.argv[1])
n = [0]
def cb(t, r, f):
    n[0] += 1
    if n[0] % 7 == 0:
        raise ValueError("from a callback")
c.subscribe("t", cb)
sys.unraisablehook = lambda u: None
def flood():
    try:
        while True:
            w.set_many([("t", 0, "i", i) for i in range(64)])
    except tq.Error:
        pass
for _ in range(3):
    threading.Thread(target=flood, daemon=True).start()
while n[0] < 50:
    time.sleep(0.01)
"""


def test_interpreter_exit_with_clients_in_use(tqd: Any) -> None:
    """The interpreter ends while daemon threads wait in calls and callbacks
    keep coming: it exits cleanly, nothing left open is closed for it."""
    import subprocess

    for _ in range(5):
        res = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, tqd.sock], capture_output=True,
                             text=True, timeout=60)
        assert res.returncode == 0, res.stderr[-2000:]


# --- what a test rig leans on: both clients -----------------------------------

def int_answer(value: int) -> Any:
    """A fake daemon's reply that answers every get with an int value."""
    def reply(p: Any) -> object:
        if p.kind == 2:  # get
            p.value_type, p.value_len = 1, 4
            p.value[:4] = list(struct.pack("<i", value))
        return 0
    return reply


BAD_NAMES = [("NUL", "net\x00x"), ("64 bytes", "x" * 64), ("64 bytes of UTF-8", "é" * 32)]
BAD_ROWS = [-1, 2**32, 2**70]


def blocking_calls(c: Any, table: str, row: int, field: str) -> List[Any]:
    def locked() -> None:
        with c.lock(table):
            pass
    return [lambda: c.get(table, row, field), lambda: c.get_int(table, row, field),
            lambda: c.set(table, row, field, 1), lambda: c.info(table, row, field),
            lambda: c.get_many([("t", 0, "i"), (table, row, field)]),
            lambda: c.set_many([(table, row, field, 1)]), locked,
            lambda: c.subscribe(table, lambda *a: None)]


def aio_calls(c: Any, table: str, row: int, field: str) -> List[Any]:
    async def watch() -> None:
        async for _ in c.watch(table, row, field):
            break
    return [lambda: c.get(table, row, field), lambda: c.set(table, row, field, 1),
            lambda: c.info(table, row, field),
            lambda: c.get_many([("t", 0, "i"), (table, row, field)]),
            lambda: c.set_many([(table, row, field, 1)]), lambda: c.lock(table),
            lambda: c.subscribe(table), watch]


@pytest.mark.parametrize("what,name", BAD_NAMES, ids=[w for w, _ in BAD_NAMES])
def test_bad_names_are_refused_before_sending(fake: Any, what: str, name: str) -> None:
    d = fake(int_answer(5))
    with tq.Client(d.path) as c:
        for as_table in (True, False):
            table, field = (name, "i") if as_table else ("t", name)
            for call in blocking_calls(c, table, 0, field)[: 8 if as_table else 6]:
                with pytest.raises(tq.InvalidArgument) as info:
                    call()
                assert repr(name) in str(info.value)

    async def run() -> None:
        async with tq.aio.Client(d.path) as a:
            for as_table in (True, False):
                table, field = (name, "i") if as_table else ("t", name)
                for call in aio_calls(a, table, 0, field)[: 8 if as_table else 5] + \
                        ([] if as_table else [aio_calls(a, table, 0, field)[-1]]):
                    with pytest.raises(tq.InvalidArgument):
                        await call()

    asyncio.run(run())
    assert d.requests == [], d.requests


@pytest.mark.parametrize("row", BAD_ROWS)
def test_rows_outside_32_bits_are_refused_naming_the_row(fake: Any, row: int) -> None:
    d = fake(int_answer(5))
    with tq.Client(d.path) as c:
        for call in blocking_calls(c, "t", row, "i")[:6]:
            with pytest.raises(tq.InvalidArgument, match=f"row {row} "):
                call()

    async def run() -> None:
        async with tq.aio.Client(d.path) as a:
            calls = aio_calls(a, "t", row, "i")
            for call in calls[:5] + calls[-1:]:
                with pytest.raises(tq.InvalidArgument, match=f"row {row} "):
                    await call()

    asyncio.run(run())
    assert d.requests == [], d.requests


@pytest.fixture
def python_sigint() -> Iterator[None]:
    """Python's own SIGINT handler for the test, also when the suite was
    started with SIGINT ignored (in the background of a non-interactive
    shell), which Python then leaves ignored."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_ends_a_waiting_call_and_the_late_answer_is_dropped(
        fake: Any, python_sigint: None) -> None:
    """SIGINT while a get waits for a daemon that holds its answer: the get
    raises KeyboardInterrupt, long before its 20 s timeout would end it; the answer that comes late is not taken for the next get's."""
    holding = False

    def reply(p: Any) -> object:
        if p.kind == 2 and holding:
            return "hold"  # answered later, before the next answer
        return int_answer(222)(p)

    d = fake(reply)
    with tq.Client(d.path, timeout=20) as c:
        for call in (lambda: c.get("t", 0, "i"), lambda: c.get_many([("t", 0, "i")] * 3)):
            holding = True
            n = len(d.requests)

            def interrupt() -> None:
                while len(d.requests) == n:  # the request reached the daemon
                    time.sleep(0.001)
                os.kill(os.getpid(), signal.SIGINT)

            killer = threading.Thread(target=interrupt)
            killer.start()
            start = time.monotonic()
            try:
                with pytest.raises(KeyboardInterrupt):
                    call()
            finally:
                holding = False
                killer.join()
            assert time.monotonic() - start < 10, "the call waited for its timeout"
            assert c.get("t", 0, "i") == 222  # not a held answer's 0
            assert c.get_many([("t", 0, "i")] * 2) == [222, 222]


def test_timeouts_per_client_and_per_call(fake: Any) -> None:
    d = fake(lambda p: None if p.row == 1 else int_answer(7)(p))
    with tq.Client(d.path, timeout=600) as c:
        assert c.timeout == 600
        with pytest.raises(tq.Timeout, match="row 1"):
            c.get("t", 1, "i", timeout=0.2)
        with pytest.raises(tq.Timeout):
            c.get_many([("t", 0, "i"), ("t", 1, "i")], timeout=0.2)
        assert c.get("t", 0, "i", timeout=5) == 7
    with tq.Client(d.path, timeout=0.2) as c:
        with pytest.raises(tq.Timeout):
            c.get_int("t", 1, "i")
        assert c.get_int("t", 0, "i") == 7
    with pytest.raises(ValueError):
        tq.Client(d.path, timeout=0)

    async def run() -> None:
        async with tq.aio.Client(d.path, timeout=600) as a:
            with pytest.raises(tq.Timeout):
                await a.get("t", 1, "i", timeout=0.2)
            with pytest.raises(tq.Timeout):
                await a.get_many([("t", 1, "i")], timeout=0.2)
            assert await a.get("t", 0, "i", timeout=5) == 7

    asyncio.run(run())


def test_errors_say_what_and_where(tqd: Any, fake: Any, tmp_path: Any) -> None:
    import errno
    import traceback

    missing = str(tmp_path / "nobody")
    for connect in (lambda: tq.Client(missing), lambda: asyncio.run(aio_connect(missing))):
        with pytest.raises(tq.ConnectionError) as info:
            connect()
        e = info.value
        assert isinstance(e, OSError) and isinstance(e, ConnectionError)
        assert isinstance(e, tq.Error) and isinstance(e, tq.Shutdown)
        assert e.errno == errno.ENOENT and e.path == missing and missing in str(e)
    with tq.Client(tqd.sock) as c:
        for call, where in [(lambda: c.get("t", 9, "i"), "table 't', row 9, field 'i'"),
                            (lambda: c.get("nope", 0, "x"), "table 'nope', row 0, field 'x'"),
                            (lambda: c.set("t", 0, "short", "toolong"), "field 'short'"),
                            (lambda: c.get_int("t", 0, "a"), "field 'a'"),
                            (lambda: c.get_many([("t", 0, "i"), ("t", 5, "b")]), "row 5")]:
            with pytest.raises(tq.Error) as err:
                call()
            assert where in str(err.value), str(err.value)
            shown = "".join(traceback.format_exception_only(type(err.value), err.value))
            assert shown.startswith("tq." + type(err.value).__name__ + ":"), shown
    d = fake(lambda p: 3)  # the daemon refuses
    with tq.Client(d.path) as c, pytest.raises(tq.DaemonError, match="row 1, field 'i'"):
        c.get("t", 1, "i")
    lost = fake(lambda p: "close")
    with tq.Client(lost.path) as c, pytest.raises(tq.ConnectionError) as gone:
        c.get("t", 0, "i")
    assert gone.value.path == lost.path and gone.value.errno


async def aio_connect(path: str) -> None:
    async with tq.aio.Client(path):
        pass


def test_version_value_and_public_names() -> None:
    import typing

    import tq._tq
    assert tq.__version__ == tq._tq.VERSION and tq.__version__.count(".") == 2
    assert set(typing.get_args(tq.Value)) == {bool, int, float, str, tq.MAC,
                                              ipaddress.IPv4Address, ipaddress.IPv6Address}
    names = dir(tq)
    assert not {"Any", "List", "Optional", "atexit", "weakref"} & set(names), names
    assert {"Client", "ConnectionError", "NotFound", "Value", "aio", "__version__"} <= set(names)
    assert all(hasattr(tq, n) for n in names)


DEEP_CALLBACKS = r"""
import asyncio, logging, sys, threading, tq, tq.aio

class Deep:
    def __init__(self, n): self.n = n
    def __repr__(self): return "D(%r)" % (Deep(self.n - 1) if self.n else None)

log = logging.getLogger("deep")
handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("%(threadName)s %(levelname)s %(message).20s"))
log.addHandler(handler)
log.setLevel(logging.INFO)
done = threading.Event()
seen = []

def work(where):
    seen.append(len("%r" % Deep(200)))
    log.info("%s %r", where, Deep(50))

def on_change(table, row, field):
    work("subscriber")
    done.set()

sock, mode = sys.argv[1], sys.argv[2]
if mode == "subscriber":
    c = tq.Client(sock)
    c.subscribe("t", on_change)
    with tq.Client(sock) as w:
        w.set("t", 0, "i", 1)
    assert done.wait(30)
elif mode == "on_error":
    c = tq.Client(sock)
    c.on_error(lambda: (work("on_error"), done.set()))
    print("ready", flush=True)
    assert done.wait(30)
else:
    async def main():
        async with tq.aio.Client(sock) as a, tq.aio.Client(sock) as w:
            await a.subscribe("t")
            changes = a.notifications()
            first = asyncio.ensure_future(changes.__anext__())
            await asyncio.sleep(0)  # listening
            await w.set("t", 0, "i", 2)
            await first
            work("aio")
            await changes.aclose()
    asyncio.run(main())
print("deep", seen[0], flush=True)
"""


@pytest.mark.parametrize("mode", ["subscriber", "on_error", "aio"])
def test_callbacks_run_deep_python(tqd: Any, mode: str) -> None:
    """A recursion 200 deep through repr and a logging call with a formatter
    in a callback of each kind: the threads that run them have stacks that
    Python code fits."""
    import subprocess

    proc = subprocess.Popen([sys.executable, "-c", DEEP_CALLBACKS, tqd.sock, mode],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if mode == "on_error":
        assert proc.stdout is not None and proc.stdout.readline() == "ready\n"
        tqd.stop()  # the connection is lost
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, (proc.returncode, err[-2000:])
    assert f"{mode} D(D(D(" in out and "deep " in out, out


def test_library_diagnostics_go_to_the_logger_tq(tqd: Any, caplog: Any) -> None:
    """A line the library reports (here: the notification connection that
    cannot be made once the daemon is gone) is a record of the logger "tq",
    not a line on standard error."""
    import logging

    c = tq.Client(tqd.sock)
    tqd.stop()
    with caplog.at_level(logging.INFO, logger="tq"):
        with pytest.raises(tq.ConnectionError):
            c.subscribe("t", lambda *a: None)
        deadline = time.monotonic() + 10
        while not [r for r in caplog.records if r.name == "tq"] and time.monotonic() < deadline:
            time.sleep(0.01)
    records = [r for r in caplog.records if r.name == "tq"]
    assert records and records[0].levelno == logging.ERROR, caplog.records
    assert "connect" in records[0].getMessage() and not records[0].getMessage().endswith("\n")
    c.close()
