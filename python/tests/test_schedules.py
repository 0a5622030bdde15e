"""Seeded random schedules of requests, cancellations and closes against a
model of what every caller must see. A failing seed is printed; replay it
with TQ_PY_SEED=N."""

from __future__ import annotations

import asyncio
import os
import random
import threading
from typing import Any, Dict, List, Tuple

import pytest

import tq
import tq.aio

SEEDS = [int(os.environ["TQ_PY_SEED"])] if "TQ_PY_SEED" in os.environ else list(range(12))


async def aio_schedule(sock: str, rnd: random.Random) -> None:
    model: Dict[int, int] = {0: 0, 1: 0}
    async with tq.aio.Client(sock, timeout=5.0) as c:
        for r in model:
            await c.set("t", r, "i", 0)
        closed = False
        for _ in range(rnd.randint(5, 15)):
            # A burst of gets, get_manys and sets, some cancelled, maybe a close.
            tasks: List[Tuple[str, Any, asyncio.Future[Any]]] = []
            row = rnd.randint(0, 1)
            if rnd.random() < 0.5:
                model[row] += 1
                await c.set("t", row, "i", model[row])
            for _ in range(rnd.randint(1, 40)):
                r = rnd.randint(0, 1)
                if rnd.random() < 0.7:
                    tasks.append(("get", model[r], asyncio.ensure_future(c.get("t", r, "i"))))
                else:
                    n = rnd.randint(0, 5)
                    tasks.append(("many", [model[r]] * n,
                                  asyncio.ensure_future(c.get_many([("t", r, "i")] * n))))
            for _ in range(rnd.randint(0, 3)):
                await asyncio.sleep(0)
            cancelled = set()
            for i, (_, _, t) in enumerate(tasks):
                if rnd.random() < 0.2:
                    t.cancel()
                    cancelled.add(i)
            if rnd.random() < 0.1:
                c.close()
                closed = True
            results = await asyncio.gather(*(t for _, _, t in tasks), return_exceptions=True)
            for i, ((kind, want, t), got) in enumerate(zip(tasks, results)):
                if isinstance(got, asyncio.CancelledError):
                    assert i in cancelled, (kind, i)
                elif isinstance(got, tq.Shutdown):
                    assert closed, (kind, i)
                else:
                    assert got == want, (kind, i, got, want)
            if closed:
                with pytest.raises(tq.Shutdown):
                    await c.get("t", 0, "i")
                return
        assert await c.get_many([("t", 0, "i"), ("t", 1, "i")]) == [model[0], model[1]]


@pytest.mark.parametrize("seed", SEEDS)
def test_aio_schedules(tqd: Any, seed: int) -> None:
    try:
        asyncio.run(asyncio.wait_for(aio_schedule(tqd.sock, random.Random(seed)), 60))
    except BaseException:
        print(f"failing seed: TQ_PY_SEED={seed}")
        raise


@pytest.mark.parametrize("seed", SEEDS[:6])
def test_blocking_schedules(tqd: Any, seed: int) -> None:
    """Threads get, set and subscribe on one client while one closes it at a
    random point, maybe from inside a callback: every call returns a value it
    may see or raises Shutdown."""
    rnd = random.Random(seed)
    try:
        c = tq.Client(tqd.sock)
        rows = {0: 100 + seed, 1: 200 + seed}
        for r, v in rows.items():
            c.set("t", r, "i", v)
        close_at = rnd.randint(0, 60)
        in_callback = rnd.random() < 0.5
        calls = 0
        lock = threading.Lock()
        outcomes: List[object] = []
        closed = threading.Event()

        def step() -> None:
            nonlocal calls
            with lock:
                calls += 1
                n = calls
            if n == close_at and not in_callback:
                c.close()
                closed.set()

        def on_change(table: str, row: int, field: str) -> None:
            if in_callback and not closed.is_set():
                c.close()
                closed.set()

        c.subscribe("t", on_change)

        def worker(wseed: int) -> None:
            wr = random.Random(wseed)
            for _ in range(20):
                try:
                    r = wr.randint(0, 1)
                    if wr.random() < 0.8:
                        outcomes.append(("get", c.get("t", r, "i")))
                    else:
                        c.set("t", r, "b", wr.random() < 0.5)
                        outcomes.append(("set", None))
                except tq.Shutdown:
                    outcomes.append(("shutdown", None))
                step()

        threads = [threading.Thread(target=worker, args=(seed * 10 + i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        c.close()
        assert len(outcomes) == 80
        for kind, value in outcomes:
            assert kind != "get" or value in rows.values(), value
        shut = [i for i, (k, _) in enumerate(outcomes) if k == "shutdown"]
        assert not shut or closed.is_set() or c.closed
    except BaseException:
        print(f"failing seed: TQ_PY_SEED={seed}")
        raise
