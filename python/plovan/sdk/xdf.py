"""XDF 1.0, written: the chunks of an XDF file as bytes, and a writer that puts them into a file.

A file is the bytes ``XDF:`` and then chunks. A chunk is its length (a count of bytes: one byte
saying how many bytes the count takes, 1, 4 or 8, then the count, little-endian; the count covers
the tag and the content), a uint16 tag and the content:

    1  file header    XML ``<info><version>1.0</version>...</info>``
    2  stream header  uint32 stream id, XML ``<info>`` (name, type, channel_count, nominal_srate,
                      channel_format, source_id, created_at, desc)
    3  samples        uint32 stream id, the sample count (a length as above), then per sample
                      the byte 8 and a float64 timestamp (or the byte 0: no timestamp) and the
                      values little-endian; a string value is a length and its bytes
    4  clock offset   uint32 stream id, float64 collection time, float64 offset
    5  boundary       the 16 bytes of BOUNDARY, which a reader looks for to find its way again
    6  stream footer  uint32 stream id, XML (first_timestamp, last_timestamp, sample_count,
                      clock_offsets)

The functions here turn values into those bytes and do no I/O; :class:`Writer` collects chunks
and writes them to a file in one go, after asking a guard for the room. XML is built with
ElementTree from text that may come from a hub: element names are ours, text is escaped, and
characters that XML 1.0 cannot carry become U+FFFD.
"""
from __future__ import annotations

import re
import struct
import xml.etree.ElementTree as ET
from typing import IO, Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

MAGIC = b"XDF:"
BOUNDARY = bytes.fromhex("43A546DCCBF5410FB30ED5467383CBE4")

TAG_FILE_HEADER = 1
TAG_STREAM_HEADER = 2
TAG_SAMPLES = 3
TAG_CLOCK_OFFSET = 4
TAG_BOUNDARY = 5
TAG_STREAM_FOOTER = 6

#: The sample value types of numeric channel formats (little-endian).
FORMAT_DTYPES = {"int8": np.dtype("i1"), "int16": np.dtype("<i2"), "int32": np.dtype("<i4"),
                 "int64": np.dtype("<i8"), "float32": np.dtype("<f4"), "double64": np.dtype("<f8")}

Buffer = Union[bytes, bytearray, memoryview]
# The text an XML element holds: a value, or its children as (name, value) pairs.
Xml = Union[str, int, float, Sequence[Tuple[str, "Xml"]]]

_XML_ILLEGAL = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def varlen(n: int) -> bytes:
    """A count as XDF writes lengths: 1, 4 or 8 bytes after a byte saying which."""
    if n < 0:
        raise ValueError("a length is not negative")
    if n <= 0xFF:
        return bytes((1, n))
    if n <= 0xFFFFFFFF:
        return b"\x04" + struct.pack("<I", n)
    if n <= 0xFFFFFFFFFFFFFFFF:
        return b"\x08" + struct.pack("<Q", n)
    raise ValueError("a length of more than 64 bits")


def chunk_head(tag: int, content_bytes: int) -> bytes:
    """What goes before a chunk's content of `content_bytes` bytes: its length and tag."""
    return varlen(content_bytes + 2) + struct.pack("<H", tag)


def chunk(tag: int, content: Buffer) -> bytes:
    return chunk_head(tag, len(content)) + bytes(content)


def xml_text(value: Any) -> str:
    """A value as XML element text: floats as Python writes them (exact on reading back), text
    with the characters XML 1.0 cannot hold replaced."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return _XML_ILLEGAL.sub("\ufffd", str(value))


def _fill(parent: ET.Element, items: Iterable[Tuple[str, Xml]]) -> None:
    for name, value in items:
        element = ET.SubElement(parent, name)
        if isinstance(value, (list, tuple)):
            _fill(element, value)
        else:
            element.text = xml_text(value)


def info_xml(items: Iterable[Tuple[str, Xml]]) -> bytes:
    """``<?xml version="1.0"?><info>...</info>`` with `items` as children, UTF-8."""
    root = ET.Element("info")
    _fill(root, items)
    body: bytes = ET.tostring(root, encoding="utf-8", xml_declaration=False)
    return b'<?xml version="1.0"?>\n' + body


def file_header(items: Iterable[Tuple[str, Xml]] = ()) -> bytes:
    return chunk(TAG_FILE_HEADER, info_xml([("version", "1.0"), *items]))


def stream_header(stream_id: int, items: Iterable[Tuple[str, Xml]]) -> bytes:
    return chunk(TAG_STREAM_HEADER, struct.pack("<I", stream_id) + info_xml(items))


def stream_footer(stream_id: int, items: Iterable[Tuple[str, Xml]]) -> bytes:
    return chunk(TAG_STREAM_FOOTER, struct.pack("<I", stream_id) + info_xml(items))


def clock_offset(stream_id: int, collection_time: float, offset: float) -> bytes:
    return chunk(TAG_CLOCK_OFFSET, struct.pack("<Idd", stream_id, collection_time, offset))


def boundary() -> bytes:
    return chunk(TAG_BOUNDARY, BOUNDARY)


def _sample_dtype(fmt: str, channels: int) -> np.dtype:
    return np.dtype([("has_time", "u1"), ("time", "<f8"), ("values", FORMAT_DTYPES[fmt], (channels,))])


def numeric_samples(stream_id: int, timestamps: npt.NDArray[np.float64], values: Any, fmt: str,
                    columns: Optional[Sequence[npt.NDArray[Any]]] = None) -> List[Buffer]:
    """A samples chunk of a numeric stream, as buffers to write one after the other: `values`
    is an (n, channels) array, or None with `columns`, arrays of n rows whose flattened rows
    lie side by side (the fields of a module, in order), which are copied into place without
    a block of their own. Every sample has its timestamp."""
    n = int(timestamps.shape[0])
    if values is not None:
        values = np.asarray(values)
        if values.ndim != 2 or values.shape[0] != n:
            raise ValueError("the values are an array of (samples, channels)")
        width = int(values.shape[1])
    else:
        assert columns is not None
        width = sum(int(np.prod(c.shape[1:])) for c in columns)
    records = np.empty(n, dtype=_sample_dtype(fmt, width))
    records["has_time"] = 8
    records["time"] = timestamps
    if values is not None:
        records["values"] = values
    else:
        block = records["values"]
        at = 0
        for col in columns or ():
            w = int(np.prod(col.shape[1:]))
            if w == 1:
                block[:, at] = col.reshape(n)
            else:
                block[:, at:at + w] = col.reshape(n, w)
            at += w
    head = struct.pack("<I", stream_id) + varlen(n)
    return [chunk_head(TAG_SAMPLES, len(head) + records.nbytes) + head, records.view(np.uint8).data]


def string_samples(stream_id: int, timestamps: npt.NDArray[np.float64], rows: Sequence[Sequence[Buffer]]) -> bytes:
    """A samples chunk of a string stream: per sample its timestamp and one byte string per
    channel."""
    n = int(timestamps.shape[0])
    if len(rows) != n:
        raise ValueError("one row of strings per timestamp")
    parts = [struct.pack("<I", stream_id), varlen(n)]
    for t, row in zip(timestamps.tolist(), rows):
        parts.append(b"\x08" + struct.pack("<d", t))
        for value in row:
            value = bytes(value)
            parts.append(varlen(len(value)))
            parts.append(value)
    return chunk(TAG_SAMPLES, b"".join(parts))


class Writer:
    """Chunks collected in memory and written to `file` by :meth:`flush`, all at once: before
    writing, `guard` (if given) is called with the number of bytes (it raises to refuse, and
    then nothing is written). Chunks are written in the order given, except that
    :meth:`add_first` ones go before the samples of the same flush (a flush cut short then
    ends in samples, which a reader skips)."""

    def __init__(self, file: IO[bytes], guard: Optional[Callable[[int], None]] = None) -> None:
        self.file = file
        self.guard = guard
        self.written = 0
        self._first: List[Buffer] = []
        self._rest: List[Buffer] = []
        self._pending = 0

    @property
    def pending(self) -> int:
        """Bytes collected and not yet written."""
        return self._pending

    def start(self, items: Iterable[Tuple[str, Xml]] = ()) -> None:
        """The magic bytes and the file header."""
        self.add_first(MAGIC, file_header(items))

    def add_first(self, *parts: Buffer) -> None:
        """Small chunks (headers, clock offsets, boundaries): written first at the next flush."""
        for p in parts:
            self._first.append(p)
            self._pending += len(p)

    def add(self, *parts: Buffer) -> None:
        """Chunks (or the buffers of one chunk), in order."""
        for p in parts:
            self._rest.append(p)
            self._pending += memoryview(p).nbytes

    def flush(self) -> int:
        """Writes what was collected and flushes the file; returns the bytes written."""
        n = self._pending
        if n == 0:
            return 0
        if self.guard is not None:
            self.guard(n)
        parts, self._first, self._rest, self._pending = self._first + self._rest, [], [], 0
        for p in parts:
            self.file.write(p)
        self.file.flush()
        self.written += n
        return n

    def discard(self) -> None:
        """Forgets what was collected and not written."""
        self._first, self._rest, self._pending = [], [], 0


def clock_offsets_xml(offsets: Sequence[Tuple[float, float]]) -> List[Tuple[str, Xml]]:
    """A footer's ``clock_offsets`` children."""
    return [("offset", [("time", t), ("value", v)]) for t, v in offsets]


def footer_items(first: float, last: float, count: int, offsets: Sequence[Tuple[float, float]],
                 desc: Sequence[Tuple[str, Xml]] = ()) -> List[Tuple[str, Xml]]:
    items: List[Tuple[str, Xml]] = [("first_timestamp", first), ("last_timestamp", last), ("sample_count", count),
                                    ("clock_offsets", clock_offsets_xml(offsets))]
    if desc:
        items.append(("desc", list(desc)))
    return items
