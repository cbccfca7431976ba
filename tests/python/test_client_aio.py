"""The asyncio Client: the same paths as coroutines, and the event loop never blocked."""
from __future__ import annotations

import asyncio
import json
import time

import numpy as np
import pytest

from hub import Hub
from plovan.sdk import CommandError, ConnectionClosed, HubError, aio
from plovan.sdk.sim import frames, wire

ANALOG = "urn:plovan.dev/module/simdev1/analog"
TIMEOUT = 5.0


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_stream_and_commands(sim_hub):
    async def main() -> None:
        ticks = 0

        async def ticker() -> None:
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        tick = asyncio.create_task(ticker())
        async with aio.Client(sim_hub.url) as hub:
            assert await hub.devices() == {"urn:plovan.dev/device/simdev1": []}
            stream = await hub.subscribe(ANALOG)
            samples = 0
            start = time.monotonic()
            async for chunk in stream:
                samples += len(chunk)
                if samples >= 500:
                    break
            assert time.monotonic() - start < 3.0
            assert ticks >= 10  # the loop ran while the reads waited
            answers = await asyncio.gather(*(hub.command({"command": "state", "state": str(i)}) for i in range(5)))
            assert answers == [str(i) for i in range(5)]
            with pytest.raises(CommandError):
                await hub.command({"command": "fail"})
            with pytest.raises(HubError):
                await hub.subscribe("urn:plovan.dev/module/simdev1/nothing")
            await stream.close()
            assert await hub.subscriptions() == {}
        tick.cancel()

    run(main())


def test_read_timeout_command_timeout_and_the_end():
    async def main() -> None:
        with Hub() as h:
            async with aio.Client(h.url) as hub:
                peer = h.accept()
                stream = hub.stream("urn:plovan.dev/module/dev01/amp")
                start = time.monotonic()
                assert len(await stream.read(timeout=0.2)) == 0
                assert 0.15 < time.monotonic() - start < 2.0
                with pytest.raises(TimeoutError):
                    await hub.command({"command": "slow"}, timeout=0.2)
                assert peer.recv().opcode == frames.TEXT
                waiting = asyncio.ensure_future(hub.command({"command": "pending"}))
                cmd = json.loads((await asyncio.get_running_loop().run_in_executor(None, peer.recv)).payload)
                assert cmd["command"] == "pending"
                reading = asyncio.ensure_future(stream.read())
                peer.close()
                with pytest.raises(ConnectionClosed):
                    await waiting
                with pytest.raises(ConnectionClosed):
                    await reading
                with pytest.raises(ConnectionClosed, match="lost"):  # a loss is never a quiet end
                    assert [c async for c in stream] == []
                assert hub.close_reason

    run(main())


def test_readers_wake_without_a_callback_on_the_feeding_thread(monkeypatch):
    """Two coroutines wait on one stream; data arrives; both wake through the loop's watch of the
    buffer's descriptor, with nothing scheduled on the loop from another thread."""
    amp = "urn:plovan.dev/module/dev01/amp"
    x = "urn:plovan.dev/field/dev01/amp/x"

    async def main() -> None:
        with Hub() as h:
            async with aio.Client(h.url) as hub:
                peer = h.accept()
                peer.send_binary(wire.module_update("urn:plovan.dev/device/dev01",
                                                    [wire.Module(amp, 1000, [wire.Field(x)])]))
                stream = hub.stream(amp)
                loop = asyncio.get_running_loop()

                def no_threadsafe_calls(*args, **kw):
                    raise AssertionError("a callback was scheduled from another thread")

                monkeypatch.setattr(loop, "call_soon_threadsafe", no_threadsafe_calls)
                readers = [asyncio.ensure_future(stream.read(max_samples=1, timeout=TIMEOUT)) for _ in range(2)]
                await asyncio.sleep(0.05)
                assert not any(r.done() for r in readers)
                store = wire.store([7, 8], [wire.number_column(np.array([1.0, 2.0], np.float32))])
                peer.send_binary(wire.data_update(amp, store))
                chunks = await asyncio.gather(*readers)
                monkeypatch.undo()
                assert sorted(c.timestamps.tolist()[0] for c in chunks) == [7, 8]

    run(main())


def test_a_failed_connect_raises_connection_error():
    async def main() -> None:
        with Hub(handshake="refuse") as h:
            with pytest.raises(ConnectionError, match="HTTP 403"):
                async with aio.Client(h.url):
                    pass

    run(main())


def test_a_loop_closed_while_a_read_waits_is_not_kept_alive():
    import gc
    import weakref

    with Hub() as h:
        loop = asyncio.new_event_loop()
        client = aio.Client(h.url)
        loop.run_until_complete(client.open())
        h.accept()
        stream = client.stream("urn:plovan.dev/module/dev01/amp")
        reading = loop.create_task(stream.read())
        loop.run_until_complete(asyncio.sleep(0.05))
        assert not reading.done()
        loop.close()  # the read never finishes
        gone = weakref.ref(loop)
        del loop, reading
        gc.collect()
        assert gone() is None
        client.session.close()
        assert client.session.ended.wait(TIMEOUT)


def test_an_aio_client_dropped_without_close_is_closed_by_the_collector():
    import gc

    async def open_and_forget(url: str) -> None:
        await aio.Client(url).open()

    with Hub() as h:
        with pytest.warns(ResourceWarning, match="unclosed plovan.sdk client"):
            run(open_and_forget(h.url))
            gc.collect()
        assert h.accept().wait_closed() == []
