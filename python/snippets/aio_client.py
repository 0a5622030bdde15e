import asyncio
import sys

import tq.aio


async def main(path: str | None) -> None:
    async with tq.aio.Client(path, timeout=5.0, reconnect=(0.1, 2.0)) as c:
        rows = await asyncio.gather(*(c.get("net", r, "hostname") for r in range(4)))
        print(rows)
        await c.set("net", 0, "mtu", 1500)
        async for mtu in c.watch("net", 0, "mtu"):
            print("mtu", mtu)
            if mtu == 9000:
                break
            await c.set("net", 0, "mtu", 9000)


asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else None))
