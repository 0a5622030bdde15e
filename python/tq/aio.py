"""tq.aio: the asyncio client, over libtq's event-loop client.

    async with tq.aio.Client(path, timeout=5.0, reconnect=(0.1, 2.0)) as c:
        mtu = await c.get("net", 0, "mtu")
        values = await asyncio.gather(*(c.get("net", r, "mtu") for r in range(4)))
        async for value in c.watch("net", 0, "mtu"):
            print(value)

The handle's one descriptor is watched by the running loop (add_reader),
with one timer for its next deadline: no thread, no busy loop, and no call
here ever blocks the loop. Many requests may be in flight at once.
Cancelling a task that awaits a request cancels the request.
"""

from __future__ import annotations

import asyncio
from typing import (TYPE_CHECKING, Any, AsyncIterator, Callable, Dict, Generator, Iterable, List,
                    Optional, Set, Tuple)

from . import _tq
from ._types import Change, FieldInfo, Timeout, _error

__all__ = ["Client"]

if TYPE_CHECKING:
    from . import Value

_CANCELLED = 10
_SHUTDOWN = 2
_TIMEOUT = 1


class _Lock:
    """`async with client.lock(t):` holds the lock for the block; `await
    client.lock(t)` only takes it (give it back with client.unlock(t))."""

    def __init__(self, client: "Client", table: str) -> None:
        self._client = client
        self._table = table

    def __await__(self) -> Generator[Any, None, None]:
        return self._client._request(self._client._h.lock, self._table, True).__await__()

    async def __aenter__(self) -> None:
        await self._client._request(self._client._h.lock, self._table, True)

    async def __aexit__(self, *exc: object) -> None:
        await self._client._request(self._client._h.lock, self._table, False)


class Client:
    """One connection to the daemon, driven by the running asyncio loop.

    path: the daemon socket (None: the default). timeout: seconds each
    request may take. reconnect: (min, max) seconds between attempts to
    reconnect after a loss (None: no reconnect; the client is then done
    once the connection is lost). safe_path (default True): before every
    connect, the first and each reconnect, every directory from "/" down to
    the socket's must be owned by root or this process's user and not be
    writable by group or others unless sticky; a socket that fails is
    refused (at the first connect: tq.ConnectionError, errno EPERM, the
    message naming the directory, its owner and mode; at a reconnect the
    attempt fails as a connect would). safe_path=False connects without the
    check. Make it inside a running loop and use it from that loop only.
    """

    def __init__(self, path: Optional[str] = None, timeout: float = 10.0,
                 reconnect: Optional[Tuple[float, float]] = None,
                 max_in_flight: int = 0, *, safe_path: bool = True) -> None:
        self._loop = asyncio.get_running_loop()
        rmin, rmax = reconnect if reconnect is not None else (0.0, 0.0)
        if reconnect is not None and not 0 < rmin <= rmax:
            raise ValueError("reconnect takes (min, max) seconds with 0 < min <= max")
        self._reconnect = reconnect is not None
        self._h = _tq.AsyncHandle(path, timeout, rmin, rmax, max_in_flight, safe_path)
        self._infos: Dict[Tuple[str, str], FieldInfo] = {}
        self._queues: Set["asyncio.Queue[Optional[Change]]"] = set()
        self._timer: Optional[asyncio.TimerHandle] = None
        self._timer_at = 0.0
        self._closed = False
        self._fd = self._h.fileno()
        self._loop.add_reader(self._fd, self._ready)
        self._arm()

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    # --- the loop's side -----------------------------------------------------
    def _ready(self) -> None:
        if self._h.process() < 0:
            self._gone()
            return
        self._arm()

    def _on_timer(self) -> None:
        self._timer = None
        self._ready()

    def _arm(self) -> None:
        ms = self._h.timeout_ms()
        if ms < 0:
            return
        at = self._loop.time() + ms / 1000.0
        if self._timer is not None:
            if at >= self._timer_at - 0.001:
                return  # the earlier timer runs process, which arms again
            self._timer.cancel()
        self._timer = self._loop.call_at(at, self._on_timer)
        self._timer_at = at

    def _gone(self) -> None:
        if self._fd >= 0:
            self._loop.remove_reader(self._fd)
            self._fd = -1
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._closed = True
        for q in self._queues:
            q.put_nowait(None)

    def close(self) -> None:
        """Closes the client: pending requests raise Shutdown, watches and
        notification loops end. Safe to call twice, and from any of the
        client's callbacks."""
        if self._closed:
            return
        self._gone()
        self._h.close()

    async def aclose(self) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def connected(self) -> bool:
        """Whether a connection is up now."""
        return bool(self._h.connected)

    # --- requests --------------------------------------------------------------
    def _deadline(self, fut: "asyncio.Future[Any]", timeout: Optional[float],
                  cancel: Callable[[], object]) -> None:
        """With a timeout, fut fails with Timeout after that many seconds and
        its request is cancelled (its late answer is dropped)."""
        if timeout is None:
            return
        if not 0 < timeout <= 4e6:
            raise ValueError("timeout must be above 0 (seconds)")

        def expire() -> None:
            if not fut.done():
                fut.set_exception(Timeout())
                cancel()

        handle = self._loop.call_later(timeout, expire)
        fut.add_done_callback(lambda f: handle.cancel())

    async def _request(self, start: Any, *args: Any, timeout: Optional[float] = None) -> Any:
        fut = self._loop.create_future()
        rid = start(*args, fut)
        self._deadline(fut, timeout, lambda: self._h.cancel(rid))
        if self._timer is None:
            self._arm()
        try:
            return await fut
        except asyncio.CancelledError:
            self._h.cancel(rid)
            raise

    def get(self, table: str, row: int, field: str, *,
            timeout: Optional[float] = None) -> "asyncio.Future[Value]":
        """The field's value, typed by the field's type as the daemon sent it.

        Returns a future (await it, or hand it to asyncio.gather: no task is
        made per get); cancelling it, or the task that awaits it, cancels
        the request."""
        fut: "asyncio.Future[Value]" = self._loop.create_future()
        h = self._h
        rid = self._h.get(table, row, field, fut)
        if timeout is not None:
            self._deadline(fut, timeout, lambda: h.cancel(rid))
        if self._timer is None:
            self._arm()
        fut.add_done_callback(lambda f: f.cancelled() and h.cancel(rid))
        return fut

    async def info(self, table: str, row: int, field: str, *,
                   timeout: Optional[float] = None) -> FieldInfo:
        """The field's information (asked once per field, then kept)."""
        key = (table, field)
        info = self._infos.get(key)
        if info is None:
            info = await self._request(self._h.info, table, row, field, timeout=timeout)
            assert info is not None
            self._infos[key] = info
        return info

    async def set(self, table: str, row: int, field: str, value: "Value", *,
                  timeout: Optional[float] = None) -> None:
        """Sets the field, converted by its type (TypeError/ValueError before
        anything is sent, as tq.Client.set)."""
        info = await self.info(table, row, field, timeout=timeout)
        await self._request(self._h.set, table, row, field, int(info.type),
                            ",".join(info.enum_values), value, timeout=timeout)

    async def get_many(self, items: Iterable[Tuple[str, int, str]], *,
                       timeout: Optional[float] = None) -> List["Value"]:
        """The values of many (table, row, field), all in flight at once;
        raises the first failure in list order."""
        keys = [(t, r, f) for t, r, f in items]
        fut = self._loop.create_future()
        ids = self._h.get_many(keys, fut)
        self._deadline(fut, timeout, lambda: [self._h.cancel(rid) for rid in ids])
        if self._timer is None:
            self._arm()
        try:
            values: List["Value"] = await fut
            return values
        except asyncio.CancelledError:
            for rid in ids:
                self._h.cancel(rid)
            raise

    async def set_many(self, items: Iterable[Tuple[str, int, str, "Value"]], *,
                       timeout: Optional[float] = None) -> None:
        """Sets many (table, row, field, value), all in flight at once; every
        set is tried, then the first failure in list order is raised."""
        results = await asyncio.gather(*(self.set(t, r, f, v, timeout=timeout) for t, r, f, v in items),
                                       return_exceptions=True)
        for res in results:
            if isinstance(res, BaseException):
                raise res

    def lock(self, table: str) -> _Lock:
        """async with client.lock("net"): takes and gives back a table lock;
        await client.lock("net") only takes it."""
        return _Lock(self, table)

    async def unlock(self, table: str) -> None:
        """Gives back a table lock taken with `await client.lock(table)`."""
        await self._request(self._h.lock, table, False)

    async def subscribe(self, table: str) -> None:
        """Subscribes to a table's changes (see notifications()); renewed
        after every reconnect."""
        await self._request(self._h.subscribe, table, True)

    async def unsubscribe(self, table: str) -> None:
        await self._request(self._h.subscribe, table, False)

    # --- watches and notifications ----------------------------------------------
    async def watch(self, table: str, row: int, field: str) -> AsyncIterator["Value"]:
        """async for value in client.watch(...): the field's value now, then
        after every change (a burst may give only its last value). With
        reconnect it goes on across a loss of the daemon; it ends when the
        client closes, and raises the error of a read that failed for
        another reason."""
        q: "asyncio.Queue[Tuple[int, Any, bool]]" = asyncio.Queue()
        rid = self._h.watch(table, row, field,
                            lambda status, value, last: q.put_nowait((status, value, last)))
        if self._timer is None:
            self._arm()
        last = False
        try:
            while True:
                status, value, last = await q.get()
                if status == 0:
                    yield value
                if last:
                    if status in (0, _CANCELLED) or self._closed:
                        return
                    raise _error(status)
                if status != 0 and not (self._reconnect and status in (_SHUTDOWN, _TIMEOUT)):
                    raise _error(status)
        finally:
            if not last:
                self._h.unwatch(rid)

    async def notifications(self) -> AsyncIterator[Change]:
        """async for change in client.notifications(): every change
        notification of the connection (subscribe to tables first), until the
        client closes."""
        q: "asyncio.Queue[Optional[Change]]" = asyncio.Queue()
        if not self._queues:
            self._h.on_notify(self._fan_out)
        self._queues.add(q)
        try:
            while True:
                change = await q.get()
                if change is None:
                    return
                yield change
        finally:
            self._queues.discard(q)

    def _fan_out(self, table: str, row: int, field: str) -> None:
        change = Change(table, row, field)
        for q in self._queues:
            q.put_nowait(change)
