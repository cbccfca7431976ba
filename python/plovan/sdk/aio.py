"""The Client for asyncio: the same connection, requests, commands and streams, as coroutines
that never block the event loop.

    from plovan.sdk import aio

    async with aio.Client("ws://127.0.0.1:8765/") as hub:
        stream = await hub.subscribe("urn:plovan.dev/module/simdev1/analog")
        async for chunk in stream:
            ...
"""
from __future__ import annotations

import asyncio
import concurrent.futures
from typing import Any, AsyncIterator, Dict, List, Mapping, Optional, Sequence, Set, Tuple, Union

from plovan.sdk import _sdk, _stream
from plovan.sdk import client as _client
from plovan.sdk._chunk import Chunk
from plovan.sdk.clock import Clock
from plovan.sdk.errors import ConnectionClosed, HubError

__all__ = ["Client", "Stream"]


async def _answer(future: "concurrent.futures.Future[Any]", timeout: Optional[float], what: str) -> Any:
    try:
        return await asyncio.wait_for(asyncio.wrap_future(future), timeout)
    except asyncio.TimeoutError:
        raise TimeoutError(f"no answer to {what} within {timeout} s") from None


class Client:
    """A connection to the hub at `url`; open it with ``async with`` or ``await client.open()``.
    Raises ConnectionError with the reason when the handshake fails within `timeout`."""

    def __init__(self, url: str, *, timeout: float = 5.0) -> None:
        self.url = url
        self.timeout = timeout
        self._sync: Optional[_client.Client] = None

    async def open(self) -> "Client":
        """Connects (the handshake runs on a worker thread)."""
        if self._sync is None:
            self._sync = await asyncio.get_running_loop().run_in_executor(
                None, lambda: _client.Client(self.url, timeout=self.timeout))
        return self

    @property
    def sync(self) -> _client.Client:
        """The underlying blocking Client."""
        if self._sync is None:
            raise ConnectionClosed("the client is not open: use `async with` or `await client.open()`")
        return self._sync

    @property
    def closed(self) -> bool:
        return self._sync is None or self._sync.closed

    async def close(self) -> None:
        if self._sync is not None:
            await asyncio.get_running_loop().run_in_executor(None, self._sync.close)

    async def __aenter__(self) -> "Client":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def _request(self, method: str, **body: Any) -> _sdk.Response:
        sync = self.sync
        key, future = sync._submit_request(method, **body)
        try:
            response: _sdk.Response = await _answer(future, sync.timeout, method)
        finally:
            sync._forget(key)
        if not response.success:
            raise HubError(response.failure_reason or f"{method} failed")
        return response

    async def devices(self) -> Dict[str, List[str]]:
        """The hub's devices: device URN -> the URNs of its plugins seen so far."""
        response = await self._request("listdevices")
        plugins = [m for m in self.sync._modules.values() if isinstance(m, _sdk.Plugin)]
        return {dev: [p.urn for p in plugins if p.device_urn == dev] for dev in (response.subs or {})}

    async def subscriptions(self) -> Dict[str, List[_sdk.Subscription]]:
        return dict((await self._request("listsubscriptions")).subs or {})

    @property
    def modules(self) -> Dict[str, _client.Description]:
        return self.sync.modules

    def metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        return self.sync.metadata(module_urn)

    async def subscribe_metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        await self._request("metadatasubscribe", meta=_sdk.MetadataSubscription(module_urn))
        return self.sync.metadata(module_urn)

    async def subscribe(self, module_urn: str, *, rate_us: int = 0, fields: Optional[Sequence[str]] = None,
                        buffer_samples: Optional[int] = None) -> "Stream":
        """As :meth:`plovan.sdk.Client.subscribe`."""
        if rate_us < 0:
            raise ValueError("rate_us must not be negative")
        sync = self.sync
        sub = _sdk.Subscription(module_urn, rate_us, list(fields or []), False)
        stream, created = sync._open_stream(module_urn, buffer_samples)
        try:
            await self._request("subscribe", sub=sub)
        except BaseException:
            if created:
                sync._drop_stream(stream)
            raise
        stream.subscribed = True
        stream._size_for_rate(rate_us)
        return Stream(self, stream)

    def stream(self, module_urn: str, *, buffer_samples: Optional[int] = None) -> "Stream":
        """As :meth:`plovan.sdk.Client.stream` (sends nothing, so not a coroutine)."""
        return Stream(self, self.sync.stream(module_urn, buffer_samples=buffer_samples))

    async def command(self, command: Union[Mapping[str, Any], str], *, timeout: float = 5.0) -> Any:
        """As :meth:`plovan.sdk.Client.command`."""
        sync = self.sync
        key, name, future = sync._submit_command(command)
        try:
            response = await _answer(future, timeout, f"the command {name!r}")
        finally:
            sync._forget(key)
        return sync._command_result(response)


# The coroutines of one event loop waiting for one buffer: the loop watches the buffer's wakeup
# descriptor (written by the native feeding side, which runs no Python) while any of them waits.
_watches: Dict[Tuple[asyncio.AbstractEventLoop, _stream.Buffer], Set["asyncio.Future[None]"]] = {}


async def _until_ready(loop: asyncio.AbstractEventLoop, buffer: _stream.Buffer, timeout: Optional[float]) -> None:
    """Returns when samples may be buffered or the buffer has closed, or after `timeout` seconds."""
    if not buffer.arm():  # something is there already
        return
    fd = buffer.fileno()
    key = (loop, buffer)
    waiting = _watches.get(key)
    if waiting is None:
        waiting = _watches[key] = set()

        def ready(waiting: Set["asyncio.Future[None]"] = waiting) -> None:
            buffer.clear_wakeup()
            if _watches.get(key) is waiting:
                del _watches[key]
                loop.remove_reader(fd)
            for future in waiting:
                if not future.done():
                    future.set_result(None)

        try:
            loop.add_reader(fd, ready)
        except NotImplementedError:  # a loop without add_reader: wait on a worker thread
            del _watches[key]
            await loop.run_in_executor(None, buffer.wait, timeout)
            return
    woken: "asyncio.Future[None]" = loop.create_future()
    waiting.add(woken)
    try:
        await asyncio.wait_for(woken, timeout)
    except asyncio.TimeoutError:
        pass
    finally:
        waiting.discard(woken)
        if not waiting and _watches.get(key) is waiting:
            del _watches[key]
            loop.remove_reader(fd)


class Stream:
    """A module's samples for asyncio: ``await read()``, ``async for chunk in stream``."""

    def __init__(self, client: Client, stream: _client.Stream) -> None:
        self._client = client
        self.sync = stream
        self.module_urn = stream.module_urn

    @property
    def dropped(self) -> int:
        return self.sync.dropped

    @property
    def closed(self) -> bool:
        return self.sync.closed

    @property
    def clock(self) -> Clock:
        """As :attr:`plovan.sdk.Stream.clock`."""
        return self.sync.clock

    def latest(self, n: int) -> Chunk:
        return self.sync.latest(n)

    async def read(self, max_samples: Optional[int] = None, timeout: Optional[float] = None) -> Chunk:
        """As :meth:`plovan.sdk.Stream.read`, waiting on the event loop."""
        if max_samples is not None and max_samples < 1:
            raise ValueError("max_samples must be at least 1")
        stream = self.sync
        buffer = stream._buffer
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            stream.clock.before_read(len(buffer) == 0)
            chunk = buffer.take(max_samples)
            stream._log_losses()
            if chunk is None:
                raise ConnectionClosed(f"the stream of {self.module_urn} has ended")
            left = None if deadline is None else deadline - loop.time()
            if len(chunk) or (left is not None and left <= 0):
                chunk.clock = stream.clock.for_chunk()
                return chunk
            await _until_ready(loop, buffer, left)

    def __aiter__(self) -> AsyncIterator[Chunk]:
        return self._chunks()

    async def _chunks(self) -> AsyncIterator[Chunk]:
        while True:
            try:
                yield await self.read()
            except ConnectionClosed:
                return

    async def close(self) -> None:
        """As :meth:`plovan.sdk.Stream.close`."""
        client, stream = self._client, self.sync
        stream._client._drop_stream(stream)
        if stream.subscribed and not client.closed:
            stream.subscribed = False
            try:
                await client._request("unsubscribe", urn=self.module_urn)
            except ConnectionClosed:
                pass
