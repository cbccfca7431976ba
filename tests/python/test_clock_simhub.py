"""A stream's clock against the simulated hub's drifting, offset clock with delivery jitter: the
mapped time of the newest sample is the host time it was made at, and chunks carry host times."""
from __future__ import annotations

import asyncio
import logging
import subprocess
import sys
import time

import numpy as np
import pytest

from plovan.sdk import Client, aio, simhub

ANALOG = "urn:plovan.dev/module/simdev1/analog"
TIMEOUT = 5.0


@pytest.mark.native_speed("the fitted rate within 150 ppm after 5 s of updates whose delays the emulated CPU stretches")
@pytest.mark.timeout(120)
@pytest.mark.parametrize("tick_hz", [1e6, 1e9])
def test_the_mapping_finds_the_hub_clock(tick_hz):
    """After 5 s the newest sample maps to within 5 ms of when it was made and the rate is
    within 150 ppm; after 10 s within 50 ppm, for every chunk read since. On arrivals with this
    hub's schedule (2 ms of jitter on updates every 10 ms, the newest sample up to 1 ms old) the
    rate is within 50 ppm after 5 s (test_clock.py, bench/clock_fit.py); here the delays also
    move with the load of the machine (the hub runs in this process: a busy moment delays all
    its updates by a few tenths of a millisecond for a while), which 5 s of updates cannot tell
    from drift (up to about 90 ppm seen at 5 s)."""
    with simhub.BackgroundHub(clock_offset=1000.0, clock_drift_ppm=200.0, tick_hz=tick_hz, jitter_ms=2.0) as hub, \
            Client(hub.url) as client:
        hub_clock = hub.hub.clock
        stream = client.subscribe(ANALOG, rate_us=1000)
        start = time.monotonic()
        chunks = []
        while time.monotonic() - start < 5.0:
            chunks.append(stream.read(timeout=TIMEOUT))
        clock = stream.clock
        assert clock.ready and clock.steps == 0
        newest = chunks[-1].timestamps[-1:]
        made_at = hub_clock.host_time(newest)[0]
        assert abs(clock.to_host(newest)[0] - made_at) < 0.005, clock
        assert abs(clock.rate / hub_clock.rate - 1) < 150e-6, clock
        assert 0 < clock.uncertainty < 0.005
        while time.monotonic() - start < 10.0:
            chunks.append(stream.read(timeout=TIMEOUT))
        newest = chunks[-1].timestamps[-1:]
        assert abs(clock.to_host(newest)[0] - hub_clock.host_time(newest)[0]) < 0.005, clock
        assert abs(clock.rate / hub_clock.rate - 1) < 50e-6, clock
        # every chunk keeps the mapping it was read with: all the later ones have times close
        # to when their samples were made
        late = [c for c in chunks if c.clock is not None and c.clock.ready]
        assert late and all(c.clock is not None for c in chunks[5:])
        for c in late[-20:]:
            made = hub_clock.host_time(c.timestamps)
            assert np.abs(c.host_timestamps - made).max() < 0.005
        # the mapped period over the last two seconds (ticks are whole: one pair of samples says little)
        ticks = np.concatenate([c.timestamps for c in chunks])[-2001:]
        span = clock.to_host(ticks[-1:])[0] - clock.to_host(ticks[:1])[0]
        assert span / 2000 == pytest.approx(1e-3, rel=50e-6)


def test_chunks_made_before_any_update_have_no_times_and_latest_has_them(sim_hub):
    with Client(sim_hub.url) as client:
        stream = client.subscribe(ANALOG)
        empty = stream.read(timeout=0)
        assert empty.host_timestamps.shape == (len(empty),)
        deadline = time.monotonic() + TIMEOUT
        while not stream.clock.ready and time.monotonic() < deadline:
            stream.read(timeout=TIMEOUT)
        while stream.buffered < 10 and time.monotonic() < deadline:
            time.sleep(0.01)
        latest = stream.latest(10)
        assert latest.clock is not None and latest.clock.ready
        assert np.isfinite(latest.host_timestamps).all()
        assert abs(latest.host_timestamps[-1] - time.monotonic()) < 0.1


def test_the_aio_stream_has_the_clock(sim_hub):
    async def main() -> None:
        async with aio.Client(sim_hub.url) as client:
            stream = await client.subscribe(ANALOG)
            assert not stream.clock.ready  # nothing read yet
            chunk = await stream.read(timeout=TIMEOUT)
            assert chunk.clock is not None
            deadline = time.monotonic() + TIMEOUT
            while not stream.clock.ready and time.monotonic() < deadline:
                chunk = await stream.read(timeout=TIMEOUT)
            assert np.isfinite(chunk.host_timestamps).all()

    asyncio.run(main())


@pytest.mark.parametrize("args, message", [
    (["--tick-hz", "0"], "positive number of ticks"),
    (["--clock-drift-ppm", "1e6"], "less than 100,000 ppm"),
    (["--jitter-ms", "-1"], "between 0 and 60,000 ms"),
    (["--tick-hz", "1e12"], "64-bit ticks"),
])
def test_the_hub_rejects_clocks_it_cannot_have(args, message):
    done = subprocess.run([sys.executable, "-m", "plovan.sdk.simhub", "--port", "0", "--duration", "0.1", *args],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and message in done.stderr


def test_the_default_clock_stamps_wall_clock_microseconds(sim_hub):
    with Client(sim_hub.url) as client:
        chunk = client.subscribe(ANALOG, rate_us=1000).read(timeout=TIMEOUT)
        assert abs(int(chunk.timestamps[-1]) / 1e6 - time.time()) < 1.0


def true_times(hub_clock: simhub.HubClock, ticks: np.ndarray, shift_s: float, read_at: float) -> np.ndarray:
    """When the simulated hub made the samples of `ticks`, each stamped before or after its clock
    stepped by `shift_s` (whichever puts it within the seconds before it was read)."""
    before = hub_clock.host_time(ticks)
    after = hub_clock.host_time((ticks.astype(np.int64) - round(shift_s * hub_clock.tick_hz)).astype(np.uint64))
    return np.where(np.abs(before - read_at) < np.abs(after - read_at), before, after)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("step_s", [-5.0, 3 * 3600.0, -(2**32) / 1e6])
def test_chunks_read_after_a_step_of_the_hub_clock_say_how_far_off_they_may_be(step_s, caplog):
    """The hub's clock steps back 5 s, forward 3 h, or back by a 32-bit microsecond wrap: every
    chunk whose host times are off says so (not ready, an uncertainty at least as large), and
    the mapping starts over within a second."""
    with simhub.BackgroundHub() as hub, Client(hub.url) as client:
        stream = client.subscribe(ANALOG, rate_us=1000)
        deadline = time.monotonic() + TIMEOUT
        while not stream.clock.ready:
            assert time.monotonic() < deadline
            stream.read(timeout=TIMEOUT)
        stream.read(timeout=0)
        hub.hub.clock.step(step_s)
        stepped_at = time.monotonic()
        checked = 0
        while time.monotonic() - stepped_at < 2.0:
            chunk = stream.read(timeout=TIMEOUT)
            read_at = time.monotonic()
            if not len(chunk):
                continue
            off = np.abs(chunk.host_timestamps - true_times(hub.hub.clock, chunk.timestamps, step_s, read_at)).max()
            if off > 0.05:
                assert not chunk.clock.ready and chunk.clock.uncertainty >= off, (off, chunk.clock)
                checked += 1
        assert checked, "no chunk was read with the mapping of before the step"
        assert stream.clock.steps == 1 and stream.clock.ready
        newest = chunk.timestamps[-1:]
        assert abs(stream.clock.to_host(newest)[0] - true_times(hub.hub.clock, newest, step_s, read_at)[0]) < 0.005
        (line,) = [r.getMessage() for r in caplog.records if "stepped" in r.getMessage()]
        assert "came late" not in line  # the mapping was more than a few seconds old


@pytest.mark.timeout(60)
@pytest.mark.parametrize("frozen", [None, 0])
def test_a_hub_clock_that_stops_is_told(frozen, caplog):
    """The hub's clock stops while data keeps coming (None), or its ticks are zero from the start:
    one WARNING, the clock not ready, and chunks say so; a clock that runs again is followed."""
    with simhub.BackgroundHub() as hub, Client(hub.url) as client:
        if frozen is not None:
            hub.hub.clock.stop(frozen)
        stream = client.subscribe(ANALOG, rate_us=1000)
        deadline = time.monotonic() + TIMEOUT
        while frozen is None and not stream.clock.ready:
            assert time.monotonic() < deadline
            stream.read(timeout=TIMEOUT)
        if frozen is None:
            hub.hub.clock.stop()
        stopped_at = time.monotonic()
        while time.monotonic() - stopped_at < 1.5:
            chunk = stream.read(timeout=TIMEOUT)
        assert not chunk.clock.ready and chunk.clock.suspect == "stopped" and stream.clock.suspect == "stopped"
        if frozen is None:
            assert chunk.clock.uncertainty > 0.5
        else:
            assert np.isnan(chunk.host_timestamps).all()
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warnings) == 1 and "hub clock stopped" in warnings[0], warnings
        if frozen is None:
            hub.hub.clock.run()
            ran_at = time.monotonic()
            while time.monotonic() - ran_at < 1.0:
                chunk = stream.read(timeout=TIMEOUT)
            assert chunk.clock.ready and stream.clock.steps == 0
            made = hub.hub.clock.host_time(chunk.timestamps)
            assert np.abs(chunk.host_timestamps - made).max() < 0.005


def test_the_first_chunk_has_host_times(caplog):
    """From the first sample: times estimated from the first arrivals and the nominal rate, within
    a few milliseconds of when the samples were made; the chunk says it is an estimate."""
    with simhub.BackgroundHub(clock_offset=1000.0, clock_drift_ppm=200.0) as hub, Client(hub.url) as client:
        stream = client.subscribe(ANALOG, rate_us=1000)
        chunk = stream.read(timeout=TIMEOUT)
        assert len(chunk) and chunk.clock is not None
        assert not chunk.clock.ready and chunk.clock.uncertainty >= 0.01
        times = chunk.host_timestamps
        assert np.isfinite(times).all()
        assert np.abs(times - hub.hub.clock.host_time(chunk.timestamps)).max() < 0.01
        assert np.all(np.diff(times) > 0)
