"""An asyncio monitor: prints every change of a table with the new value.

    python3 monitor.py SOCKET TABLE [COUNT]

Stops after COUNT changes (default: never); reconnects when the daemon
restarts.
"""

from __future__ import annotations

import asyncio
import sys
from typing import List

import tq
import tq.aio


async def monitor(sock: str, table: str, count: int) -> None:
    async with tq.aio.Client(sock, timeout=5.0, reconnect=(0.1, 2.0)) as client:
        await client.subscribe(table)
        print(f"watching {table}", flush=True)
        seen = 0
        async for change in client.notifications():
            value = await client.get(change.table, change.row, change.field)
            print(f"{change.table}/{change.row}/{change.field} = {value}", flush=True)
            seen += 1
            if seen == count:
                return


def main(argv: List[str]) -> int:
    count = int(argv[3]) if len(argv) > 3 else -1
    asyncio.run(monitor(argv[1], argv[2], count))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
