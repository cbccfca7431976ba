"""Record modules of a hub to an HDF5 file, or to an XDF file when its name ends in .xdf.

    python -m plovan.sdk.record URL MODULE_URN... --seconds S --out FILE.h5|FILE.xdf [--force]

XDF files are described in ``plovan.sdk._record_xdf`` (``--type`` and ``--channel-type``
describe their streams as the LSL bridge's); the rest of this page is about HDF5 files.

One group per module, at the module URN's path after "module/" (``simdev1/analog``), holding a
``timestamps`` dataset (uint64, as the hub stamps them) and one dataset per field, named by the
field's name: Number fields (n,), Tensor fields (n, *dims), Bytes fields variable-length uint8.
Beside ``timestamps``, ``host_timestamps`` (float64) holds each sample's time in seconds on this
computer's ``time.monotonic()``, mapped by the stream's clock as it stood when the sample was
read (nan before its first mapping).
Attributes: on the file ``hub_url``, ``timestamp_unit`` (the unit the hub stamps in when it was
given with ``--timestamp-unit``, one of s, ms, us, ns; "ticks" when it is not known: a hub's
clock and unit are its own, and each group's ``clock_rate`` holds the ticks per second learned
from the data), and a wall-clock anchor taken when the
recording started (``anchor_wall_s``: seconds since the Unix epoch, ``anchor_monotonic_s``: the
``time.monotonic()`` reading at that moment), so that a host time h is the calendar time
``anchor_wall_s + (h - anchor_monotonic_s)``; on a group ``urn``, ``device_urn``, ``rate_us`` (as
delivered), ``dropped``, ``metadata`` (the module's metadata messages, as text), the clock's
mapping at the end of the run (``clock_tick0``, ``clock_host0``, ``clock_rate`` in ticks per
second, ``clock_offset``, ``clock_uncertainty_s``, ``clock_ready``, ``clock_steps``:
:func:`host_times` remaps ``timestamps`` with the best mapping of the run, ``clock_host0 +
(timestamps.astype(np.int64) - np.int64(clock_tick0)) / clock_rate``) and, with
``--reconnect``, ``gaps``: one record per reconnection, ``start`` and ``end`` (wall-clock
seconds since the Unix epoch of the loss and of the reconnection; NaN while reconnecting) and
``cause`` (text; :func:`gaps` reads them back with the cause as str); on a field dataset ``urn``, ``units``, ``dtype``. Needs h5py (the ``record``
extra).

Segments: when a module's fields change during a run (a new description with other fields, value
types or shapes: where the stream's chunks end), the samples from then on go into a new segment: a subgroup ``segment_1``
(then ``segment_2``, ...) of the module's group, holding its own ``timestamps``,
``host_timestamps`` and field datasets, with the attributes ``first_sample`` (how many samples
of the module came before it) and ``rate_us``. The first segment is the group itself, so a run
without a change has the layout above; the group's ``segments`` attribute counts them, and
:func:`segments` lists the groups that hold samples, in order. Every dataset of a segment has
the same number of rows, however the run ends: a write extends them all together, and one that
fails cuts them all back. A description of the same fields with other names or units starts no
segment (a WARNING says so).

With ``--reconnect`` a lost connection is re-established (with backoff, without limit) and the
recording goes on; without it, a lost connection ends the run.

The recording is written to ``FILE.h5.partial`` beside ``FILE.h5`` and renamed to ``FILE.h5``
when the run ends (time up, interrupted, or the hub gone), so an existing file is never replaced
by a failed run; an existing ``FILE.h5`` is replaced only with ``--force``. What was recorded is
written and flushed twice a second: a run killed outright (SIGKILL, a crash, power loss) leaves a
readable ``FILE.h5.partial`` holding all but the last moments. SIGINT and SIGTERM end the run
early and keep the file. When the disk is nearly full, or the file nearly at the process's
file-size limit (``ulimit -f``), the run stops before writing more (exit 1, the file kept as
``FILE.h5.partial``, readable, with what was written), while a margin (1 MiB) is still free for
closing it; with no room at the start nothing is written. A summary per module is printed at
the end: samples, effective rate (over the time with samples: gaps left out), gaps (holes in the
timestamps, and reconnections, each once: a run that ends while reconnecting counts that one
too), dropped samples (rates and gaps in seconds from the given unit, else from the ticks per
second the stream's clock learned).

Python programs call :func:`record`, which does the same and returns a :class:`Run`.
"""
from __future__ import annotations

import argparse
import logging
import os
import re
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Set, TextIO, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

from plovan.sdk import _platform, _sdk
from plovan.sdk._chunk import Chunk
from plovan.sdk._disk import DEFAULT_MARGIN, DiskFull, SpaceGuard, ignore_sigxfsz
from plovan.sdk._session import Description, Reconnect
from plovan.sdk._streaminfo import add_type_options, parse_types
from plovan.sdk.client import Client, Stream
from plovan.sdk.clock import wall_anchor
from plovan.sdk.errors import ConnectionClosed, HubError

log = logging.getLogger("plovan.sdk.record")
T = TypeVar("T")

# Exit codes of the command line; interrupted runs exit 128 + the signal's number, as shells do.
EXIT_COMPLETE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_HUB_ENDED = 3

# The key of the host times among a recording's datasets (field URNs start with "urn:").
HOST_TIMESTAMPS = "host_timestamps"
# How often what was read is written to the file and flushed: the most a killed run loses.
WRITE_EVERY_S = 0.5
# Reads of a stream per write at most (each ends at a change of the module's fields).
READS_PER_DRAIN = 8
# How often the loop looks at the clock, the stop request and the progress line.
TICK_S = 0.1
# The units a hub's timestamps can be given in, and their ticks per second.
TIMESTAMP_UNITS = {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}
# Sample intervals kept (at most) while the ticks per second are not yet known, for the gap count.
MAX_PENDING_INTERVALS = 1 << 20

EXIT_CODES_HELP = f"""\
exit codes:
  {EXIT_COMPLETE}    recorded for the whole time
  {EXIT_FAILED}    nothing recorded (no connection, a module refused, FILE exists without --force,
       FILE.partial exists, h5py missing), or an error while recording (what was written is
       kept in FILE.partial)
  {EXIT_USAGE}    wrong arguments
  {EXIT_HUB_ENDED}    the hub ended the connection before the time was up (the file holds what came)
  130  interrupted by SIGINT (Ctrl-C), 143 by SIGTERM (the file holds what came; before the
       recording started: nothing written)
"""


def group_path(module_urn: str) -> str:
    """Where a module's datasets go: the URN's path after "module/"."""
    _, sep, rest = module_urn.partition("/module/")
    return rest if sep and rest else module_urn.replace("/", "_")


def partial_path(out_path: Union[str, "os.PathLike[str]"]) -> Path:
    """Where a recording to `out_path` is written until the run ends."""
    out = Path(out_path)
    return out.with_name(out.name + ".partial")


# Dataset names of a segment that are not fields, and the names of the segments after the first.
RESERVED_NAMES = ("timestamps", HOST_TIMESTAMPS)
SEGMENT_NAME = re.compile(r"segment_[0-9]+")
# Rows of a storage chunk of the timestamps and of a Bytes field (Number and Tensor fields: about
# 4096 values a chunk); what a dataset's header takes.
TIME_CHUNK_ROWS = 4096
BYTES_CHUNK_ROWS = 1024
DATASET_ALLOWANCE = 4096
# What a flush may add beyond the data written since the last one: attributes, metadata.
FLUSH_ALLOWANCE = 64 * 1024
# What creating the file and its groups takes, before any sample.
START_ALLOWANCE = 64 * 1024

Layout = Tuple[Tuple[str, Any], ...]


def layout_of(chunk: Chunk) -> Layout:
    """What the datasets of a chunk's samples look like: each field's URN with its dtype and
    value shape (or "bytes"). Samples of another layout go into another segment."""
    return tuple((urn, "bytes" if isinstance(col, list) else (col.dtype.str, col.shape[1:]))
                 for urn, col in chunk.columns.items())


Labels = Dict[str, Tuple[str, str, str]]


def labels_of(chunk: Chunk, module: Optional[Description]) -> Optional[Labels]:
    """The name, units and dtype text of each of the chunk's fields as `module` describes them;
    None when it does not describe them all (then it is not the chunk's description)."""
    if module is None:
        return None
    fields = {f.urn: f for f in module.fields}
    if not all(urn in fields for urn in chunk.columns):
        return None
    return {urn: (fields[urn].name, fields[urn].units, fields[urn].dtype) for urn in chunk.columns}


def dataset_name(name: str, used: Set[str]) -> str:
    """A field's dataset name: its name with "/" (a path in HDF5) as "_", never one of the
    names the recorder uses itself, and not one already `used` (a suffix _2, _3, ...)."""
    base = name.replace("/", "_").strip() or "field"
    if base in (".", "..") or base in RESERVED_NAMES or SEGMENT_NAME.fullmatch(base):
        base += "_field"
    candidate, k = base, 2
    while candidate in used:
        candidate, k = f"{base}_{k}", k + 1
    used.add(candidate)
    return candidate


def segments(group: Any) -> List[Any]:
    """The HDF5 groups that hold a module's samples, in the order they were recorded: the
    module's group itself, then ``segment_1``, ``segment_2``, ... (one per change of the
    module's fields; see the group's ``segments`` attribute)."""
    count = int(group.attrs.get("segments", 1))
    return [group] + [group[f"segment_{k}"] for k in range(1, count)]


class Gap(NamedTuple):
    """A reconnection gap of a recording: wall-clock seconds since the Unix epoch of the loss and
    of the reconnection (None: the run ended during it), and its cause."""

    start: float
    end: Optional[float]
    cause: str


def gaps(group: Any) -> List[Gap]:
    """A module group's ``gaps`` attribute as :class:`Gap` records, the cause as ``str`` (h5py
    reads a string inside a record as bytes)."""
    out = []
    for start, end, cause in group.attrs.get("gaps", ()):
        out.append(Gap(float(start), None if np.isnan(end) else float(end),
                       cause.decode("utf-8", "replace") if isinstance(cause, bytes) else str(cause)))
    return out


def storage_rows(data: Any) -> int:
    """The rows of a storage chunk (HDF5's unit of allocation) of a field's dataset."""
    if isinstance(data, list):
        return BYTES_CHUNK_ROWS
    return max(1, TIME_CHUNK_ROWS // max(1, int(np.prod(data.shape[1:]))))


def _new_storage(rows: int, n: int, per_chunk: int) -> int:
    """How many storage chunks of `per_chunk` rows growing from `rows` to `rows + n` allocates."""
    return -(-(rows + n) // per_chunk) - -(-rows // per_chunk)


def chunk_bytes(chunk: Chunk, rows: int = 0) -> int:
    """About what appending `chunk` to datasets of `rows` rows adds to the file: the storage
    chunks it allocates (whole), and the bytes of its Bytes values (HDF5 keeps them in a heap)."""
    n = len(chunk)
    total = 2 * _new_storage(rows, n, TIME_CHUNK_ROWS) * TIME_CHUNK_ROWS * 8
    for col in chunk.columns.values():
        per_chunk = storage_rows(col)
        if isinstance(col, list):
            total += _new_storage(rows, n, per_chunk) * per_chunk * 16 + sum(len(item) + 32 for item in col)
        else:
            total += _new_storage(rows, n, per_chunk) * per_chunk * (col.nbytes // max(1, n))
    return total


class Room:
    """The writes since the last flush, checked with a :class:`SpaceGuard` before each write:
    the run stops (DiskFull) while the margin is still free for closing the file."""

    def __init__(self, guard: SpaceGuard) -> None:
        self.guard = guard
        self.unflushed = 0

    def take(self, more: int) -> None:
        self.guard.check(self.unflushed + more)
        self.unflushed += more

    def flush(self, h5: Any) -> None:
        self.take(FLUSH_ALLOWANCE)
        h5.flush()
        self.unflushed = 0


@dataclass
class Segment:
    """The datasets of one layout of a module's fields: every dataset holds ``rows`` rows."""

    group: Any
    layout: Layout
    labels: Optional[Labels] = None  # the fields' names, units and dtype texts, when described
    first_sample: int = 0  # the module's samples before this segment
    relabelled: bool = False  # the fields were described anew with other names or units since
    datasets: Dict[str, Any] = field(default_factory=dict)  # "timestamps", HOST_TIMESTAMPS, field URNs
    rows: int = 0

    def append(self, chunk: Chunk) -> None:
        """Appends the chunk's samples to every dataset; on any failure every dataset is cut
        back to the rows it had, so that they keep the same length."""
        n = len(chunk)
        start = self.rows
        try:
            for key, data in [("timestamps", chunk.timestamps), (HOST_TIMESTAMPS, chunk.host_timestamps),
                              *chunk.columns.items()]:
                ds = self.datasets[key]
                ds.resize(start + n, axis=0)
                if isinstance(data, list):  # one variable-length element at a time: no broadcasting
                    for i, item in enumerate(data):
                        ds[start + i] = np.frombuffer(item, dtype=np.uint8)
                else:
                    ds[start:start + n] = data
        except BaseException:
            self.truncate(start)
            raise
        self.rows = start + n

    def truncate(self, rows: int) -> None:
        for ds in self.datasets.values():
            if ds.shape[0] != rows:
                try:
                    ds.resize(rows, axis=0)
                except Exception:  # the file is failing: keep cutting back the others
                    pass


@dataclass
class Recording:
    """What was written for one module, and what the summary says about it."""

    stream: Stream
    group: Any
    segments: List[Segment] = field(default_factory=list)
    samples: int = 0
    first_tick: Optional[int] = None
    last_tick: Optional[int] = None
    #: Intervals between samples longer than one and a half periods, or going back: holes in the
    #: data that no reconnection explains.
    gaps: int = 0
    period_us: int = 0
    gaps_written: Tuple[Tuple[float, Optional[float], str], ...] = ()
    #: Reconnection gaps with samples written after them.
    covered: int = 0
    #: The intervals between samples that are not gaps: their count and sum (ticks), for the rate.
    span_count: int = 0
    span_ticks: int = 0
    #: Hub ticks per second when the unit is known; else the stream's clock says once it is ready.
    tick_hz: Optional[float] = None
    #: Intervals between samples (ticks) written before the ticks per second were known.
    pending: List[npt.NDArray[np.int64]] = field(default_factory=list)
    pending_size: int = 0

    @property
    def datasets(self) -> Dict[str, Any]:
        """The datasets of the current segment (empty before the first sample)."""
        return self.segments[-1].datasets if self.segments else {}

    def ticks_per_s(self, final: bool = False) -> Optional[float]:
        """The hub's ticks per second: from the given unit, else from the stream's clock once it
        is ready (at the end of the run, whatever mapping there is)."""
        if self.tick_hz is not None:
            return self.tick_hz
        m = self.stream.clock.snapshot
        return m.rate if m.rate > 0 and (m.ready or final) else None

    def losses(self) -> int:
        """The stream's reconnection gaps so far (the one going on included)."""
        gaps = self.stream.gaps
        return self.stream.reconnects + (1 if gaps and gaps[-1][1] is None else 0)

    def count_gaps(self, intervals: npt.NDArray[np.int64], final: bool = False) -> None:
        """Counts intervals longer than one and a half sample periods (or going back) as gaps, in
        seconds, and the others into the span the rate is taken over; keeps them (bounded) until
        the ticks per second are known."""
        if self.period_us <= 0:
            normal = intervals[intervals >= 0]
            self.gaps += int(intervals.size - normal.size)
            self.span_count += int(normal.size)
            self.span_ticks += int(normal.sum())
            return
        rate = self.ticks_per_s(final)
        if rate is None and self.pending_size + intervals.size > MAX_PENDING_INTERVALS:
            rate = self.ticks_per_s(final=True)  # a long wait: the clock's first estimate will do
        if rate is None:
            if intervals.size:
                self.pending.append(intervals)
                self.pending_size += intervals.size
            return
        if self.pending:
            intervals = np.concatenate((*self.pending, intervals))
            self.pending, self.pending_size = [], 0
        limit = 1.5 * self.period_us * 1e-6 * rate
        normal = intervals[(intervals >= 0) & (intervals <= limit)]
        self.gaps += int(intervals.size - normal.size)
        self.span_count += int(normal.size)
        self.span_ticks += int(normal.sum())

    def write(self, chunk: Chunk, h5py: Any, room: Room, losses: int = 0,
              module: Optional[Description] = None) -> None:
        """Writes the chunk's samples (read after `losses` reconnection gaps) into the current
        segment, or a new one when the module's fields changed (other fields, value types or
        shapes: where a stream's chunks end). `module`: the chunk's description, when known.
        Asks `room` first."""
        n = len(chunk)
        if n == 0:
            return
        layout = layout_of(chunk)
        labels = labels_of(chunk, module)
        current = self.segments[-1] if self.segments else None
        fresh = current is None or current.layout != layout
        if not fresh and current is not None and labels is not None and current.labels is not None \
                and labels != current.labels and not current.relabelled:
            # The same fields, described anew: chunks do not end there, so no segment can start
            # exactly there either; the datasets keep the names and units they were made with.
            current.relabelled = True
            log.warning("%s: the hub described the same fields anew with other names or units (%s); the datasets "
                        "of the segment from sample %d keep those they were made with", self.stream.module_urn,
                        ", ".join(f"{v[0]} in {v[1]!r}" for v in labels.values()), current.first_sample)
        if fresh:
            room.take(chunk_bytes(chunk) + DATASET_ALLOWANCE * (2 + len(layout)))
            self._new_segment(chunk, layout, labels if labels is not None else labels_of(chunk, self.stream.module),
                              h5py)
        else:
            room.take(chunk_bytes(chunk, self.segments[-1].rows))
        self.segments[-1].append(chunk)
        ts = chunk.timestamps.astype(np.int64)
        if self.last_tick is None:
            self.first_tick = int(ts[0])
            intervals = np.diff(ts)
        elif losses > self.covered:
            intervals = np.diff(ts)  # the step across a reconnection is its gap, counted as such
        else:
            intervals = np.diff(ts, prepend=self.last_tick)
        self.covered = max(self.covered, losses)
        self.count_gaps(intervals)
        self.last_tick = int(ts[-1])
        self.samples += n

    def _new_segment(self, chunk: Chunk, layout: Layout, labels: Optional[Labels], h5py: Any) -> None:
        module = self.stream.module
        index = len(self.segments)
        if index == 0:
            group = self.group
        else:
            group = self.group.create_group(f"segment_{index}")
            group.attrs["first_sample"] = self.samples
            if isinstance(module, _sdk.Module):
                group.attrs["rate_us"] = module.rate_us
        if isinstance(module, _sdk.Module) and module.rate_us > 0:
            self.period_us = module.rate_us
        segment = Segment(group, layout, labels, self.samples)
        segment.datasets["timestamps"] = group.create_dataset(
            "timestamps", shape=(0,), maxshape=(None,), dtype=np.uint64, chunks=(TIME_CHUNK_ROWS,))
        host = segment.datasets[HOST_TIMESTAMPS] = group.create_dataset(
            HOST_TIMESTAMPS, shape=(0,), maxshape=(None,), dtype=np.float64, chunks=(TIME_CHUNK_ROWS,))
        host.attrs["clock"] = "time.monotonic (CLOCK_MONOTONIC), seconds"
        used: Set[str] = set()
        for urn, data in chunk.columns.items():
            described = labels.get(urn) if labels is not None else None
            name = dataset_name(described[0] if described is not None and described[0]
                                else urn.rsplit("/", 1)[-1], used)
            if isinstance(data, list):
                ds = group.create_dataset(name, shape=(0,), maxshape=(None,),
                                          dtype=h5py.vlen_dtype(np.dtype(np.uint8)), chunks=(storage_rows(data),))
            else:
                dims = data.shape[1:]
                ds = group.create_dataset(name, shape=(0, *dims), maxshape=(None, *dims), dtype=data.dtype,
                                          chunks=(storage_rows(data), *dims))
            ds.attrs["urn"] = urn
            if described is not None:
                ds.attrs["units"] = described[1]
                ds.attrs["dtype"] = described[2]
            segment.datasets[urn] = ds
        self.segments.append(segment)
        self.group.attrs["segments"] = len(self.segments)

    def write_gaps(self, h5py: Any) -> None:
        """The stream's reconnection gaps as the group's ``gaps`` attribute, when they changed."""
        gaps = tuple(self.stream.gaps)
        if gaps == self.gaps_written:  # none yet, or no change
            return
        self.gaps_written = gaps
        dtype = np.dtype([("start", "f8"), ("end", "f8"), ("cause", h5py.string_dtype())])
        self.group.attrs["gaps"] = np.array([(start, np.nan if end is None else end, cause)
                                             for start, end, cause in gaps], dtype=dtype)

    def note_clock(self) -> None:
        """The stream's clock mapping, as it stands, into the group's attributes."""
        m = self.stream.clock.refresh()
        attrs = self.group.attrs
        attrs["clock_tick0"] = np.uint64(m.tick0)
        attrs["clock_host0"] = m.host0
        attrs["clock_rate"] = m.rate
        attrs["clock_offset"] = m.offset
        attrs["clock_uncertainty_s"] = m.uncertainty
        attrs["clock_ready"] = m.ready
        attrs["clock_steps"] = m.steps

    def summary(self) -> str:
        """Samples, the rate over the time with samples (gaps left out), the gaps (holes in the
        timestamps and reconnections, each once) and the samples dropped."""
        if self.pending:
            self.count_gaps(np.empty(0, dtype=np.int64), final=True)
        ticks_per_s = self.ticks_per_s(final=True)
        if ticks_per_s is None and self.samples > 1:
            rate = "unknown (no clock mapping)"
        else:
            span_s = self.span_ticks / (ticks_per_s or 1.0)
            rate = f"{self.span_count / span_s if span_s > 0 else 0.0:.1f} Hz"
        count = self.gaps + self.losses()
        gaps = f"{count} gap{'' if count == 1 else 's'}" if not self.pending else "gaps unknown"
        segments = f", {len(self.segments)} segments (its fields changed)" if len(self.segments) > 1 else ""
        return (f"{self.stream.module_urn}: {self.samples} samples, effective rate {rate}, {gaps}, "
                f"{self.stream.dropped} dropped{segments}")


@dataclass
class Run:
    """The outcome of :func:`record`.

    ``ended`` is "complete" (recorded for the whole time), "hub" (the hub ended the connection
    first) or "interrupted" (SIGINT or SIGTERM, whose number is ``signum``, or the `stop` event);
    ``path`` is the file that holds the recording.
    """

    path: Path
    recordings: List[Recording] = field(default_factory=list)
    ended: str = "complete"
    signum: Optional[int] = None


class Interrupted(KeyboardInterrupt):
    """SIGINT or SIGTERM arrived before the recording started: nothing was written."""

    def __init__(self, signum: int) -> None:
        super().__init__(f"interrupted by {signal.Signals(signum).name} before the recording started")
        self.signum = signum


class RecordingFailed(Exception):
    """An error while recording (its cause, also ``__cause__``): ``run`` holds what was recorded,
    in the partial file; when nothing was (``kept`` False) the partial file was removed.
    ``file_intact`` is False when closing the file failed too (the file may be damaged)."""

    def __init__(self, run: Run, cause: BaseException, kept: bool = True, file_intact: bool = True) -> None:
        samples = sum(r.samples for r in run.recordings)
        if kept:
            where = f"what was recorded ({samples} samples) is in {run.path}"
        else:
            where = f"nothing was recorded, {run.path} removed"
        if isinstance(cause, DiskFull):  # says what was kept itself
            super().__init__(f"recording stopped: {cause}")
        else:
            super().__init__(f"recording failed: {cause}; {where}")
        self.run = run
        self.kept = kept
        self.file_intact = file_intact


class _Stop:
    """What ends a run early: the caller's event, and SIGINT and SIGTERM while :func:`record` runs
    on the main thread (its handlers are in place inside a `with`). During the set-up a signal
    aborts it at once (raising Interrupted); while recording (`defer`) it only asks the loop to
    end, so a signal never lands between the writes of one chunk."""

    def __init__(self, event: Optional[threading.Event]) -> None:
        self.event = event
        self.signum: Optional[int] = None
        self.defer = False
        self.previous: Dict[int, Any] = {}

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.signum is None:
            self.signum = signum
        if not self.defer:
            raise Interrupted(signum)

    def check(self) -> None:
        """Raises Interrupted for a signal that came while deferred."""
        if self.signum is not None:
            raise Interrupted(self.signum)

    @property
    def requested(self) -> bool:
        return self.signum is not None or (self.event is not None and self.event.is_set())

    def __enter__(self) -> "_Stop":
        if threading.current_thread() is threading.main_thread():
            for sig in _platform.stop_signals():
                self.previous[sig] = signal.signal(sig, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        for sig, handler in self.previous.items():
            signal.signal(sig, handler)


def _import_h5py() -> Any:
    try:
        import h5py  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        raise ImportError("the recorder needs h5py: install plovan-sdk with the 'record' extra, "
                          "or pip install h5py") from None
    return h5py


def _start(client: Client, h5: Any, url: str, modules: List[str], rate_us: int,
           timestamp_unit: Optional[str], room: Room) -> List[Recording]:
    """Subscribes to each module (and its metadata) and makes its group in the file."""
    h5.attrs["hub_url"] = url
    h5.attrs["timestamp_unit"] = timestamp_unit or "ticks"
    anchor = wall_anchor()
    h5.attrs["anchor_wall_s"] = anchor["wall_s"]
    h5.attrs["anchor_monotonic_s"] = anchor["monotonic_s"]
    recordings = []
    for urn in modules:
        client.subscribe_metadata(urn)
        stream = client.subscribe(urn, rate_us=rate_us)
        metadata = [bytes(m.msg).decode("utf-8", "replace") for m in client.metadata(urn)]
        room.take(DATASET_ALLOWANCE + sum(len(m) for m in metadata))
        group = h5.require_group(group_path(urn))
        rec = Recording(stream, group, tick_hz=TIMESTAMP_UNITS[timestamp_unit] if timestamp_unit else None)
        module = stream.module
        group.attrs["urn"] = urn
        group.attrs["segments"] = 1
        if module is not None:
            group.attrs["device_urn"] = module.device_urn
            if isinstance(module, _sdk.Module):
                group.attrs["rate_us"] = module.rate_us
                rec.period_us = module.rate_us
        group.attrs["metadata"] = metadata
        recordings.append(rec)
    room.flush(h5)
    return recordings


def _drain(recordings: List[Recording], h5py: Any, room: Room) -> bool:
    """Writes what each stream has buffered; False once a stream has ended (the hub is gone).
    Raises DiskFull, before writing, when the file has no room for a stream's samples."""
    alive = True
    for rec in recordings:
        # A chunk ends at a change of the module's fields: the next read has the next ones.
        got: List[Tuple[Chunk, int, Optional[Description]]] = []
        for _ in range(READS_PER_DRAIN):
            module = rec.stream.module  # the newest description: that of the last chunk read
            try:
                chunk = rec.stream.read(timeout=0)
            except ConnectionClosed:
                alive = False
                break
            if not len(chunk):
                break
            # the reconnection gaps before the connection this chunk came in on (a chunk of an
            # earlier connection, read after the loss, came before them)
            got.append((chunk, rec.stream._state.read_generation, module))
        for i, (chunk, losses, module) in enumerate(got):
            # an earlier chunk may be of an earlier description: its fields' names and units are
            # not compared with this one's
            rec.write(chunk, h5py, room, losses, module if i == len(got) - 1 else None)
        rec.write_gaps(h5py)
    return alive


def _capture(recordings: List[Recording], h5: Any, h5py: Any, seconds: float, stop: _Stop,
             line: Optional["ProgressLine"], room: Room) -> str:
    """The recording loop: reads and writes, flushing the file, until the time is up, the hub is
    gone or a stop is requested. Returns how it ended; raises DiskFull (after closing the run's
    attributes and flushing) when the file ran out of room."""
    start = time.monotonic()
    last_write = start
    ended = "complete"
    full: Optional[DiskFull] = None
    try:
        while True:
            now = time.monotonic()
            if stop.requested:
                ended = "interrupted"
                break
            if now - start >= seconds:
                break
            if now - last_write >= WRITE_EVERY_S:
                last_write = now
                alive = _drain(recordings, h5py, room)
                for rec in recordings:
                    rec.note_clock()
                room.flush(h5)
                if not alive:
                    ended = "hub"
                    break
            if line is not None:
                line.show(now - start, seconds, sum(r.samples for r in recordings))
            time.sleep(min(TICK_S, max(0.0, seconds - (now - start))))
        if not _drain(recordings, h5py, room) and ended == "complete" and time.monotonic() - start < seconds:
            ended = "hub"
    except DiskFull as e:
        full = e
    # The margin the guard keeps is for this: the last attributes, and the file's metadata.
    for rec in recordings:
        rec.write_gaps(h5py)
        rec.group.attrs["dropped"] = rec.stream.dropped
        rec.note_clock()
    h5.flush()
    room.unflushed = 0
    if line is not None:
        line.show(min(time.monotonic() - start, seconds), seconds, sum(r.samples for r in recordings))
        line.end()
    if full is not None:
        raise full
    return ended


def _publish(partial: Path, out: Path, force: bool) -> Path:
    """Gives the finished recording its name; without `force` never over a file that appeared
    meanwhile (then the recording stays where it is). Returns where it is."""
    if force:
        _platform.replace_file(partial, out)
        return out
    return out if _platform.rename_no_replace(partial, out) else partial


def record(url: str, modules: List[str], seconds: float, out_path: Union[str, "os.PathLike[str]"], *,
           rate_us: int = 0, timeout: float = 5.0, force: bool = False,
           progress_to: Optional[TextIO] = None, stop: Optional[threading.Event] = None,
           reconnect: Union[bool, Reconnect] = False, timestamp_unit: Optional[str] = None,
           margin: int = DEFAULT_MARGIN, stream_type: Any = None, channel_types: Any = None) -> Run:
    """Records `modules` of the hub at `url` for `seconds` into the HDF5 file `out_path`, or the
    XDF file when its name ends in ``.xdf`` (``plovan.sdk._record_xdf``; `stream_type` and
    `channel_types` describe its streams as ``plovan.sdk.lsl.Bridge`` takes them: XDF only).

    The file is written as ``<out_path>.partial``, flushed twice a second, and renamed to
    `out_path` when the run ends; an existing `out_path` is replaced only when `force` is true.
    The run ends early when the hub ends the connection, when `stop` is set, or (while this runs
    on the main thread, where Python takes signals) on SIGINT or SIGTERM; the previous signal
    handlers are put back on return. The returned :class:`Run` says how it ended and holds each
    module's :class:`Recording` (``summary()``). `progress_to` gets a progress line. With
    `reconnect` (True or a :class:`plovan.sdk.Reconnect`) a lost connection is re-established and
    each gap is recorded in the module group's ``gaps`` attribute. `timestamp_unit` (s, ms, us,
    ns) is the unit the hub stamps its samples in, when known: it goes into the file, and the
    summary's rates and gaps use it; without it the file says "ticks" and they use the ticks
    per second the stream's clock learned. `margin`: the bytes kept free on the disk and under
    the file-size limit (``ulimit -f``); the run stops before writing into them.

    Raises before recording starts, leaving no file behind: FileExistsError (`out_path` exists
    without `force`, or ``<out_path>.partial`` exists: a recording in progress or one that was
    killed), ConnectionError (no connection), HubError (a module refused), ValueError (a
    malformed URN), TimeoutError, ImportError (no h5py), Interrupted (SIGINT or SIGTERM),
    ``plovan.sdk._disk.DiskFull`` (an OSError: no room for the file).
    An error while recording raises RecordingFailed (its ``run`` holds what was recorded, in
    ``<out_path>.partial``; its cause is a DiskFull when the disk or the file-size limit left
    no more room). A partial file that holds no sample when the run fails is removed.
    """
    if timestamp_unit is not None and timestamp_unit not in TIMESTAMP_UNITS:
        raise ValueError(f"the timestamp unit is one of {', '.join(TIMESTAMP_UNITS)}, not {timestamp_unit!r}")
    if _is_xdf(out_path):
        from plovan.sdk._record_xdf import record_xdf
        return record_xdf(url, modules, seconds, out_path, rate_us=rate_us, timeout=timeout, force=force,
                          progress_to=progress_to, stop=stop, reconnect=reconnect, timestamp_unit=timestamp_unit,
                          stream_type=stream_type, channel_types=channel_types, margin=margin)
    if stream_type or channel_types:
        raise ValueError("stream and channel types describe the streams of an XDF file (--out FILE.xdf)")
    h5py = _import_h5py()
    out = Path(out_path)
    partial = partial_path(out)
    if out.exists() and not force:
        raise FileExistsError(f"{out} exists: choose another name, or replace it with --force (force=True)")
    run = Run(path=partial)
    guard = SpaceGuard(partial, margin)
    ignore_sigxfsz()  # a write past the file-size limit fails instead of killing the process
    _nothing_written(guard.check, START_ALLOWANCE)  # no room: say so before connecting
    halt = _Stop(stop)
    line = ProgressLine(progress_to) if progress_to is not None else None
    with halt:
        with Client(url, timeout=timeout, reconnect=reconnect) as client:
            halt.defer = True  # until `h5` names the file, which must not be left behind
            h5 = _create(h5py, partial, out, guard)
            room = Room(guard)
            try:
                halt.defer = False
                halt.check()
                run.recordings = _nothing_written(_start, client, h5, url, modules, rate_us, timestamp_unit, room)
                halt.defer = True
            except BaseException:
                _close(h5)
                partial.unlink(missing_ok=True)
                raise
            failure: Optional[BaseException] = None
            try:
                run.ended = _capture(run.recordings, h5, h5py, seconds, halt, line, room)
            except Exception as e:
                failure = e
            except BaseException:
                _close(h5)
                raise
            if line is not None:
                line.end()  # what is printed next starts on a line of its own
            intact = _close(h5)
            if failure is not None or not intact:
                cause = failure if failure is not None else OSError(f"{partial} could not be closed")
                kept = any(r.samples for r in run.recordings)
                if not kept:  # this run's file, holding nothing: it would only stop the next run
                    partial.unlink(missing_ok=True)
                if isinstance(cause, DiskFull):
                    cause = DiskFull(cause.limit, cause.filename, cause.needed, cause.available, cause.margin,
                                     kept=f"what was recorded is kept in {partial}" if kept
                                     else f"nothing was recorded, {partial} removed")
                raise RecordingFailed(run, cause, kept=kept, file_intact=intact) from cause
        run.signum = halt.signum
        run.path = _publish(partial, out, force)
    return run


def _is_xdf(path: Union[str, "os.PathLike[str]"]) -> bool:
    return Path(path).suffix.lower() == ".xdf"


def _nothing_written(call: Callable[..., T], *args: Any) -> T:
    """`call(*args)`, saying in a DiskFull it raises that nothing was written."""
    try:
        return call(*args)
    except DiskFull as e:
        raise DiskFull(e.limit, e.filename, e.needed, e.available, e.margin, kept="nothing was written") from None


def _close(h5: Any) -> bool:
    """Closes the file; False if that failed (HDF5 could not write what it held)."""
    try:
        h5.close()
    except Exception as e:
        log.error("closing %s failed: %s", h5.filename if hasattr(h5, "filename") else "the file", e)
        return False
    return True


def _create(h5py: Any, partial: Path, out: Path, guard: SpaceGuard) -> Any:
    """The partial file, created only if there is none: another one holds a run's data. Made only
    when there is room for it, and removed when making it fails."""
    _nothing_written(guard.check, START_ALLOWANCE)
    try:
        return h5py.File(partial, "x")
    except FileExistsError:
        raise FileExistsError(f"{partial} exists: a recording to {out} is in progress, or one was killed "
                              "and this holds its data; move it away first") from None
    except BaseException:
        partial.unlink(missing_ok=True)  # "x": a file there now is this call's
        raise


class ProgressLine:
    """The progress line on `out`, rewritten in place; a diagnostic line written meanwhile (see
    :class:`LineBreakingHandler`) starts on a line of its own, and the progress line follows it."""

    _open: Dict[int, "ProgressLine"] = {}  # by id() of the stream, while a line is shown on it
    lock = threading.Lock()

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.shown = False

    def show(self, elapsed: float, total: float, samples: int) -> None:
        width = 30
        done = min(1.0, elapsed / total) if total > 0 else 1.0
        bar = "#" * int(done * width)
        with self.lock:
            self.out.write(f"\r[{bar:<{width}}] {elapsed:5.1f}/{total:.1f} s  {samples} samples")
            self.out.flush()
            self.shown = True
            ProgressLine._open[id(self.out)] = self

    def end(self) -> None:
        """Ends the line (the next output starts on a new one)."""
        with self.lock:
            if self.shown:
                self.out.write("\n")
                self.out.flush()
            self.shown = False
            ProgressLine._open.pop(id(self.out), None)

    @classmethod
    def break_line(cls, out: TextIO) -> None:
        """Ends a progress line shown on `out`, if any (call with `lock` held); the next show()
        starts it again on a line of its own."""
        line = cls._open.pop(id(out), None)
        if line is not None and line.shown:
            out.write("\n")
            line.shown = False


class LineBreakingHandler(logging.StreamHandler):  # type: ignore[type-arg]
    """A logging handler whose lines never land on the end of a progress line on its stream."""

    def emit(self, record: logging.LogRecord) -> None:
        with ProgressLine.lock:
            ProgressLine.break_line(self.stream)
            super().emit(record)


def progress(out: TextIO, elapsed: float, total: float, samples: int) -> None:
    """One progress line on `out` (rewritten in place by the next)."""
    ProgressLine(out).show(elapsed, total, samples)


def exit_code(run: Run) -> int:
    """The command line's exit code for how a run ended (see EXIT_CODES_HELP)."""
    if run.ended == "hub":
        return EXIT_HUB_ENDED
    if run.ended == "interrupted":
        return 128 + (run.signum or signal.SIGINT)
    return EXIT_COMPLETE


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m plovan.sdk.record", description=(__doc__ or "").split("\n\n")[0],
                                epilog=EXIT_CODES_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("url", help="the hub's URL, ws://host[:port][/path]")
    p.add_argument("modules", nargs="+", metavar="MODULE_URN", help="modules (or plugins) to record")
    p.add_argument("--seconds", type=float, required=True, help="how long to record")
    p.add_argument("--out", required=True, metavar="FILE",
                   help="the file to write: XDF when its name ends in .xdf, else HDF5 (.h5, .hdf5); "
                        "written as FILE.partial and renamed at the end")
    p.add_argument("--force", action="store_true", help="replace FILE if it exists (only once the run ends)")
    p.add_argument("--rate-us", type=int, default=0, help="sample period to subscribe with (default: the module's)")
    p.add_argument("--timestamp-unit", choices=list(TIMESTAMP_UNITS), default=None,
                   help="the unit the hub stamps its samples in, if known (the simulated hub's default: us); "
                        "else the file says 'ticks' and each module's clock_rate holds the ticks per second")
    p.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for the hub (default 5)")
    p.add_argument("--reconnect", action="store_true",
                   help="re-establish a lost connection and go on recording; each gap is noted in the module's group")
    add_type_options(p)
    p.add_argument("--quiet", action="store_true", help="no progress line")
    return p


def summarize(run: Run) -> None:
    for rec in run.recordings:
        print(rec.summary())


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.types = parse_types(args.type, "stream type"), parse_types(args.channel_type, "channel type")
    except ValueError as e:
        parser.error(str(e))
    root = logging.getLogger()
    handler: Optional[logging.Handler] = None
    if not root.handlers:  # the program's own: warnings on lines of their own, never glued to the progress line
        handler = LineBreakingHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(name)s: %(message)s"))
        handler.setLevel(logging.WARNING)
        root.addHandler(handler)
    try:
        return _main(args)
    finally:
        if handler is not None:
            root.removeHandler(handler)


def _main(args: argparse.Namespace) -> int:
    try:
        run = record(args.url, args.modules, args.seconds, args.out, rate_us=args.rate_us, timeout=args.timeout,
                     force=args.force, progress_to=None if args.quiet else sys.stderr, reconnect=args.reconnect,
                     timestamp_unit=args.timestamp_unit, stream_type=args.types[0] or None,
                     channel_types=args.types[1] or None)
    except Interrupted as e:
        print(f"record: {e}; nothing written", file=sys.stderr)
        return 128 + e.signum
    except RecordingFailed as e:
        summarize(e.run)
        print(f"record: {e}", file=sys.stderr)
        if not e.file_intact:
            # HDF5 failed to write the file: its library may not survive the interpreter's exit
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(EXIT_FAILED)
        return EXIT_FAILED
    except (OSError, TimeoutError, ValueError, HubError, ImportError) as e:  # OSError: ConnectionError too
        print(f"record: {e}", file=sys.stderr)
        return EXIT_FAILED
    summarize(run)
    if run.ended == "hub":
        print("record: the hub ended the connection before the time was up", file=sys.stderr)
    elif run.ended == "interrupted":
        print(f"record: interrupted by {signal.Signals(run.signum or signal.SIGINT).name}", file=sys.stderr)
    if run.path != Path(args.out):
        print(f"record: {args.out} appeared during the run; the recording stays in {run.path}", file=sys.stderr)
    print(f"written to {run.path}")
    return exit_code(run)



def host_times(group: Any) -> npt.NDArray[np.float64]:
    """The samples of a recorded module group (an ``h5py.Group`` of a file this module wrote) on
    this computer's ``time.monotonic()``, in float64 seconds, remapped with the clock mapping the
    group holds from the end of the run (after a clock step, ``clock_steps`` > 0, it holds for
    the samples after the last step only); nan where the run had no mapping. ``clock_tick0`` is a
    uint64: the difference is taken in 64-bit integers, as a signed number of ticks (a plain
    ``timestamps - clock_tick0`` of a uint64 and a float wraps or rounds)."""
    ticks = np.asarray(group["timestamps"][()], dtype=np.uint64)
    attrs = group.attrs
    rate = float(attrs["clock_rate"])
    if not rate > 0:
        return np.full(ticks.shape, np.nan)
    delta = np.subtract(ticks, np.uint64(attrs["clock_tick0"])).view(np.int64)  # wraps: the signed difference
    return float(attrs["clock_host0"]) + delta / rate


if __name__ == "__main__":
    sys.exit(main())
