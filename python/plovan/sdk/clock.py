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

An update that lands far off the line (earlier than the line allows, or much later) is held
back; when several in a row agree on a new offset, the hub's clock has stepped (it was set, or
it restarted) and the mapping starts over from them.

On ``time.monotonic()``: on Linux it is CLOCK_MONOTONIC, the clock of Lab Streaming Layer's
``local_clock()``, so mapped times can be pushed to LSL outlets as they are.
"""
from __future__ import annotations

import logging
import math
import threading
import time
from dataclasses import dataclass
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
#: show that its first ones came late rather than a step of the hub's clock (the log says so).
YOUNG_S = 10.0
#: Seconds between two refreshes of a stream's clock from its buffer: REFRESH_S while it warms
#: up, then a twentieth of the span of its observations (at least REFRESH_S, at most
#: READY_REFRESH_S: a mapping over 20 s or more changes slowly, and a second's extrapolation at
#: 20 ppm is 20 us). Only while the reader has nothing to read (or a second overdue).
READY_REFRESH_S = 1.0
REFRESH_S = 0.1

Ticks = npt.ArrayLike
Observations = Tuple[npt.NDArray[np.float64], npt.NDArray[np.uint64], npt.NDArray[np.uint64]]


@dataclass(frozen=True)
class ClockMapping:
    """One state of a hub clock's mapping, fixed: what a chunk keeps of the clock it was read with.

    ``host = host0 + (ticks - tick0) / rate`` in seconds on ``time.monotonic()``. ``rate`` is in
    hub ticks per second, ``uncertainty`` in seconds (nan until there is a line), ``ready`` once
    the observations span enough time for the documented accuracy.
    """

    tick0: int
    host0: float
    rate: float
    uncertainty: float
    ready: bool
    observations: int = 0
    span_s: float = 0.0
    steps: int = 0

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

    @property
    def period_s(self) -> float:
        """Host seconds per hub tick."""
        return 1.0 / self.rate if self.rate > 0 else math.nan


NO_MAPPING = ClockMapping(0, math.nan, math.nan, math.nan, False)


class Clock:
    """A hub clock's mapping onto this computer's ``time.monotonic()``, learned from observations:
    per data update, the host time it was read at, the hub timestamp of its newest sample.

    `source` (optional) is called for new observations (``Buffer.arrivals``: arrays of received
    times, newest ticks and sample counts); ``refresh()`` takes them in. ``observe()`` adds
    observations directly. The public ``to_host``, ``rate``, ``offset``, ``uncertainty`` and
    ``ready`` read the current mapping, refreshed when a source is given at most every
    ``REFRESH_S`` seconds while warming up, then every twentieth of the observations' span (at
    most every ``READY_REFRESH_S``). Thread-safe.
    """

    def __init__(self, source: Optional[Callable[[], Observations]] = None, *, window_s: float = DEFAULT_WINDOW_S,
                 name: str = "") -> None:
        if not window_s > 0:
            raise ValueError("the window is a positive number of seconds")
        self.window_s = float(window_s)
        self.name = name
        self._source = source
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
        self._mapping = NO_MAPPING
        self._refreshed_at = -math.inf
        self._due_at = -math.inf  # when a refresh from the source is next due (_schedule)

    # -- the current mapping -------------------------------------------------------------------
    @property
    def mapping(self) -> ClockMapping:
        """The current mapping (refreshed from the source when due)."""
        if self._source is not None and time.monotonic() >= self._due_at:
            self.refresh()
        return self._mapping

    def _refresh_s(self) -> float:
        m = self._mapping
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
        be read (an empty buffer, looked at only then, so that the refit costs no latency), or
        when overdue by a second."""
        late = time.monotonic() - self._due_at
        if late >= 0 and (late >= 1.0 or len(buffer) == 0):
            self.refresh()

    def for_chunk(self) -> ClockMapping:
        """The mapping a chunk just read keeps: the current one. Never refits: a chunk that has
        arrived goes to its reader at once (the refit runs in before_read, while the reader has
        nothing to read)."""
        return self._mapping

    def to_host(self, ticks: Ticks) -> npt.NDArray[np.float64]:
        """Host seconds (float64 on ``time.monotonic()``) of hub `ticks`; nan until the first
        two updates have arrived."""
        return self.mapping.to_host(ticks)

    @property
    def rate(self) -> float:
        """Hub ticks per host second (nan before the first two updates)."""
        return self.mapping.rate

    @property
    def offset(self) -> float:
        """Host seconds (``time.monotonic()``) at hub tick 0."""
        return self.mapping.offset

    @property
    def uncertainty(self) -> float:
        """How far the earliest arrivals scatter about the line, in seconds (a robust standard
        deviation; nan before there is a line)."""
        return self.mapping.uncertainty

    @property
    def ready(self) -> bool:
        """True once the observations span enough time (``READY_SPAN_S`` in ``READY_BINS`` bins)."""
        return self.mapping.ready

    @property
    def steps(self) -> int:
        """How many times the hub's clock stepped and the mapping started over."""
        return self._steps

    def __repr__(self) -> str:
        m = self._mapping
        state = "ready" if m.ready else "warming up"
        return (f"<plovan.sdk.Clock {self.name} {state}: {m.rate:.6g} ticks/s, uncertainty "
                f"{m.uncertainty * 1e3:.3g} ms, {m.observations} updates over {m.span_s:.1f} s>")

    # -- observations --------------------------------------------------------------------------
    def refresh(self) -> ClockMapping:
        """Takes in the source's new observations and refits; returns the mapping."""
        with self._lock:
            self._refreshed_at = time.monotonic()
            if self._source is not None:
                recv, ticks, _ = self._source()
                self._add(np.asarray(recv, dtype=np.float64), np.asarray(ticks, dtype=np.uint64))
            if self._dirty:
                self._fit()
            self._schedule()
            return self._mapping

    def observe(self, received_s: npt.ArrayLike, newest_ticks: npt.ArrayLike) -> ClockMapping:
        """Adds observations (host seconds at which updates arrived, the hub ticks of their newest
        samples), oldest first, and refits; returns the mapping."""
        with self._lock:
            self._add(np.atleast_1d(np.asarray(received_s, dtype=np.float64)),
                      np.atleast_1d(np.asarray(newest_ticks, dtype=np.uint64)))
            if self._dirty:
                self._fit()
            self._schedule()
            return self._mapping

    def reset(self) -> None:
        """Forgets everything (a new hub clock)."""
        with self._lock:
            self._clear()
            self._schedule()

    def _clear(self) -> None:
        self._lo = self._hi = 0
        self._recv = self._recv_store[:0]
        self._ticks = self._ticks_store[:0]
        self._held = []
        self._mapping = NO_MAPPING
        self._dirty = False

    def _add(self, recv: npt.NDArray[np.float64], ticks: npt.NDArray[np.uint64]) -> None:
        if recv.shape != ticks.shape or recv.ndim != 1:
            raise ValueError("received times and ticks are two arrays of the same length")
        if recv.size == 0:
            return
        m = self._mapping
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
        recv = np.maximum.accumulate(recv)  # in arrival order: times never go back
        if self._hi > self._lo:
            recv = np.maximum(recv, self._recv_store[self._hi - 1])
        self._append(recv, ticks)
        start = max(int(np.searchsorted(self._recv, self._recv[-1] - self.window_s)),
                    self._recv.size - MAX_OBSERVATIONS)
        if start > 0:
            self._lo += start
            self._recv, self._ticks = self._recv[start:], self._ticks[start:]
        self._dirty = True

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
        """Observations on the line go on; ones far off it are held back, and enough of them in a
        row that agree are a step of the hub's clock: the mapping starts over from them."""
        residual = recv - m.to_host(ticks)
        early = max(EARLY_STEP_S, 10 * m.uncertainty) if m.uncertainty == m.uncertainty else EARLY_STEP_S
        off = (residual < -early) | (residual > LATE_STEP_S)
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
                # late ones (a hub or host busy as the stream started): starting over is right either way
                maybe_late = " (or the updates the mapping began with came late)" if step < 0 and m.span_s < YOUNG_S else ""
                log.warning("%shub clock stepped by %+.3f s%s: the mapping starts over", self._prefix(), -step,
                            maybe_late)
                self._clear()
                rest = np.arange(recv.size) > i
                return (np.concatenate((steps_recv, recv[rest])), np.concatenate((steps_ticks, ticks[rest])))
        return recv[keep], ticks[keep]

    # -- the fit -------------------------------------------------------------------------------
    def _fit(self) -> None:
        self._dirty = False
        line = _stream.fit_clock(self._recv, self._ticks, self._mapping.rate if self._mapping.rate > 0 else 0.0)
        if line is None:
            return
        tick0, host0, rate, scale, bins, span = line
        ready = bins >= READY_BINS and span >= READY_SPAN_S
        uncertainty = max(scale, 0.5 / rate) if scale == scale else math.nan
        self._mapping = ClockMapping(tick0=tick0, host0=host0, rate=rate, uncertainty=uncertainty, ready=ready,
                                     observations=int(self._recv.size), span_s=span, steps=self._steps)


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
