"""The hub's binary records, from the hub's side, in pure Python.

Encodes what a hub sends (updates: responses, module, metadata, data and plugin updates, and the
data stores inside data updates) and decodes what a client sends (client messages with their
requests). Fixed-width little-endian integers, u64 length and count prefixes, u32 variant indices,
one-byte option tags, fields in declaration order. The test hub and the simulated hub share it.
"""
from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence, Tuple, Union

import numpy as np

# Field element types (the `Dtype` of a field's transport), by wire index.
DTYPES = ("Int64", "Uint64", "Int32", "Uint32", "Int16", "Uint16", "Uint8", "Float", "Double")

# Column element types of a data store, by wire index, with their NumPy types.
COLUMN_TYPES = (
    ("I64", np.int64),
    ("U64", np.uint64),
    ("F64", np.float64),
    ("I32", np.int32),
    ("U32", np.uint32),
    ("F32", np.float32),
    ("U8", np.uint8),
    ("I16", np.int16),
    ("U16", np.uint16),
)
_COLUMN_INDEX = {np.dtype(t).name: i for i, (_, t) in enumerate(COLUMN_TYPES)}

# Request methods, by wire index.
METHODS = (
    "Leave", "Attach", "Detach", "Subscribe", "Unsubscribe", "Join", "VirtualSubscribe",
    "ListSubscriptions", "ListDevices", "MetadataSubscribe", "ListMetadata",
)


# -- primitives ---------------------------------------------------------------------------------

def u8(v: int) -> bytes:
    return struct.pack("<B", v)


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def u64(v: int) -> bytes:
    return struct.pack("<Q", v)


def boolean(v: bool) -> bytes:
    return b"\x01" if v else b"\x00"


def text(s: str) -> bytes:
    b = s.encode("utf-8")
    return u64(len(b)) + b


def blob(b: bytes) -> bytes:
    return u64(len(b)) + bytes(b)


def seq(items: Sequence[bytes]) -> bytes:
    return u64(len(items)) + b"".join(items)


def option(v: bytes | None) -> bytes:
    return b"\x00" if v is None else b"\x01" + v


def variant(index: int, payload: bytes = b"") -> bytes:
    return u32(index) + payload


# -- records the hub sends ----------------------------------------------------------------------

@dataclass
class Field:
    """A field of a module: `transport` is ("bytes",), ("number", dtype) or ("tensor", dtype, dims)."""

    urn: str
    name: str = ""
    units: str = ""
    transport: tuple[Any, ...] = ("number", "Float")

    def encode(self) -> bytes:
        kind = self.transport[0]
        if kind == "bytes":
            t = variant(0)
        elif kind == "number":
            t = variant(1, u32(DTYPES.index(self.transport[1])))
        else:
            t = variant(2, u32(DTYPES.index(self.transport[1])) + seq([u64(d) for d in self.transport[2]]))
        return text(self.urn) + text(self.name) + text(self.units) + t


@dataclass
class Module:
    urn: str
    rate_us: int = 1000
    fields: list[Field] = field(default_factory=list)

    def encode(self) -> bytes:
        return text(self.urn) + u32(self.rate_us) + seq([f.encode() for f in self.fields])


@dataclass
class Subscription:
    urn: str
    rate_us: int = 1000
    field_urns: list[str] = field(default_factory=list)
    pre_subscribe: bool = False

    def encode(self) -> bytes:
        return text(self.urn) + u32(self.rate_us) + seq([text(f) for f in self.field_urns]) + boolean(self.pre_subscribe)


def metadata_record(urn: str, mime_type: str, msg: bytes) -> bytes:
    return text(urn) + text(mime_type) + blob(msg)


def response_update(request_id: bytes, status: bool, body: bytes) -> bytes:
    """An update answering a request; `body` from one of the body_* helpers."""
    return variant(0, blob(request_id) + boolean(status) + body)


def body_urn(urn: str) -> bytes:
    return variant(0, text(urn))


def body_list_subscriptions(subs: dict[str, list[Subscription]]) -> bytes:
    entries = [text(k) + seq([s.encode() for s in v]) for k, v in subs.items()]
    return variant(1, seq(entries))


def body_list_devices(devices: Iterable[str]) -> bytes:
    return variant(2, seq([text(d) for d in devices]))


def body_list_metadata(urns: Iterable[str]) -> bytes:
    return variant(3, seq([text(u) for u in urns]))


def body_reason(reason: str) -> bytes:
    return variant(4, text(reason))


def body_empty() -> bytes:
    return variant(5)


def module_update(device_urn: str, modules: Sequence[Module], metadata: Sequence[tuple[str, str, bytes]] | None = None) -> bytes:
    meta = None if metadata is None else seq([metadata_record(*m) for m in metadata])
    return variant(1, text(device_urn) + seq([m.encode() for m in modules]) + option(meta))


def metadata_update(urn: str, mime_type: str, msg: bytes) -> bytes:
    return variant(2, metadata_record(urn, mime_type, msg))


def data_update(module_urn: str, store: bytes) -> bytes:
    return variant(3, text(module_urn) + blob(store))


def plugin_update(urn: str, config: str, fields: Sequence[Field]) -> bytes:
    return variant(4, text(urn) + text(config) + seq([f.encode() for f in fields]))


# -- data stores --------------------------------------------------------------------------------

def typed_vec(values: np.ndarray) -> bytes:
    arr = np.asarray(values)
    index = _COLUMN_INDEX[arr.dtype.name]
    return u32(index) + u64(arr.size) + arr.astype(arr.dtype.newbyteorder("<"), copy=False).tobytes()


def number_column(values: np.ndarray) -> bytes:
    return variant(0, typed_vec(values))


def tensor_column(dims: Sequence[int], values: np.ndarray) -> bytes:
    return variant(1, seq([u64(d) for d in dims]) + typed_vec(values))


def bytes_column(items: Sequence[bytes]) -> bytes:
    return variant(2, seq([blob(b) for b in items]))


def store(timestamps: Sequence[int] | np.ndarray, columns: Sequence[bytes]) -> bytes:
    """A data store: one u64 timestamp per sample, then the encoded columns in field order."""
    ts = np.asarray(timestamps, dtype="<u8")
    return u64(ts.size) + ts.tobytes() + seq(list(columns))


# -- what a client sends ------------------------------------------------------------------------

class Reader:
    """A cursor over client bytes; raises ValueError when they end early or break the layout."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise ValueError("unexpected end")
        b = self.data[self.pos : self.pos + n]
        self.pos += n
        return b

    def u8(self) -> int:
        return self.take(1)[0]

    def u32(self) -> int:
        return int(struct.unpack("<I", self.take(4))[0])

    def u64(self) -> int:
        return int(struct.unpack("<Q", self.take(8))[0])

    def text(self) -> str:
        return self.take(self.u64()).decode("utf-8")

    def blob(self) -> bytes:
        return self.take(self.u64())

    def boolean(self) -> bool:
        b = self.u8()
        if b > 1:
            raise ValueError("invalid bool")
        return b == 1


#: A request's body: ("Urn", urn), ("Sub", subscription), ("Meta", urn) or ("Addendum", text).
RequestBody = Union[Tuple[str, str], Tuple[str, "Subscription"]]


@dataclass
class Request:
    """A decoded client request: `body` is None, ("Urn", urn), ("Sub", Subscription),
    ("Meta", urn) or ("Addendum", text)."""

    request_id: bytes
    method: str
    body: RequestBody | None


def decode_client_message(data: bytes) -> Request:
    r = Reader(data)
    kind = r.u32()
    if kind != 0:
        raise ValueError(f"client message variant {kind} is not a request")
    request_id = r.blob()
    method = r.u32()
    if method >= len(METHODS):
        raise ValueError(f"method index {method}")
    tag = r.u8()
    body: RequestBody | None = None
    if tag == 1:
        b = r.u32()
        if b == 0:
            body = ("Urn", r.text())
        elif b == 1:
            urn = r.text()
            rate = r.u32()
            fields = [r.text() for _ in range(r.u64())]
            body = ("Sub", Subscription(urn, rate, fields, r.boolean()))
        elif b == 2:
            body = ("Meta", r.text())
        elif b == 3:
            body = ("Addendum", r.text())
        else:
            raise ValueError(f"body index {b}")
    elif tag != 0:
        raise ValueError(f"option tag {tag}")
    return Request(request_id, METHODS[method], body)
