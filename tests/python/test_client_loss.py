"""Both Clients against real loss: the simulated hub as a process that is killed, frozen and
started again on the same port. Reconnection (the same streams going on, a gap, no chunk across
it), a frozen hub noticed, a loss without reconnection raising with its cause, the program's own
close ending quietly, commands in flight failing."""
from __future__ import annotations

import asyncio
import logging
import threading
import time

import numpy as np
import pytest

from plovan.sdk import Client, ConnectionClosed, Reconnect, aio
from simhub_process import HubProcess

ANALOG = "urn:plovan.dev/module/simdev1/analog"
TIMEOUT = 10.0
FAST = Reconnect(delay=0.05, max_delay=0.5)


@pytest.fixture
def hub():
    with HubProcess() as h:
        yield h


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def check_chunks(chunks: list, period_us: int = 1000) -> int:
    """No chunk spans a gap: inside each chunk the samples are one period apart. Returns how
    many times two consecutive chunks are further apart than that (the gaps seen)."""
    gaps = 0
    last = None
    for chunk in chunks:
        ts = chunk.timestamps.astype(np.int64)
        assert np.all(np.diff(ts) == period_us), "a chunk spans a gap"
        if last is not None and ts[0] - last != period_us:
            gaps += 1
        last = ts[-1]
    return gaps


def until(check, timeout: float = TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


# -- the blocking Client ---------------------------------------------------------------------------

def test_a_restarted_hub_is_reconnected_and_the_same_stream_goes_on(hub, caplog):
    with caplog.at_level(logging.WARNING, logger="plovan.sdk"), Client(hub.url, reconnect=FAST) as client:
        stream = client.subscribe(ANALOG)
        client.subscribe_metadata(ANALOG)
        chunks = [stream.read(timeout=TIMEOUT)]
        hub.kill()
        until(lambda: client.close_reason is None and len(stream.gaps) == 1)
        hub.start()
        deadline = time.monotonic() + TIMEOUT
        after = 0
        while after < 300:
            assert time.monotonic() < deadline, "no data after the restart"
            chunk = stream.read(timeout=1.0)
            if len(chunk):
                chunks.append(chunk)
                after += len(chunk) if client.reconnects else 0
        assert not client.closed and client.close_reason is None
        assert client.reconnects == 1 and stream.reconnects == 1
        (start, end, cause), = stream.gaps
        assert end is not None and start < end and cause
        assert check_chunks(chunks) == 1
        assert [s.urn for s in client.subscriptions()["urn:plovan.dev/device/simdev1"]] == [ANALOG]
        assert len(client.metadata(ANALOG)) == 2  # asked for again
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert any("lost" in m and "reconnecting" in m for m in messages), messages
    assert any("re-established" in m for m in messages), messages


@pytest.mark.parametrize("how", ["kill", "stop"])
def test_without_reconnect_a_lost_connection_raises_with_its_cause(hub, how):
    client = Client(hub.url)
    stream = client.subscribe(ANALOG)
    stream.read(timeout=TIMEOUT)
    getattr(hub, how)()
    with pytest.raises(ConnectionClosed, match="lost") as e:
        for _ in stream:
            pass
    assert client.close_reason and client.close_reason in str(e.value)
    until(lambda: client.closed)
    with pytest.raises(ConnectionClosed, match=client.close_reason):
        client.command({"command": "digital_state"})
    client.close()
    assert client.close_reason  # the cause stays after close()


def test_the_programs_own_close_ends_iteration_quietly(hub):
    client = Client(hub.url, reconnect=True)
    stream = client.subscribe(ANALOG)
    got = []

    def consume() -> None:
        for chunk in stream:
            got.append(len(chunk))

    reader = threading.Thread(target=consume)
    reader.start()
    until(lambda: len(got) > 2)
    client.close()
    reader.join(TIMEOUT)
    assert not reader.is_alive() and client.close_reason is None and client.closed


@pytest.mark.parametrize("reconnect", [False, True])
def test_commands_in_flight_during_a_loss_fail(hub, reconnect):
    with Client(hub.url, reconnect=FAST if reconnect else False, liveness=None) as client:
        hub.freeze()
        errors = []

        def ask() -> None:
            try:
                client.command({"command": "digital_state"}, timeout=TIMEOUT)
            except Exception as e:
                errors.append(e)

        asking = threading.Thread(target=ask)
        asking.start()
        time.sleep(0.2)
        hub.kill()
        asking.join(TIMEOUT)
        assert len(errors) == 1 and isinstance(errors[0], ConnectionClosed), errors
        if reconnect:
            hub.start()
            until(lambda: client.reconnects == 1)
            assert client.command({"command": "digital_state"}).digital_mask == 255


def test_a_frozen_hub_is_noticed_within_liveness(hub):
    with Client(hub.url, liveness=1.0) as client:
        stream = client.subscribe(ANALOG)
        stream.read(timeout=TIMEOUT)
        hub.freeze()
        start = time.monotonic()
        with pytest.raises(ConnectionClosed):
            while time.monotonic() - start < TIMEOUT:
                stream.read(timeout=0.5)
        assert time.monotonic() - start < 1.0 + 3.0
        assert "ping" in (client.close_reason or "")


def test_reconnection_gives_up_after_max_attempts(hub):
    with Client(hub.url, reconnect=Reconnect(delay=0.01, max_delay=0.05, max_attempts=3)) as client:
        stream = client.subscribe(ANALOG)
        hub.kill()
        with pytest.raises(ConnectionClosed, match="3 attempts"):
            for _ in stream:
                pass
        assert client.closed and "3 attempts" in (client.close_reason or "")


# -- the asyncio Client ----------------------------------------------------------------------------

def test_aio_reconnects_and_the_same_stream_goes_on(hub):
    async def main() -> None:
        async with aio.Client(hub.url, reconnect=FAST) as client:
            stream = await client.subscribe(ANALOG)
            chunks = [await stream.read(timeout=TIMEOUT)]
            hub.kill()
            hub.start()
            deadline = time.monotonic() + TIMEOUT
            after = 0
            while after < 300:
                assert time.monotonic() < deadline, "no data after the restart"
                chunk = await stream.read(timeout=1.0)
                if len(chunk):
                    chunks.append(chunk)
                    after += len(chunk) if client.reconnects else 0
            assert stream.reconnects == 1 and len(stream.gaps) == 1 and check_chunks(chunks) == 1

    run(main())


def test_aio_loss_raises_and_own_close_ends_quietly(hub):
    async def main() -> None:
        client = await aio.Client(hub.url).open()
        stream = await client.subscribe(ANALOG)
        await stream.read(timeout=TIMEOUT)
        waiting = asyncio.ensure_future(client.command({"command": "digital_state"}))
        hub.freeze()
        await asyncio.sleep(0.1)
        hub.kill()
        with pytest.raises(ConnectionClosed):
            await waiting
        with pytest.raises(ConnectionClosed, match="lost"):
            async for _ in stream:
                pass
        assert client.close_reason
        await client.close()

        hub.start()
        async with aio.Client(hub.url) as client:
            stream = await client.subscribe(ANALOG)
            iterating = asyncio.ensure_future(_count(stream))
            await asyncio.sleep(0.3)
            await client.close()
            assert await asyncio.wait_for(iterating, TIMEOUT) > 0
            assert client.close_reason is None

    run(main())


async def _count(stream) -> int:
    n = 0
    async for chunk in stream:
        n += len(chunk)
    return n


def test_aio_frozen_hub_is_noticed(hub):
    async def main() -> None:
        async with aio.Client(hub.url, liveness=1.0) as client:
            stream = await client.subscribe(ANALOG)
            await stream.read(timeout=TIMEOUT)
            hub.freeze()
            with pytest.raises(ConnectionClosed, match="ping"):
                await asyncio.wait_for(_count(stream), TIMEOUT)

    run(main())
