"""The asyncio Client: the same paths as coroutines, and the event loop never blocked."""
from __future__ import annotations

import asyncio
import json
import time

import pytest

from hub import Hub
from plovan.sdk import CommandError, ConnectionClosed, HubError, aio, frames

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
                assert [c async for c in stream] == []

    run(main())


def test_a_failed_connect_raises_connection_error():
    async def main() -> None:
        with Hub(handshake="refuse") as h:
            with pytest.raises(ConnectionError, match="HTTP 403"):
                async with aio.Client(h.url):
                    pass

    run(main())
