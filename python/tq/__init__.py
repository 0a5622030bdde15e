"""tq: Python client of the configuration store daemon, over libtq.

    import tq
    with tq.Client("/tmp/tq/sock") as c:
        c.set("net", 0, "mtu", 1400)
        print(c.get("net", 0, "mtu"))

`tq.Client` is the blocking client (any thread; every waiting call releases
the GIL); `tq.aio.Client` the asyncio one.
"""

from __future__ import annotations

import atexit
import contextlib
import ipaddress
import weakref
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Tuple

from ._types import (
    MAC,
    Cancelled,
    Change,
    DaemonError,
    EncodingError,
    Error,
    FieldInfo,
    FieldType,
    InvalidArgument,
    NotFound,
    Shutdown,
    Timeout,
    TooLong,
    TypeMismatch,
    UnknownError,
)
from . import _tq

__all__ = [
    "Client", "Value", "MAC", "FieldInfo", "FieldType", "Change", "Error", "Timeout",
    "Shutdown", "NotFound", "TooLong", "InvalidArgument", "TypeMismatch", "EncodingError",
    "DaemonError", "UnknownError", "Cancelled", "DEFAULT_SOCKET_PATH",
]

#: The socket the clients use when given no path.
DEFAULT_SOCKET_PATH = "/tmp/tq/sock"

#: What a field holds, by its type: bool, int, float, str (ascii, string,
#: enum), MAC, IPv4Address, IPv6Address.
Value = Any

_open: "weakref.WeakSet[Client]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for c in list(_open):
        c.close()


class Client:
    """The blocking client: one connection to the daemon.

    Safe to use from many threads at once. Every call that waits for the
    daemon releases the GIL. Callbacks (subscribe, on_error) run on the
    library's threads with the GIL held; an exception they raise goes to
    sys.unraisablehook. Closing a client that other threads are calling on
    lets those calls end first (each within the daemon's answer or the
    library's 10 s deadline); later calls raise Shutdown.
    """

    def __init__(self, path: Optional[str] = None, peer_user: Optional[str] = None) -> None:
        """Connects to the daemon at path (None: DEFAULT_SOCKET_PATH). With
        peer_user (a user name or id), a daemon running as another user is
        refused (DaemonError, errno EACCES) before anything is sent. A
        failed connect raises Shutdown with the connect's errno."""
        self._h = _tq.Handle(path, peer_user)
        _open.add(self)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; may be called from a callback, and twice."""
        self._h.close()

    @property
    def closed(self) -> bool:
        return bool(self._h.closed)

    # --- values -----------------------------------------------------------
    def get(self, table: str, row: int, field: str) -> Value:
        """The field's value, of the Python type of the field's type (asked
        once per field and kept for the client's life). An int field reads
        as signed 32-bit; get_uint reads it unsigned."""
        return self._h.get(table, row, field)

    def set(self, table: str, row: int, field: str, value: Value) -> None:
        """Sets the field, converting value by the field's type. A value of
        the wrong kind raises TypeError, one the type cannot hold ValueError
        (out of range, non-ASCII for ascii, not one of an enum's values),
        both before anything is sent."""
        self._h.set(table, row, field, value)

    def info(self, table: str, row: int, field: str) -> FieldInfo:
        """The field's type, length, enumeration values and name (cached)."""
        info: FieldInfo = self._h.info(table, row, field)
        return info

    def info_byindex(self, table: str, row: int, number: int) -> FieldInfo:
        """The same by field number (not cached), with the field's name."""
        info: FieldInfo = self._h.info_byindex(table, row, number)
        return info

    def get_bool(self, table: str, row: int, field: str) -> bool:
        return bool(self._h.get_typed(table, row, field, FieldType.BOOL))

    def get_int(self, table: str, row: int, field: str) -> int:
        return int(self._h.get_typed(table, row, field, FieldType.INT))

    def get_uint(self, table: str, row: int, field: str) -> int:
        return int(self._h.get_typed(table, row, field, FieldType.INT, True))

    def get_int64(self, table: str, row: int, field: str) -> int:
        return int(self._h.get_typed(table, row, field, FieldType.INT64))

    def get_float(self, table: str, row: int, field: str) -> float:
        return float(self._h.get_typed(table, row, field, FieldType.FLOAT))

    def get_ascii(self, table: str, row: int, field: str) -> str:
        return str(self._h.get_typed(table, row, field, FieldType.ASCII))

    def get_str(self, table: str, row: int, field: str) -> str:
        return str(self._h.get_typed(table, row, field, FieldType.STRING))

    def get_enum(self, table: str, row: int, field: str) -> str:
        return str(self._h.get_typed(table, row, field, FieldType.ENUM))

    def get_mac(self, table: str, row: int, field: str) -> MAC:
        mac: MAC = self._h.get_typed(table, row, field, FieldType.MAC)
        return mac

    def get_ipv4(self, table: str, row: int, field: str) -> ipaddress.IPv4Address:
        addr: ipaddress.IPv4Address = self._h.get_typed(table, row, field, FieldType.IPV4)
        return addr

    def get_ipv6(self, table: str, row: int, field: str) -> ipaddress.IPv6Address:
        addr: ipaddress.IPv6Address = self._h.get_typed(table, row, field, FieldType.IPV6)
        return addr

    def get_many(self, items: Iterable[Tuple[str, int, str]]) -> List[Value]:
        """The values of many (table, row, field) in one round trip; the
        first failure (in list order) is raised."""
        values: List[Value] = self._h.get_many([(t, r, f) for t, r, f in items])
        return values

    def set_many(self, items: Iterable[Tuple[str, int, str, Value]]) -> None:
        """Sets many (table, row, field, value) in one round trip. Every value
        is converted first (TypeError/ValueError before anything is sent);
        the first failure of the daemon (in list order) is raised after all
        were tried."""
        self._h.set_many(list(items))

    # --- locks and notifications -----------------------------------------
    @contextlib.contextmanager
    def lock(self, table: str) -> Iterator[None]:
        """with client.lock("net"): takes the table lock and gives it back."""
        self._h.lock(table, True)
        try:
            yield
        finally:
            self._h.lock(table, False)

    def subscribe(self, table: str, callback: Callable[[str, int, str], object]) -> None:
        """Subscribes to the table's changes: callback(table, row, field) runs
        on a library thread (up to three at once) for each change."""
        self._h.subscribe(table, callback)

    def unsubscribe(self, table: str) -> None:
        self._h.unsubscribe(table)

    def on_error(self, callback: Optional[Callable[[], object]]) -> None:
        """callback() runs once on a library thread when the connection is
        lost (None removes it)."""
        self._h.on_error(callback)


from . import aio  # noqa: E402  (tq.aio needs the names above)
