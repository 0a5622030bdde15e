"""tq.aio against tqd and the fake daemon."""

from __future__ import annotations

import asyncio
import time
from typing import Any, List

import pytest

import tq
import tq.aio


def run(coro: Any) -> Any:
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_thousand_gets_in_flight_with_a_heartbeat(tqd: Any) -> None:
    async def main() -> None:
        gaps: List[float] = []
        stop = False

        async def heartbeat() -> None:
            last = time.monotonic()
            while not stop:
                await asyncio.sleep(0.001)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        async with tq.aio.Client(tqd.sock) as c:
            await c.set("t", 0, "i", 41)
            await c.set("t", 1, "i", 42)
            hb = asyncio.ensure_future(heartbeat())
            for _ in range(3):
                got = await asyncio.gather(*(c.get("t", r % 2, "i") for r in range(1000)))
                assert got == [41, 42] * 500
                many = await c.get_many([("t", r % 2, "i") for r in range(1000)])
                assert many == got
            stop = True
            await hb
        assert len(gaps) > 3 and max(gaps) < 0.05, max(gaps)

    run(main())


def test_types_info_lock_and_errors(tqd: Any) -> None:
    async def main() -> None:
        async with tq.aio.Client(tqd.sock, timeout=2.0) as c:
            await c.set_many([("t", 0, "m", "01:02:03:04:05:06"), ("t", 0, "e", "static")])
            assert await c.get_many([("t", 0, "m"), ("t", 0, "e")]) == [
                tq.MAC("01:02:03:04:05:06"), "static"]
            assert (await c.info("t", 0, "e")).enum_values == ("off", "dhcp", "static")
            with pytest.raises(TypeError):
                await c.set("t", 0, "i", "x")
            with pytest.raises(ValueError):
                await c.set("t", 0, "e", "on")
            with pytest.raises(tq.NotFound):
                await c.get("t", 5, "i")
            with pytest.raises(tq.NotFound):
                await c.get_many([("t", 0, "i"), ("nope", 0, "i")])
            with pytest.raises(tq.TooLong):
                await c.set("t", 0, "short", "12345")
            async with c.lock("t"):
                assert await c.get("t", 0, "e") == "static"
            await c.lock("t")
            await c.unlock("t")

    run(main())


def test_timeout_shutdown_and_cancellation(fake: Any) -> None:
    quiet = fake(lambda p: None)
    closing = fake(lambda p: "close")

    async def main() -> None:
        async with tq.aio.Client(quiet.path, timeout=0.2) as c:
            with pytest.raises(tq.Timeout):
                await c.get("t", 0, "i")
            task = asyncio.ensure_future(c.get("t", 0, "i"))
            await asyncio.sleep(0.02)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            pending = asyncio.ensure_future(c.get_many([("t", 0, "i")] * 3))
            await asyncio.sleep(0)
        with pytest.raises(tq.Shutdown):
            await pending  # closed while it waited
        async with tq.aio.Client(closing.path) as c:
            with pytest.raises(tq.Shutdown):
                await c.get("t", 0, "i")
            await asyncio.sleep(0.05)
            assert c.closed
            with pytest.raises(tq.Shutdown):
                await c.get("t", 0, "i")
        with pytest.raises(tq.Shutdown):
            tq.aio.Client(quiet.path + "x")

    run(main())


def test_watch_across_a_restart_with_reconnect(tqd: Any) -> None:
    async def main() -> None:
        async with tq.aio.Client(tqd.sock, timeout=2.0, reconnect=(0.02, 0.1)) as c:
            await c.set("t", 0, "i", 1)
            seen: List[int] = []
            async for v in c.watch("t", 0, "i"):
                seen.append(v)
                if v == 1:
                    tqd.stop()
                    tqd.start()  # a fresh store: the value is 0 again
                    with tq.Client(tqd.sock) as w:
                        w.set("t", 0, "i", 5)
                if v == 5:
                    break
            assert seen[0] == 1 and seen[-1] == 5
            assert await c.get("t", 0, "i") == 5

    run(main())


def test_notifications_and_a_close_inside_a_callback(tqd: Any) -> None:
    async def main() -> None:
        c = tq.aio.Client(tqd.sock)
        await c.subscribe("t")
        changes: List[tq.Change] = []
        with tq.Client(tqd.sock) as w:
            w.set("t", 1, "b", True)
            async for ch in c.notifications():
                changes.append(ch)
                c.close()  # ends the loop
        assert changes == [tq.Change("t", 1, "b")]
        c.close()

    run(main())


def test_close_from_inside_a_library_callback(slow_tqd: Any) -> None:
    """A close made while tq_async_process runs a callback: the handle goes
    when that callback returns, the request still pending raises Shutdown,
    and the handle is never closed a second time."""
    async def main() -> None:
        c = tq.aio.Client(slow_tqd.sock)
        await c.subscribe("t")
        c._h.on_notify(lambda table, row, field: c.close())
        with tq.Client(slow_tqd.sock) as w:
            w.set("t", 0, "i", 3)  # its notification closes c
        pending = c.get("t", 0, "i")
        with pytest.raises(tq.Shutdown):
            await pending
        assert c.closed and c._h.closed
        c.close()
        with pytest.raises(tq.Shutdown):
            await c.get("t", 0, "i")

    run(main())
