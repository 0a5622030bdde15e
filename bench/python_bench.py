"""The Python package's figures, paired in one run against the C client and
redis-py, each against its own server on a Unix socket. Called by
bench/run.sh after tqbench, with the same tqd and redis-server.

    python_bench.py --tqd-socket PATH [--redis-socket PATH] [--quick]
                    [--rounds N] [--json FILE]

Each ratio is measured in alternating blocks, one value per round, and its
median is the figure; with --json the figures are merged into FILE (flat
keys, "figures", "ratio_rounds", "notes", as tqbench writes them).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

import tq
import tq.aio

try:
    import redis
    import redis.asyncio as redis_aio
except ImportError:  # python3-redis missing: those figures are skipped
    redis = None  # type: ignore[assignment]
    redis_aio = None  # type: ignore[assignment]

# key, name, goal text, limit, upper (value <= limit)
RATIOS = [
    ("py_get_vs_c_get", "tq.Client.get / C tq_get_int, time per get", "<= 1.3", 1.3, True),
    ("py_get_vs_redispy_get", "tq.Client.get / redis-py GET, time per get", "<= 1.0", 1.0, True),
    ("py_aio_gather64_vs_redispy_aio_pipe64",
     "tq.aio 64 separately awaited gets (asyncio.gather) / redis-py asyncio pipeline of 64,"
     " gets per second", ">= 0.9", 0.9, False),
    ("py_aio_get_many64_vs_redispy_aio_pipe64",
     "tq.aio get_many of 64 / redis-py asyncio pipeline of 64, gets per second",
     ">= 1.0", 1.0, False),
]


def per_op(fn: Callable[[int], None], n: int) -> float:
    t0 = time.perf_counter()
    fn(n)
    return (time.perf_counter() - t0) / n


class Bench:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.rounds = max(args.rounds, 3) if args.rounds else (3 if args.quick else 7)
        self.block = 0.15 if args.quick else 0.6  # seconds per measurement
        self.ratios: Dict[str, List[float]] = {}
        self.figures: Dict[str, Tuple[str, List[float], str]] = {}
        self.notes: List[str] = []

    def fig(self, name: str, unit: str, value: float, note: str = "") -> None:
        self.figures.setdefault(name, (unit, [], note))[1].append(value)

    def count_for(self, fn: Callable[[int], None], per: float) -> int:
        return max(50, int(self.block / max(per, 1e-7)))

    # --- blocking gets -----------------------------------------------------
    def blocking(self) -> None:
        c = tq.Client(self.args.tqd_socket)
        r = None
        if redis is not None and self.args.redis_socket:
            r = redis.Redis(unix_socket_path=self.args.redis_socket)
            r.set("k", "1500")
        py_get: Callable[[int], None] = lambda n: [c.get("net", 0, "mtu") for _ in range(n)] and None
        c_get: Callable[[int], None] = lambda n: c._h.c_get_loop("net", 0, "mtu", n) and None

        def c_per(n: int) -> float:
            return c._h.c_get_loop("net", 0, "mtu", n) / n

        def redis_get(n: int) -> None:
            assert r is not None
            for _ in range(n):
                r.get("k")

        n = self.count_for(py_get, per_op(py_get, 2000))
        for i in range(self.rounds):
            order = [0, 1] if i % 2 == 0 else [1, 0]
            t: Dict[int, float] = {}
            for which in order:
                t[which] = per_op(py_get, n) if which == 0 else c_per(n)
            self.ratios.setdefault("py_get_vs_c_get", []).append(t[0] / t[1])
            self.fig("tq.Client.get (drives its event-loop handle from the calling thread)",
                     "us", t[0] * 1e6)
            self.fig("C tq_get_int (blocking tq.h handle, its worker thread: the floor of"
                     " a blocking call that waits in slices)", "us", t[1] * 1e6)
            if r is not None:
                tr = per_op(redis_get, n) if i % 2 else 0.0
                tp = per_op(py_get, n)
                if not tr:
                    tr = per_op(redis_get, n)
                self.ratios.setdefault("py_get_vs_redispy_get", []).append(tp / tr)
                self.fig("redis-py GET", "us", tr * 1e6,
                         "hiredis parser" if redis.utils.HIREDIS_AVAILABLE else "Python parser")
        c.close()
        del c_get

    # --- asyncio, 64 in flight ------------------------------------------------
    async def aio(self) -> None:
        c = tq.aio.Client(self.args.tqd_socket)
        keys = [("net", i % 4, "mtu") for i in range(64)]
        r = None
        if redis_aio is not None and self.args.redis_socket:
            r = redis_aio.Redis(unix_socket_path=self.args.redis_socket)
            await r.set("k", "1500")

        async def rate(batch: Callable[[], Any]) -> float:
            await batch()
            n = 0
            t0 = time.perf_counter()
            while time.perf_counter() - t0 < self.block:
                await batch()
                n += 64
            return n / (time.perf_counter() - t0)

        async def gather() -> None:
            await asyncio.gather(*(c.get(t, row, f) for t, row, f in keys))

        async def many() -> None:
            await c.get_many(keys)

        async def pipe() -> None:
            assert r is not None
            p = r.pipeline(transaction=False)
            for _ in range(64):
                p.get("k")
            await p.execute()

        for i in range(self.rounds):
            g = await rate(gather)
            m = await rate(many)
            rr = await rate(pipe) if r is not None else 0.0
            self.fig("tq.aio 64 awaited gets (gather)", "gets/s", g)
            self.fig("tq.aio get_many of 64", "gets/s", m)
            if r is not None:
                self.fig("redis-py asyncio pipeline of 64", "gets/s", rr)
                self.ratios.setdefault("py_aio_gather64_vs_redispy_aio_pipe64", []).append(
                    g / rr)
                self.ratios.setdefault("py_aio_get_many64_vs_redispy_aio_pipe64", []).append(
                    m / rr)
        c.close()
        if r is not None:
            await r.close()

    # --- watch rate -------------------------------------------------------------
    async def watch(self) -> None:
        writer_code = (
            "import sys, time, tq\n"
            "c = tq.Client(sys.argv[1]); end = time.monotonic() + float(sys.argv[2]); v = 0\n"
            "while time.monotonic() < end:\n"
            "    c.set_many([('net', 1, 'mtu', v + i) for i in range(64)]); v += 64\n")
        for i in range(self.rounds):
            for kind in ("watch", "notifications"):
                async with tq.aio.Client(self.args.tqd_socket) as c:
                    seen = 0
                    if kind == "notifications":
                        await c.subscribe("net")
                        it = c.notifications()
                    else:
                        it = c.watch("net", 1, "mtu")
                    w = subprocess.Popen([sys.executable, "-c", writer_code,
                                          self.args.tqd_socket, str(self.block + 0.2)],
                                         env=dict(os.environ))
                    t0 = 0.0
                    async for _ in it:  # type: ignore[attr-defined]
                        seen += 1
                        if seen == 2:
                            t0 = time.perf_counter()
                            base = seen
                        if t0 and time.perf_counter() - t0 >= self.block:
                            break
                    took = time.perf_counter() - t0
                    w.wait()
                    name = ("py_watch_rate: values delivered to async for over watch()"
                            if kind == "watch" else
                            "notifications delivered to async for over notifications()")
                    self.fig(name, "/s", (seen - base) / took,
                             "a writer process sets the field in batches of 64")

    def run(self) -> None:
        self.blocking()
        asyncio.run(self.aio())
        asyncio.run(self.watch())

    def report(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {}
        print("\n== python (tq package; interpreter %s)" % sys.executable)
        for name, (unit, vals, note) in self.figures.items():
            print(f"  {name:64s} {statistics.median(vals):12.1f} {unit}"
                  + (f"  ({note})" if note else ""))
        for key, name, goal, limit, upper in RATIOS:
            vals = self.ratios.get(key)
            if not vals:
                print(f"  {key}: not measured")
                continue
            med = statistics.median(vals)
            met = med <= limit if upper else med >= limit
            out[key] = med
            out.setdefault("python_goals", {})[key] = {
                "what": name, "value": med, "goal": goal, "met": met}
            line = f"{key} = {med:.3f} (goal {goal}): {'met' if met else 'MISSED'}"
            print("  " + line + f"  [{name}]")
            self.notes.append(line)
        w = self.figures.get("py_watch_rate: values delivered to async for over watch()")
        if w:
            out["py_watch_rate"] = statistics.median(w[1])
            print(f"  py_watch_rate = {out['py_watch_rate']:.0f} /s")
        return out

    def merge_json(self, path: str, keys: Dict[str, Any]) -> None:
        try:
            with open(path) as f:
                doc = json.load(f)
        except (OSError, ValueError):
            doc = {"figures": [], "ratio_rounds": {}, "notes": [], "not_measured": []}
        doc.update(keys)
        for k, _, _, _, _ in RATIOS:
            if k not in keys:
                doc.setdefault("not_measured", []).append(k)
        for name, (unit, vals, note) in self.figures.items():
            doc.setdefault("figures", []).append({
                "name": "python: " + name, "unit": unit, "median": statistics.median(vals),
                "p99": -1, "min": min(vals), "max": max(vals), "rounds": vals, "note": note})
        doc.setdefault("ratio_rounds", {}).update(self.ratios)
        doc.setdefault("notes", []).extend(self.notes)
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--tqd-socket", required=True)
    ap.add_argument("--redis-socket", default="")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=0)
    ap.add_argument("--json", default="")
    args = ap.parse_args()
    b = Bench(args)
    b.run()
    keys = b.report()
    if args.json:
        b.merge_json(args.json, keys)
    return 0


if __name__ == "__main__":
    sys.exit(main())
