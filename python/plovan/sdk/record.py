"""Record modules of a hub to an HDF5 file.

    python -m plovan.sdk.record URL MODULE_URN... --seconds S --out FILE.h5 [--force]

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
second, ``clock_offset``, ``clock_uncertainty_s``, ``clock_ready``, ``clock_steps``: remapping
``timestamps`` with ``clock_host0 + (timestamps - clock_tick0) / clock_rate`` uses the best
mapping of the run) and, with ``--reconnect``, ``gaps``: one record per reconnection, ``start``
and ``end`` (wall-clock seconds since the Unix epoch of the loss and of the reconnection; NaN
while reconnecting) and ``cause`` (text); on a field dataset ``urn``, ``units``, ``dtype``. Needs
h5py (the ``record`` extra).

With ``--reconnect`` a lost connection is re-established (with backoff, without limit) and the
recording goes on; without it, a lost connection ends the run.

The recording is written to ``FILE.h5.partial`` beside ``FILE.h5`` and renamed to ``FILE.h5``
when the run ends (time up, interrupted, or the hub gone), so an existing file is never replaced
by a failed run; an existing ``FILE.h5`` is replaced only with ``--force``. What was recorded is
written and flushed twice a second: a run killed outright (SIGKILL, a crash, power loss) leaves a
readable ``FILE.h5.partial`` holding all but the last moments. SIGINT and SIGTERM end the run
early and keep the file. A summary per module is printed at the end: samples, effective rate,
gaps, dropped samples (rates and gaps in seconds from the given unit, else from the ticks per
second the stream's clock learned).

Python programs call :func:`record`, which does the same and returns a :class:`Run`.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import Any, Dict, List, Optional, TextIO, Tuple, Union

import numpy as np
import numpy.typing as npt

from plovan.sdk import _platform, _sdk
from plovan.sdk._chunk import Chunk
from plovan.sdk._session import Reconnect
from plovan.sdk.client import Client, Stream
from plovan.sdk.clock import wall_anchor
from plovan.sdk.errors import ConnectionClosed, HubError

# Exit codes of the command line; interrupted runs exit 128 + the signal's number, as shells do.
EXIT_COMPLETE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_HUB_ENDED = 3

# The key of the host times among a recording's datasets (field URNs start with "urn:").
HOST_TIMESTAMPS = "host_timestamps"
# How often what was read is written to the file and flushed: the most a killed run loses.
WRITE_EVERY_S = 0.5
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


@dataclass
class Recording:
    """What was written for one module, and what the summary says about it."""

    stream: Stream
    group: Any
    datasets: Dict[str, Any] = field(default_factory=dict)
    samples: int = 0
    first_tick: Optional[int] = None
    last_tick: Optional[int] = None
    gaps: int = 0
    period_us: int = 0
    gaps_written: Tuple[Tuple[float, Optional[float], str], ...] = ()
    #: Hub ticks per second when the unit is known; else the stream's clock says once it is ready.
    tick_hz: Optional[float] = None
    #: Intervals between samples (ticks) written before the ticks per second were known.
    pending: List[npt.NDArray[np.int64]] = field(default_factory=list)
    pending_size: int = 0

    def ticks_per_s(self, final: bool = False) -> Optional[float]:
        """The hub's ticks per second: from the given unit, else from the stream's clock once it
        is ready (at the end of the run, whatever mapping there is)."""
        if self.tick_hz is not None:
            return self.tick_hz
        m = self.stream.clock.snapshot
        return m.rate if m.rate > 0 and (m.ready or final) else None

    def count_gaps(self, intervals: npt.NDArray[np.int64], final: bool = False) -> None:
        """Counts intervals longer than one and a half sample periods as gaps, in seconds; keeps
        them (bounded) until the ticks per second are known."""
        if self.period_us <= 0:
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
        self.gaps += int(np.count_nonzero(intervals > limit))

    def write(self, chunk: Chunk, h5py: Any) -> None:
        n = len(chunk)
        if n == 0:
            return
        if not self.datasets:
            self._create(chunk, h5py)
        ts = chunk.timestamps.astype(np.int64)
        if self.last_tick is not None:
            ts_all = np.concatenate(([self.last_tick], ts))
        else:
            ts_all = ts
            self.first_tick = int(ts[0])
        if ts_all.size > 1:
            self.count_gaps(np.diff(ts_all))
        self.last_tick = int(ts[-1])
        start = self.samples
        for name, data in [("timestamps", chunk.timestamps), (HOST_TIMESTAMPS, chunk.host_timestamps),
                           *chunk.columns.items()]:
            ds = self.datasets[name]
            ds.resize(start + n, axis=0)
            if isinstance(data, list):  # one variable-length element at a time: no broadcasting
                for i, item in enumerate(data):
                    ds[start + i] = np.frombuffer(item, dtype=np.uint8)
            else:
                ds[start:start + n] = data
        self.samples += n

    def _create(self, chunk: Chunk, h5py: Any) -> None:
        module = self.stream.module
        fields = {f.urn: f for f in (module.fields if module is not None else [])}
        self.datasets["timestamps"] = self.group.create_dataset(
            "timestamps", shape=(0,), maxshape=(None,), dtype=np.uint64, chunks=(4096,))
        host = self.datasets[HOST_TIMESTAMPS] = self.group.create_dataset(
            "host_timestamps", shape=(0,), maxshape=(None,), dtype=np.float64, chunks=(4096,))
        host.attrs["clock"] = "time.monotonic (CLOCK_MONOTONIC), seconds"
        for urn, data in chunk.columns.items():
            described = fields.get(urn)
            name = described.name if described is not None and described.name else urn.rsplit("/", 1)[-1]
            if isinstance(data, list):
                ds = self.group.create_dataset(name, shape=(0,), maxshape=(None,),
                                               dtype=h5py.vlen_dtype(np.dtype(np.uint8)), chunks=(1024,))
            else:
                dims = data.shape[1:]
                ds = self.group.create_dataset(name, shape=(0, *dims), maxshape=(None, *dims), dtype=data.dtype,
                                               chunks=(max(1, 4096 // max(1, int(np.prod(dims)))), *dims))
            ds.attrs["urn"] = urn
            if described is not None:
                ds.attrs["units"] = described.units
                ds.attrs["dtype"] = described.dtype
            self.datasets[urn] = ds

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
        if self.pending:
            self.count_gaps(np.empty(0, dtype=np.int64), final=True)
        ticks_per_s = self.ticks_per_s(final=True)
        if ticks_per_s is None and self.samples > 1:
            rate = "unknown (no clock mapping)"
        else:
            span_s = ((self.last_tick or 0) - (self.first_tick or 0)) / (ticks_per_s or 1.0)
            rate = f"{(self.samples - 1) / span_s if self.samples > 1 and span_s > 0 else 0.0:.1f} Hz"
        gaps = f"{self.gaps} gaps" if not self.pending else "gaps unknown"
        return f"{self.stream.module_urn}: {self.samples} samples, effective rate {rate}, {gaps}, {self.stream.dropped} dropped"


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
    """An error while recording (its cause): ``run`` holds what was recorded, in the partial file."""

    def __init__(self, run: Run, cause: BaseException) -> None:
        super().__init__(f"recording failed: {cause}; what was recorded is in {run.path}")
        self.run = run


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
           timestamp_unit: Optional[str]) -> List[Recording]:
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
        group = h5.require_group(group_path(urn))
        rec = Recording(stream, group, tick_hz=TIMESTAMP_UNITS[timestamp_unit] if timestamp_unit else None)
        module = stream.module
        group.attrs["urn"] = urn
        if module is not None:
            group.attrs["device_urn"] = module.device_urn
            if isinstance(module, _sdk.Module):
                group.attrs["rate_us"] = module.rate_us
                rec.period_us = module.rate_us
        group.attrs["metadata"] = [bytes(m.msg).decode("utf-8", "replace") for m in client.metadata(urn)]
        recordings.append(rec)
    h5.flush()
    return recordings


def _drain(recordings: List[Recording], h5py: Any) -> bool:
    """Writes what each stream has buffered; False once a stream has ended (the hub is gone)."""
    alive = True
    for rec in recordings:
        try:
            rec.write(rec.stream.read(timeout=0), h5py)
        except ConnectionClosed:
            alive = False
        rec.write_gaps(h5py)
    return alive


def _capture(recordings: List[Recording], h5: Any, h5py: Any, seconds: float, stop: _Stop,
             progress_to: Optional[TextIO]) -> str:
    """The recording loop: reads and writes, flushing the file, until the time is up, the hub is
    gone or a stop is requested. Returns how it ended."""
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
            alive = _drain(recordings, h5py)
            for rec in recordings:
                rec.note_clock()
            h5.flush()
            if not alive:
                ended = "hub"
                break
        if progress_to is not None:
            progress(progress_to, now - start, seconds, sum(r.samples for r in recordings))
        time.sleep(min(TICK_S, max(0.0, seconds - (now - start))))
    if not _drain(recordings, h5py) and ended == "complete" and time.monotonic() - start < seconds:
        ended = "hub"
    for rec in recordings:
        rec.group.attrs["dropped"] = rec.stream.dropped
        rec.note_clock()
    h5.flush()
    if progress_to is not None:
        progress(progress_to, min(time.monotonic() - start, seconds), seconds, sum(r.samples for r in recordings))
        progress_to.write("\n")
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
           reconnect: Union[bool, Reconnect] = False, timestamp_unit: Optional[str] = None) -> Run:
    """Records `modules` of the hub at `url` for `seconds` into the HDF5 file `out_path`.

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
    per second the stream's clock learned.

    Raises before recording starts, leaving no file behind: FileExistsError (`out_path` exists
    without `force`, or ``<out_path>.partial`` exists: a recording in progress or one that was
    killed), ConnectionError (no connection), HubError (a module refused), ValueError (a
    malformed URN), TimeoutError, ImportError (no h5py), Interrupted (SIGINT or SIGTERM).
    An error while recording raises RecordingFailed (its ``run`` holds what was recorded, in
    ``<out_path>.partial``).
    """
    if timestamp_unit is not None and timestamp_unit not in TIMESTAMP_UNITS:
        raise ValueError(f"the timestamp unit is one of {', '.join(TIMESTAMP_UNITS)}, not {timestamp_unit!r}")
    h5py = _import_h5py()
    out = Path(out_path)
    partial = partial_path(out)
    if out.exists() and not force:
        raise FileExistsError(f"{out} exists: choose another name, or replace it with --force (force=True)")
    run = Run(path=partial)
    halt = _Stop(stop)
    with halt:
        with Client(url, timeout=timeout, reconnect=reconnect) as client:
            halt.defer = True  # until `h5` names the file, which must not be left behind
            h5 = _create(h5py, partial, out)
            try:
                halt.defer = False
                halt.check()
                run.recordings = _start(client, h5, url, modules, rate_us, timestamp_unit)
                halt.defer = True
            except BaseException:
                h5.close()
                partial.unlink(missing_ok=True)
                raise
            try:
                run.ended = _capture(run.recordings, h5, h5py, seconds, halt, progress_to)
            except Exception as e:
                raise RecordingFailed(run, e) from e
            finally:
                h5.close()
        run.signum = halt.signum
        run.path = _publish(partial, out, force)
    return run


def _create(h5py: Any, partial: Path, out: Path) -> Any:
    """The partial file, created only if there is none: another one holds a run's data."""
    try:
        return h5py.File(partial, "x")
    except FileExistsError:
        raise FileExistsError(f"{partial} exists: a recording to {out} is in progress, or one was killed "
                              "and this holds its data; move it away first") from None


def progress(out: TextIO, elapsed: float, total: float, samples: int) -> None:
    width = 30
    done = min(1.0, elapsed / total) if total > 0 else 1.0
    bar = "#" * int(done * width)
    out.write(f"\r[{bar:<{width}}] {elapsed:5.1f}/{total:.1f} s  {samples} samples")
    out.flush()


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
                   help="the HDF5 file to write; written as FILE.partial and renamed at the end")
    p.add_argument("--force", action="store_true", help="replace FILE if it exists (only once the run ends)")
    p.add_argument("--rate-us", type=int, default=0, help="sample period to subscribe with (default: the module's)")
    p.add_argument("--timestamp-unit", choices=list(TIMESTAMP_UNITS), default=None,
                   help="the unit the hub stamps its samples in, if known (the simulated hub's default: us); "
                        "else the file says 'ticks' and each module's clock_rate holds the ticks per second")
    p.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for the hub (default 5)")
    p.add_argument("--reconnect", action="store_true",
                   help="re-establish a lost connection and go on recording; each gap is noted in the module's group")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    return p


def summarize(run: Run) -> None:
    for rec in run.recordings:
        print(rec.summary())


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        run = record(args.url, args.modules, args.seconds, args.out, rate_us=args.rate_us, timeout=args.timeout,
                     force=args.force, progress_to=None if args.quiet else sys.stderr, reconnect=args.reconnect,
                     timestamp_unit=args.timestamp_unit)
    except Interrupted as e:
        print(f"record: {e}; nothing written", file=sys.stderr)
        return 128 + e.signum
    except RecordingFailed as e:
        summarize(e.run)
        print(f"record: {e}", file=sys.stderr)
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


if __name__ == "__main__":
    sys.exit(main())
