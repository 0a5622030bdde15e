"""Both clients refuse, by default, a daemon socket whose directories another
user could change (that user could put a socket of their own in its place),
and connect to it with safe_path=False."""

from __future__ import annotations

import asyncio
import errno
import os
import pwd
from pathlib import Path
from typing import Any, Callable, Iterator, List, NamedTuple, Optional

import pytest

import tq
import tq.aio

from conftest import FakeDaemon


class Case(NamedTuple):
    """A socket at base/<path>; setup(base) makes the directories on the way.
    bad: the directory the clients must name (relative to base), with its
    owner "nobody" or "self" and its mode; None: a safe path."""

    path: str
    setup: Callable[[Path], None]
    bad: Optional[str]
    owner: str
    mode: int
    needs_root: bool


def _nobody() -> int:
    return pwd.getpwnam("nobody").pw_uid


def _dir(base: Path, name: str, mode: int, owner: Optional[int] = None) -> None:
    d = base / name
    d.mkdir()
    os.chmod(d, mode)
    if owner is not None:
        os.chown(d, owner, -1)


def _nested(base: Path) -> None:
    _dir(base, "p", 0o755, _nobody())
    _dir(base, "p/d", 0o700)


def _link(base: Path) -> None:
    _dir(base, "d", 0o700)
    os.symlink(base / "d", base / "l")
    os.lchown(base / "l", _nobody(), -1)


CASES = {
    # A directory nobody owns, even one only its owner may write: nobody
    # may rename it away and make another in its place.
    "nobody": Case("d/s", lambda b: _dir(b, "d", 0o755, _nobody()), "d", "nobody", 0o755, True),
    # Everybody may write a directory that is not sticky.
    "0777": Case("d/s", lambda b: _dir(b, "d", 0o777), "d", "self", 0o777, False),
    # Group-writable is as unsafe.
    "0775": Case("d/s", lambda b: _dir(b, "d", 0o775), "d", "self", 0o775, False),
    # A safe directory inside one nobody owns is no safer.
    "parent": Case("p/d/s", _nested, "p", "nobody", 0o755, True),
    # A link nobody owns, even to a safe directory: nobody may point it elsewhere.
    "link": Case("l/s", _link, "l", "nobody", 0o777, True),
    # Safe: a 0700 directory of root (or of this user), and a sticky one.
    "0700": Case("d/s", lambda b: _dir(b, "d", 0o700), None, "", 0, False),
    "sticky": Case("d/s", lambda b: _dir(b, "d", 0o1777), None, "", 0, False),
}


@pytest.fixture
def daemon(tmp_path: Path) -> Iterator[Callable[[Case], FakeDaemon]]:
    """The fake daemon on the socket of a case, its directories made under
    a fresh 0700 directory of this user."""
    made: List[FakeDaemon] = []
    base = tmp_path / "b"
    base.mkdir(mode=0o700)

    def make(case: Case) -> FakeDaemon:
        if case.needs_root and os.geteuid() != 0:
            pytest.skip("needs root: the directory is given to nobody with chown")
        case.setup(base)
        d = FakeDaemon(str(base / case.path), lambda p: 0)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


def blocking(path: str, **kw: Any) -> None:
    with tq.Client(path, **kw) as c, c.lock("t"):
        pass


def event_loop(path: str, **kw: Any) -> None:
    async def run() -> None:
        async with tq.aio.Client(path, **kw) as c, c.lock("t"):
            pass

    asyncio.run(run())


def event_loop_reconnecting(path: str, **kw: Any) -> None:
    event_loop(path, reconnect=(0.05, 0.1), **kw)


CLIENTS = {"blocking": blocking, "aio": event_loop, "aio-reconnect": event_loop_reconnecting}


@pytest.mark.parametrize("client", CLIENTS)
@pytest.mark.parametrize("name", CASES)
def test_unsafe_socket_directories_are_refused_unless_safe_path_is_off(
        daemon: Any, name: str, client: str) -> None:
    case, connect = CASES[name], CLIENTS[client]
    d = daemon(case)
    if case.bad is None:
        connect(d.path)
        assert len(d.requests) == 2 and len(d.conns) == 1  # lock, unlock
        return
    with pytest.raises(tq.ConnectionError) as info:
        connect(d.path)
    e = info.value
    assert e.errno == errno.EPERM and e.filename == d.path and e.path == d.path
    bad = d.path[:-len(case.path)] + case.bad
    uid = _nobody() if case.owner == "nobody" else os.geteuid()
    assert f"{bad} is a " in str(e) and f"owned by uid {uid} with mode {case.mode:04o}" in str(e), e
    assert repr(d.path) in str(e) and "Operation not permitted" in str(e), e
    connect(d.path, safe_path=False)
    # Only the second client reached the daemon (the daemon accepts in
    # order: a connection made by the first would be there before it).
    assert len(d.requests) == 2 and len(d.conns) == 1, (d.requests, d.conns)


def test_the_notification_connection_is_checked_too(daemon: Any) -> None:
    # subscribe opens a second connection, after the first: a directory made
    # unsafe in between refuses it.
    d = daemon(CASES["0700"])
    parent = Path(d.path).parent
    with tq.Client(d.path) as c:
        os.chmod(parent, 0o777)
        with pytest.raises(tq.ConnectionError) as info:
            c.subscribe("t", lambda *change: None)
        assert info.value.errno == errno.EPERM, info.value
        assert f"{parent} is a directory owned by uid {os.geteuid()} with mode 0777" in str(
            info.value)
    with tq.Client(d.path, safe_path=False) as c:
        c.subscribe("t", lambda *change: None)
        # The first client's connection and the two of this one, the last
        # served: the refused one never came.
        assert len(d.conns) == 3, d.conns
