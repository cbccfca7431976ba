"""The hub clock's mapping onto the host's, on synthetic arrivals: offsets, drift, jitter, late and
bad updates, tick rates from 1 kHz to 1 GHz, and a hub clock that steps."""
from __future__ import annotations

import logging
import math
import time
from dataclasses import dataclass, field
from typing import List, Tuple

import numpy as np
import pytest

from plovan.sdk.clock import Clock, ClockMapping, NO_MAPPING, wall_anchor

EPOCH_S = 1.765e9  # the hub's clock reads calendar seconds, like the simulated hub's


@dataclass
class Hub:
    """A hub clock against the host's: ``ticks = (EPOCH_S + offset + (host - host0) * (1 + drift)) * tick_hz``,
    updates every `every_s` carrying the newest sample, delivered after `latency_s` plus up to
    `jitter_s` of random delay."""

    tick_hz: float = 1e6
    offset_s: float = 0.0
    drift_ppm: float = 0.0
    jitter_s: float = 0.002
    latency_s: float = 0.0002
    every_s: float = 0.01
    host0: float = 5000.0
    rng: np.random.Generator = field(default_factory=lambda: np.random.default_rng(1))
    steps: List[Tuple[float, float]] = field(default_factory=list)  # (host time, seconds added to the hub clock)

    def ticks(self, host: np.ndarray) -> np.ndarray:
        base = round((EPOCH_S + self.offset_s) * self.tick_hz)
        hub = (host - self.host0) * (1 + self.drift_ppm * 1e-6)
        for at, by in self.steps:
            hub = hub + np.where(host >= at, by, 0.0)
        return (base + np.floor(hub * self.tick_hz).astype(np.int64)).astype(np.uint64)

    def true_rate(self) -> float:
        return self.tick_hz * (1 + self.drift_ppm * 1e-6)

    def updates(self, start_s: float, seconds: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(generated at, received at, newest tick) of the updates of `seconds` from `start_s`."""
        made = self.host0 + start_s + np.arange(0, seconds, self.every_s)
        received = made + self.latency_s + self.rng.uniform(0, self.jitter_s, made.size)
        received = np.maximum.accumulate(received)  # one connection: in order
        return made, received, self.ticks(made)


def feed(clock: Clock, received: np.ndarray, ticks: np.ndarray, batch: int = 10) -> ClockMapping:
    """Observations in batches, as a stream's refreshes hand them over."""
    mapping = clock.snapshot
    for i in range(0, received.size, batch):
        mapping = clock.observe(received[i:i + batch], ticks[i:i + batch])
    return mapping


def error_of(mapping: ClockMapping, hub: Hub, made: np.ndarray, ticks: np.ndarray) -> Tuple[float, float]:
    """(seconds between the mapped time of the newest sample and the time it was made, the rate's
    relative error)."""
    return float(mapping.to_host(ticks[-1:])[0] - made[-1]), mapping.rate / hub.true_rate() - 1


@pytest.mark.parametrize("tick_hz", [1e3, 1e6, 1e9])
@pytest.mark.parametrize("offset_s, drift_ppm", [(0.0, 0.0), (1000.0, 200.0), (-3600.0, -150.0)])
def test_offset_drift_and_jitter_are_learned_within_five_seconds(tick_hz, offset_s, drift_ppm):
    hub = Hub(tick_hz=tick_hz, offset_s=offset_s, drift_ppm=drift_ppm)
    clock = Clock()
    assert not clock.ready and math.isnan(clock.rate) and np.isnan(clock.to_host([1])[0])
    made, received, ticks = hub.updates(0, 5.0)
    mapping = feed(clock, received, ticks)
    assert mapping.ready and clock.ready
    late, rate_error = error_of(mapping, hub, made, ticks)
    # a rate is no better known than a tick over the observations' span
    assert abs(late) < 0.005 and abs(rate_error) < max(50e-6, 1 / tick_hz / 5.0), (late, rate_error)
    assert 0 < mapping.uncertainty < 0.002
    assert mapping.offset == pytest.approx(mapping.host0 - mapping.tick0 / mapping.rate)


def hub_loop_updates(rng: np.random.Generator, seconds: float, tick_hz: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(made, received, newest tick) of the updates of a hub's send loop, like the simulated hub's
    with 2 ms of jitter: it wakes, takes the samples due (the newest on the 1 ms grid of a 1 kHz
    stream, up to 1 ms old), waits a random 0 to 2 ms, sends, sleeps 10 ms; the hub's clock is
    1000 s ahead and 200 ppm fast."""
    n = int(seconds / 0.01105)  # a cycle of 11.05 ms on average
    wait = rng.uniform(0, 0.002, n)
    wake = 5000.0 + np.r_[0.0, np.cumsum(wait[:-1] + 0.01005)]
    made = 5000.0 + np.floor((wake - 5000.0) * 1000) / 1000
    received = np.maximum.accumulate(wake + wait + 0.0003)
    ticks = (round((EPOCH_S + 1000.0) * tick_hz) + np.floor((made - 5000.0) * tick_hz * (1 + 200e-6))).astype(np.uint64)
    return made, received, ticks


@pytest.mark.parametrize("tick_hz", [1e6, 1e9])
def test_the_rate_is_within_50_ppm_after_five_seconds_of_a_hub_loop(tick_hz):
    """The newest sample's age (up to 1 ms) and the jitter make the delays' lower edge soft: the
    slope comes from all the delays, every run of the hub's loop within 50 ppm after 5 s."""
    for seed in range(40):
        made, received, ticks = hub_loop_updates(np.random.default_rng(seed), 5.0, tick_hz)
        mapping = feed(Clock(), received, ticks)
        rate_error = mapping.rate / (tick_hz * (1 + 200e-6)) - 1
        late = mapping.to_host(ticks[-1:])[0] - made[-1]
        assert mapping.span_s > 4.9 and mapping.ready and abs(rate_error) < 50e-6 and 0 < late < 0.005, (seed, rate_error, late)


def test_warm_up_gives_a_mapping_after_two_updates_and_is_ready_after_a_second():
    hub = Hub()
    clock = Clock()
    made, received, ticks = hub.updates(0, 2.0)
    clock.observe(received[:2], ticks[:2])
    assert clock.rate > 0 and not clock.ready
    feed(clock, received[2:50], ticks[2:50])
    assert not clock.ready  # half a second
    mapping = feed(clock, received[50:], ticks[50:])
    assert mapping.ready
    late, _ = error_of(mapping, hub, made, ticks)
    assert abs(late) < 0.005


def test_late_updates_do_not_move_the_line():
    hub = Hub(offset_s=1000, drift_ppm=200)
    made, received, ticks = hub.updates(0, 10.0)
    rng = np.random.default_rng(3)
    late = rng.random(received.size) < 0.05  # one update in 20 held up by 5 to 200 ms (and
    held = np.where(late, rng.uniform(0.005, 0.2, received.size), 0.0)  # those behind it too)
    received = np.maximum.accumulate(received + held)
    mapping = feed(Clock(), received, ticks)
    error, rate_error = error_of(mapping, hub, made, ticks)
    assert abs(error) < 0.002 and abs(rate_error) < 50e-6, (error, rate_error)


@pytest.mark.parametrize("bad_s", [-0.5, -30.0, 3.0, 1e6])
def test_a_bad_update_does_not_move_the_mapping(bad_s):
    hub = Hub(offset_s=1000, drift_ppm=200)
    made, received, ticks = hub.updates(0, 6.0)
    clock = Clock()
    before = feed(clock, received[:500], ticks[:500])
    bad_tick = np.uint64(int(ticks[500]) + int(bad_s * hub.tick_hz))  # one update stamped wrong
    after_bad = clock.observe(received[500:501], [bad_tick])
    assert after_bad.rate == pytest.approx(before.rate, rel=1e-9)
    assert after_bad.to_host(ticks[:500]) == pytest.approx(before.to_host(ticks[:500]), abs=1e-9)
    mapping = feed(clock, received[501:], ticks[501:])
    error, rate_error = error_of(mapping, hub, made, ticks)
    assert abs(error) < 0.005 and abs(rate_error) < 50e-6 and clock.steps == 0


@pytest.mark.parametrize("step_s", [5.0, -5.0, 0.5, -0.5, -1e5, 3 * 3600.0])
def test_a_step_of_the_hub_clock_starts_the_mapping_over(step_s, caplog):
    hub = Hub(offset_s=1000, drift_ppm=200, steps=[(5000.0 + 5.0, step_s)])
    made, received, ticks = hub.updates(0, 12.0)
    clock = Clock(name="analog")
    with caplog.at_level(logging.WARNING, logger="plovan.sdk"):
        mapping = feed(clock, received, ticks)
    assert clock.steps == 1
    (line,) = [r.getMessage() for r in caplog.records]
    assert line.startswith("analog: hub clock stepped by ")
    assert float(line.split()[5]) == pytest.approx(step_s / (1 + 200e-6), rel=1e-5, abs=0.01)
    # a forward step of a young mapping (5 s of updates) may also be late first updates, unless
    # it is larger than such a delay can be
    assert ("came late" in line) == (0 < step_s < 10)
    assert mapping.ready
    error, rate_error = error_of(mapping, hub, made, ticks)
    assert abs(error) < 0.005 and abs(rate_error) < 100e-6, (error, rate_error)


def test_a_step_is_found_among_many_updates_a_second():
    hub = Hub(every_s=0.0001, jitter_s=0.0005, steps=[(5000.0 + 6.0, 2.0)])
    made, received, ticks = hub.updates(0, 8.0)
    clock = Clock()
    mapping = feed(clock, received, ticks, batch=2000)
    assert clock.steps == 1 and mapping.observations <= 16_384
    error, _ = error_of(mapping, hub, made, ticks)
    assert abs(error) < 0.005


def test_drift_that_changes_is_followed_through_the_window():
    hub = Hub(drift_ppm=100)
    clock = Clock(window_s=10.0)
    made, received, ticks = hub.updates(0, 20.0)
    feed(clock, received, ticks)
    # from here on the hub's clock runs 300 ppm fast; the ticks stay continuous
    base_made, base_tick = made[-1], int(ticks[-1])
    more = base_made + 0.01 + np.arange(0, 20.0, 0.01)
    more_ticks = (base_tick + np.floor((more - base_made) * 1e6 * (1 + 300e-6))).astype(np.uint64)
    more_received = more + 0.0002 + hub.rng.uniform(0, 0.002, more.size)
    mapping = feed(clock, np.maximum.accumulate(more_received), more_ticks)
    assert mapping.rate / (1e6 * (1 + 300e-6)) - 1 == pytest.approx(0, abs=50e-6)
    assert abs(mapping.to_host(more_ticks[-1:])[0] - more[-1]) < 0.005


def test_sparse_updates():
    hub = Hub(every_s=0.2, offset_s=-20, drift_ppm=50)
    made, received, ticks = hub.updates(0, 30.0)
    mapping = feed(Clock(), received, ticks, batch=1)
    error, rate_error = error_of(mapping, hub, made, ticks)
    assert mapping.ready and abs(error) < 0.005 and abs(rate_error) < 100e-6, (error, rate_error)


def test_memory_is_bounded_by_the_window():
    hub = Hub(every_s=0.001, jitter_s=0.0005)
    clock = Clock(window_s=5.0)
    made, received, ticks = hub.updates(0, 30.0)
    feed(clock, received, ticks, batch=500)
    assert clock.snapshot.observations <= 5_001 and clock.snapshot.span_s <= 5.0


def test_the_source_is_read_when_due_and_the_mapping_converts_exactly():
    hub = Hub(tick_hz=1e9)
    made, received, ticks = hub.updates(0, 3.0)
    handed: List[int] = []

    def source() -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        handed.append(1)
        return received, ticks, np.ones(ticks.size, dtype=np.uint64)

    clock = Clock(source)
    assert clock.ready and len(handed) == 1
    clock.rate  # not due yet: no second call
    assert len(handed) == 1
    m = clock.snapshot
    # large 1 GHz ticks: to_host keeps nanoseconds relative to the newest tick
    t = np.array([m.tick0, m.tick0 + 1_000_000_000, m.tick0 - 1], dtype=np.uint64)
    host = m.to_host(t)
    assert host.dtype == np.float64 and host[0] == m.host0
    assert host[1] - host[0] == pytest.approx(1e9 / m.rate, abs=1e-9)
    assert host[2] < host[0]
    assert np.isnan(NO_MAPPING.to_host(t)).all()
    # into a caller's array (the LSL relay maps every push so), the same values; one tick a scalar
    out = np.zeros(t.size)
    assert m.to_host(t, out=out) is out and np.array_equal(out, host)
    assert np.isnan(NO_MAPPING.to_host(t, out=out)).all()
    assert m.to_host(t[1]) == host[1] and np.ndim(m.to_host(t[1])) == 0


def test_observations_must_pair_up():
    with pytest.raises(ValueError):
        Clock().observe([1.0, 2.0], [1])
    with pytest.raises(ValueError):
        Clock(window_s=0)


def test_wall_anchor_pairs_the_clocks():
    anchor = wall_anchor()
    assert anchor["resolution_s"] < 0.01 and anchor["wall_s"] > 1.6e9 and anchor["monotonic_s"] > 0


class Arrivals:
    """A stream's buffer as the clock's source: what was handed to it and not taken yet."""

    def __init__(self) -> None:
        self.recv: List[np.ndarray] = []
        self.ticks: List[np.ndarray] = []
        self.counts: List[np.ndarray] = []

    def add(self, received: np.ndarray, ticks: np.ndarray, samples: int = 10) -> None:
        self.recv.append(received)
        self.ticks.append(ticks)
        self.counts.append(np.full(ticks.size, samples, dtype=np.uint64))

    def __call__(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        out = (np.concatenate(self.recv or [np.empty(0)]), np.concatenate(self.ticks or [np.empty(0, np.uint64)]),
               np.concatenate(self.counts or [np.empty(0, np.uint64)]))
        self.recv, self.ticks, self.counts = [], [], []
        return out


def samples_of(hub: Hub, made: float, n: int = 10) -> np.ndarray:
    """The ticks of the `n` samples (1 kHz) of an update whose newest was made at `made`."""
    return hub.ticks(made - np.arange(n)[::-1] * 0.001)


@pytest.mark.parametrize("step_s", [60.0, -5.0, 3 * 3600.0, -(2**32) / 1e6])
def test_a_chunk_read_while_a_step_is_suspected_says_so(step_s):
    """The first chunk after a step (a 32-bit microsecond wrap is one back) is read before the
    clock could see a run of updates agree on it: its mapping is not ready, and its uncertainty
    as large as the step; the mapping starts over once the step is sure."""
    host0 = time.monotonic() - 13.0  # all of it has arrived by now
    hub = Hub(offset_s=1000, steps=[(host0 + 10.0, step_s)], host0=host0)
    source = Arrivals()
    clock = Clock(source, period_s=lambda: 0.001)
    made, received, ticks = hub.updates(0, 12.0)
    before = made < host0 + 10.0
    source.add(received[before], ticks[before])
    ready = clock.refresh()
    assert ready.ready and not ready.suspect
    assert clock.for_chunk(samples_of(hub, made[before][-1])) is ready  # a chunk as expected: nothing to do
    after = np.flatnonzero(~before)
    first = after[0]
    source.add(received[first:first + 1], ticks[first:first + 1])
    m = clock.for_chunk(samples_of(hub, made[first]))
    assert not m.ready and m.suspect == "step" and m.uncertainty >= 0.9 * abs(step_s), m
    mapped = m.to_host(samples_of(hub, made[first]))
    assert np.abs(mapped - (made[first] - np.arange(10)[::-1] * 0.001)).max() <= m.uncertainty
    # the next updates agree: the step is sure, the mapping starts over from them
    source.add(received[first + 1:first + 40], ticks[first + 1:first + 40])
    m = clock.refresh()
    assert clock.steps == 1 and not m.suspect and not m.ready
    assert abs(m.to_host(ticks[first + 39:first + 40])[0] - made[first + 39]) < 0.005
    source.add(received[first + 40:], ticks[first + 40:])
    m = clock.refresh()
    assert m.ready and abs(m.to_host(ticks[-1:])[0] - made[-1]) < 0.005


@pytest.mark.parametrize("stop_at", [None, 0, 1_765_000_000_000_000])
def test_ticks_that_stand_still_make_the_clock_not_ready_and_are_logged_once(stop_at, caplog):
    """A hub clock that stops after 5 s (None), or ticks constant from the start (zero or any):
    one WARNING, not ready, ``suspect`` "stopped"; when the ticks move on, the mapping is back."""
    hub = Hub()
    source = Arrivals()
    clock = Clock(source, name="analog", period_s=lambda: 0.001)
    made, received, ticks = hub.updates(0, 10.0)
    if stop_at is None:
        ticks = np.where(made >= 5005.0, ticks[np.searchsorted(made, 5005.0)], ticks)
    else:
        ticks = np.full(ticks.size, stop_at, dtype=np.uint64)
    with caplog.at_level(logging.INFO, logger="plovan.sdk"):
        for i in range(0, made.size, 10):  # a refresh every 0.1 s
            source.add(received[i:i + 10], ticks[i:i + 10])
            m = clock.refresh()
            if stop_at is None and 5001.5 < made[i] < 5005.0:
                assert m.ready
        assert not m.ready and m.suspect == "stopped" and clock.suspect == "stopped"
        if stop_at is None:
            assert m.uncertainty > 4.0  # the frozen samples map 5 s off by now
        else:
            assert np.isnan(clock.to_host(ticks[:1])).all()  # no time can be estimated from one tick
        warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warnings) == 1 and warnings[0].getMessage().startswith("analog: hub clock stopped")
        if stop_at is None:  # it runs again, where it would have been
            more_made, more_received, more_ticks = hub.updates(10.0, 1.0)
            source.add(more_received, more_ticks)
            m = clock.refresh()
            assert m.ready and not m.suspect and clock.steps == 0
            assert abs(m.to_host(more_ticks[-1:])[0] - more_made[-1]) < 0.005
            assert "hub clock runs again" in caplog.text


def test_the_first_samples_are_mapped_with_the_nominal_rate():
    """One update of ten samples: its times from its arrival and the nominal rate (the ticks
    between samples over the sample period), not ready, a large uncertainty; without a sample
    period, nothing to map with until the line."""
    hub = Hub(offset_s=1000, drift_ppm=200)
    made, received, ticks = hub.updates(0, 2.0)
    source = Arrivals()
    clock = Clock(source, period_s=lambda: 0.001)
    assert clock.for_chunk(np.empty(0, np.uint64)) is NO_MAPPING
    source.add(received[:1], ticks[:1])
    first = samples_of(hub, made[0])
    m = clock.for_chunk(first)
    assert m.rate == pytest.approx(1e6, rel=1e-3) and not m.ready and m.uncertainty >= 0.01
    times = m.to_host(first)
    truth = made[0] - np.arange(10)[::-1] * 0.001
    assert np.isfinite(times).all() and np.abs(times - truth).max() < 0.003
    # from the updates alone (the ticks their newest samples advance by, over their samples)
    other = Clock(Arrivals(), period_s=lambda: 0.001)
    m = other.observe(received[:2], ticks[:2], [10, 10])
    assert m.rate == pytest.approx(1e6, rel=1e-3) and not m.ready
    # then the fit, once ready
    m = feed(other, received[2:], ticks[2:])
    assert m.ready and m.uncertainty < 0.002
    lone = Clock(Arrivals())
    lone.observe(received[:1], ticks[:1])
    assert np.isnan(lone.for_chunk(first).to_host(first)).all()


def test_chunks_whose_ticks_never_fit_do_not_make_every_read_refit():
    """A hub that stamps out of order (every chunk's ticks go back): each read still says so, but
    the clock looks at its updates at most once per LOOK_S, not at every read."""
    from plovan.sdk import clock as clock_module

    hub = Hub()
    source = Arrivals()
    clock = Clock(source, period_s=lambda: 0.001)
    made, received, ticks = hub.updates(0, 5.0)
    source.add(received, ticks)
    clock.refresh()
    refreshes = []
    real = clock.refresh
    clock.refresh = lambda: refreshes.append(1) or real()  # type: ignore[method-assign]
    backwards = samples_of(hub, made[-1])[::-1].copy()
    start = time.monotonic()
    for _ in range(200):
        assert clock.for_chunk(backwards).suspect == "step"
    elapsed = time.monotonic() - start
    assert 1 <= len(refreshes) <= 1 + elapsed / clock_module.LOOK_S
