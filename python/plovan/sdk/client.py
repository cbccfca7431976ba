"""The Client: one connection to a hub, with streams of samples, requests and commands that get
their answers, errors with reasons, and logging.

It is built on the queues of ``plovan.sdk._sdk``: responses, module descriptions and metadata
share one queue (so they stay in the order the hub sent them) read by a control thread. Its data
queue is a ``plovan.sdk._stream.Router``: the runtime hands it every decoded data update natively,
without the GIL and without a Python object per update, and it copies the samples into the native
buffer of the module's stream (updates of modules without a stream are counted, not kept).
"""
from __future__ import annotations

import atexit
import concurrent.futures
import itertools
import json
import logging
import queue
import threading
import time
import uuid
import weakref
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from plovan.sdk import _sdk, _stream
from plovan.sdk._chunk import Chunk
from plovan.sdk._url import url_problem
from plovan.sdk.clock import Clock
from plovan.sdk.errors import CommandError, ConnectionClosed, HubError

log = logging.getLogger("plovan.sdk")

#: How many seconds of samples a stream buffers by default, at the module's delivered rate.
DEFAULT_BUFFER_SECONDS = 10.0
#: The buffer of a stream whose module's rate is not known yet.
DEFAULT_BUFFER_SAMPLES = 100_000
#: Seconds between two log records about one stream's dropped (or rejected) samples.
_DROP_LOG_INTERVAL = 1.0

Description = Union[_sdk.Module, _sdk.Plugin]
_STOP = object()  # ends the control thread of a client whose connection never started


#: The logger of the connection's opening and failure.
_connection_log = logging.getLogger("plovan.sdk.connection")


def _wait(future: "concurrent.futures.Future[Any]", timeout: Optional[float], what: str) -> Any:
    try:
        return future.result(timeout)
    except concurrent.futures.TimeoutError:
        raise TimeoutError(f"no answer to {what} within {timeout} s") from None


class Client:
    """A connection to the hub at `url` (``ws://host[:port][/path]``).

    Returns once the WebSocket handshake has succeeded; it sends nothing by itself. Raises
    ``ConnectionError`` with the reason (refused, handshake timed out, the HTTP status of a
    refused upgrade, URL rejected and why) within `timeout` seconds, which is also the default
    time to wait for the hub's answer to a request. Use it as a context manager or call
    ``close()``; a client still open at interpreter exit is closed then.
    """

    def __init__(self, url: str, *, timeout: float = 5.0) -> None:
        problem = url_problem(url)
        if problem is not None:
            log.warning("connection to %r failed: URL rejected: %s", url, problem)
            raise ConnectionError(f"URL rejected: {url!r}: {problem}")
        self.url = url
        self.timeout = timeout
        self._lock = threading.Lock()
        self._pending: Dict[bytes, "concurrent.futures.Future[Any]"] = {}
        self._ids = itertools.count(1)
        self._streams: Dict[str, Stream] = {}
        self._modules: Dict[str, Description] = {}
        self._metadata: Dict[str, List[_sdk.Metadata]] = {}
        self._ended = threading.Event()
        self._closing = False

        self._requests: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._control: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._router = _stream.Router(handshake_timeout=min(max(timeout, 0.001), 86400.0))
        self._connection = _sdk.Connection(url, self._requests, self._control, queue.SimpleQueue(), self._control,
                                           self._router, self._control)
        self._control_thread = threading.Thread(target=self._run_control, name="plovan-client-control", daemon=True)
        self._control_thread.start()
        try:
            _sdk.connect_websocket(self._connection)
        except BaseException:
            self._control.put(_STOP)
            self._router.close()
            raise
        # The runtime ends a handshake that takes longer than the timeout; the margin covers its
        # way to the router.
        finished = self._router.wait_opened(timeout + 1.0)
        if not finished or not self._router.opened:
            self._requests.put(None)
            reason = self._router.end_reason if finished else None
            if reason is None or reason.startswith("no WebSocket handshake within"):
                reason = f"no WebSocket handshake within {timeout} s (handshake timed out)"
            elif not reason:
                reason = "the connection ended during the handshake"
            _connection_log.warning("connection to %s failed: %s", url, reason)
            raise ConnectionError(f"could not connect to {url}: {reason}")
        _connection_log.info("connection to %s opened", url)
        _live.add(self)

    # -- the connection ----------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once the connection has ended, however it ended."""
        return self._ended.is_set()

    def close(self) -> None:
        """Ends the connection (requests already made are still sent) and waits, at most the
        client's timeout, until it has ended; streams then drain and end. Idempotent."""
        with self._lock:
            first = not self._closing
            self._closing = True
        if first:
            self._requests.put(None)
        self._ended.wait(self.timeout)
        _live.discard(self)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<plovan.sdk.Client {self.url} {state}>"

    def _end(self) -> None:
        """The quit notice arrived: fail what waits for answers."""
        with self._lock:
            pending, self._pending = self._pending, {}
        for future in pending.values():
            if not future.done():
                future.set_exception(ConnectionClosed(f"the connection to {self.url} has ended"))
        if not self._router.opened:
            pass  # the connection never opened: __init__ raises
        elif not self._ended.is_set():
            log.info("connection to %s closed%s", self.url, "" if self._closing else " by the hub or the network")
        self._ended.set()

    # -- the threads ---------------------------------------------------------------------------
    def _run_control(self) -> None:
        """Responses, module and plugin descriptions, metadata, in the hub's order; ends after
        the two quit notices (response and module queue) that share this queue."""
        notices = 0
        while notices < 2:
            item = self._control.get()
            try:
                if item is None:
                    notices += 1
                    if notices == 1:
                        self._end()
                elif item is _STOP:
                    self._end()
                    return
                elif isinstance(item, _sdk.Response):
                    key = bytes(item.request_id)
                    with self._lock:
                        future = self._pending.pop(key, None)
                    if future is None:
                        log.debug("an answer nobody waits for (late or unknown id %s)", key.hex())
                    elif not future.done():
                        future.set_result(item)
                elif isinstance(item, (_sdk.Module, _sdk.Plugin)):
                    self._modules[item.urn] = item
                elif isinstance(item, _sdk.Metadata):
                    self._metadata.setdefault(item.urn, []).append(item)
            except Exception:  # a thread of ours never dies silently
                log.exception("the control thread could not handle %r", item)

    @property
    def unrouted(self) -> int:
        """Data updates that arrived for modules without a stream (not kept)."""
        return self._router.unrouted

    # -- requests ------------------------------------------------------------------------------
    def _submit(self, key: bytes, message: _sdk.ClientMessage) -> "concurrent.futures.Future[Any]":
        future: "concurrent.futures.Future[Any]" = concurrent.futures.Future()
        with self._lock:
            if self._ended.is_set() or self._closing:
                raise ConnectionClosed(f"the connection to {self.url} has ended")
            if key in self._pending:
                raise ValueError(f"a command with id {uuid.UUID(bytes=key)} is already waiting for its answer")
            self._pending[key] = future
        self._requests.put(message)
        return future

    def _forget(self, key: bytes) -> None:
        with self._lock:
            self._pending.pop(key, None)

    def _submit_request(self, method: str, *, urn: Optional[str] = None, sub: Optional[_sdk.Subscription] = None,
                        meta: Optional[_sdk.MetadataSubscription] = None) -> Tuple[bytes, "concurrent.futures.Future[Any]"]:
        key = next(self._ids).to_bytes(8, "big")
        message = _sdk.request_message(_sdk.Request(key, method, urn=urn, sub=sub, meta=meta))
        return key, self._submit(key, message)

    def _request(self, method: str, timeout: Optional[float] = None, **body: Any) -> _sdk.Response:
        key, future = self._submit_request(method, **body)
        wait = self.timeout if timeout is None else timeout
        try:
            response: _sdk.Response = _wait(future, wait, method)
        finally:
            self._forget(key)
        if not response.success:
            raise HubError(response.failure_reason or f"{method} failed")
        return response

    def devices(self) -> Dict[str, List[str]]:
        """The hub's devices: device URN -> the URNs of its plugins seen so far."""
        response = self._request("listdevices")
        plugins = [m for m in self._modules.values() if isinstance(m, _sdk.Plugin)]
        return {dev: [p.urn for p in plugins if p.device_urn == dev] for dev in (response.subs or {})}

    def subscriptions(self) -> Dict[str, List[_sdk.Subscription]]:
        """This connection's subscriptions as the hub lists them: device URN -> subscriptions."""
        return dict(self._request("listsubscriptions").subs or {})

    @property
    def modules(self) -> Dict[str, Description]:
        """The module and plugin descriptions the hub has sent so far, by URN (a copy)."""
        return dict(self._modules)

    def metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        """The metadata messages received so far for a module, oldest first."""
        return list(self._metadata.get(module_urn, []))

    def subscribe_metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        """Asks the hub for a module's metadata; returns the metadata received for it so far
        (the hub sends it before its answer)."""
        self._request("metadatasubscribe", meta=_sdk.MetadataSubscription(module_urn))
        return self.metadata(module_urn)

    # -- streams -------------------------------------------------------------------------------
    def _open_stream(self, module_urn: str, buffer_samples: Optional[int],
                     buffer_bytes: Optional[int] = None) -> Tuple["Stream", bool]:
        with self._lock:
            stream = self._streams.get(module_urn)
            if stream is not None:
                if buffer_samples is not None:
                    stream._buffer.capacity = buffer_samples
                if buffer_bytes is not None:
                    stream._buffer.max_bytes = buffer_bytes
                return stream, False
            if buffer_samples is not None and buffer_samples < 0:
                raise ValueError("a stream buffer holds at least one sample")
            buf = _stream.Buffer(module_urn, buffer_samples or DEFAULT_BUFFER_SAMPLES, max_bytes=buffer_bytes)
            stream = Stream(self, module_urn, buf, fixed_size=buffer_samples is not None)
            self._router.add(module_urn, buf)  # closed at once when the connection has ended
            self._streams[module_urn] = stream
            return stream, True

    def _drop_stream(self, stream: "Stream") -> None:
        with self._lock:
            if self._streams.get(stream.module_urn) is stream:
                del self._streams[stream.module_urn]
                self._router.remove(stream.module_urn, stream._buffer)
        stream._buffer.close()

    def subscribe(self, module_urn: str, *, rate_us: int = 0, fields: Optional[Sequence[str]] = None,
                  buffer_samples: Optional[int] = None) -> "Stream":
        """Subscribes to a module (or plugin) and returns its stream. `rate_us`: the sample period
        asked for in microseconds (0: the module's own); `fields`: field URNs (None: all);
        `buffer_samples`: the stream's buffer (default: about ten seconds at the delivered rate).
        Raises HubError when the hub refuses. Subscribing again to a module with an open stream
        sends the request again and returns the same stream."""
        if rate_us < 0:
            raise ValueError("rate_us must not be negative")
        sub = _sdk.Subscription(module_urn, rate_us, list(fields or []), False)
        stream, created = self._open_stream(module_urn, buffer_samples)
        try:
            self._request("subscribe", sub=sub)
        except BaseException:
            if created:
                self._drop_stream(stream)
            raise
        stream.subscribed = True
        stream._size_for_rate(rate_us)
        return stream

    def stream(self, module_urn: str, *, buffer_samples: Optional[int] = None) -> "Stream":
        """The stream of a module's data without sending a request (for data the hub sends
        anyway). Data that arrived before the stream existed is not kept."""
        stream, _ = self._open_stream(module_urn, buffer_samples)
        stream._size_for_rate(0)
        return stream

    # -- commands ------------------------------------------------------------------------------
    def _submit_command(self, command: Union[Mapping[str, Any], str]) -> Tuple[bytes, str, "concurrent.futures.Future[Any]"]:
        body: Any = json.loads(command) if isinstance(command, (str, bytes)) else dict(command)
        if not isinstance(body, dict) or not isinstance(body.get("command"), str):
            raise ValueError('a command is a JSON object with a "command" text')
        if body.get("id") is None:
            body["id"] = str(uuid.uuid4())
        try:
            key = uuid.UUID(str(body["id"])).bytes
        except ValueError:
            raise ValueError(f'the command "id" must be a UUID, not {body["id"]!r}') from None
        return key, body["command"], self._submit(key, _sdk.text_message(json.dumps(body)))

    @staticmethod
    def _command_result(response: _sdk.Response) -> Any:
        if not response.success:
            raise CommandError(response.failure_reason or "the command failed")
        return response.response_data

    def command(self, command: Union[Mapping[str, Any], str], *, timeout: float = 5.0) -> Any:
        """Sends a device command (a dict or JSON text with a "command"; a fresh UUID "id" is
        added when none is given) and returns its answer's response_data. Raises CommandError
        for an Error answer, TimeoutError when no answer comes within `timeout` seconds."""
        key, name, future = self._submit_command(command)
        try:
            response = _wait(future, timeout, f"the command {name!r}")
        finally:
            self._forget(key)
        return self._command_result(response)


class Stream:
    """The samples of one module as they arrive, in a bounded buffer (the oldest samples are
    dropped first when it is full, and counted in ``dropped``)."""

    def __init__(self, client: Client, module_urn: str, buffer: _stream.Buffer, fixed_size: bool = False) -> None:
        self.module_urn = module_urn
        self.subscribed = False
        self._client = client
        self._buffer = buffer
        self._fixed_size = fixed_size
        self._losses_logged = (0, 0, 0)  # (dropped, rejected, their sum) as last logged
        self._losses_logged_at = -_DROP_LOG_INTERVAL
        self._clock = Clock(self._arrivals, name=module_urn)

    def _arrivals(self) -> Tuple[Any, Any, Any]:
        return self._buffer.arrivals()  # the buffer may be replaced: look it up each time

    @property
    def clock(self) -> Clock:
        """The mapping of the hub's timestamps onto this computer's ``time.monotonic()``, learned
        from the arrival times of the module's data updates (see ``plovan.sdk.clock``)."""
        return self._clock

    def _log_losses(self) -> None:
        """Logs samples dropped by a full buffer and updates rejected since the last record (on
        the reading side, at most once a second per stream)."""
        buf = self._buffer
        if buf.losses == self._losses_logged[2]:
            return
        now = time.monotonic()
        if now - self._losses_logged_at < _DROP_LOG_INTERVAL:
            return
        dropped, rejected = buf.dropped, buf.rejected
        was_dropped, was_rejected, _ = self._losses_logged
        self._losses_logged, self._losses_logged_at = (dropped, rejected, dropped + rejected), now
        if dropped != was_dropped:
            log.warning("stream %s dropped samples: its buffer of %d is full (%d dropped so far)",
                        self.module_urn, buf.capacity, dropped)
        if rejected != was_rejected:
            log.warning("stream %s rejected data updates whose columns do not hold one value per timestamp "
                        "(%d so far)", self.module_urn, rejected)

    def _size_for_rate(self, rate_us: int) -> None:
        if self._fixed_size:
            return
        module = self._client._modules.get(self.module_urn)
        period = rate_us or (module.rate_us if isinstance(module, _sdk.Module) else 0)
        if period > 0:
            self._buffer.capacity = max(1000, int(DEFAULT_BUFFER_SECONDS * 1e6 / period))

    @property
    def module(self) -> Optional[Description]:
        """The module's (or plugin's) description, once the hub has sent it."""
        return self._client._modules.get(self.module_urn)

    @property
    def dropped(self) -> int:
        """Samples lost to a full buffer."""
        return self._buffer.dropped

    @property
    def buffer_samples(self) -> int:
        """How many samples the buffer holds at most."""
        return self._buffer.capacity

    @property
    def buffered(self) -> int:
        """How many samples wait to be read."""
        return len(self._buffer)

    @property
    def closed(self) -> bool:
        """True once no more samples will arrive (the stream or the connection was closed)."""
        return self._buffer.closed

    def read(self, max_samples: Optional[int] = None, timeout: Optional[float] = None) -> Chunk:
        """Waits (without holding the GIL) until at least one sample is buffered or `timeout`
        seconds pass, then returns the buffered samples, oldest first, at most `max_samples`, as
        one chunk (empty on timeout). Raises ConnectionClosed once the stream has ended and its
        buffer is empty."""
        if max_samples is not None and max_samples < 1:
            raise ValueError("max_samples must be at least 1")
        buf = self._buffer
        self._clock.before_read(len(buf) == 0)
        chunk = buf.read(max_samples, timeout)
        if buf.losses != self._losses_logged[2]:  # checked here: read() is on the latency's path
            self._log_losses()
        if chunk is None:
            raise ConnectionClosed(f"the stream of {self.module_urn} has ended")
        chunk.clock = self._clock.for_chunk()
        return chunk

    def latest(self, n: int) -> Chunk:
        """A copy of the newest `n` buffered samples (fewer if fewer are there); consumes nothing."""
        if n < 0:
            raise ValueError("n must not be negative")
        self._log_losses()
        chunk = self._buffer.latest(n)
        chunk.clock = self._clock.for_chunk()
        return chunk

    def __iter__(self) -> Iterator[Chunk]:
        """Chunks as they arrive, until the stream ends."""
        while True:
            try:
                yield self.read()
            except ConnectionClosed:
                return

    def close(self) -> None:
        """Stops the stream: unsubscribes when it subscribed (while the connection is open) and
        ends it; samples still buffered can be read."""
        client = self._client
        client._drop_stream(self)
        if self.subscribed and not client.closed:
            self.subscribed = False
            try:
                client._request("unsubscribe", urn=self.module_urn)
            except ConnectionClosed:
                pass

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<plovan.sdk.Stream {self.module_urn} buffered={self.buffered} dropped={self.dropped}>"


class _LiveClients:
    """Clients still open, closed at interpreter exit (briefly: the hub may be gone)."""

    def __init__(self) -> None:
        self._clients: "weakref.WeakSet[Client]" = weakref.WeakSet()

    def add(self, client: Client) -> None:
        self._clients.add(client)

    def discard(self, client: Client) -> None:
        self._clients.discard(client)

    def close_all(self) -> None:
        for client in list(self._clients):
            client.timeout = min(client.timeout, 1.0)
            try:
                client.close()
            except Exception:
                pass


_live = _LiveClients()
atexit.register(_live.close_all)
