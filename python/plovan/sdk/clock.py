"""Hub time on this computer's clock: a mapping from a hub's sample timestamps (uint64 ticks of the
hub's own clock, in the hub's own unit) to seconds on ``time.monotonic()``, learned online from
the times at which the hub's data updates arrive.

Every data update carries the timestamp of its newest sample, and it cannot arrive before that
sample was taken: arrival time minus mapped hub time is the delivery delay, never negative. Delays
scatter upwards (the network, the hub's send loop, this computer's scheduler) but have a floor.
The slope of the mapping is the hub's tick rate (ticks per second: the unit need not be known,
and a hub clock that runs fast or slow is followed); over a sliding window it is fitted by least
squares through every update whose delay lies within a few robust deviations of the median delay
about the line, the line refined a few times. Every delay counts, not only the lowest: where the
floor is a soft edge (a random wait on top of a sample's age) the bulk of the delays pins the
slope about twice as well as the few earliest, and late updates fall outside the band. The
offset is the floor: the median of the earliest arrival of each time bin about that line (a
single early update, or a bin of late ones, does not move it). The fit itself is native
(``_stream.fit_clock``: a refit over the whole window takes tens of microseconds, without the
GIL); its settings (bins, band) are in ``src/stream/clock_fit.hpp``.

An update that lands far off the line (earlier than the line allows, much later, or with ticks
that went back) is held back; when several in a row agree on a new offset, the hub's clock has
stepped (it was set, or it restarted) and the mapping starts over from them. While updates are
held back, the mapping says a step is suspected (``ready`` False, an ``uncertainty`` as large as
the suspected step, ``suspect`` "step"), and so does a chunk whose own timestamps the mapping
would put in the future or that go back: both are seen when a chunk is read, not only at the
next refresh. Ticks that stand still while updates keep coming (a hub clock that stopped, or
ticks constant from the start) make the mapping not ready with ``suspect`` "stopped", logged once.

Until the fit is ready, the first samples are mapped with an estimate: the nominal tick rate
(the ticks between samples over the module's sample period; before two samples were seen, the
unit in which the ticks read calendar time, when they do) through the earliest of the first
arrivals; ``ready`` is False and the uncertainty at least ESTIMATE_UNCERTAINTY_S until the fit
is ready.

On ``time.monotonic()``: on Linux it is CLOCK_MONOTONIC, the clock of Lab Streaming Layer's
``local_clock()``, so mapped times can be pushed to LSL outlets as they are.
"""
from __future__ import annotations

import logging
import math
import threading
import time
from dataclasses import dataclass, replace
from functools import cached_property
from typing import Any, Callable, Optional, Sized, Tuple

import numpy as np
import numpy.typing as npt

from plovan.sdk import _platform, _stream

log = logging.getLogger("plovan.sdk")

#: Seconds of observations the mapping is fitted over (older ones are forgotten, so drift is followed).
DEFAULT_WINDOW_S = 30.0
#: Observations the estimator keeps at most (the newest), whatever the window.
MAX_OBSERVATIONS = 16_384
#: The mapping is ``ready`` once its observations span this many seconds in this many bins (the
#: native fit makes its bins narrow enough for that many early on).
READY_SPAN_S = 1.0
READY_BINS = 4
#: An update this much earlier than the line allows (seconds; at least 10 uncertainties), or
#: LATE_STEP_S later, is held back as a possible step of the hub's clock.
EARLY_STEP_S = 0.02
LATE_STEP_S = 2.0
#: Held-back updates in a row, agreeing within four times the early threshold and arriving over
#: at least STEP_SPAN_S (a burst after a stall arrives at once), that make a step.
STEP_UPDATES = 5
STEP_SPAN_S = 0.2
#: So many held-back updates that agree are a step however short the time they span.
MAX_HELD = 1024
#: A mapping over fewer seconds than this is young: updates that come earlier than it expects may
#: show that its first ones came late rather than a step of the hub's clock (the log says so, for
#: a step no larger than this: a delay of hours is no busy start).
YOUNG_S = 10.0
#: Ticks that stand still over this many seconds of updates (and at least STEP_UPDATES of them):
#: the hub's clock stopped.
STOP_S = 0.25
#: The uncertainty (seconds) said of an estimate before the fit is ready: a bound, not a
#: measure (the delivery delay of the first updates is unknown).
ESTIMATE_UNCERTAINTY_S = 0.01
#: A nominal tick rate further than this (relative) from the fit's, once the fit spans
#: NOMINAL_CHECK_S seconds (its rate then within a few tenths of a per cent), is not the hub's:
#: unused.
NOMINAL_TOLERANCE = 0.05
NOMINAL_CHECK_S = 0.5
#: Seconds between two refreshes of a stream's clock from its buffer: REFRESH_S while it warms
#: up, then a twentieth of the span of its observations (at least REFRESH_S, at most
#: READY_REFRESH_S: a mapping over 20 s or more changes slowly, and a second's extrapolation at
#: 20 ppm is 20 us). Only while the reader has nothing to read (or a second overdue).
READY_REFRESH_S = 1.0
REFRESH_S = 0.1
#: Seconds between two refreshes that reads ask for (ticks a mapping does not expect, no new tick):
#: ticks that never fit (a hub that stamps every update alike, or out of order) would otherwise
#: make every read refit, a few hundred microseconds each.
LOOK_S = 0.01

Ticks = npt.ArrayLike
Observations = Tuple[npt.NDArray[np.float64], npt.NDArray[np.uint64], npt.NDArray[np.uint64]]


@dataclass(frozen=True)
class ClockMapping:
    """One state of a hub clock's mapping, fixed: what a chunk keeps of the clock it was read with.

    ``host = host0 + (ticks - tick0) / rate`` in seconds on ``time.monotonic()``. ``rate`` is in
    hub ticks per second, ``uncertainty`` in seconds (nan until there is a mapping; at least
    ESTIMATE_UNCERTAINTY_S while the first samples are mapped with an estimate, as large as the
    suspected step while one is), ``ready`` once the observations span enough time for the
    documented accuracy and nothing is suspected. ``suspect``: "" when all is well, "step" when
    the hub's clock seems to have stepped (times mapped with this mapping may be off by the step),
    "stopped" when its ticks stand still. ``fit_uncertainty``: the line's own uncertainty
    (``uncertainty`` without the suspected step).
    """

    tick0: int
    host0: float
    rate: float
    uncertainty: float
    ready: bool
    observations: int = 0
    span_s: float = 0.0
    steps: int = 0
    suspect: str = ""
    fit_uncertainty: float = math.nan

    @property
    def offset(self) -> float:
        """Host seconds at hub tick 0: ``to_host(t) == offset + t / rate`` (as a formula; to_host
        computes relative to a recent tick, which keeps the full precision of large ticks)."""
        return self.host0 - self.tick0 / self.rate if self.rate > 0 else math.nan

    def to_host(self, ticks: Ticks, out: Optional[npt.NDArray[np.float64]] = None) -> npt.NDArray[np.float64]:
        """Host seconds (float64, on ``time.monotonic()``) of hub `ticks`; nan while there is no
        mapping yet. `out`: a float64 array of the ticks' shape to write them into (and return),
        so that a caller mapping every chunk allocates nothing."""
        t = np.asarray(ticks)
        if t.dtype != np.uint64:
            t = t.astype(np.uint64)
        if out is None and t.ndim == 0:
            one: npt.NDArray[np.float64] = self.to_host(t.reshape(1))[0]  # one tick: a float64 scalar
            return one
        if out is None:
            out = np.empty(t.shape, dtype=np.float64)
        if not self.rate > 0:
            out.fill(np.nan)
            return out
        # the difference lands in `out`'s own memory, then becomes seconds there; signed: ticks
        # before tick0 map before host0
        delta = out.view(np.int64)
        np.subtract(t, np.uint64(self.tick0), out=delta, casting="unsafe")
        np.divide(delta, self.rate, out=out)
        out += self.host0
        return out

    def host_of(self, tick: int) -> float:
        """Host seconds of one hub tick (a Python int): to_host without an array."""
        return self.host0 + (tick - self.tick0) / self.rate

    @property
    def period_s(self) -> float:
        """Host seconds per hub tick."""
        return 1.0 / self.rate if self.rate > 0 else math.nan

    @cached_property
    def tolerance(self) -> float:
        """Seconds a sample's mapped time may lie off what its arrival allows before it is taken
        for a step of the hub's clock: EARLY_STEP_S, or ten times the line's uncertainty."""
        u = self.fit_uncertainty if self.fit_uncertainty == self.fit_uncertainty else self.uncertainty
        return max(EARLY_STEP_S, 10 * u) if u == u else EARLY_STEP_S


NO_MAPPING = ClockMapping(0, math.nan, math.nan, math.nan, False)


class Clock:
    """A hub clock's mapping onto this computer's ``time.monotonic()``, learned from observations:
    per data update, the host time it was read at, the hub timestamp of its newest sample.

    `source` (optional) is called for new observations (``Buffer.arrivals``: arrays of received
    times, newest ticks and sample counts); ``refresh()`` takes them in. ``observe()`` adds
    observations directly. `period_s` (optional) gives the module's nominal seconds between
    samples (0 when unknown): with the ticks between samples it makes the nominal tick rate the
    first samples are mapped with. The public ``to_host``, ``rate``, ``offset``, ``uncertainty``
    and ``ready`` read the current mapping, refreshed when a source is given at most every
    ``REFRESH_S`` seconds while warming up, then every twentieth of the observations' span (at
    most every ``READY_REFRESH_S``). Thread-safe.
    """

    def __init__(self, source: Optional[Callable[[], Observations]] = None, *, window_s: float = DEFAULT_WINDOW_S,
                 name: str = "", period_s: Optional[Callable[[], float]] = None) -> None:
        if not window_s > 0:
            raise ValueError("the window is a positive number of seconds")
        self.window_s = float(window_s)
        self.name = name
        self._source = source
        self._period_s = period_s
        self._lock = threading.Lock()
        # the window's observations: views of [_lo, _hi) of two arrays with room to append
        self._recv_store = np.empty(0, dtype=np.float64)
        self._ticks_store = np.empty(0, dtype=np.uint64)
        self._lo = self._hi = 0
        self._recv = self._recv_store[:0]
        self._ticks = self._ticks_store[:0]
        self._held: list[Tuple[float, int, float]] = []  # (received, tick, residual) off the line
        self._steps = 0
        self._dirty = False
        self._line = NO_MAPPING  # the fit's (or the estimate's) mapping
        self._fit_rate = 0.0
        self._mapping = NO_MAPPING  # the line, with what is suspected of it
        self._refreshed_at = -math.inf
        self._looked_at = -math.inf  # when a read last asked for a refresh
        self._due_at = -math.inf  # when a refresh from the source is next due (_schedule)
        # ticks standing still: the last tick seen, when it was first seen, updates with it since
        self._seen_tick: Optional[int] = None
        self._seen_at = -math.inf
        self._still = 0
        self._stopped = False
        self._still_tick: Optional[int] = None  # the tick the hub's clock last stood still at
        self._still_s = 0.0  # for how long (so far)
        self._newest_recv = -math.inf
        self._tick_step = math.nan  # ticks between two samples, once seen
        self._read_tick: Optional[int] = None  # the newest tick of the last chunk read

    # -- the current mapping -------------------------------------------------------------------
    @property
    def mapping(self) -> ClockMapping:
        """The current mapping (refreshed from the source when due)."""
        if self._source is not None and time.monotonic() >= self._due_at:
            self.refresh()
        return self._mapping

    def _refresh_s(self) -> float:
        m = self._mapping
        if not m.rate > 0:
            # nothing to map with yet: look at every read (unless the ticks stand still)
            return REFRESH_S if self._stopped else 0.0
        if not m.ready:
            return REFRESH_S
        # a young mapping still learns fast (a rate's error shrinks as the span to the power 1.5):
        # refreshed every twentieth of its span, every READY_REFRESH_S from 20 s on
        return min(READY_REFRESH_S, max(REFRESH_S, m.span_s / 20))

    def _schedule(self) -> None:
        """After a refresh or a change of the mapping: when the next refresh is due (looked at on
        every read, so it is one comparison there)."""
        self._due_at = self._refreshed_at + self._refresh_s()

    @property
    def snapshot(self) -> ClockMapping:
        """The mapping as it stands, without refreshing (cheap: what a chunk keeps)."""
        return self._mapping

    def before_read(self, buffer: Sized) -> None:
        """Called by a stream before it reads `buffer`: refreshes when due, while nothing waits to
        be read (an empty buffer, looked at only then, so that the refit costs no latency), while
        the mapping is not ready (a young window refits in microseconds), or when overdue by a
        second."""
        late = time.monotonic() - self._due_at
        if late >= 0 and (late >= 1.0 or not self._mapping.ready or len(buffer) == 0):
            self.refresh()

    def for_chunk(self, ticks: Optional[npt.NDArray[np.uint64]] = None, follows: bool = True) -> ClockMapping:
        """The mapping a chunk just read keeps: the current one. Refits only when the chunk's
        `ticks` (its timestamps) do not fit it: a chunk that has arrived goes to its reader at
        once (the refit runs in before_read, while the reader has nothing to read). Ticks that
        the mapping puts in the future, or that go back, make the clock look at its updates at
        once, and the chunk's mapping says a step is suspected; before any mapping, the ticks
        between the chunk's samples give the nominal tick rate of a first estimate. `follows`:
        False for samples that need not follow the last chunk read (a copy of the newest)."""
        m = self._mapping
        if ticks is None or not len(ticks):
            return m
        first, newest = ticks.item(0), ticks.item(-1)
        read_before = self._read_tick
        if follows:
            self._read_tick = newest
        else:
            read_before = None
        if not m.rate > 0:
            if self._tick_step != self._tick_step and len(ticks) > 1:
                steps = np.diff(ticks.astype(np.int64))
                steps = steps[steps > 0]
                if steps.size:
                    self._tick_step = float(np.median(steps))
                    self._dirty = True  # an estimate may now be made from the observations
            return self._look(now=self._dirty) if self._source is not None else m
        ahead = m.host_of(newest) - time.monotonic()
        back = newest < first or (read_before is not None and first < read_before)
        if not (ahead > m.tolerance or back):
            if newest == read_before and self._source is not None and not self._stopped:
                # no tick since the last read: the updates tell whether the hub's clock stopped
                m = self._look()
            if first == self._still_tick and not m.suspect:
                # samples stamped while the hub's clock stood still, read after it ran again
                return _suspected(m, "stopped", self._still_s)
            return m
        if self._source is not None:
            m = self._look()
        if m.suspect or not m.rate > 0:
            return m
        # the clock has not seen the step in its updates yet (or its line is too young to look)
        ahead = m.host_of(newest) - time.monotonic()
        gone_back = (read_before - first) / m.rate if read_before is not None and first < read_before else 0.0
        if newest < first:
            gone_back = max(gone_back, (first - newest) / m.rate)
        if ahead <= m.tolerance and not gone_back:
            return m
        return _suspected(m, "step", max(ahead, gone_back))

    def note_read(self, newest: int) -> None:
        """A reader that maps samples itself read up to the hub tick `newest`: as for_chunk, a
        read without a new tick makes the clock look at its updates at once (a stopped clock)."""
        before, self._read_tick = self._read_tick, newest
        if newest == before and self._source is not None and not self._stopped:
            self._look()

    def to_host(self, ticks: Ticks) -> npt.NDArray[np.float64]:
        """Host seconds (float64 on ``time.monotonic()``) of hub `ticks`; nan until the first
        update has arrived (and with it an estimate)."""
        return self.mapping.to_host(ticks)

    @property
    def rate(self) -> float:
        """Hub ticks per host second (nan before the first estimate)."""
        return self.mapping.rate

    @property
    def offset(self) -> float:
        """Host seconds (``time.monotonic()``) at hub tick 0."""
        return self.mapping.offset

    @property
    def uncertainty(self) -> float:
        """How far the earliest arrivals scatter about the line, in seconds (a robust standard
        deviation; a bound while warming up or while a step is suspected; nan before there is
        a mapping)."""
        return self.mapping.uncertainty

    @property
    def ready(self) -> bool:
        """True once the observations span enough time (``READY_SPAN_S`` in ``READY_BINS`` bins)
        and no step or stop of the hub's clock is suspected."""
        return self.mapping.ready

    @property
    def suspect(self) -> str:
        """"" when all is well, "step" when the hub's clock seems to have stepped, "stopped" when
        its ticks stand still."""
        return self.mapping.suspect

    @property
    def steps(self) -> int:
        """How many times the hub's clock stepped and the mapping started over."""
        return self._steps

    @property
    def stood_still_at(self) -> Optional[int]:
        """The tick at which the hub's clock last stood still (None: never): every sample stamped
        with it while it stood still maps to one time, which is none of theirs."""
        return self._still_tick

    def __repr__(self) -> str:
        m = self._mapping
        state = f"{m.suspect} suspected" if m.suspect else "ready" if m.ready else "warming up"
        return (f"<plovan.sdk.Clock {self.name} {state}: {m.rate:.6g} ticks/s, uncertainty "
                f"{m.uncertainty * 1e3:.3g} ms, {m.observations} updates over {m.span_s:.1f} s>")

    # -- observations --------------------------------------------------------------------------
    def _look(self, now: bool = False) -> ClockMapping:
        """A refresh that a read asks for: at once when `now` or when reads asked for none within
        LOOK_S; else the mapping as it stands (the refresh they asked for last took in what there
        was then)."""
        at = time.monotonic()
        if not now and at - self._looked_at < LOOK_S:
            return self._mapping
        self._looked_at = at
        return self.refresh()

    def refresh(self) -> ClockMapping:
        """Takes in the source's new observations and refits; returns the mapping."""
        with self._lock:
            self._refreshed_at = time.monotonic()
            if self._source is not None:
                recv, ticks, counts = self._source()
                self._add(np.asarray(recv, dtype=np.float64), np.asarray(ticks, dtype=np.uint64),
                          np.asarray(counts, dtype=np.uint64))
            if self._dirty:
                self._fit()
            self._publish()
            self._schedule()
            return self._mapping

    def observe(self, received_s: npt.ArrayLike, newest_ticks: npt.ArrayLike,
                samples: Optional[npt.ArrayLike] = None) -> ClockMapping:
        """Adds observations (host seconds at which updates arrived, the hub ticks of their newest
        samples, optionally how many samples each had), oldest first, and refits; returns the
        mapping."""
        with self._lock:
            self._add(np.atleast_1d(np.asarray(received_s, dtype=np.float64)),
                      np.atleast_1d(np.asarray(newest_ticks, dtype=np.uint64)),
                      None if samples is None else np.atleast_1d(np.asarray(samples, dtype=np.uint64)))
            if self._dirty:
                self._fit()
            self._publish()
            self._schedule()
            return self._mapping

    def reset(self) -> None:
        """Forgets everything (a new hub clock)."""
        with self._lock:
            self._clear()
            self._seen_tick, self._seen_at, self._still, self._stopped = None, -math.inf, 0, False
            self._still_tick, self._still_s = None, 0.0
            self._read_tick = None
            self._publish()
            self._schedule()

    def _clear(self) -> None:
        self._lo = self._hi = 0
        self._recv = self._recv_store[:0]
        self._ticks = self._ticks_store[:0]
        self._held = []
        self._line = NO_MAPPING
        self._fit_rate = 0.0  # the last fit's rate (the next fit starts from it), 0 for none
        self._dirty = False

    def _add(self, recv: npt.NDArray[np.float64], ticks: npt.NDArray[np.uint64],
             counts: Optional[npt.NDArray[np.uint64]] = None) -> None:
        if recv.shape != ticks.shape or recv.ndim != 1 or (counts is not None and counts.shape != ticks.shape):
            raise ValueError("received times and ticks are two arrays of the same length")
        if recv.size == 0:
            return
        recv = np.maximum.accumulate(recv)  # in arrival order: times never go back
        if recv[0] < self._newest_recv:
            recv = np.maximum(recv, self._newest_recv)
        self._newest_recv = float(recv[-1])
        if counts is not None and self._tick_step != self._tick_step:
            self._learn_tick_step(ticks, counts)
        recv, ticks = self._still_ticks(recv, ticks)
        if recv.size == 0:
            return
        m = self._line
        if m.ready:
            recv, ticks = self._screen(m, recv, ticks)
        elif self._ticks.size:
            back = ticks < self._ticks[-1]  # ticks going back before a line exists: a new clock
            if back.any():
                first = int(np.argmax(back))
                self._steps += 1
                log.warning("%shub clock went back before the mapping was ready: starting over", self._prefix())
                self._clear()
                recv, ticks = recv[first:], ticks[first:]
        if recv.size == 0:
            return
        if recv.size > MAX_OBSERVATIONS:
            recv, ticks = recv[-MAX_OBSERVATIONS:], ticks[-MAX_OBSERVATIONS:]
        self._append(recv, ticks)
        start = max(int(np.searchsorted(self._recv, self._recv[-1] - self.window_s)),
                    self._recv.size - MAX_OBSERVATIONS)
        if start > 0:
            self._lo += start
            self._recv, self._ticks = self._recv[start:], self._ticks[start:]
        self._dirty = True

    def _learn_tick_step(self, ticks: npt.NDArray[np.uint64], counts: npt.NDArray[np.uint64]) -> None:
        """The ticks between two samples, from updates that follow one another: the ticks their
        newest samples advanced by over the samples of the later one."""
        if self._seen_tick is not None:
            ticks = np.concatenate((np.array([self._seen_tick], dtype=np.uint64), ticks))
            counts = np.concatenate((np.zeros(1, dtype=np.uint64), counts))
        if ticks.size < 2:
            return
        advanced = np.diff(ticks.astype(np.int64)).astype(np.float64)
        n = counts[1:].astype(np.float64)
        ok = (advanced > 0) & (n > 0)
        if ok.any():
            self._tick_step = float(np.median(advanced[ok] / n[ok]))

    def _still_ticks(self, recv: npt.NDArray[np.float64],
                     ticks: npt.NDArray[np.uint64]) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.uint64]]:
        """Drops updates whose newest tick is the one before (they say nothing the first with it
        did not, later), and notes how long the ticks have stood still: over STOP_S the hub's
        clock has stopped (logged once, until its ticks move again)."""
        before = np.empty_like(ticks)
        before[1:] = ticks[:-1]
        before[0] = self._seen_tick if self._seen_tick is not None else ticks[0]
        same = ticks == before
        if self._seen_tick is None:
            same[0] = False
        moved = np.flatnonzero(~same)
        if moved.size:
            last = int(moved[-1])
            self._seen_at, self._still = float(recv[last]), ticks.size - 1 - last
            if self._stopped:
                self._stopped = False
                log.info("%shub clock runs again after its ticks stood still", self._prefix())
        else:
            self._still += ticks.size
        self._seen_tick = int(ticks[-1])
        if self._stopped:
            self._still_s = float(recv[-1] - self._seen_at)
        if not self._stopped and self._still >= STEP_UPDATES and recv[-1] - self._seen_at >= STOP_S:
            self._stopped = True
            self._still_tick, self._still_s = self._seen_tick, float(recv[-1] - self._seen_at)
            log.warning("%shub clock stopped: its ticks stood still for %.1f s over %d data updates; its samples "
                        "have no host times until they move", self._prefix(), recv[-1] - self._seen_at, self._still)
        if moved.size == ticks.size:
            return recv, ticks
        return recv[moved], ticks[moved]

    def _append(self, recv: npt.NDArray[np.float64], ticks: npt.NDArray[np.uint64]) -> None:
        """Appends to the window's arrays, moving the window to their start (and growing them,
        to twice what it holds at most) only when they are full: no copy of the window per update."""
        n, k = self._hi - self._lo, recv.size
        if self._hi + k > self._recv_store.size:
            capacity = max(self._recv_store.size, 2 * (n + k), 256)
            new_recv = np.empty(capacity, dtype=np.float64)
            new_ticks = np.empty(capacity, dtype=np.uint64)
            new_recv[:n] = self._recv_store[self._lo:self._hi]
            new_ticks[:n] = self._ticks_store[self._lo:self._hi]
            self._recv_store, self._ticks_store, self._lo, self._hi = new_recv, new_ticks, 0, n
        self._recv_store[self._hi:self._hi + k] = recv
        self._ticks_store[self._hi:self._hi + k] = ticks
        self._hi += k
        self._recv = self._recv_store[self._lo:self._hi]
        self._ticks = self._ticks_store[self._lo:self._hi]

    def _prefix(self) -> str:
        return f"{self.name}: " if self.name else ""

    def _screen(self, m: ClockMapping, recv: npt.NDArray[np.float64],
                ticks: npt.NDArray[np.uint64]) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.uint64]]:
        """Observations on the line go on; ones far off it (or with ticks that went back) are held
        back, and enough of them in a row that agree are a step of the hub's clock: the mapping
        starts over from them."""
        residual = recv - m.to_host(ticks)
        early = m.tolerance
        off = (residual < -early) | (residual > LATE_STEP_S)
        # ticks below the newest on the line went back: a step however small its residual (a
        # running maximum over the updates on the line, from the window's newest)
        top = self._ticks[-1] if self._ticks.size else np.uint64(0)
        on_line = np.where(off, np.uint64(0), ticks)
        before = np.maximum.accumulate(np.concatenate((np.array([top], dtype=np.uint64), on_line[:-1])))
        off |= ticks < before
        if not off.any() and not self._held:
            return recv, ticks
        keep = np.ones(recv.size, dtype=bool)
        for i in range(recv.size):
            if not off[i]:
                self._held = []  # a bad update or two, not a step
                continue
            keep[i] = False
            if self._held and abs(residual[i] - self._held[0][2]) > 4 * early:
                self._held = []  # these do not agree on one new offset: start the run again
            self._held.append((float(recv[i]), int(ticks[i]), float(residual[i])))
            if len(self._held) >= STEP_UPDATES and (self._held[-1][0] - self._held[0][0] >= STEP_SPAN_S
                                                    or len(self._held) >= MAX_HELD):
                step = float(np.median([h[2] for h in self._held]))
                steps_recv = np.array([h[0] for h in self._held])
                steps_ticks = np.array([h[1] for h in self._held], dtype=np.uint64)
                self._steps += 1
                # updates earlier than a young line expects may also mean that the line began on
                # late ones (a hub or host busy as the stream started): starting over is right
                # either way; a delay longer than a young mapping's whole life is no such thing
                maybe_late = (" (or the updates the mapping began with came late)"
                              if 0 > step > -YOUNG_S and m.span_s < YOUNG_S else "")
                log.warning("%shub clock stepped by %+.3f s%s: the mapping starts over", self._prefix(), -step,
                            maybe_late)
                self._clear()
                rest = np.arange(recv.size) > i
                return (np.concatenate((steps_recv, recv[rest])), np.concatenate((steps_ticks, ticks[rest])))
        return recv[keep], ticks[keep]

    # -- the fit -------------------------------------------------------------------------------
    def _nominal_rate(self) -> float:
        """Ticks per second from the ticks between samples and the module's sample period; before
        two samples are seen, from the ticks' unit when they read calendar time in one (see
        calendar_rate); nan when neither is known."""
        period = self._period_s() if self._period_s is not None else 0.0
        if period and period > 0 and self._tick_step > 0:
            return self._tick_step / period
        if self._period_s is not None and self._tick_step != self._tick_step and self._ticks.size:
            return calendar_rate(int(self._ticks[-1]))
        return math.nan

    def _fit(self) -> None:
        self._dirty = False
        line = _stream.fit_clock(self._recv, self._ticks, self._fit_rate)
        observations = int(self._recv.size)
        if line is None:
            fit = None
        else:
            tick0, host0, rate, scale, bins, span = line
            self._fit_rate = rate
            ready = bins >= READY_BINS and span >= READY_SPAN_S
            uncertainty = max(scale, 0.5 / rate) if scale == scale else math.nan
            fit = ClockMapping(tick0=tick0, host0=host0, rate=rate, uncertainty=uncertainty, ready=ready,
                               observations=observations, span_s=span, steps=self._steps,
                               fit_uncertainty=uncertainty)
            if ready:
                self._line = fit
                return
        # not ready: the first samples are mapped with the nominal rate (when the line does not
        # contradict it) through the earliest of the arrivals, else with the young line
        nominal = self._nominal_rate()
        if nominal > 0 and observations and (fit is None or fit.span_s < NOMINAL_CHECK_S
                                             or abs(fit.rate / nominal - 1) <= NOMINAL_TOLERANCE):
            tick0 = int(self._ticks[-1])
            back = (self._ticks - np.uint64(tick0)).view(np.int64)  # signed: before tick0
            host0 = float(np.min(self._recv - back / nominal))
            span = float(self._recv[-1] - self._recv[0])
            u = max(ESTIMATE_UNCERTAINTY_S, _or0(fit.uncertainty) if fit is not None else 0.0)
            self._line = ClockMapping(tick0=tick0, host0=host0, rate=nominal, uncertainty=u, ready=False,
                                      observations=observations, span_s=span, steps=self._steps,
                                      fit_uncertainty=fit.uncertainty if fit is not None else math.nan)
        elif fit is not None:
            self._line = replace(fit, uncertainty=max(ESTIMATE_UNCERTAINTY_S, _or0(fit.uncertainty)))

    def _publish(self) -> None:
        """The mapping as chunks get it: the line, unless a stop or a step of the hub's clock is
        suspected (then not ready, with an uncertainty as large as what is suspected)."""
        m = self._line
        if self._stopped:
            self._mapping = _suspected(replace(m, steps=self._steps), "stopped", self._newest_recv - self._seen_at)
        elif self._held:
            self._mapping = _suspected(m, "step", abs(float(np.median([h[2] for h in self._held]))))
        else:
            self._mapping = m


#: The units a hub's ticks may count calendar time in (ticks per second), and how far from this
#: computer's calendar time they may read to be taken for it.
CALENDAR_UNITS = (1e9, 1e6, 1e3, 1.0)
CALENDAR_SLACK_S = 2 * 86400.0


def calendar_rate(tick: int) -> float:
    """The ticks per second of a unit in which `tick` reads this computer's calendar time (seconds
    since the Unix epoch, within CALENDAR_SLACK_S): nanoseconds, microseconds (as the simulated
    hub stamps), milliseconds or seconds; nan for none (ticks from some other origin)."""
    now = time.time()
    for unit in CALENDAR_UNITS:
        if abs(tick / unit - now) < CALENDAR_SLACK_S:
            return unit
    return math.nan


def _or0(x: float) -> float:
    """`x`, or 0 for nan."""
    return x if x == x else 0.0


def _suspected(m: ClockMapping, what: str, size_s: float) -> ClockMapping:
    """`m` while `what` is suspected of the hub's clock, which may put its times `size_s` off (as
    far as the arrivals tell: give or take the mapping's tolerance): not ready, that uncertain
    (the line's own uncertainty kept apart)."""
    line = m.fit_uncertainty if m.fit_uncertainty == m.fit_uncertainty else m.uncertainty
    return replace(m, ready=False, suspect=what, uncertainty=max(_or0(m.uncertainty), max(0.0, size_s) + m.tolerance),
                   fit_uncertainty=line)


def wall_anchor() -> dict[str, Any]:
    """A pair of readings of the wall clock and ``time.monotonic()`` taken together (the middle
    of the tightest of a few tries): what relates mapped host times to calendar time. (On Windows
    before Python 3.13 the monotonic reading is ``time.perf_counter()``, the clock the native side
    stamps data with: see _platform.)"""
    best: Optional[Tuple[float, float, float]] = None
    for _ in range(5):
        a = _platform.monotonic()
        wall = time.time()
        b = _platform.monotonic()
        if best is None or b - a < best[0]:
            best = (b - a, wall, (a + b) / 2)
    assert best is not None
    return {"wall_s": best[1], "monotonic_s": best[2], "resolution_s": best[0]}
