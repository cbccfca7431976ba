"""A bridge from a hub to Lab Streaming Layer: one LSL outlet per module, on this computer's clock.

    python -m plovan.sdk.lsl URL MODULE_URN... [--rate-us N] [--reconnect] [--seconds S]
                             [--coalesce-ms 5]

Each module's data updates are pushed, one chunk per read (what arrived within --coalesce-ms of
the last push goes out together; a module of Number and Tensor fields is read natively, straight
into one block of the outlet's format), with their timestamps mapped onto
LSL's ``local_clock()`` by the stream's clock (``plovan.sdk.clock``), so LabRecorder, MNE-LSL and
any LSL inlet line them up with other devices. Times never go back from one chunk to the next
(a refit of the clock while it warms up may move it by a little: such samples get the last
time pushed); before the clock has its first mapping, the newest sample of a chunk gets the
time it was read and the others the nominal period before it. The outlet's stream info:

- name: the module's name (the last part of its URN); type: the ``type`` of the module's JSON
  metadata when it gives one, else the module's name;
- channel_count: one per Number field plus the product of each Tensor field's dims;
- nominal_srate: 1e6 / the module's delivered ``rate_us`` (0 when unknown);
- channel_format: the narrowest LSL format that holds every field's values exactly (int16 for
  Uint8/Int16, int32 for Uint16/Int32, int64 for Uint32/Int64, float32 for Float fields and
  integers of up to 16 bits beside them, double64 otherwise; Uint64 goes to double64, exact up to
  2**53);
- source_id: the module URN, so inlets recover when the bridge restarts;
- desc: ``channels/channel/{label, unit, type, urn}`` per channel (a Tensor field's channels are
  labelled ``name[i]``, ``name[i,j]``, ...), and ``manufacturer``, ``device_urn``, ``module_urn``.

Bytes fields go to a second outlet of string markers (name ``<module>-markers``, type
``Markers``, irregular rate, source_id ``<module URN>#markers``), one channel per Bytes field.

A change of the module's fields (a new subscription with other fields, a new description)
closes the outlets and opens new ones, as LSL descriptions are fixed, and logs it. Samples the
stream's buffer dropped are counted and logged (LSL itself drops silently when an inlet's buffer
is full). Needs pylsl: ``pip install plovan-sdk[lsl]``.
"""
from __future__ import annotations

import argparse
import ctypes
import json
import logging
import math
import signal
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from plovan.sdk import _platform, _sdk, _stream
from plovan.sdk._chunk import Chunk
from plovan.sdk.client import Client, Stream
from plovan.sdk.clock import ClockMapping
from plovan.sdk.errors import ConnectionClosed, HubError

log = logging.getLogger("plovan.sdk.lsl")

#: The manufacturer written into an outlet's description when the module's metadata names none.
MANUFACTURER = "Plovan"
#: Seconds a relay waits after a push before it reads again (the updates of that moment gather).
DEFAULT_COALESCE_S = 0.005
#: Seconds a relay thread waits for samples before it looks whether it should stop.
_POLL_S = 0.2
#: Seconds a relay that waited for data lets the rest of the burst arrive before it reads.
_GATHER_S = 0.001
#: The most memory of the block a relay reads samples into natively (at least 64 samples).
_ROWS_BYTES = 1 << 20
#: Seconds between two log records about one module's dropped samples.
_DROP_LOG_INTERVAL = 1.0

# LSL channel formats by the integer width (in bits) they hold exactly.
_INT_FORMATS = ((8, "int8"), (16, "int16"), (32, "int32"), (64, "int64"))


def _pylsl() -> Any:
    try:
        import pylsl  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        raise ImportError("the LSL bridge needs pylsl: pip install pylsl (or plovan-sdk[lsl])") from None
    return pylsl


def channel_format(dtypes: Sequence[np.dtype]) -> str:
    """The narrowest LSL channel format that holds values of all `dtypes` exactly (double64 for
    64-bit unsigned values, which no LSL format holds: exact up to 2**53)."""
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


_NUMPY_OF_FORMAT = {"float32": np.float32, "double64": np.float64, "int8": np.int8, "int16": np.int16,
                    "int32": np.int32, "int64": np.int64}


@dataclass(frozen=True)
class Layout:
    """The fields of a module's chunks as they go to LSL: numeric columns (field URN, dtype, the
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


def _channel_labels(name: str, dims: Tuple[int, ...]) -> List[str]:
    if not dims:
        return [name]
    return [f"{name}[{','.join(map(str, index))}]" for index in np.ndindex(*dims)]


def _describe(pylsl: Any, info: Any, module: Optional[_sdk.Module], module_urn: str, kind: str,
              channels: List[Tuple[str, str, str]], meta: Dict[str, Any]) -> Any:
    desc = info.desc()
    chans = desc.append_child("channels")
    for label, unit, urn in channels:
        ch = chans.append_child("channel")
        ch.append_child_value("label", label)
        ch.append_child_value("unit", unit)
        ch.append_child_value("type", kind)
        ch.append_child_value("urn", urn)
    manufacturer = meta.get("manufacturer")
    desc.append_child_value("manufacturer", str(manufacturer) if manufacturer else MANUFACTURER)
    desc.append_child_value("device_urn", module.device_urn if module is not None else "")
    desc.append_child_value("module_urn", module_urn)
    return info


def stream_infos(module_urn: str, module: Optional[_sdk.Module], layout: Layout,
                 meta: Dict[str, Any]) -> Tuple[Any, Any]:
    """The LSL stream infos of a module's outlets: (numeric or None, markers or None)."""
    pylsl = _pylsl()
    name = module_name(module_urn)
    given = meta.get("type")
    kind = given if isinstance(given, str) and given else name
    fields = {f.urn: f for f in (module.fields if module is not None else [])}
    rate_us = module.rate_us if isinstance(module, _sdk.Module) else 0
    srate = 1e6 / rate_us if rate_us > 0 else pylsl.IRREGULAR_RATE

    def name_units(urn: str) -> Tuple[str, str]:
        f = fields.get(urn)
        return ((f.name or module_name(urn)), f.units) if f is not None else (module_name(urn), "")

    numeric = markers = None
    if layout.numeric:
        channels = []
        for urn, _, dims in layout.numeric:
            label, unit = name_units(urn)
            channels += [(lab, unit, urn) for lab in _channel_labels(label, dims)]
        info = pylsl.StreamInfo(name, kind, layout.channel_count, srate, layout.channel_format, module_urn)
        numeric = _describe(pylsl, info, module, module_urn, kind, channels, meta)
    if layout.markers:
        channels = [(*name_units(urn), urn) for urn in layout.markers]
        info = pylsl.StreamInfo(f"{name}-markers", "Markers", len(layout.markers), pylsl.IRREGULAR_RATE, "string",
                                f"{module_urn}#markers")
        markers = _describe(pylsl, info, module, module_urn, "Markers", channels, meta)
    return numeric, markers


# More samples than any buffer holds: a wait for them ends at its timeout (or the buffer's close).
_ALL_SAMPLES = 1 << 62


def _gather(buffer: _stream.Buffer, stopping: threading.Event, seconds: float) -> None:
    """Lets `seconds` pass while the stream's samples gather, or less once `stopping` is set or
    the buffer is closed. The wait may read the connection itself (see ``Buffer.wait``), so what
    arrives meanwhile reaches the buffer as it comes, as it would while the relay slept."""
    deadline = time.monotonic() + seconds
    while not stopping.is_set():
        left = deadline - time.monotonic()
        if left <= 0 or buffer.wait(min(left, 0.05), _ALL_SAMPLES):
            return


class _Rows(NamedTuple):
    """Where a relay reads a module's samples natively: the (rows, channels) `block` of the
    outlet's format, the samples' hub `ticks` and their host `times` mapped in place; at most
    _ROWS_BYTES of values (at least 64 rows)."""

    block: npt.NDArray[Any]
    ticks: npt.NDArray[np.uint64]
    times: npt.NDArray[np.float64]

    @classmethod
    def make(cls, width: int, dtype: np.dtype[Any]) -> "_Rows":
        n = max(64, min(65536, _ROWS_BYTES // (width * dtype.itemsize)))
        return cls(np.empty((n, width), dtype=dtype), np.empty(n, dtype=np.uint64), np.empty(n, dtype=np.float64))


class _Relay:
    """One module: its stream (replaced on reconnect), its outlets (kept while its fields stay
    the same), and the thread that moves chunks from the one to the others."""

    def __init__(self, bridge: "Bridge", module_urn: str, meta: Dict[str, Any]) -> None:
        self.bridge = bridge
        self.module_urn = module_urn
        self.meta = meta
        self.stream: Optional[Stream] = None
        self.layout: Optional[Layout] = None
        self.numeric: Any = None
        self.markers: Any = None
        self.outlets_opened = 0
        self.samples = 0
        self.dropped = 0
        self._stream_dropped = 0
        self._drop_logged_at = -_DROP_LOG_INTERVAL
        self._last_time = -math.inf
        self._first_key: Optional[str] = None
        self._width = 0
        self._dtype: Any = None
        self._stackable = False
        self._push_n: Any = None
        # where a layout of Number and Tensor fields only is read natively, row by row (None:
        # read chunks)
        self._rows: Optional[_Rows] = None
        # (the address of liblsl's push of the outlet's format, the outlet) where rows go natively
        self._native: Optional[Tuple[int, Any]] = None
        self.thread: Optional[threading.Thread] = None

    def start(self, stream: Stream) -> None:
        self.stream = stream
        self._stream_dropped = stream.dropped
        self.thread = threading.Thread(target=self._run, name=f"plovan-lsl-{module_name(self.module_urn)}", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        stream = self.stream
        assert stream is not None
        state = stream._state
        stopping, coalesce = self.bridge._stopping, self.bridge.coalesce_s
        segment = 0  # the run of updates whose fields the outlet has, as the stream's buffer numbers them
        pending = 0  # the run that read_rows found instead: the next chunk is read from it
        gather = min(coalesce, _GATHER_S)
        pushed_at = -math.inf
        try:
            while not stopping.is_set():
                rows = self._rows
                if rows is not None:
                    # liblsl's push function and the outlet (held here for the call) take the rows
                    # natively once the clock has a mapping: no Python between the read and LSL
                    native = self._native
                    push = None if native is None else (native[0], native[1].obj.value, rows.times, self._last_time)
                    got = state.read_rows(rows.block, rows.ticks, segment, 0.0, push)
                    if got is not None:
                        n, pending, mapping, code = got
                        if pending == segment:
                            if n:
                                self._count_drops(stream)
                                if code is None:
                                    self._push_rows(rows, n, mapping)
                                else:
                                    self._pushed_natively(rows, n, code)
                                pushed_at = time.monotonic()
                            # wait for the next update; once one is there, let the rest of its
                            # burst arrive (they follow within a fraction of a millisecond), and
                            # the updates of the next `coalesce` seconds after a push gather too
                            buffer = state.buffer
                            if (len(buffer) or buffer.wait(_POLL_S)) and coalesce > 0:
                                _gather(buffer, stopping, max(gather, pushed_at + coalesce - time.monotonic()))
                            continue
                    # other fields come next (or the stream ended): read them as a chunk
                try:
                    chunk = stream.read(timeout=_POLL_S)
                except ConnectionClosed:
                    log.info("%s: the stream ended", self.module_urn)
                    return
                self._count_drops(stream)
                if len(chunk):
                    self.push(chunk)
                    segment = pending
                    if coalesce > 0:  # let the updates of the next moment gather: one read and one push for them
                        _gather(state.buffer, stopping, coalesce)
        except Exception:  # a thread of ours never dies silently
            log.exception("%s: the LSL relay stopped", self.module_urn)

    def _count_drops(self, stream: Stream) -> None:
        now_dropped = stream.dropped
        if now_dropped == self._stream_dropped:
            return
        self.dropped += now_dropped - self._stream_dropped
        self._stream_dropped = now_dropped
        now = time.monotonic()
        if now - self._drop_logged_at >= _DROP_LOG_INTERVAL:
            self._drop_logged_at = now
            log.warning("%s: %d samples dropped before they reached LSL (the stream's buffer was full)",
                        self.module_urn, self.dropped)

    def _open(self, layout: Layout) -> None:
        pylsl = _pylsl()
        module = self.stream.module if self.stream is not None else None
        module = module if isinstance(module, _sdk.Module) else None
        if self.layout is not None:
            log.warning("%s: its fields changed: new LSL outlets (%d channels%s)", self.module_urn,
                        layout.channel_count, f", {len(layout.markers)} marker channels" if layout.markers else "")
        self.close_outlets()
        numeric, markers = stream_infos(self.module_urn, module, layout, self.meta)
        if numeric is not None:
            self.numeric = pylsl.StreamOutlet(numeric, max_buffered=self.bridge.max_buffered)
            self._dtype = np.dtype(_NUMPY_OF_FORMAT[layout.channel_format])
            self._stackable = layout.channel_count == len(layout.numeric) and all(
                np.dtype(d) == self._dtype for _, d, _ in layout.numeric)
            self._push_n = getattr(self.numeric, "do_push_chunk_n", None)
            if not layout.markers:
                self._rows = _Rows.make(layout.channel_count, self._dtype)
                address = ctypes.cast(self._push_n, ctypes.c_void_p).value if self._push_n is not None else None
                if address:
                    self._native = (address, self.numeric)
            log.info("%s: LSL outlet %r, %d channels of %s at %g Hz", self.module_urn, numeric.name(),
                     numeric.channel_count(), layout.channel_format, numeric.nominal_srate())
        if markers is not None:
            self.markers = pylsl.StreamOutlet(markers)
            log.info("%s: LSL marker outlet %r, %d channels", self.module_urn, markers.name(), markers.channel_count())
        self.layout = layout
        self.outlets_opened += 1

    def close_outlets(self) -> None:
        self.numeric = self.markers = None  # pylsl destroys an outlet with its last reference
        self._rows = self._native = None

    def _times(self, ticks: npt.NDArray[np.uint64], clock: Optional[ClockMapping],
               out: Optional[npt.NDArray[np.float64]] = None) -> npt.NDArray[np.float64]:
        """The samples' times on ``local_clock()``: their `ticks` mapped by `clock` (into `out`
        when given, of the ticks' length)."""
        if clock is not None and clock.rate > 0:
            times = clock.to_host(ticks, out=out)
        elif ticks.size:
            # the clock has no mapping yet (the first update): the newest sample is now, the
            # others before it at the nominal rate
            module = self.stream.module if self.stream is not None else None
            rate_us = module.rate_us if isinstance(module, _sdk.Module) else 0
            now = time.monotonic()
            times = (now - (ticks.size - 1 - np.arange(ticks.size)) * (rate_us / 1e6)).astype(np.float64)
        else:
            return np.empty(0)
        if times.size:
            # a refit of the clock (mostly while it warms up) must not send times back
            if times[0] < self._last_time:
                np.maximum(times, self._last_time, out=times)
            self._last_time = float(times[-1])
        return times

    def _layout_of(self, chunk: Chunk) -> Layout:
        """The chunk's layout: the one before when the chunk's field URNs are the very objects
        of the chunk before (a stream's buffer makes them once per set of fields and value
        types, and any change makes new ones: this runs for every chunk, so it looks at one
        key), else the layout built anew."""
        columns = chunk.columns
        first = next(iter(columns), None)
        if self.layout is not None and first is not None and first is self._first_key and len(columns) == self._width:
            return self.layout
        layout = Layout.of(chunk)
        if layout == self.layout:
            layout = self.layout
        self._first_key, self._width = first, len(columns)
        return layout

    def push(self, chunk: Chunk) -> None:
        layout = self._layout_of(chunk)
        if layout is not self.layout:
            self._open(layout)
        n = len(chunk)
        times = self._times(chunk.timestamps, chunk.clock)
        if self.numeric is not None:
            self._push_numeric(chunk, layout, n, times)
        if self.markers is not None:
            cols = [chunk.columns[urn] for urn in layout.markers]
            self.markers.push_chunk([[col[i] for col in cols] for i in range(n)], times.tolist())
        self.samples += n

    def _push_numeric(self, chunk: Chunk, layout: Layout, n: int, times: npt.NDArray[np.float64]) -> None:
        if layout.markers:
            cols = [chunk.columns[urn] for urn, _, _ in layout.numeric]
        else:  # the columns are in the module's order, as in the layout
            cols = list(chunk.columns.values())
        if len(cols) == 1:
            block = np.ascontiguousarray(cols[0].reshape(n, -1), dtype=self._dtype)  # type: ignore[union-attr]
        elif self._stackable:
            block = np.array(cols).T.copy()  # Number fields of one dtype: two copies in C, not one per field
        else:
            block = np.empty((n, layout.channel_count), dtype=self._dtype)
            at = 0
            for col in cols:
                width = col[0].size if n else 0  # type: ignore[union-attr]
                block[:, at:at + width] = col.reshape(n, -1)  # type: ignore[union-attr]
                at += width
        self._push_block(block, times)

    def _push_rows(self, rows: _Rows, n: int, clock: Optional[ClockMapping]) -> None:
        """Pushes the first `n` rows read natively (the outlet's layout, no Bytes fields), their
        times mapped into the rows' own array."""
        self._push_block(rows.block[:n], self._times(rows.ticks[:n], clock, rows.times[:n]))
        self.samples += n

    def _pushed_natively(self, rows: _Rows, n: int, code: int) -> None:
        """After the first `n` rows went to the outlet natively with their times (in rows.times)."""
        if code < 0:
            _pylsl().util.handle_error(code)
        self._last_time = float(rows.times[n - 1])
        self.samples += n

    def _push_block(self, block: npt.NDArray[Any], times: npt.NDArray[np.float64]) -> None:
        """Pushes a C-ordered (samples, channels) block of the outlet's format."""
        if self._push_n is not None:  # liblsl's own call: per-sample times without a Python list
            code = self._push_n(self.numeric.obj, ctypes.c_void_p(block.ctypes.data), ctypes.c_ulong(block.size),
                                ctypes.c_void_p(times.ctypes.data), ctypes.c_int(1))
            if code < 0:
                _pylsl().util.handle_error(code)
        else:
            self.numeric.push_chunk(block, times.tolist())


class Bridge:
    """Relays modules of a hub to LSL: subscribes to each of `module_urns` on `client` (at
    `rate_us`, 0: the module's own) and pushes each chunk read to the module's outlet, on a thread
    per module, until ``close()``. `coalesce_s`: after each push a relay waits this long, so
    that the updates arriving meanwhile go out in one read and one push (less CPU for a little
    delivery delay; the samples' times do not change; 0: push each read at once).
    `max_buffered`: seconds an outlet buffers for a slow inlet (LSL's own limit, after which LSL
    drops). Use it in a ``with`` block."""

    def __init__(self, client: Client, module_urns: Sequence[str], *, rate_us: int = 0,
                 coalesce_s: float = DEFAULT_COALESCE_S, max_buffered: int = 360) -> None:
        _pylsl()
        if not module_urns:
            raise ValueError("the bridge relays at least one module")
        if not 0 <= coalesce_s <= 1:
            raise ValueError("coalesce_s is between 0 and 1 second")
        self.coalesce_s = coalesce_s
        self.rate_us = rate_us
        self.max_buffered = max_buffered
        self._stopping = threading.Event()
        self._relays: Dict[str, _Relay] = {}
        self.client = client
        for urn in dict.fromkeys(module_urns):
            self._relays[urn] = _Relay(self, urn, {})
        self.attach(client)

    def attach(self, client: Client) -> None:
        """Relays from `client` (after a reconnect: a new connection to the same hub), keeping the
        outlets: subscribes again to every module."""
        for relay in self._relays.values():
            if relay.thread is not None:
                relay.thread.join(2 * _POLL_S + 1.0)
        self.client = client
        for urn, relay in self._relays.items():
            try:
                relay.meta = metadata_info(client.subscribe_metadata(urn)) or relay.meta
            except HubError as e:
                log.info("%s: no metadata (%s)", urn, e)
            relay.start(client.subscribe(urn, rate_us=self.rate_us))

    @property
    def modules(self) -> List[str]:
        return list(self._relays)

    @property
    def samples(self) -> int:
        """Samples pushed to LSL so far, over all modules."""
        return sum(r.samples for r in self._relays.values())

    @property
    def dropped(self) -> int:
        """Samples that the streams' buffers dropped before they could be relayed."""
        return sum(r.dropped for r in self._relays.values())

    def outlet(self, module_urn: str) -> Any:
        """The module's numeric outlet (a ``pylsl.StreamOutlet``; None before its first chunk)."""
        return self._relays[module_urn].numeric

    def marker_outlet(self, module_urn: str) -> Any:
        """The module's outlet of Bytes fields as string markers (None when it has none)."""
        return self._relays[module_urn].markers

    def outlets_opened(self, module_urn: str) -> int:
        """How many times the module's outlets were opened (once, plus once per change of fields)."""
        return self._relays[module_urn].outlets_opened

    @property
    def running(self) -> bool:
        """True while some relay thread runs (they end when the connection does)."""
        return any(r.thread is not None and r.thread.is_alive() for r in self._relays.values())

    def close(self) -> None:
        """Stops relaying and closes the outlets (the client stays open). Idempotent."""
        self._stopping.set()
        for relay in self._relays.values():
            if relay.thread is not None and relay.thread is not threading.current_thread():
                relay.thread.join(2 * _POLL_S + 1.0)
            relay.close_outlets()

    def __enter__(self) -> "Bridge":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<plovan.sdk.lsl.Bridge {', '.join(self._relays)} samples={self.samples} dropped={self.dropped}>"


def _connect(url: str, timeout: float, reconnect: bool) -> Optional[Client]:
    try:
        return Client(url, timeout=timeout, reconnect=reconnect)
    except ConnectionError as e:
        log.warning("%s", e)
        return None


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python -m plovan.sdk.lsl", description=__doc__.split("\n\n")[0])
    p.add_argument("url", help="the hub's URL, ws://host[:port][/path]")
    p.add_argument("modules", nargs="+", metavar="MODULE_URN", help="modules (or plugins) to relay")
    p.add_argument("--rate-us", type=int, default=0, help="sample period to subscribe with (default: the module's)")
    p.add_argument("--reconnect", action="store_true",
                   help="when the connection is lost, reconnect (the Client's reconnection: same streams, same "
                        "outlets); when it cannot be made, try again every second")
    p.add_argument("--coalesce-ms", type=float, default=DEFAULT_COALESCE_S * 1e3,
                   help="wait this long after each push so that the next updates go out together "
                        f"(default {DEFAULT_COALESCE_S * 1e3:g}; 0: push at once)")
    p.add_argument("--seconds", type=float, default=0.0, help="stop after this many seconds (default: until Ctrl-C)")
    p.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for the hub (default 5)")
    p.add_argument("--quiet", action="store_true", help="log warnings only")
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO, format="%(name)s: %(message)s")
    try:
        _pylsl()
    except ImportError as e:
        print(f"lsl: {e}", file=sys.stderr)
        return 1
    stop = threading.Event()
    for sig in _platform.signals_named("SIGTERM", "SIGBREAK"):  # SIGBREAK: Ctrl-Break on Windows
        signal.signal(sig, lambda *_: stop.set())
    deadline = time.monotonic() + args.seconds if args.seconds > 0 else math.inf
    bridge: Optional[Bridge] = None
    client: Optional[Client] = None
    code = 0
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            client = _connect(args.url, args.timeout, args.reconnect)
            if client is not None:
                try:
                    if bridge is None:
                        bridge = Bridge(client, args.modules, rate_us=args.rate_us,
                                        coalesce_s=args.coalesce_ms / 1e3)
                    else:
                        log.info("reconnected to %s", args.url)
                        bridge.attach(client)
                except (HubError, TimeoutError, ValueError, ConnectionClosed) as e:
                    print(f"lsl: {e}", file=sys.stderr)
                    client.close()
                    return 1
                while not stop.is_set() and time.monotonic() < deadline and not client.closed:
                    stop.wait(min(0.2, max(0.0, deadline - time.monotonic())))
                if not client.closed:
                    break
            if not args.reconnect:
                code = 1
                break
            stop.wait(1.0)
    except KeyboardInterrupt:
        pass
    finally:
        if bridge is not None:
            bridge.close()
            print(f"relayed {bridge.samples} samples, {bridge.dropped} dropped", file=sys.stderr)
        if client is not None:
            client.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
