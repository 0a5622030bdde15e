"""Fixtures of the tq package's tests: tqd on a temporary socket, and a small
scriptable fake daemon that answers with chosen result codes (it encodes and
parses packets with libtq's own exported codec, through ctypes)."""

from __future__ import annotations

import ctypes
import json
import os
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

import tq

TQD = os.environ.get("TQ_TQD", "")
ROOT = Path(__file__).resolve().parents[2]

SCHEMA = {"tables": [
    {"name": "t", "rows": 2, "fields": [
        {"name": "b", "type": "bool"},
        {"name": "i", "type": "int"},
        {"name": "i64", "type": "int64"},
        {"name": "a", "type": "ascii", "max": 256},
        {"name": "s", "type": "string", "max": 256},
        {"name": "e", "type": "enum", "values": ["off", "dhcp", "static"]},
        {"name": "m", "type": "mac"},
        {"name": "f", "type": "float"},
        {"name": "v4", "type": "ipv4"},
        {"name": "v6", "type": "ipv6"},
        {"name": "short", "type": "ascii", "max": 4}]}]}


class Tqd:
    """A tqd process on a socket in a temporary directory; restartable."""

    def __init__(self, directory: Path, *args: str) -> None:
        if not TQD:
            pytest.skip("TQ_TQD does not name tqd")
        self.dir = directory
        self.sock = str(directory / "sock")
        self.schema = directory / "schema.json"
        self.schema.write_text(json.dumps(SCHEMA))
        self.args = list(args)
        self.proc: Optional[subprocess.Popen[bytes]] = None
        self.start()

    def start(self) -> None:
        log = open(self.dir / "tqd.log", "ab")
        self.proc = subprocess.Popen([TQD, "--socket", self.sock, "--schema", str(self.schema),
                                      *self.args], stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if b"listening on" in (self.dir / "tqd.log").read_bytes():
                return
            assert self.proc.poll() is None, (self.dir / "tqd.log").read_text()
            time.sleep(0.01)
        raise AssertionError("tqd did not start")

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        (self.dir / "tqd.log").write_bytes(b"")


@pytest.fixture
def tqd(tmp_path: Path) -> Iterator[Tqd]:
    d = Tqd(tmp_path)
    yield d
    d.stop()


@pytest.fixture
def slow_tqd(tmp_path: Path) -> Iterator[Tqd]:
    d = Tqd(tmp_path, "--delay-ms", "300")
    yield d
    d.stop()


# --- the fake daemon ----------------------------------------------------------

class Pdu(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_uint32), ("table", ctypes.c_char * 64),
                ("row", ctypes.c_uint32), ("field", ctypes.c_char * 64),
                ("cookie", ctypes.c_uint32), ("field_no", ctypes.c_uint8),
                ("result", ctypes.c_uint8), ("value_type", ctypes.c_uint16),
                ("flag", ctypes.c_uint8), ("value_len", ctypes.c_uint16),
                ("value", ctypes.c_uint8 * 256)]


def _libtq() -> ctypes.CDLL:
    import tq._tq as ext

    with open(f"/proc/{os.getpid()}/maps") as maps:
        for line in maps:
            if "libtq.so" in line:
                return ctypes.CDLL(line.split()[-1])
    raise RuntimeError(f"libtq.so is not loaded by {ext.__file__}")


class FakeDaemon:
    """Answers every request with reply(pdu) -> result code, or None for no
    answer; "close" closes the connection instead; "hold" keeps the answer
    (result 0) back until the next answer of that connection, which it then
    goes just before: a late answer. Records the requests."""

    def __init__(self, path: str, reply: Callable[[Pdu], object]) -> None:
        self.lib = _libtq()
        self.reply = reply
        self.requests: List[int] = []
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.srv.bind(path)
        self.srv.listen(4)
        self.path = path
        self.conns: List[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        held: List[Pdu] = []
        while True:
            try:
                data = conn.recv(1024)
            except OSError:
                return
            if not data:
                return
            pdu = Pdu()
            if self.lib.muxdx_parse_pdu(data, len(data), ctypes.byref(pdu)) != 0:
                continue
            self.requests.append(pdu.kind)
            res = self.reply(pdu)
            if res == "close":
                conn.close()
                return
            if res == "hold":
                held.append(pdu)
                continue
            if res is None:
                continue
            for late in held:
                self._send(conn, late, 0)
            held.clear()
            self._send(conn, pdu, res)

    def _send(self, conn: socket.socket, pdu: Pdu, res: object) -> None:
        pdu.kind += 1
        pdu.result = int(res)  # type: ignore[call-overload]
        out = ctypes.create_string_buffer(512)
        n = self.lib.muxdx_encode_pdu(out, 512, ctypes.byref(pdu))
        conn.send(out.raw[:n])

    def close(self) -> None:
        self.srv.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


@pytest.fixture
def fake(tmp_path: Path) -> Iterator[Callable[[Callable[[Pdu], object]], FakeDaemon]]:
    made: List[FakeDaemon] = []

    def make(reply: Callable[[Pdu], object]) -> FakeDaemon:
        d = FakeDaemon(str(tmp_path / f"fake{len(made)}"), reply)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


@pytest.fixture
def tqd_sample(tmp_path: Path) -> Iterator[Tqd]:
    """tqd with its built-in sample tables."""
    d = Tqd.__new__(Tqd)
    if not TQD:
        pytest.skip("TQ_TQD does not name tqd")
    d.dir, d.sock, d.args = tmp_path, str(tmp_path / "sock"), []
    d.proc = None
    log = open(tmp_path / "tqd.log", "ab")
    d.proc = subprocess.Popen([TQD, "--socket", d.sock], stderr=log)
    deadline = time.monotonic() + 10
    while b"listening on" not in (tmp_path / "tqd.log").read_bytes():
        assert d.proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    yield d
    d.stop()
