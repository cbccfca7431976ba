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
import weakref
from typing import Any, AsyncIterator, Dict, List, Mapping, Optional, Sequence, TypeVar, Union, cast

from plovan.sdk import _control, _platform, _sdk, _stream
from plovan.sdk._chunk import Chunk
from plovan.sdk._session import (Description, Reconnect, Session, Steps, byte_limit, collected, new_session,
                                subscription)
from plovan.sdk._streams import StreamState, StreamView, check_read
from plovan.sdk.errors import ConnectionClosed

__all__ = ["Client", "Stream"]

_T = TypeVar("_T")


async def _answer(future: "concurrent.futures.Future[Any]", timeout: Optional[float], what: str) -> Any:
    try:
        return await asyncio.wait_for(asyncio.wrap_future(future), timeout)
    except asyncio.TimeoutError:
        raise TimeoutError(f"no answer to {what} within {timeout} s") from None


async def _run(steps: Steps[_T]) -> _T:
    """Runs the session's steps, awaiting each answer on the event loop."""
    try:
        wait = next(steps)
        while True:
            try:
                answer = await _answer(*wait)
            except BaseException as error:  # cancelled included: the steps roll back what they began
                wait = steps.throw(error)
            else:
                wait = steps.send(answer)
    except StopIteration as done:
        return cast(_T, done.value)
    finally:
        steps.close()


class Client:
    """A connection to the hub at `url`; open it with ``async with`` or ``await client.open()``.
    Raises ConnectionError with the reason when the handshake fails within `timeout`. The options
    are those of :class:`plovan.sdk.Client`."""

    def __init__(self, url: str, *, timeout: float = 5.0, liveness: Optional[float] = 10.0,
                 reconnect: Union[bool, Reconnect] = False, max_message_bytes: Optional[int] = None,
                 max_buffered_bytes: Optional[int] = None, max_module_bytes: Optional[int] = None,
                 max_frame_bytes: Optional[int] = None) -> None:
        self.url = url
        for name, value in (("max_frame_bytes", max_frame_bytes), ("max_message_bytes", max_message_bytes),
                            ("max_buffered_bytes", max_buffered_bytes), ("max_module_bytes", max_module_bytes)):
            byte_limit(name, value)  # refused here, as the sync Client refuses them, not at open()
        self._options = (timeout, liveness, reconnect, max_message_bytes, max_buffered_bytes, max_module_bytes,
                         max_frame_bytes)
        self._timeout = timeout
        self._session: Optional[Session] = None
        self._finalizer: "Optional[weakref.finalize[Any, Any]]" = None

    async def open(self) -> "Client":
        """Connects (the handshake is waited for on a worker thread)."""
        if self._session is None:
            session = new_session(self.url, *self._options)
            try:
                await asyncio.get_running_loop().run_in_executor(None, _control.connect, session, self._timeout)
            except BaseException:
                # Cancelled (a timeout around open()) or failed: the connect on the worker thread
                # ends the connection it started, at once or as soon as its handshake is over.
                session.close()
                raise
            self._session = session
            self._finalizer = weakref.finalize(self, collected, session)
            self._finalizer.atexit = False
        return self

    @property
    def session(self) -> Session:
        if self._session is None:
            raise ConnectionClosed("the client is not open: use `async with` or `await client.open()`")
        return self._session

    @property
    def timeout(self) -> float:
        return self._timeout if self._session is None else self._session.timeout

    @property
    def closed(self) -> bool:
        return self._session is None or self._session.closed

    @property
    def close_reason(self) -> Optional[str]:
        """As :attr:`plovan.sdk.Client.close_reason`."""
        return None if self._session is None else self._session.close_reason

    @property
    def reconnects(self) -> int:
        return 0 if self._session is None else self._session.reconnects

    @property
    def losses(self) -> Dict[str, int]:
        return {} if self._session is None else self._session.losses()

    @property
    def answer_problems(self) -> Dict[str, int]:
        return {} if self._session is None else dict(self._session.answer_problems)

    @property
    def modules_not_kept(self) -> int:
        return 0 if self._session is None else self._session.modules_not_kept

    @property
    def unrouted(self) -> int:
        return 0 if self._session is None else self._session.unrouted()

    async def close(self) -> None:
        """As :meth:`plovan.sdk.Client.close`, waiting on a worker thread."""
        session = self._session
        if session is None:
            return
        if self._finalizer is not None:
            self._finalizer.detach()
        if session.close() or not session.closed:
            await asyncio.get_running_loop().run_in_executor(None, session.ended.wait, session.timeout)

    async def __aenter__(self) -> "Client":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def devices(self) -> Dict[str, List[str]]:
        """The hub's devices: device URN -> the URNs of its plugins seen so far."""
        return await _run(self.session.devices())

    async def subscriptions(self) -> Dict[str, List[_sdk.Subscription]]:
        return await _run(self.session.subscriptions())

    @property
    def modules(self) -> Dict[str, Description]:
        return dict(self.session.modules)

    def metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        return self.session.metadata_of(module_urn)

    async def subscribe_metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        return await _run(self.session.subscribe_metadata(module_urn))

    async def subscribe(self, module_urn: str, *, rate_us: int = 0, fields: Optional[Sequence[str]] = None,
                        buffer_samples: Optional[int] = None,
                        buffer_bytes: Optional[int] = None) -> "Stream":
        """As :meth:`plovan.sdk.Client.subscribe`."""
        sub = subscription(module_urn, rate_us, fields)
        return Stream(self, await _run(self.session.subscribe(sub, buffer_samples, buffer_bytes)))

    def stream(self, module_urn: str, *, buffer_samples: Optional[int] = None,
               buffer_bytes: Optional[int] = None) -> "Stream":
        """As :meth:`plovan.sdk.Client.stream` (sends nothing, so not a coroutine)."""
        return Stream(self, self.session.stream(module_urn, buffer_samples, buffer_bytes))

    async def command(self, command: Union[Mapping[str, Any], str], *, timeout: Optional[float] = None) -> Any:
        """As :meth:`plovan.sdk.Client.command`."""
        return await _run(self.session.command(command, timeout))


# The coroutines of one event loop waiting for one buffer: the loop watches the buffer's wakeup
# descriptor (written by the native feeding side, which runs no Python) while any of them waits.
# Held weakly by loop and the waiting futures weakly too (their coroutines hold them), so that a
# loop closed while a read waits is not kept alive.
_watches: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, Dict[_stream.Buffer, weakref.WeakSet[asyncio.Future[None]]]]" \
    = weakref.WeakKeyDictionary()


async def _until_ready(loop: asyncio.AbstractEventLoop, buffer: _stream.Buffer, timeout: Optional[float],
                       min_samples: int = 1) -> bool:
    """Returns when `min_samples` may be buffered (or the buffer is full) or the buffer has closed,
    or after `timeout` seconds: False at once when they are there already, else True."""
    if not buffer.arm(min_samples):  # there already
        return False
    fd = buffer.fileno()
    watches = _watches.get(loop)
    if watches is None:
        watches = _watches[loop] = {}
    waiting = watches.get(buffer)
    if waiting is None:
        waiting = watches[buffer] = weakref.WeakSet()

        def ready(waiting: "weakref.WeakSet[asyncio.Future[None]]" = waiting) -> None:
            buffer.clear_wakeup()
            if watches.get(buffer) is waiting:
                del watches[buffer]
                _platform.unwatch_readable(loop, fd)
            for future in list(waiting):
                if not future.done():
                    future.set_result(None)

        if not _platform.watch_readable(loop, fd, ready):  # a loop without add_reader: wait on a worker thread
            del watches[buffer]
            await loop.run_in_executor(None, buffer.wait, timeout, min_samples)
            return True
    woken: "asyncio.Future[None]" = loop.create_future()
    waiting.add(woken)
    try:
        await asyncio.wait_for(woken, timeout)
    except asyncio.TimeoutError:
        pass
    finally:
        waiting.discard(woken)
        if not waiting and watches.get(buffer) is waiting:
            del watches[buffer]
            if not loop.is_closed():
                _platform.unwatch_readable(loop, fd)
    return True


class Stream(StreamView):
    """A module's samples for asyncio: ``await read()``, ``async for chunk in stream``; the same
    stream goes on after a reconnection, as :class:`plovan.sdk.Stream`."""

    def __init__(self, client: Client, state: StreamState) -> None:
        super().__init__(client.session, state)
        self._client = client

    async def _read(self, max_samples: Optional[int], timeout: Optional[float],
                    min_samples: int = 1) -> Optional[Chunk]:
        state = self._state
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            if min_samples > 1:
                left = None if deadline is None else deadline - loop.time()
                if (left is None or left > 0) and await _until_ready(loop, state.buffer, left, min_samples):
                    continue  # woken (or timed out): look again
            chunk = state.read_chunk(_stream.Buffer.take, max_samples)
            if chunk is None:
                return None
            left = None if deadline is None else deadline - loop.time()
            if len(chunk) or (left is not None and left <= 0):
                return chunk
            await _until_ready(loop, state.buffer, left)

    async def read(self, max_samples: Optional[int] = None, timeout: Optional[float] = None, *,
                   min_samples: int = 1) -> Chunk:
        """As :meth:`plovan.sdk.Stream.read`, waiting on the event loop."""
        check_read(max_samples, min_samples)
        chunk = await self._read(max_samples, timeout, min_samples)
        if chunk is None:
            raise self._end_error()
        return chunk

    def __aiter__(self) -> AsyncIterator[Chunk]:
        return self._chunks()

    async def _chunks(self) -> AsyncIterator[Chunk]:
        """As iterating a :class:`plovan.sdk.Stream`: ends quietly after the program's close,
        raises ConnectionClosed after a loss."""
        while True:
            chunk = await self._read(None, None)
            if chunk is None:
                self._stop()
                return
            yield chunk

    async def close(self) -> None:
        """As :meth:`plovan.sdk.Stream.close`."""
        await _run(self._session.close_stream(self._state))
