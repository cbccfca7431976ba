"""The Client against a hub built on the websockets library, which expects of a client what RFC 6455
asks: a Pong for each of its keepalive Pings, and a Close in answer to its Close."""
from __future__ import annotations

import asyncio
import threading
import time

import pytest

websockets = pytest.importorskip("websockets")
from websockets.asyncio.client import connect  # noqa: E402
from websockets.asyncio.server import serve  # noqa: E402
from websockets.protocol import State  # noqa: E402

from plovan.sdk import Client, ConnectionClosed  # noqa: E402

ANALOG = "urn:plovan.dev/module/simdev1/analog"
TIMEOUT = 5.0
PING = 0.5  # the hub's ping interval and ping timeout (20 s each by default)


class Relay:
    """A hub on the websockets library in front of the simulated hub: every message of each
    connection goes on, unchanged, over a connection of its own to the simulated hub. Its own side
    runs the library's keepalive (a Ping every `PING` s, the connection closed with 1011 when no
    Pong came within `PING` s) and waits at most a second for the answer to a Close."""

    def __init__(self, upstream: str) -> None:
        self.upstream = upstream
        self.connections: list = []
        self.loop = asyncio.new_event_loop()
        self.port = 0
        started = threading.Event()

        async def start():
            return await serve(self._relay, "127.0.0.1", 0, ping_interval=PING, ping_timeout=PING,
                               close_timeout=1.0, max_size=None, compression=None)

        def run() -> None:
            asyncio.set_event_loop(self.loop)
            server = self.loop.run_until_complete(start())
            self.port = server.sockets[0].getsockname()[1]
            started.set()
            try:
                self.loop.run_forever()
            finally:
                server.close()
                self.loop.run_until_complete(server.wait_closed())
                self.loop.close()

        self.thread = threading.Thread(target=run, name="websockets-hub", daemon=True)
        self.thread.start()
        assert started.wait(TIMEOUT)

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/"

    async def _relay(self, hub_side) -> None:
        self.connections.append(hub_side)
        async with connect(self.upstream, ping_interval=None, max_size=None, compression=None) as sim:

            async def pipe(source, sink) -> None:
                async for message in source:
                    await sink.send(message)

            tasks = [asyncio.create_task(pipe(sim, hub_side)), asyncio.create_task(pipe(hub_side, sim))]
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    def close(self, code: int, reason: str) -> tuple[float, list]:
        """Closes every connection with a Close frame: the seconds the closing handshakes took, and
        the Close each got in answer, as (code, reason), or None."""

        async def close_all() -> tuple[float, list]:
            start = time.monotonic()
            await asyncio.gather(*(c.close(code, reason) for c in self.connections))
            answers = [c.protocol.close_rcvd for c in self.connections]
            return time.monotonic() - start, [(a.code, a.reason) if a else None for a in answers]

        return asyncio.run_coroutine_threadsafe(close_all(), self.loop).result(TIMEOUT)

    def stop(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)


@pytest.fixture
def relay(sim_hub):
    r = Relay(sim_hub.url)
    yield r
    r.stop()


def test_a_reading_client_answers_the_hubs_keepalive_and_stays_connected(relay):
    with Client(relay.url) as client:
        stream = client.subscribe(ANALOG)
        start = last_data = time.monotonic()
        while time.monotonic() - start < 6 * PING:  # several Pings, each with its time limit passed
            if len(stream.read(timeout=TIMEOUT)):
                last_data = time.monotonic()
        assert time.monotonic() - last_data < PING  # the data still flows
        (hub_side,) = relay.connections
        assert hub_side.state is State.OPEN and hub_side.latency > 0  # the hub has seen Pongs
        assert client.close_reason is None


def test_a_hubs_close_ends_the_client_at_once_with_the_hubs_code_and_reason(relay):
    reason = "the hub restarts for maintenance"
    ended = f"the hub closed the connection with a Close frame, code 1001: {reason}"
    with Client(relay.url) as client:
        stream = client.subscribe(ANALOG)
        stream.read(timeout=TIMEOUT)
        start = time.monotonic()
        took, answers = relay.close(1001, reason)
        assert answers == [(1001, "")] and took < 0.5  # answered, not waited for up to a second
        with pytest.raises(ConnectionClosed, match=ended):
            while time.monotonic() - start < TIMEOUT:
                stream.read(timeout=0.1)
        assert time.monotonic() - start < 1.0
        assert client.close_reason == ended
