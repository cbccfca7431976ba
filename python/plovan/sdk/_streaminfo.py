"""What a module's samples are called outside the hub: the description of the streams that the
LSL bridge opens and the XDF recorder writes (name, type, channels with their labels, units and
types, sample format, the module's URNs), in plain Python, without pylsl.

A module becomes one numeric stream (its Number and Tensor fields, a channel per value) and, when
it has Bytes fields, one stream of string markers (a channel per Bytes field). Types:

- the stream type is the one given (``--type``), else the ``type`` of the module's JSON metadata,
  else the module's name; a markers stream's type is ``Markers``;
- a channel's type is the one given for it (``--channel-type``: by channel label, field name or
  field URN, or for every channel), else the one the module's JSON metadata gives in
  ``channel_types`` (an object keyed the same way, or a list with one type per numeric channel),
  else the stream's type (``Markers`` for marker channels).
"""
from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from plovan.sdk import _sdk
from plovan.sdk._chunk import Chunk

#: The manufacturer written into a description when the module's metadata names none.
MANUFACTURER = "Plovan"
#: The key of a channel type given for every channel (``--channel-type TYPE``).
ALL_CHANNELS = "*"
MARKERS_TYPE = "Markers"

# LSL/XDF channel formats by the integer width (in bits) they hold exactly.
_INT_FORMATS = ((8, "int8"), (16, "int16"), (32, "int32"), (64, "int64"))

#: NumPy's type of each numeric channel format.
NUMPY_OF_FORMAT = {"float32": np.float32, "double64": np.float64, "int8": np.int8, "int16": np.int16,
                   "int32": np.int32, "int64": np.int64}

#: Types given for modules or channels: one for all, or by key (see the module's doc).
TypeSpec = Union[str, Mapping[str, str], None]


def channel_format(dtypes: Sequence[np.dtype]) -> str:
    """The narrowest channel format that holds values of all `dtypes` exactly (double64 for
    64-bit unsigned values, which no such format holds: exact up to 2**53)."""
    kinds = {np.dtype(d).kind for d in dtypes}
    floats = [np.dtype(d) for d in dtypes if np.dtype(d).kind == "f"]
    ints = [np.dtype(d) for d in dtypes if np.dtype(d).kind in "iub"]
    if not kinds or not kinds <= {"f", "i", "u", "b"}:
        raise ValueError(f"no LSL channel format for {sorted(str(d) for d in dtypes)}")
    # bits of a signed integer that holds each integer dtype
    bits = max((8 if d.kind == "b" else 8 * d.itemsize + (d.kind == "u") for d in ints), default=0)
    if any(d == np.uint64 for d in ints):
        return "double64"
    if floats:
        if all(d == np.float32 for d in floats) and bits <= 24:  # float32: 24-bit significand
            return "float32"
        return "double64"
    return next(name for width, name in _INT_FORMATS if bits <= width)


@dataclass(frozen=True)
class Layout:
    """The fields of a module's chunks as they go out: numeric columns (field URN, dtype, the
    dims of one sample) and Bytes fields, in the module's order."""

    numeric: Tuple[Tuple[str, str, Tuple[int, ...]], ...]
    markers: Tuple[str, ...]

    @classmethod
    def of(cls, chunk: Chunk) -> "Layout":
        numeric, markers = [], []
        for urn, col in chunk.columns.items():
            if isinstance(col, np.ndarray):
                numeric.append((urn, col.dtype.str, tuple(int(d) for d in col.shape[1:])))
            else:
                markers.append(urn)
        return cls(tuple(numeric), tuple(markers))

    @property
    def channel_count(self) -> int:
        return sum(math.prod(dims) for _, _, dims in self.numeric)

    @property
    def channel_format(self) -> str:
        return channel_format([np.dtype(d) for _, d, _ in self.numeric])


def module_name(module_urn: str) -> str:
    """The module's name: the last part of its URN."""
    return module_urn.rstrip("/").rsplit("/", 1)[-1]


def metadata_info(messages: Sequence[_sdk.Metadata]) -> Dict[str, Any]:
    """The module's JSON metadata merged into one dict (later messages win; others are skipped)."""
    info: Dict[str, Any] = {}
    for m in messages:
        if "json" not in m.mime_type:
            continue
        try:
            value = json.loads(bytes(m.msg))
        except ValueError:
            continue
        if isinstance(value, dict):
            info.update(value)
    return info


def channel_labels(name: str, dims: Tuple[int, ...]) -> List[str]:
    """A field's channel labels: its name, or ``name[i]``, ``name[i,j]``, ... for a Tensor field."""
    if not dims:
        return [name]
    return [f"{name}[{','.join(map(str, index))}]" for index in np.ndindex(*dims)]


def parse_types(given: Sequence[str], what: str) -> Dict[str, str]:
    """Command-line types, each ``TYPE`` (for all) or ``KEY=TYPE``, as a dict (ALL_CHANNELS for
    all). Raises ValueError for an empty type or key."""
    out: Dict[str, str] = {}
    for item in given:
        key, sep, kind = item.rpartition("=")
        if not sep:
            key = ALL_CHANNELS
        if not kind or not key:
            raise ValueError(f"a {what} is TYPE or KEY=TYPE, not {item!r}")
        out[key] = kind
    return out


def add_type_options(parser: Any) -> None:
    """``--type`` and ``--channel-type`` on an argparse parser (lists of TYPE or KEY=TYPE)."""
    parser.add_argument("--type", action="append", default=[], metavar="[MODULE=]TYPE",
                        help="the stream type (EEG, EMG, ...): for every module, or for one by its URN or name "
                             "(default: the type the module's metadata gives, else the module's name)")
    parser.add_argument("--channel-type", action="append", default=[], metavar="[KEY=]TYPE",
                        help="the channel type: for every numeric channel, or for one by channel label, field name "
                             "or field URN (default: the metadata's channel_types, else the stream type)")


def _as_map(spec: TypeSpec, what: str) -> Dict[str, str]:
    if spec is None:
        return {}
    if isinstance(spec, str):
        spec = {ALL_CHANNELS: spec}
    out = {}
    for key, kind in spec.items():
        if not isinstance(key, str) or not key or not isinstance(kind, str) or not kind:
            raise ValueError(f"a {what} is a non-empty text, by a text key: not {key!r}: {kind!r}")
        out[key] = kind
    return out


def check_types(stream_type: TypeSpec, channel_types: TypeSpec) -> Tuple[Dict[str, str], Dict[str, str]]:
    """The given stream and channel types as dicts (ValueError when malformed)."""
    return _as_map(stream_type, "stream type"), _as_map(channel_types, "channel type")


def stream_type_of(module_urn: str, given: Mapping[str, str], meta: Mapping[str, Any]) -> str:
    """The module's stream type: given for its URN, its name or all, else its metadata's
    ``type``, else its name."""
    name = module_name(module_urn)
    for key in (module_urn, name, ALL_CHANNELS):
        if key in given:
            return given[key]
    from_meta = meta.get("type")
    return from_meta if isinstance(from_meta, str) and from_meta else name


@dataclass(frozen=True)
class ChannelInfo:
    label: str
    unit: str
    type: str
    urn: str


@dataclass(frozen=True)
class StreamDescription:
    """One stream's description, as LSL's stream info and XDF's stream header carry it."""

    name: str
    type: str
    channel_count: int
    nominal_srate: float  # 0: irregular
    channel_format: str
    source_id: str
    channels: Tuple[ChannelInfo, ...]
    manufacturer: str
    device_urn: str
    module_urn: str

    def desc_items(self) -> List[Tuple[str, str]]:
        """The text items of ``desc`` after ``channels``, in order."""
        return [("manufacturer", self.manufacturer), ("device_urn", self.device_urn),
                ("module_urn", self.module_urn)]


def _typed(keys: Sequence[str], index: Optional[int], given: Mapping[str, str], meta_types: Any,
           default: str) -> str:
    for key in keys:
        if key in given:
            return given[key]
    if ALL_CHANNELS in given and index is not None:
        return given[ALL_CHANNELS]
    if isinstance(meta_types, Mapping):
        for key in keys:
            value = meta_types.get(key)
            if isinstance(value, str) and value:
                return value
    elif isinstance(meta_types, list) and index is not None and index < len(meta_types):
        value = meta_types[index]
        if isinstance(value, str) and value:
            return value
    return default


def describe(module_urn: str, module: Optional[Any], layout: Layout, meta: Mapping[str, Any], *,
             stream_type: Mapping[str, str] = {}, channel_types: Mapping[str, str] = {},
             ) -> Tuple[Optional[StreamDescription], Optional[StreamDescription]]:
    """The descriptions of a module's streams: (numeric or None, markers or None). `module` is
    its description (a ``_sdk.Module`` or ``_sdk.Plugin``, or None); `meta` its merged JSON
    metadata; `stream_type` and `channel_types` as :func:`check_types` returns them."""
    name = module_name(module_urn)
    kind = stream_type_of(module_urn, stream_type, meta)
    fields = {f.urn: f for f in (module.fields if module is not None else [])}
    rate_us = module.rate_us if isinstance(module, _sdk.Module) else 0
    srate = 1e6 / rate_us if rate_us > 0 else 0.0
    manufacturer = meta.get("manufacturer")
    common = dict(manufacturer=str(manufacturer) if manufacturer else MANUFACTURER,
                  device_urn=module.device_urn if module is not None else "", module_urn=module_urn)
    meta_types = meta.get("channel_types")

    def name_units(urn: str) -> Tuple[str, str]:
        f = fields.get(urn)
        return ((f.name or module_name(urn)), f.units) if f is not None else (module_name(urn), "")

    numeric = markers = None
    channels: List[ChannelInfo]
    if layout.numeric:
        channels = []
        for urn, _, dims in layout.numeric:
            field_name, unit = name_units(urn)
            for label in channel_labels(field_name, dims):
                kind_of = _typed((label, field_name, urn), len(channels), channel_types, meta_types, kind)
                channels.append(ChannelInfo(label, unit, kind_of, urn))
        numeric = StreamDescription(name, kind, layout.channel_count, srate, layout.channel_format, module_urn,
                                    tuple(channels), **common)
    if layout.markers:
        channels = []
        for urn in layout.markers:
            field_name, unit = name_units(urn)
            meta_by_key = meta_types if isinstance(meta_types, Mapping) else None
            kind_of = _typed((field_name, urn), None, channel_types, meta_by_key, MARKERS_TYPE)
            channels.append(ChannelInfo(field_name, unit, kind_of, urn))
        markers = StreamDescription(f"{name}-markers", MARKERS_TYPE, len(channels), 0.0, "string",
                                    f"{module_urn}#markers", tuple(channels), **common)
    return numeric, markers
