"""The recorder's XDF files (``--out FILE.xdf``): what :mod:`plovan.sdk.record` writes when the
file name ends in ``.xdf``. The format's bytes are :mod:`plovan.sdk.xdf`'s.

Streams: per module one numeric stream (its Number and Tensor fields, described as the LSL
bridge describes its outlet: ``plovan.sdk._streaminfo``) and, when it has Bytes fields, one
string marker stream; a new pair when the module's fields change or the hub's clock steps; and
``recorder-events``, string markers of what happened to the connection (``connection_lost``,
``reconnected``) and why a stream was followed by a new one, on this computer's clock.

Times: a module's samples carry the hub's own time in seconds (its ticks over its ticks per
second: the given unit's, else the rate the first module's clock is sure of (ticks_per_second),
for all the hub's modules). Clock offset chunks, once the stream's clock is ready, then every
OFFSET_EVERY_S and when the stream ends, say where the hub's time lies on ``time.monotonic()``: the collection
time is the hub time of the newest sample written, the offset the host time the clock maps it to
minus that hub time. A reader that adds the offsets (fitted over the collection times) puts the
samples on ``time.monotonic()``, where the recorder's ``host_timestamps`` are.
"""
from __future__ import annotations

import datetime
import json
import math
import os
import socket
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, Dict, List, Optional, Sequence, TextIO, Tuple, Union

import numpy as np

from plovan.sdk import __version__, _sdk, xdf
from plovan.sdk._chunk import Chunk
from plovan.sdk._disk import DEFAULT_MARGIN, DiskFull, SpaceGuard, ignore_sigxfsz
from plovan.sdk._session import Reconnect
from plovan.sdk._streaminfo import (MARKERS_TYPE, Layout, StreamDescription, TypeSpec, check_types, describe,
                                    metadata_info)
from plovan.sdk.client import Client, Stream
from plovan.sdk.clock import ClockMapping, wall_anchor
from plovan.sdk.errors import ConnectionClosed
from plovan.sdk.record import (START_ALLOWANCE, TICK_S, TIMESTAMP_UNITS, WRITE_EVERY_S, Interrupted, Recording,
                               RecordingFailed, _nothing_written,
                               Run, _publish, _Stop, partial_path, progress)

#: Seconds between two clock offsets of a stream (once its clock is ready).
OFFSET_EVERY_S = 1.0
#: Seconds between two boundary chunks.
BOUNDARY_EVERY_S = 5.0
#: Reads of a module (and bytes of them) that wait for its ticks per second (its clock's first
#: mapping); beyond either 1e6 is taken (the unit the simulated hub stamps in) and the stream's
#: header says so.
MAX_PENDING_CHUNKS = 64
MAX_PENDING_BYTES = 64 << 20
#: Seconds a stream whose ticks went back waits for the clock to see the step, after which the
#: clock's mapping is taken as it is.
STEP_WAIT_S = 5.0
#: Ticks per second that a learned rate is taken as when within this fraction of one.
_NICE_RATES = tuple(sorted({10.0 ** k for k in range(10)} | {2.0 ** k for k in range(31)}))
_NICE_WITHIN = 0.01
EVENTS_NAME = "recorder-events"


def ticks_per_second(m: ClockMapping, final: bool = False) -> Optional[float]:
    """The hub's ticks per second from a stream clock's mapping: the power of ten or two that its
    rate is within 1 % of (within three times the rate's own error, while the clock is not yet
    ready, when only one is), else its rate once the clock is ready; None: not known well enough
    yet (`final`: the best guess there is)."""
    if not m.rate > 0:
        return None
    within = _NICE_WITHIN
    if not m.ready:
        error = m.uncertainty / m.span_s if m.span_s > 0 and m.uncertainty == m.uncertainty else math.inf
        within = max(within, 3 * error)
    near = [r for r in _NICE_RATES if abs(r / m.rate - 1) <= within]
    if len(near) == 1:
        return near[0]
    if m.ready and not near:
        return m.rate
    if final:
        return min(_NICE_RATES, key=lambda r: abs(r / m.rate - 1)) if near else m.rate
    return None


def is_xdf(path: Union[str, "os.PathLike[str]"]) -> bool:
    return Path(path).suffix.lower() == ".xdf"


@dataclass
class _Out:
    """One XDF stream: its id, its description, what was written of it."""

    sid: int
    desc: StreamDescription
    count: int = 0
    first: float = math.nan
    last: float = math.nan
    offsets: List[Tuple[float, float]] = field(default_factory=list)

    def wrote(self, hub_s: np.ndarray) -> None:
        if hub_s.size:
            if self.count == 0:
                self.first = float(hub_s[0])
            self.last = float(hub_s[-1])
            self.count += int(hub_s.size)


@dataclass
class _Part:
    """A module's streams for one set of fields and one run of the hub's clock."""

    layout: Layout
    numeric: Optional[_Out]
    markers: Optional[_Out]
    steps: int
    #: (the steps before, a monotonic deadline) while the ticks went back and the clock has not
    #: seen it yet: the mapping is not this part's until it has (or the deadline passes)
    awaiting: Optional[Tuple[int, float]] = None
    last_tick: Optional[int] = None
    offset_at: float = -math.inf
    #: the newest mapping of this part's clock
    mapping: Optional[ClockMapping] = None

    @property
    def outs(self) -> List[_Out]:
        return [o for o in (self.numeric, self.markers) if o is not None]


class XdfFile:
    """The file's writer and what is shared between modules: stream ids, the events stream."""

    def __init__(self, file: IO[bytes], guard: SpaceGuard, url: str, timestamp_unit: Optional[str]) -> None:
        self.writer = xdf.Writer(file, guard.check)
        self.url = url
        self.timestamp_unit = timestamp_unit
        self.anchor = wall_anchor()
        self.next_sid = 1
        self.events: Optional[_Out] = None
        self.pending_events: List[Tuple[float, bytes]] = []
        #: the hub's ticks per second as learned by its first module, and where they came from
        self.tps: Optional[Tuple[float, str]] = None
        self.boundary_at = time.monotonic()
        self.hostname = socket.gethostname()

    def start(self) -> None:
        wall = self.anchor["wall_s"]
        self.writer.start([
            ("datetime", datetime.datetime.fromtimestamp(wall, datetime.timezone.utc).isoformat()),
            ("recorder", f"plovan.sdk {__version__}"),
            ("hub_url", self.url),
            ("timestamp_unit", self.timestamp_unit or "ticks"),
            ("host_clock", "time.monotonic (CLOCK_MONOTONIC), seconds"),
            ("anchor_wall_s", wall),
            ("anchor_monotonic_s", self.anchor["monotonic_s"]),
        ])

    def sid(self) -> int:
        sid, self.next_sid = self.next_sid, self.next_sid + 1
        return sid

    def host_of_wall(self, wall: float) -> float:
        return float(self.anchor["monotonic_s"]) + (wall - float(self.anchor["wall_s"]))

    def header(self, out: _Out, created_at: float, extra: Sequence[Tuple[str, xdf.Xml]] = ()) -> None:
        d = out.desc
        channels = [("channel", [("label", c.label), ("unit", c.unit), ("type", c.type), ("urn", c.urn)])
                    for c in d.channels]
        desc: List[Tuple[str, xdf.Xml]] = [("channels", channels), *d.desc_items(), *extra]
        self.writer.add_first(xdf.stream_header(out.sid, [
            ("name", d.name), ("type", d.type), ("channel_count", d.channel_count),
            ("nominal_srate", float(d.nominal_srate)), ("channel_format", d.channel_format),
            ("source_id", d.source_id), ("version", 1.1), ("created_at", created_at),
            ("uid", str(uuid.uuid4())), ("session_id", "default"), ("hostname", self.hostname), ("desc", desc)]))

    def event(self, kind: str, host_s: float, **what: Any) -> None:
        """A line of the recorder's events stream, at `host_s` on ``time.monotonic()``: written
        by :meth:`write_events`, in the order of their times."""
        self.pending_events.append((host_s, json.dumps({"event": kind, **what}).encode()))

    def write_events(self) -> None:
        """The events noted since the last call, oldest first."""
        events, self.pending_events = sorted(self.pending_events, key=lambda e: e[0]), []
        for host_s, text in events:
            self._write_event(host_s, text)

    def _write_event(self, host_s: float, text: bytes) -> None:
        if self.events is None:
            d = StreamDescription(EVENTS_NAME, MARKERS_TYPE, 1, 0.0, "string", f"plovan.sdk.record {self.url}",
                                  (), "", "", "")
            self.events = _Out(self.sid(), d)
            self.writer.add_first(xdf.stream_header(self.events.sid, [
                ("name", d.name), ("type", d.type), ("channel_count", 1), ("nominal_srate", 0.0),
                ("channel_format", "string"), ("source_id", d.source_id), ("version", 1.1),
                ("created_at", host_s), ("uid", str(uuid.uuid4())), ("hostname", self.hostname),
                ("desc", [("channels", [("channel", [("label", "event"), ("type", MARKERS_TYPE)])]),
                          ("clock", "time.monotonic (CLOCK_MONOTONIC), seconds")])]))
        stamp = np.array([host_s])
        self.writer.add(xdf.string_samples(self.events.sid, stamp, [[text]]))
        self.events.wrote(stamp)
        self.writer.add_first(xdf.clock_offset(self.events.sid, host_s, 0.0))  # already on the host clock
        self.events.offsets.append((host_s, 0.0))

    def footer(self, out: _Out, desc: Sequence[Tuple[str, xdf.Xml]] = ()) -> None:
        self.writer.add(xdf.stream_footer(out.sid, xdf.footer_items(out.first, out.last, out.count, out.offsets,
                                                                       desc)))

    def boundary_due(self) -> None:
        now = time.monotonic()
        if now - self.boundary_at >= BOUNDARY_EVERY_S:
            self.boundary_at = now
            self.writer.add_first(xdf.boundary())


@dataclass
class XdfRecording(Recording):
    """What was written for one module into an XDF file (the summary as the HDF5 recorder's)."""

    file: Optional[XdfFile] = field(default=None, repr=False)
    meta: Dict[str, Any] = field(default_factory=dict, repr=False)
    metadata_text: List[str] = field(default_factory=list, repr=False)
    stream_type: Dict[str, str] = field(default_factory=dict, repr=False)
    channel_types: Dict[str, str] = field(default_factory=dict, repr=False)
    #: the ticks per second of the hub time written, and where it came from
    tps: Optional[float] = None
    tps_source: str = ""
    waiting: List[Chunk] = field(default_factory=list, repr=False)
    waiting_bytes: int = 0
    part: Optional[_Part] = field(default=None, repr=False)
    streams_opened: int = 0
    gap_events: Dict[float, bool] = field(default_factory=dict, repr=False)  # gap start -> its end noted

    # -- what the summary counts (as the HDF5 recorder's write) --------------------------------
    def write(self, chunk: Chunk, h5py: Any = None, room: Any = None, losses: int = 0,
              module: Any = None) -> None:
        n = len(chunk)
        if n == 0:
            return
        ts = chunk.timestamps.astype(np.int64)
        ts_all = np.concatenate(([self.last_tick], ts)) if self.last_tick is not None else ts
        if self.last_tick is None:
            self.first_tick = int(ts[0])
        if ts_all.size > 1:
            self.count_gaps(np.diff(ts_all))
        self.last_tick = int(ts[-1])
        self.samples += n
        if self.tps is None:
            self._pick_tps(chunk.clock, final=len(self.waiting) >= MAX_PENDING_CHUNKS
                           or self.waiting_bytes >= MAX_PENDING_BYTES)
        if self.tps is None:
            self.waiting.append(chunk)
            self.waiting_bytes += chunk.timestamps.nbytes + sum(
                c.nbytes if isinstance(c, np.ndarray) else sum(len(b) for b in c) for c in chunk.columns.values())
            return
        waiting, self.waiting, self.waiting_bytes = self.waiting, [], 0
        for c in (*waiting, chunk):
            self._encode(c)

    def _pick_tps(self, mapping: Optional[ClockMapping], final: bool) -> None:
        """The ticks per second of the hub time written: the given unit's; else the one the
        file's first module learned (a hub's clock is one for all its modules), else this
        module's clock's once it is sure of it (see ticks_per_second)."""
        f = self.file
        assert f is not None
        if self.tick_hz is not None:
            self.tps, self.tps_source = self.tick_hz, "given"
            return
        if f.tps is not None:
            self.tps, self.tps_source = f.tps
            return
        m = mapping if mapping is not None and mapping.rate > 0 else self.stream.clock.snapshot
        tps = ticks_per_second(m, final)
        if tps is not None:
            self.tps, self.tps_source = tps, "learned"
            f.tps = (tps, "learned")
        elif final:
            self.tps, self.tps_source = 1e6, "assumed"

    # -- streams -------------------------------------------------------------------------------
    def _open(self, layout: Layout, steps: int, first_s: float, why: str) -> _Part:
        f = self.file
        assert f is not None and self.tps is not None
        module = self.stream.module
        numeric, markers = describe(self.stream.module_urn, module, layout, self.meta,
                                    stream_type=self.stream_type, channel_types=self.channel_types)
        part = _Part(layout, None, None, steps)
        extra: List[Tuple[str, xdf.Xml]] = [
            ("hub_clock", [("ticks_per_second", self.tps), ("ticks_per_second_from", self.tps_source),
                           ("unit", f.timestamp_unit or "ticks")]),
            ("begins", "with the recording" if why == "first" else f"after a stream of the module: {why}"),
            ("synchronization", [("can_drop_samples", "true")]),
            ("metadata", [("message", text) for text in self.metadata_text]),
        ]
        if numeric is not None:
            part.numeric = _Out(f.sid(), numeric)
            f.header(part.numeric, first_s, extra)
        if markers is not None:
            part.markers = _Out(f.sid(), markers)
            f.header(part.markers, first_s, extra)
        if self.streams_opened:
            f.event("new_stream", time.monotonic(), module=self.stream.module_urn, reason=why,
                    stream_ids=[o.sid for o in part.outs])
        self.streams_opened += 1
        return part

    def _close(self) -> None:
        part, f = self.part, self.file
        if part is None or f is None:
            return
        self._offsets(None, final=True)  # the last word on its clock, with the newest mapping it had
        for out in part.outs:
            f.footer(out, self._footer_desc())
        self.part = None

    def _footer_desc(self) -> List[Tuple[str, xdf.Xml]]:
        gaps: List[Tuple[str, xdf.Xml]] = [
            ("gap", [("start", float(s)), ("end", math.nan if e is None else float(e)), ("cause", str(c))])
            for s, e, c in self.stream.gaps]
        return [("gaps", gaps), ("dropped", self.stream.dropped)]

    def _encode(self, chunk: Chunk) -> None:
        ticks = chunk.timestamps
        n = len(chunk)
        m = chunk.clock
        steps = m.steps if m is not None else 0
        layout = Layout.of(chunk)
        assert self.tps is not None
        hub_s = ticks.astype(np.float64) / self.tps
        part = self.part
        if part is not None and part.awaiting is not None and (steps > part.awaiting[0]
                                                               or time.monotonic() > part.awaiting[1]):
            part.steps, part.awaiting = max(steps, part.steps), None
        # where a new part starts in this chunk, and why
        cuts: List[Tuple[int, str]] = []
        if part is None or part.layout != layout:
            cuts.append((0, "fields changed" if part is not None else "first"))
        else:
            back = np.flatnonzero(ticks[1:] < ticks[:-1]) + 1
            if part.last_tick is not None and int(ticks[0]) < part.last_tick:
                back = np.concatenate(([0], back))
            cuts += [(int(i), "ticks went back") for i in back]
            if not cuts and part.awaiting is None and steps > part.steps:
                # the clock stepped: the new run starts at the longest jump forward of this chunk
                # (longer than one and a half periods), else with this chunk
                jumps = np.diff(ticks.astype(np.int64)) if n > 1 else np.empty(0, np.int64)
                at = 0
                if jumps.size and self.period_us > 0:
                    j = int(np.argmax(jumps))
                    if jumps[j] > 1.5 * self.period_us * 1e-6 * self.tps:
                        at = j + 1
                cuts.append((at, "clock stepped"))
        bounds = [c for c, _ in cuts] + [n]
        if not cuts or cuts[0][0] > 0:
            bounds.insert(0, 0)
            reasons: List[Optional[str]] = [None] + [r for _, r in cuts]
        else:
            reasons = [r for _, r in cuts]
        for (lo, hi), why in zip(zip(bounds[:-1], bounds[1:]), reasons):
            if why is not None:
                before = self.part
                self._close()
                if why == "ticks went back" and before is not None and steps <= before.steps:
                    new = self._open(layout, before.steps, float(hub_s[lo]), why)
                    new.awaiting = (before.steps, time.monotonic() + STEP_WAIT_S)
                else:
                    new = self._open(layout, steps, float(hub_s[lo]), why)
                self.part = new
            if hi > lo:
                self._write_rows(chunk, layout, lo, hi, hub_s)
        self._offsets(m, final=False)

    def _write_rows(self, chunk: Chunk, layout: Layout, lo: int, hi: int, hub_s: np.ndarray) -> None:
        part, f = self.part, self.file
        assert part is not None and f is not None
        whole = lo == 0 and hi == len(chunk)
        times = hub_s if whole else hub_s[lo:hi]
        if part.numeric is not None:
            if layout.markers:
                cols = [chunk.columns[urn] for urn, _, _ in layout.numeric]
            else:
                cols = list(chunk.columns.values())
            if not whole:
                cols = [c[lo:hi] for c in cols]
            f.writer.add(*xdf.numeric_samples(part.numeric.sid, times, None, part.numeric.desc.channel_format,
                                              columns=cols))  # type: ignore[arg-type]
            part.numeric.wrote(times)
        if part.markers is not None:
            cols_b = [chunk.columns[urn] for urn in layout.markers]
            rows = [[col[i] for col in cols_b] for i in range(lo, hi)]
            f.writer.add(xdf.string_samples(part.markers.sid, times, rows))
            part.markers.wrote(times)
        part.last_tick = int(chunk.timestamps[hi - 1])

    def _offsets(self, m: Optional[ClockMapping], final: bool) -> None:
        """The part's clock offset from the newest mapping of its clock (`m` when it is that),
        when due (every OFFSET_EVERY_S) and the mapping is ready; `final` (the part ends): one
        more, from whatever mapping it had when it has no other."""
        part, f = self.part, self.file
        if part is None or f is None or part.last_tick is None:
            return
        if m is not None and m.rate > 0 and part.awaiting is None and m.steps == part.steps:
            part.mapping = m
        m = part.mapping
        if m is None:
            return
        now = time.monotonic()
        has = any(o.offsets for o in part.outs)
        assert self.tps is not None
        hub = part.last_tick / self.tps
        if has:
            # offsets close together make a reader's line through them steep with their noise
            # (and two at one time make it fail): half the interval apart at least
            if not hub > part.outs[0].offsets[-1][0] + OFFSET_EVERY_S / 2:
                return
            if not m.ready or (not final and now - part.offset_at < OFFSET_EVERY_S):
                return
        elif not (m.ready or final):
            return
        part.offset_at = now
        value = float(m.to_host(np.uint64(part.last_tick))) - hub
        for out in part.outs:
            f.writer.add_first(xdf.clock_offset(out.sid, hub, value))
            out.offsets.append((hub, value))

    def note_gaps(self) -> None:
        """The stream's reconnection gaps as events, once each (its loss, then its end)."""
        f = self.file
        assert f is not None
        for start, end, cause in self.stream.gaps:
            noted = self.gap_events.get(start)
            if noted is None:
                f.event("connection_lost", f.host_of_wall(start), module=self.stream.module_urn, cause=str(cause))
                self.gap_events[start] = noted = False
            if not noted and end is not None:
                f.event("reconnected", f.host_of_wall(end), module=self.stream.module_urn)
                self.gap_events[start] = True

    def finish(self) -> None:
        """The end of the run: what waited for the ticks per second, a last offset, the footers."""
        if self.waiting:
            self._pick_tps(None, final=True)
            waiting, self.waiting = self.waiting, []
            for c in waiting:
                self._encode(c)
        self._offsets(self.stream.clock.refresh(), final=False)
        self._close()


def _start(client: Client, f: XdfFile, modules: List[str], rate_us: int, timestamp_unit: Optional[str],
           stream_type: Dict[str, str], channel_types: Dict[str, str]) -> List[XdfRecording]:
    f.start()
    recordings = []
    for urn in modules:
        messages = client.subscribe_metadata(urn)
        stream = client.subscribe(urn, rate_us=rate_us)
        rec = XdfRecording(stream, None, tick_hz=TIMESTAMP_UNITS[timestamp_unit] if timestamp_unit else None,
                           file=f, meta=metadata_info(messages),
                           metadata_text=[bytes(m.msg).decode("utf-8", "replace") for m in messages],
                           stream_type=stream_type, channel_types=channel_types)
        module = stream.module
        if isinstance(module, _sdk.Module):
            rec.period_us = module.rate_us
        recordings.append(rec)
    f.writer.flush()
    return recordings


def _drain(recordings: List[XdfRecording]) -> bool:
    alive = True
    for rec in recordings:
        for _ in range(8):  # a chunk never spans a reconnection: what came after one is read next
            try:
                chunk = rec.stream.read(timeout=0)
            except ConnectionClosed:
                alive = False
                break
            if not len(chunk):
                break
            rec.write(chunk)
        rec.note_gaps()
    return alive


def _capture(recordings: List[XdfRecording], f: XdfFile, seconds: float, stop: _Stop,
             progress_to: Optional[TextIO]) -> str:
    start = time.monotonic()
    last_write = start
    ended = "complete"
    while True:
        now = time.monotonic()
        if stop.requested:
            ended = "interrupted"
            break
        if now - start >= seconds:
            break
        if now - last_write >= WRITE_EVERY_S:
            last_write = now
            alive = _drain(recordings)
            f.write_events()
            f.boundary_due()
            f.writer.flush()
            if not alive:
                ended = "hub"
                break
        if progress_to is not None:
            progress(progress_to, now - start, seconds, sum(r.samples for r in recordings))
        time.sleep(min(TICK_S, max(0.0, seconds - (now - start))))
    if not _drain(recordings) and ended == "complete" and time.monotonic() - start < seconds:
        ended = "hub"
    for rec in recordings:
        rec.finish()
    f.write_events()
    if f.events is not None:
        f.footer(f.events)
    f.writer.flush()
    if progress_to is not None:
        progress(progress_to, min(time.monotonic() - start, seconds), seconds, sum(r.samples for r in recordings))
        progress_to.write("\n")
    return ended


def _create(partial: Path, out: Path) -> IO[bytes]:
    try:
        return open(partial, "xb")
    except FileExistsError:
        raise FileExistsError(f"{partial} exists: a recording to {out} is in progress, or one was killed "
                              "and this holds its data; move it away first") from None


def record_xdf(url: str, modules: List[str], seconds: float, out_path: Union[str, "os.PathLike[str]"], *,
               rate_us: int = 0, timeout: float = 5.0, force: bool = False, progress_to: Optional[TextIO] = None,
               stop: Optional[threading.Event] = None, reconnect: Union[bool, Reconnect] = False,
               timestamp_unit: Optional[str] = None, stream_type: TypeSpec = None,
               channel_types: TypeSpec = None, margin: int = DEFAULT_MARGIN) -> Run:
    """:func:`plovan.sdk.record.record` into an XDF file (see this module's doc)."""
    given_stream, given_channels = check_types(stream_type, channel_types)
    out = Path(out_path)
    partial = partial_path(out)
    if out.exists() and not force:
        raise FileExistsError(f"{out} exists: choose another name, or replace it with --force (force=True)")
    run = Run(path=partial)
    guard = SpaceGuard(partial, margin)
    ignore_sigxfsz()  # a write past the file-size limit fails instead of killing the process
    _nothing_written(guard.check, START_ALLOWANCE)  # no room: say so before connecting
    halt = _Stop(stop)
    with halt:
        with Client(url, timeout=timeout, reconnect=reconnect) as client:
            halt.defer = True  # until the file is open, which must not be left behind
            handle = _create(partial, out)
            try:
                halt.defer = False
                halt.check()
                f = XdfFile(handle, guard, url, timestamp_unit)
                run.recordings = _start(client, f, modules, rate_us, timestamp_unit, given_stream,
                                        given_channels)  # type: ignore[assignment]
                halt.defer = True
            except BaseException:
                handle.close()
                partial.unlink(missing_ok=True)
                raise
            try:
                run.ended = _capture(run.recordings, f, seconds, halt, progress_to)  # type: ignore[arg-type]
            except Exception as e:
                if isinstance(e, DiskFull):
                    f.writer.discard()
                handle.close()
                kept = any(r.samples for r in run.recordings)
                if not kept:  # this run's file, holding nothing: it would only stop the next run
                    partial.unlink(missing_ok=True)
                if isinstance(e, DiskFull):
                    e = DiskFull(e.limit, e.filename, e.needed, e.available, e.margin,
                                 kept=f"what was recorded is kept in {partial}" if kept
                                 else f"nothing was recorded, {partial} removed")
                raise RecordingFailed(run, e, kept=kept) from e
            finally:
                handle.close()
        run.signum = halt.signum
        run.path = _publish(partial, out, force)
    return run


__all__ = ["record_xdf", "is_xdf", "XdfRecording", "Interrupted"]
