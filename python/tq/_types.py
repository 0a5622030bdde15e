"""Values, field information and the exception hierarchy of the tq package."""

from __future__ import annotations

import builtins
import dataclasses
import enum
import os
import re
from typing import NamedTuple, Optional, Tuple, Type, Union


class FieldType(enum.IntEnum):
    """The value type of a field (the library's TQ_TYPE_* codes)."""

    BOOL = 0
    INT = 1
    INT64 = 2
    ASCII = 3
    STRING = 4
    ENUM = 5
    MAC = 6
    FLOAT = 7
    IPV4 = 8
    IPV6 = 9


@dataclasses.dataclass(frozen=True)
class FieldInfo:
    """What the daemon says about a field."""

    type: FieldType
    length: int
    enum_values: Tuple[str, ...]
    name: str

    def __init__(self, type: int, length: int, enum_values: Tuple[str, ...], name: str) -> None:
        object.__setattr__(self, "type", FieldType(type) if 0 <= type <= 9 else type)
        object.__setattr__(self, "length", length)
        object.__setattr__(self, "enum_values", tuple(enum_values))
        object.__setattr__(self, "name", name)



class MAC:
    """A MAC address: six bytes that print as aa:bb:cc:dd:ee:ff.

    MAC("aa:bb:cc:dd:ee:ff"), MAC("aa-bb-cc-dd-ee-ff") or MAC(b"\\xaa...") (six
    bytes); immutable, hashable, ordered by its bytes.
    """

    __slots__ = ("_packed",)
    _packed: bytes

    def __init__(self, value: Union[str, bytes, "MAC"]) -> None:
        if isinstance(value, MAC):
            packed = value._packed
        elif isinstance(value, (bytes, bytearray)):
            if len(value) != 6:
                raise ValueError(f"a MAC address is 6 bytes, not {len(value)}")
            packed = bytes(value)
        elif isinstance(value, str):
            parts = re.split(r"[-: ]+", value.strip())
            if len(parts) != 6 or not all(re.fullmatch(r"[0-9A-Fa-f]{1,2}", p) for p in parts):
                raise ValueError(f"not a MAC address: {value!r}")
            packed = bytes(int(p, 16) for p in parts)
        else:
            raise TypeError(f"MAC takes a str or 6 bytes, not {type(value).__name__}")
        object.__setattr__(self, "_packed", packed)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("MAC is immutable")

    @property
    def packed(self) -> bytes:
        """The six bytes."""
        return self._packed

    def __str__(self) -> str:
        return ":".join(f"{b:02x}" for b in self._packed)

    def __repr__(self) -> str:
        return f"MAC('{self}')"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, MAC) and other._packed == self._packed

    def __lt__(self, other: "MAC") -> bool:
        return self._packed < other._packed

    def __hash__(self) -> int:
        return hash(self._packed)


class Change(NamedTuple):
    """One change notification: the table, row and field that changed (the
    field may be empty: then every field of the row)."""

    table: str
    row: int
    field: str


class Error(Exception):
    """Root of every error of the tq package. `code` is the library's
    tq_error code; `errno` the system error of a failed or lost connection,
    else None. `table`, `row` and `field` name what the failed call was
    about and `path` the daemon's socket, where known (else None); the
    message names them too."""

    code: int = 9
    errno: Optional[int]

    def __init__(self, message: Optional[str] = None, code: Optional[int] = None,
                 errno: Optional[int] = None, *, table: Optional[str] = None,
                 row: Optional[int] = None, field: Optional[str] = None,
                 path: Optional[str] = None) -> None:
        if code is not None:
            self.code = code
        if message is None:
            message = _TEXTS.get(self.code, "Unknown Error")
            where = _where(table, row, field, path)
            if where:
                message += f": {where}"
            if errno:
                message += f" ({os.strerror(errno)})"
        super().__init__(message)
        self.errno = errno
        self.table = table
        self.row = row
        self.field = field
        self.path = path


def _where(table: Optional[str], row: Optional[int], field: Optional[str],
           path: Optional[str]) -> str:
    parts = []
    if table is not None:
        parts.append(f"table {table!r}")
    if row is not None:
        parts.append(f"row {row}")
    if field is not None:
        parts.append(f"field {field!r}")
    if path is not None:
        parts.append(f"socket {path!r}")
    return ", ".join(parts)


class Timeout(Error):
    """The daemon did not answer in time."""

    code = 1


class Shutdown(Error):
    """The connection ended before or while the call ran (or never came up),
    or the client was closed."""

    code = 2


class ConnectionError(Shutdown, builtins.ConnectionError):  # type: ignore[misc]
    """No connection to the daemon: the connect failed, or the connection
    was lost. An OSError: `errno` is the system's reason (ENOENT: no socket
    at the path, ECONNREFUSED: nobody listens, ECONNRESET: the daemon went
    away; EPERM: the client refused the socket before connecting, because
    another user could change a directory on the way to it, which the
    message names with its owner and mode) and `filename` and `path` the
    socket."""

    def __init__(self, message: Optional[str] = None, code: Optional[int] = None,
                 errno: Optional[int] = None, *, table: Optional[str] = None,
                 row: Optional[int] = None, field: Optional[str] = None,
                 path: Optional[str] = None) -> None:
        super().__init__(message, code, errno, table=table, row=row, field=field, path=path)
        self.strerror = os.strerror(errno) if errno else ""
        self.filename = path

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class NotFound(Error):
    """The daemon knows no such table, row or field."""

    code = 3


class TooLong(Error):
    """A value over 256 bytes, or larger than the field holds."""

    code = 4


class InvalidArgument(Error, ValueError):
    """A bad argument; nothing was sent."""

    code = 5


class TypeMismatch(Error):
    """The field has another type than the call's."""

    code = 6


class EncodingError(Error):
    """The daemon refused the value's bytes."""

    code = 7


class DaemonError(Error):
    """The daemon refused the request."""

    code = 8


class UnknownError(Error):
    """An answer or failure without a code of its own."""

    code = 9


class Cancelled(Error):
    """The request was cancelled before it completed."""

    code = 10


_TEXTS = {
    0: "No error",
    1: "Timeout",
    2: "Shutdown",
    -2: "No connection to the daemon",
    3: "Item not found",
    4: "Value too long",
    5: "Invalid input",
    6: "Incorrect type",
    7: "Incompatible value encoding",
    8: "The daemon refused the request",
    9: "Unknown Error",
    10: "Cancelled",
}

_CLASSES: "dict[int, Type[Error]]" = {
    c.code: c
    for c in (Timeout, Shutdown, NotFound, TooLong, InvalidArgument, TypeMismatch,
              EncodingError, DaemonError, UnknownError, Cancelled)
}


def _error(code: int, errno: int = 0, table: Optional[str] = None, row: Optional[int] = None,
           field: Optional[str] = None, path: Optional[str] = None,
           detail: Optional[str] = None) -> Error:
    """The exception of a tq_error code (an unknown code: UnknownError), for
    a call about table, row and field, or a connection to path. A Shutdown
    with a path is a failed or lost connection (or one refused before the
    connect): ConnectionError, whose message ends in detail when given."""
    cls = _CLASSES.get(code)
    if cls is Shutdown and path is not None:
        return ConnectionError(_TEXTS[-2] + ": " + _where(table, row, field, path) +
                               (f" ({os.strerror(errno)})" if errno else "") +
                               (f": {detail}" if detail else ""), errno=errno or None,
                               table=table, row=row, field=field, path=path)
    if cls is None:
        return UnknownError(code=code, table=table, row=row, field=field, path=path)
    return cls(errno=errno or None, table=table, row=row, field=field, path=path)


# Tracebacks and reprs name the classes as the package exports them.
for _cls in (FieldType, FieldInfo, MAC, Change, Error, Timeout, Shutdown, ConnectionError,
             NotFound, TooLong, InvalidArgument, TypeMismatch, EncodingError, DaemonError,
             UnknownError, Cancelled):
    _cls.__module__ = "tq"
del _cls
