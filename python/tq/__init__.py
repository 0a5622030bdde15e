"""tq: Python client of the configuration store daemon, over libtq.

    import tq
    with tq.Client("/tmp/tq/sock") as c:
        c.set("net", 0, "mtu", 1400)
        print(c.get("net", 0, "mtu"))

`tq.Client` is the blocking client (any thread; every waiting call releases
the GIL); `tq.aio.Client` the asyncio one.

Importing the package sends the diagnostics libtq reports (lines it has no
caller to return to, such as a connection it could not make) to the logger
"tq" of the logging module, for the whole process, instead of standard
error. They are handed over from a thread of the package's own, so a
handler runs on that thread and may take its time.
"""

from __future__ import annotations

import atexit
import contextlib
import ipaddress
import weakref
from typing import Callable, Iterable, Iterator, List, Optional, Tuple, Union

from ._types import (
    MAC,
    Cancelled,
    Change,
    ConnectionError,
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
    "Shutdown", "ConnectionError", "NotFound", "TooLong", "InvalidArgument", "TypeMismatch",
    "EncodingError", "DaemonError", "UnknownError", "Cancelled", "DEFAULT_SOCKET_PATH",
    "DEFAULT_TIMEOUT", "aio", "__version__",
]

#: The version of the package: the one of the libtq it runs on.
__version__: str = _tq.VERSION

#: The socket the clients use when given no path.
DEFAULT_SOCKET_PATH = "/tmp/tq/sock"

#: Seconds a call waits for the daemon when the client and call give none.
DEFAULT_TIMEOUT = 10.0

#: What a field holds, by its type: bool (bool), int (int, int64), float
#: (float), str (ascii, string, enum), MAC (mac), IPv4Address (ipv4),
#: IPv6Address (ipv6).
Value = Union[bool, int, float, str, MAC, ipaddress.IPv4Address, ipaddress.IPv6Address]


def __dir__() -> List[str]:
    return sorted(__all__)


_open: "weakref.WeakSet[Client]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for c in list(_open):
        c.close()


class Client:
    """The blocking client: one connection to the daemon.

    Safe to use from many threads at once; their requests share the
    connection, all in flight together. Every call that waits for the
    daemon releases the GIL, and waits at most `timeout` seconds (the
    call's, else the client's): then it raises Timeout, and the answer that
    comes later is dropped. A signal handler that raises (Ctrl-C's
    KeyboardInterrupt) ends a waiting call on the main thread at once with
    its exception, the same way. Either way the client stays usable.

    Callbacks (subscribe, on_error) run on threads of their own, with the
    GIL held and stacks as large as Python's threads get
    (threading.stack_size() when a program set it, else 4 MiB); an
    exception they raise goes to sys.unraisablehook. The first subscribe or
    on_error opens a second connection for the notifications. Closing a
    client that other threads are calling on lets those calls end first
    (each within its timeout); later calls raise Shutdown.
    """

    def __init__(self, path: Optional[str] = None, peer_user: Optional[str] = None,
                 timeout: float = DEFAULT_TIMEOUT, *, safe_path: bool = True) -> None:
        """Connects to the daemon at path (None: DEFAULT_SOCKET_PATH). With
        peer_user (a user name or id), a daemon running as another user is
        refused (DaemonError, errno EACCES) before anything is sent. A
        failed connect raises ConnectionError (an OSError) with the
        connect's errno and the path. timeout: the seconds each call waits
        at most, unless the call gives its own.

        safe_path (default True): before connecting (also for the second
        connection of subscribe and on_error), every directory from "/"
        down to the socket's must be owned by root, by this process's user
        or by peer_user, and not be writable by group or others unless
        sticky; otherwise another user could put a socket of their own in
        its place. A socket that fails is refused with ConnectionError,
        errno EPERM, whose message names the directory, its owner and mode.
        safe_path=False connects without the check."""
        self._h = _tq.Handle(path, peer_user, timeout, safe_path)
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

    @property
    def timeout(self) -> float:
        """The seconds a call waits at most when it gives no timeout."""
        return float(self._h.timeout)

    # --- values -----------------------------------------------------------
    # Every call checks its names and rows before anything is sent: a
    # table or field name with a NUL or over 63 bytes of UTF-8, or a row
    # outside 0..2**32-1, raises InvalidArgument (a ValueError). A failure
    # of the daemon names the table, row and field.

    def get(self, table: str, row: int, field: str, *, timeout: Optional[float] = None) -> Value:
        """The field's value, of the Python type of the field's type as the
        daemon sent it. An int field reads as signed 32-bit; get_uint reads
        it unsigned."""
        value: Value = self._h.get_typed(table, row, field, -1, False, timeout)
        return value

    def set(self, table: str, row: int, field: str, value: Value, *,
            timeout: Optional[float] = None) -> None:
        """Sets the field, converting value by the field's type (asked once
        per field and kept for the client's life). A value of the wrong kind
        raises TypeError, one the type cannot hold ValueError (out of range,
        non-ASCII for ascii, not one of an enum's values), both before
        anything is sent."""
        self._h.set(table, row, field, value, timeout)

    def info(self, table: str, row: int, field: str, *,
             timeout: Optional[float] = None) -> FieldInfo:
        """The field's type, length, enumeration values and name (cached)."""
        info: FieldInfo = self._h.info(table, row, field, timeout)
        return info

    def info_byindex(self, table: str, row: int, number: int, *,
                     timeout: Optional[float] = None) -> FieldInfo:
        """The same by field number (not cached), with the field's name."""
        info: FieldInfo = self._h.info_byindex(table, row, number, timeout)
        return info

    def get_bool(self, table: str, row: int, field: str, *,
                 timeout: Optional[float] = None) -> bool:
        return bool(self._h.get_typed(table, row, field, FieldType.BOOL, False, timeout))

    def get_int(self, table: str, row: int, field: str, *,
                timeout: Optional[float] = None) -> int:
        return int(self._h.get_typed(table, row, field, FieldType.INT, False, timeout))

    def get_uint(self, table: str, row: int, field: str, *,
                 timeout: Optional[float] = None) -> int:
        return int(self._h.get_typed(table, row, field, FieldType.INT, True, timeout))

    def get_int64(self, table: str, row: int, field: str, *,
                  timeout: Optional[float] = None) -> int:
        return int(self._h.get_typed(table, row, field, FieldType.INT64, False, timeout))

    def get_float(self, table: str, row: int, field: str, *,
                  timeout: Optional[float] = None) -> float:
        return float(self._h.get_typed(table, row, field, FieldType.FLOAT, False, timeout))

    def get_ascii(self, table: str, row: int, field: str, *,
                  timeout: Optional[float] = None) -> str:
        return str(self._h.get_typed(table, row, field, FieldType.ASCII, False, timeout))

    def get_str(self, table: str, row: int, field: str, *,
                timeout: Optional[float] = None) -> str:
        return str(self._h.get_typed(table, row, field, FieldType.STRING, False, timeout))

    def get_enum(self, table: str, row: int, field: str, *,
                 timeout: Optional[float] = None) -> str:
        return str(self._h.get_typed(table, row, field, FieldType.ENUM, False, timeout))

    def get_mac(self, table: str, row: int, field: str, *,
                timeout: Optional[float] = None) -> MAC:
        mac: MAC = self._h.get_typed(table, row, field, FieldType.MAC, False, timeout)
        return mac

    def get_ipv4(self, table: str, row: int, field: str, *,
                 timeout: Optional[float] = None) -> ipaddress.IPv4Address:
        addr: ipaddress.IPv4Address = self._h.get_typed(table, row, field, FieldType.IPV4,
                                                        False, timeout)
        return addr

    def get_ipv6(self, table: str, row: int, field: str, *,
                 timeout: Optional[float] = None) -> ipaddress.IPv6Address:
        addr: ipaddress.IPv6Address = self._h.get_typed(table, row, field, FieldType.IPV6,
                                                        False, timeout)
        return addr

    def get_many(self, items: Iterable[Tuple[str, int, str]], *,
                 timeout: Optional[float] = None) -> List[Value]:
        """The values of many (table, row, field), all in flight at once;
        the first failure (in list order) is raised."""
        values: List[Value] = self._h.get_many(list(items), timeout)
        return values

    def set_many(self, items: Iterable[Tuple[str, int, str, Value]], *,
                 timeout: Optional[float] = None) -> None:
        """Sets many (table, row, field, value), all in flight at once.
        Every value is converted first (TypeError/ValueError before anything
        is sent); the first failure of the daemon (in list order) is raised
        after all were tried."""
        self._h.set_many(list(items), timeout)

    # --- locks and notifications -----------------------------------------
    @contextlib.contextmanager
    def lock(self, table: str, *, timeout: Optional[float] = None) -> Iterator[None]:
        """with client.lock("net"): takes the table lock and gives it back."""
        self._h.lock(table, True, timeout)
        try:
            yield
        finally:
            self._h.lock(table, False, timeout)

    def subscribe(self, table: str, callback: Callable[[str, int, str], object]) -> None:
        """Subscribes to the table's changes: callback(table, row, field) runs
        on a library thread (up to three at once) for each change."""
        self._h.subscribe(table, callback)

    def unsubscribe(self, table: str) -> None:
        self._h.unsubscribe(table)

    def on_error(self, callback: Optional[Callable[[], object]]) -> None:
        """callback() runs once, on a thread of its own, when the connection
        is lost (None removes it)."""
        self._h.on_error(callback)


from . import aio  # noqa: E402  (tq.aio needs the names above)
