"""Provisioning: reads a JSON file of values and sets each one, then reports
what changed.

    python3 provision.py SOCKET FILE
    tqctl dump net > net.json && python3 provision.py SOCKET net.json

FILE: what `tqctl dump` writes ({"tables": [{"name": TABLE, "fields":
[{"name": FIELD, "init": [ROW0, ROW1, ...]}, ...]}, ...]}, one init value
per row, or one for every row), or the short form {"TABLE": {"ROW":
{"FIELD": VALUE, ...}, ...}, ...}. MAC and address values as texts. Prints
one line per field that changed ("net/0/mtu: 1500 -> 1400") and a count;
exits 1 when a value was refused.
"""

from __future__ import annotations

import json
import sys
from typing import Any, Dict, List, Tuple

import tq


def from_dump(doc: Dict[str, Any]) -> List[Tuple[str, int, str, Any]]:
    """The values of a `tqctl dump` document, row by row."""
    items: List[Tuple[str, int, str, Any]] = []
    for table in doc["tables"]:
        rows = int(table.get("rows", 1))
        for field in table.get("fields", []):
            if "init" not in field:
                continue
            init = field["init"]
            values = init if isinstance(init, list) else [init] * rows
            for row, value in enumerate(values):
                items.append((table["name"], row, field["name"], value))
    return items


def main(argv: List[str]) -> int:
    sock, path = argv[1], argv[2]
    with open(path) as f:
        wanted: Dict[str, Any] = json.load(f)
    items: List[Tuple[str, int, str, Any]]
    if isinstance(wanted.get("tables"), list):
        items = from_dump(wanted)
    else:
        items = [
            (table, int(row), field, value)
            for table, rows in wanted.items()
            for row, fields in rows.items()
            for field, value in fields.items()
        ]
    failed = 0
    changed = 0
    with tq.Client(sock) as client:
        before = client.get_many([(t, r, f) for t, r, f, _ in items])
        for (table, row, field, value), old in zip(items, before):
            try:
                client.set(table, row, field, value)
            except (tq.Error, TypeError, ValueError) as e:
                print(f"{table}/{row}/{field}: refused: {e}", file=sys.stderr)
                failed += 1
                continue
            new = client.get(table, row, field)
            if new != old:
                print(f"{table}/{row}/{field}: {old} -> {new}")
                changed += 1
    print(f"{changed} changed, {len(items) - changed - failed} unchanged, {failed} refused")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
