"""A bridge from a hub to Lab Streaming Layer: one LSL outlet per module, on this computer's clock.

    python -m plovan.sdk.lsl URL MODULE_URN... [--rate-us N] [--reconnect] [--seconds S]
                             [--coalesce-ms 5] [--type [MODULE=]TYPE]... [--channel-type [KEY=]TYPE]...

Each module's data updates are pushed, one chunk per read (what arrived within --coalesce-ms of
the last push goes out together; a module of Number and Tensor fields is read natively, straight
into one block of the outlet's format), with their timestamps mapped onto
LSL's ``local_clock()`` by the stream's clock (``plovan.sdk.clock``), so LabRecorder, MNE-LSL and
any LSL inlet line them up with other devices. Every sample goes out with the time the clock's
mapping gives it, the first ones with the clock's first estimate (see ``plovan.sdk.clock``);
samples it cannot map yet wait (in the stream's buffer) until it can. Within one mapping times
never go back from one chunk to the next (a refit of the clock while it warms up may move it by
a little: such samples get the last time pushed). When the hub's clock steps (it was set, or the
hub restarted with its clock elsewhere), the samples after the step wait while the stream's
clock makes sure of it, then go out at the times of its new mapping, which jump forward or back
by the step: a new segment of the stream, as LSL consumers take one (pyxdf starts a new segment
of a stream where its times jump by more than a second, or 500 sample periods, either way;
LabRecorder stores the times as they come). A hub clock that stops: once the stream's clock has
told (a quarter of a second), its samples wait until its ticks move (the stream's buffer drops
the oldest when full, counted), and those stamped while it stood still (one tick for all) are
not relayed. Samples whose times the clock's settled mapping still cannot give (an update
stamped wrong) are not relayed either: both counted in ``Bridge.unmapped`` and logged. The outlet's stream info:

- name: the module's name (the last part of its URN); type: the one given with ``--type``
  (``--type EEG`` for every module, ``--type MODULE=EEG`` for one, by URN or name), else the
  ``type`` of the module's JSON metadata when it gives one, else the module's name;
- channel_count: one per Number field plus the product of each Tensor field's dims;
- nominal_srate: 1e6 / the module's delivered ``rate_us`` (0 when unknown);
- channel_format: the narrowest LSL format that holds every field's values exactly (int16 for
  Uint8/Int16, int32 for Uint16/Int32, int64 for Uint32/Int64, float32 for Float fields and
  integers of up to 16 bits beside them, double64 otherwise; Uint64 goes to double64, exact up to
  2**53);
- source_id: the module URN, so inlets recover when the bridge restarts;
- desc: ``channels/channel/{label, unit, type, urn}`` per channel (a Tensor field's channels are
  labelled ``name[i]``, ``name[i,j]``, ...), and ``manufacturer``, ``device_urn``, ``module_urn``.
  A channel's type (what MNE-LSL reads, with the unit, to tell EEG from EMG, ...) is the one
  given with ``--channel-type`` (``--channel-type EEG`` for every channel, ``--channel-type
  KEY=EOG`` for a channel label, field name or field URN), else the one the module's JSON
  metadata gives in ``channel_types`` (an object keyed the same way, or a list of one type per
  channel), else the stream's type.

Bytes fields go to a second outlet of string markers (name ``<module>-markers``, type
``Markers``, irregular rate, source_id ``<module URN>#markers``), one channel per Bytes field:
an item that is UTF-8 text without NUL characters is pushed as it is, any other (not UTF-8,
holding a NUL, or text that itself begins with ``base64:``) as ``base64:`` and its standard
base64, so that every reader can decode every marker (:func:`marker_bytes` gives the item's
bytes back).

Before a bridge opens a module's outlets it looks for outlets of the same source_id already on
the network (for ``SOURCE_ID_LOOK_S`` seconds) and logs a WARNING for each: two bridges of one
module (or two hubs whose devices have the same names) publish the same source_id, and an inlet
that resolves it may get either.

A change of the module's fields (a new subscription with other fields, a new description)
closes the outlets and opens new ones, as LSL descriptions are fixed, and logs it. Samples the
stream's buffer dropped are counted and logged (LSL itself drops silently when an inlet's buffer
is full). Needs pylsl: ``pip install plovan-sdk[lsl]``.
"""
from __future__ import annotations

import argparse
import base64
import binascii
import ctypes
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
# the descriptions of the outlets (MANUFACTURER and channel_format are this module's names too)
from plovan.sdk._streaminfo import (MANUFACTURER, NUMPY_OF_FORMAT, Layout, StreamDescription,  # noqa: F401
                                    TypeSpec, add_type_options, channel_format, check_types, describe,
                                    metadata_info, module_name, parse_types)
from plovan.sdk.client import Client, Stream
from plovan.sdk.clock import ClockMapping
from plovan.sdk.errors import ConnectionClosed, HubError

log = logging.getLogger("plovan.sdk.lsl")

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
#: Seconds a bridge looks for outlets of its source_ids on the network before it opens its own.
SOURCE_ID_LOOK_S = 0.2
#: The prefix of a string marker that carries an item's bytes in base64 (see marker_text).
BASE64_PREFIX = "base64:"
#: Seconds a relay waits between two looks at its stream's clock while samples wait for a mapping.
_SETTLE_POLL_S = 0.02
#: Seconds samples may wait for a mapping that gives them times while the clock suspects nothing
#: (it has not taken in their updates yet, or is too young to look for steps): then they go.
_SETTLE_S = 1.0



def _pylsl() -> Any:
    try:
        import pylsl  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        raise ImportError("the LSL bridge needs pylsl: pip install pylsl (or plovan-sdk[lsl])") from None
    return pylsl


def _to_pylsl(pylsl: Any, d: StreamDescription) -> Any:
    """A pylsl StreamInfo holding the description `d`."""
    info = pylsl.StreamInfo(d.name, d.type, d.channel_count, d.nominal_srate or pylsl.IRREGULAR_RATE,
                            d.channel_format, d.source_id)
    desc = info.desc()
    chans = desc.append_child("channels")
    for c in d.channels:
        ch = chans.append_child("channel")
        ch.append_child_value("label", c.label)
        ch.append_child_value("unit", c.unit)
        ch.append_child_value("type", c.type)
        ch.append_child_value("urn", c.urn)
    for key, value in d.desc_items():
        desc.append_child_value(key, value)
    return info


def stream_infos(module_urn: str, module: Optional[_sdk.Module], layout: Layout, meta: Dict[str, Any], *,
                 stream_type: TypeSpec = None, channel_types: TypeSpec = None) -> Tuple[Any, Any]:
    """The LSL stream infos of a module's outlets: (numeric or None, markers or None), as
    ``plovan.sdk._streaminfo.describe`` describes them."""
    pylsl = _pylsl()
    given_stream, given_channels = check_types(stream_type, channel_types)
    numeric, markers = describe(module_urn, module, layout, meta, stream_type=given_stream,
                                channel_types=given_channels)
    return (None if numeric is None else _to_pylsl(pylsl, numeric),
            None if markers is None else _to_pylsl(pylsl, markers))


def marker_text(item: bytes) -> str:
    """A Bytes item as a string marker that every LSL reader can decode: UTF-8 text without NUL
    characters as it is, anything else (and text that begins with ``base64:``) as ``base64:``
    followed by the item's standard base64."""
    try:
        text = item.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is None or "\0" in text or text.startswith(BASE64_PREFIX):
        return BASE64_PREFIX + base64.b64encode(item).decode("ascii")
    return text


def marker_bytes(marker: str) -> bytes:
    """The bytes of the item a string marker of the bridge carries (the inverse of marker_text)."""
    if marker.startswith(BASE64_PREFIX):
        try:
            return base64.b64decode(marker[len(BASE64_PREFIX):], validate=True)
        except binascii.Error:
            pass  # not of this bridge: the text as it is
    return marker.encode("utf-8")


def _warn_if_published(pylsl: Any, module_urn: str, source_ids: Sequence[str]) -> None:
    """Logs a WARNING for each outlet on the network, found within SOURCE_ID_LOOK_S seconds, that
    has one of `source_ids` (an inlet resolving it could get that one instead of ours)."""
    ids = [sid for sid in source_ids if "'" not in sid]
    if not ids:
        return
    predicate = " or ".join(f"source_id='{sid}'" for sid in ids)
    try:
        found = pylsl.resolve_bypred(predicate, 1, SOURCE_ID_LOOK_S)
    except Exception as e:  # a failed look must not keep the bridge from relaying
        log.debug("%s: could not look for outlets of its source_id: %s", module_urn, e)
        return
    for info in found:
        log.warning("%s: an LSL outlet with source_id %r is already on the network (%r on %s): inlets that "
                    "resolve this source_id may get either (another bridge of this module, or a hub with the same "
                    "device names?)", module_urn, info.source_id(), info.name(), info.hostname())


# More samples than any buffer holds: a wait for them ends at its timeout, the buffer's close or once
# the buffer is full (more could not gather: it would drop the oldest).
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


@dataclass
class _Waiting:
    """Samples read whose times the clock's mapping did not give (yet): rows read natively
    (`block`) or a chunk, their ticks, when they were read, and the mapping they were read with."""

    ticks: npt.NDArray[np.uint64]
    block: Optional[npt.NDArray[Any]]
    chunk: Optional[Chunk]
    read_at: float
    mapping: Optional[ClockMapping]
    since: float

    def after(self, k: int) -> "_Waiting":
        """The samples from the `k`-th on."""
        chunk = None if self.chunk is None else _chunk_slice(self.chunk, k)
        block = None if self.block is None else self.block[k:]
        return _Waiting(self.ticks[k:], block, chunk, self.read_at, self.mapping, self.since)


def _chunk_slice(chunk: Chunk, start: int, stop: Optional[int] = None) -> Chunk:
    """The samples [start, stop) of `chunk`."""
    return Chunk(chunk.module_urn, chunk.timestamps[start:stop],
                 {urn: col[start:stop] for urn, col in chunk.columns.items()}, chunk.clock)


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
        # the mapping the floor (_last_time) belongs to: (the stream, its clock's steps); a new
        # one starts from no floor
        self._generation: Optional[Tuple[int, int]] = None
        self._waiting: Optional[_Waiting] = None
        self._last_tick = -1  # the hub tick of the last sample pushed
        self.unmapped = 0
        self._unmapped_logged_at = -_DROP_LOG_INTERVAL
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
        if self._waiting is not None:  # samples of the stream before: its clock is gone
            self._not_mapped(len(self._waiting.ticks), "their stream ended")
            self._waiting = None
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
                if self._waiting is not None:
                    # samples whose times the clock did not give: nothing more is read until it does
                    if not self._settle(stream):
                        self._count_drops(stream)
                        stopping.wait(_SETTLE_POLL_S)
                    continue
                rows = self._rows
                if rows is not None:
                    # liblsl's push function and the outlet (held here for the call) take the rows
                    # natively once the clock has a mapping: no Python between the read and LSL
                    native = self._native
                    push = None if native is None else (native[0], native[1].obj.value, rows.times, self._bounds)
                    got = state.read_rows(rows.block, rows.ticks, segment, 0.0, push)
                    if got is not None:
                        n, pending, mapping, code, handed = got
                        if pending == segment:
                            if n:
                                self._count_drops(stream)
                                if code is None:
                                    self._push_rows(rows, n, mapping)
                                else:
                                    self._pushed_natively(rows, n, code, handed, mapping)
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
        numeric, markers = stream_infos(self.module_urn, module, layout, self.meta,
                                        stream_type=self.bridge.stream_type, channel_types=self.bridge.channel_types)
        if self.layout is None:  # the first outlets of this relay: is the source_id taken already?
            _warn_if_published(pylsl, self.module_urn,
                               [info.source_id() for info in (numeric, markers) if info is not None])
        if numeric is not None:
            self.numeric = pylsl.StreamOutlet(numeric, max_buffered=self.bridge.max_buffered)
            self._dtype = np.dtype(NUMPY_OF_FORMAT[layout.channel_format])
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

    def _bounds(self, mapping: ClockMapping, still_rule: bool = True) -> Optional[Tuple[float, float, float]]:
        """(floor, back, ahead) for rows pushed natively with `mapping`: the last time pushed with
        this mapping (none for a new one), how far below it and how far after the time of the
        push a time may lie (the mapping's tolerance); None when nothing may go out with it.
        While the samples stamped when the hub's clock stood still may come (`still_rule`), no
        time at or before the one of that tick goes."""
        if not mapping.rate > 0 or mapping.suspect == "stopped":
            return None
        generation = (id(self.stream), mapping.steps)
        if generation != self._generation:  # a new mapping: its times owe nothing to the last one's
            self._generation, self._last_time = generation, -math.inf
        tolerance = mapping.tolerance
        still = self._still_tick() if still_rule else None
        if still is not None:
            # the samples stamped while the hub's clock stood still map to one time, none of
            # theirs: none of them goes out (after the time of that tick) until they are dropped
            return max(self._last_time, mapping.host_of(still) + 1e-6), 0.0, tolerance
        return self._last_time, tolerance, tolerance

    def _still_tick(self) -> Optional[int]:
        """The tick at which the hub's clock stood still, while the samples of before it may come."""
        still = self.stream.clock.stood_still_at if self.stream is not None else None
        return still if still is not None and self._last_tick <= still else None

    def _times(self, ticks: npt.NDArray[np.uint64], clock: Optional[ClockMapping],
               out: Optional[npt.NDArray[np.float64]] = None,
               read_at: Optional[float] = None, still_rule: bool = True) -> Tuple[npt.NDArray[np.float64], int]:
        """The samples' times on ``local_clock()``: their `ticks` mapped by `clock` (into `out`
        when given, of the ticks' length), and how many of them, from the first, may go out: the
        leading samples whose times lie within the mapping's tolerance of the floor (the last time
        pushed with this mapping) and of when they were read (`read_at`, default now: no
        sample is taken before it arrives). Within those, times before the floor become it."""
        bounds = self._bounds(clock, still_rule) if clock is not None else None
        if bounds is None or not ticks.size:
            return np.empty(0), 0
        floor, back, ahead = bounds
        assert clock is not None
        times = clock.to_host(ticks, out=out)
        latest = (time.monotonic() if read_at is None else read_at) + ahead
        off = (times < floor - back) | (times > latest)
        k = int(np.argmax(off)) if off.any() else times.size
        if k:
            head = times[:k]
            if head[0] < floor:  # a refit of the clock (mostly while it warms up) must not send times back
                np.maximum(head, floor, out=head)
            self._last_time = float(head[-1])
            self._last_tick = int(ticks[k - 1])
        return times, k

    def _wait(self, ticks: npt.NDArray[np.uint64], block: Optional[npt.NDArray[Any]], chunk: Optional[Chunk],
              mapping: Optional[ClockMapping], read_at: float) -> None:
        """Keeps samples whose times `mapping` did not give until the clock settles (a copy of
        rows read into the relay's own arrays)."""
        self._waiting = _Waiting(ticks.copy(), None if block is None else block.copy(), chunk, read_at, mapping,
                                 time.monotonic())
        log.debug("%s: %d samples wait for the clock's mapping", self.module_urn, ticks.size)

    def _settle(self, stream: Stream) -> bool:
        """Pushes the waiting samples that the clock's mapping now gives times; drops those it
        still cannot once it has settled (counted in `unmapped`). False while they wait."""
        w = self._waiting
        assert w is not None
        m = stream.clock.refresh()  # the updates that came meanwhile: a step is confirmed or not
        if not m.rate > 0 or m.suspect:
            return False
        still = self._still_tick()
        ticks = w.ticks
        if still is not None and int(ticks[0]) >= still:
            if int(ticks[0]) > still:  # (a new mapping put them there)
                still = None
            else:
                k = int(np.argmax(ticks != np.uint64(still))) if (ticks != np.uint64(still)).any() else len(ticks)
                self._not_mapped(k, "stamped while the hub's clock stood still", quiet=True)
                self._waiting = w.after(k) if k < len(ticks) else None
                return True
        if still is not None:  # samples of before it stood still, read late: at their own times
            before = ticks < np.uint64(still)
            ticks = ticks[:int(np.argmin(before))] if not before.all() else ticks
        times, k = self._times(ticks, m, read_at=w.read_at, still_rule=still is None)
        if k:
            if w.block is not None:
                self._push_block(w.block[:k], times[:k])
                self.samples += k
            elif w.chunk is not None:
                self._push_chunk(_chunk_slice(w.chunk, 0, k), times[:k])
        n = len(w.ticks)
        if k == n:
            self._waiting = None
            return True
        if k and k == len(ticks):  # the samples of before the clock stood still went
            self._waiting = w.after(k)
            return True
        rest = w.after(k) if k else w
        same = w.mapping is None or m.steps == w.mapping.steps
        if same and time.monotonic() - w.since < _SETTLE_S:
            self._waiting = rest  # the clock may not have taken in their updates yet
            return k > 0
        self._waiting = None
        self._not_mapped(n - k, "the hub clock's mapping gives them no times")
        return True

    def _not_mapped(self, n: int, why: str, quiet: bool = False) -> None:
        """Counts `n` samples not relayed; logs why (a WARNING, or at most once a second when
        `quiet`: such samples come a read at a time)."""
        self.unmapped += n
        now = time.monotonic()
        if quiet and now - self._unmapped_logged_at < _DROP_LOG_INTERVAL:
            return
        self._unmapped_logged_at = now
        log.warning("%s: %d samples not relayed: %s (%d so far)", self.module_urn, n, why, self.unmapped)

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
        read_at = time.monotonic()
        times, k = self._times(chunk.timestamps, chunk.clock, read_at=read_at)
        if k:
            self._push_chunk(chunk if k == n else _chunk_slice(chunk, 0, k), times[:k])
        if k < n:
            self._wait(chunk.timestamps[k:], None, _chunk_slice(chunk, k), chunk.clock, read_at)

    def _push_chunk(self, chunk: Chunk, times: npt.NDArray[np.float64]) -> None:
        """Pushes all of `chunk` (of the outlets' layout) with `times`."""
        layout = self.layout
        assert layout is not None
        n = len(chunk)
        if self.numeric is not None:
            self._push_numeric(chunk, layout, n, times)
        if self.markers is not None:
            cols = [chunk.columns[urn] for urn in layout.markers]
            self.markers.push_chunk([[marker_text(col[i]) for col in cols] for i in range(n)], times.tolist())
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
        times mapped into the rows' own array; those it cannot map wait."""
        read_at = time.monotonic()
        if self.stream is not None:
            self.stream.clock.note_read(int(rows.ticks[n - 1]))
        times, k = self._times(rows.ticks[:n], clock, rows.times[:n], read_at=read_at)
        if k:
            self._push_block(rows.block[:k], times[:k])
            self.samples += k
        if k < n:
            self._wait(rows.ticks[k:n], rows.block[k:n], None, clock, read_at)

    def _pushed_natively(self, rows: _Rows, n: int, code: int, handed: int = -1,
                         clock: Optional[ClockMapping] = None) -> None:
        """After the first `handed` of the `n` rows read went to the outlet natively with their
        times (in rows.times); the others wait."""
        if handed < 0:
            handed = n
        if self.stream is not None:
            self.stream.clock.note_read(int(rows.ticks[n - 1]))
        if code < 0:
            _pylsl().util.handle_error(code)
        if handed:
            self._last_time = float(rows.times[handed - 1])
            self._last_tick = int(rows.ticks[handed - 1])
            self.samples += handed
        if handed < n:
            self._wait(rows.ticks[handed:n], rows.block[handed:n], None, clock, time.monotonic())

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
    drops). `stream_type`: the outlets' type (one for every module, or by module URN or name;
    default: the ``type`` of the module's JSON metadata, else its name); `channel_types`: the
    channels' types (one for every numeric channel, or by channel label, field name or field
    URN; default: the metadata's ``channel_types``, else the stream's type), which MNE-LSL reads
    with the units. Use it in a ``with`` block."""

    def __init__(self, client: Client, module_urns: Sequence[str], *, rate_us: int = 0,
                 coalesce_s: float = DEFAULT_COALESCE_S, max_buffered: int = 360,
                 stream_type: TypeSpec = None, channel_types: TypeSpec = None) -> None:
        _pylsl()
        self.stream_type, self.channel_types = check_types(stream_type, channel_types)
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

    @property
    def unmapped(self) -> int:
        """Samples not relayed because the stream's clock could give them no time (see the module's
        docstring)."""
        return sum(r.unmapped for r in self._relays.values())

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
    add_type_options(p)
    p.add_argument("--quiet", action="store_true", help="log warnings only")
    args = p.parse_args(argv)
    try:
        stream_type = parse_types(args.type, "stream type")
        channel_types = parse_types(args.channel_type, "channel type")
    except ValueError as e:
        p.error(str(e))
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
                                        coalesce_s=args.coalesce_ms / 1e3, stream_type=stream_type,
                                        channel_types=channel_types)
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
            unmapped = f", {bridge.unmapped} without a time" if bridge.unmapped else ""
            print(f"relayed {bridge.samples} samples, {bridge.dropped} dropped{unmapped}", file=sys.stderr)
        if client is not None:
            client.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
