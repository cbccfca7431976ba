"""The Client: one connection to a hub, with streams of samples, requests and commands that get
their answers, errors with reasons, a dead or frozen hub noticed, reconnection when asked for, and
logging.

Its state and decisions live in the session core (``plovan.sdk._session``), shared with the
asyncio Client, and what it does with the hub is the core's steps; this module only waits, in the
calling thread. A stream's data never passes through Python until ``read()``: the runtime copies
each data update natively into the stream's buffer (``plovan.sdk._stream``), and ``read()`` waits
on it without the GIL.
"""
from __future__ import annotations

import atexit
import concurrent.futures
import weakref
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, TypeVar, Union, cast

from plovan.sdk import _control, _sdk, _session, _stream
from plovan.sdk._chunk import Chunk
from plovan.sdk._session import (DEFAULT_BUFFER_SAMPLES, DEFAULT_BUFFER_SECONDS, MAX_MODULE_BYTES, MAX_MODULES,
                                 METADATA_HISTORY, Description, Reconnect, Steps, StreamState, collected, new_session,
                                 subscription)
from plovan.sdk._streams import StreamView, check_read

__all__ = ["Client", "Stream", "Reconnect", "DEFAULT_BUFFER_SECONDS", "DEFAULT_BUFFER_SAMPLES", "METADATA_HISTORY",
           "MAX_MODULES", "MAX_MODULE_BYTES"]

log = _session.log
_T = TypeVar("_T")


def wait_answer(future: "concurrent.futures.Future[Any]", timeout: Optional[float], what: str) -> Any:
    """Waits for an answer in the calling thread."""
    try:
        return future.result(timeout)
    except concurrent.futures.TimeoutError:
        raise TimeoutError(f"no answer to {what} within {timeout} s") from None


def _run(steps: Steps[_T]) -> _T:
    """Runs the session's steps, waiting for each answer in the calling thread."""
    try:
        wait = next(steps)
        while True:
            try:
                answer = wait_answer(*wait)
            except BaseException as error:  # Ctrl-C included: the steps roll back what they began
                wait = steps.throw(error)
            else:
                wait = steps.send(answer)
    except StopIteration as done:
        return cast(_T, done.value)
    finally:
        steps.close()


class Client:
    """A connection to the hub at `url` (``ws://host[:port][/path]``).

    Returns once the WebSocket handshake has succeeded; it sends nothing by itself. Raises
    ``ConnectionError`` with the reason (refused, handshake timed out, the HTTP status of a
    refused upgrade, URL rejected and why) within `timeout` seconds, which is also the default
    time to wait for the hub's answer to a request or command.

    `liveness`: a hub that answers no ping for this many seconds is taken for lost, even when no
    data flows (None: never). `reconnect`: True or a :class:`Reconnect` to reconnect after a loss,
    with backoff, sending every subscription again; the same streams go on. `max_frame_bytes`,
    `max_message_bytes`, `max_buffered_bytes`: the runtime's limits of one frame's payload, one
    reassembled message and the received bytes not yet handed on (None: the defaults, in README's
    "Limits"); `max_module_bytes`: the memory the descriptions and metadata kept may take (None:
    MAX_MODULE_BYTES). A limit out of its range raises ValueError. Use it as a context
    manager or call ``close()``; a client still open at interpreter exit is closed then, and one
    dropped without ``close()`` is closed by the garbage collector with a ResourceWarning.
    """

    def __init__(self, url: str, *, timeout: float = 5.0, liveness: Optional[float] = 10.0,
                 reconnect: Union[bool, Reconnect] = False, max_message_bytes: Optional[int] = None,
                 max_buffered_bytes: Optional[int] = None, max_module_bytes: Optional[int] = None,
                 max_frame_bytes: Optional[int] = None) -> None:
        self.url = url
        self._session = session = new_session(url, timeout, liveness, reconnect, max_message_bytes, max_buffered_bytes,
                                              max_module_bytes, max_frame_bytes)
        try:
            _control.connect(session, timeout)
            self._finalizer = weakref.finalize(self, collected, session)
            self._finalizer.atexit = False
        except BaseException:  # Ctrl-C included: the connection started ends
            session.close()
            raise

    # -- the connection ----------------------------------------------------------------------------
    @property
    def timeout(self) -> float:
        """Seconds to wait for an answer by default (and for the handshake)."""
        return self._session.timeout

    @timeout.setter
    def timeout(self, value: float) -> None:
        self._session.timeout = value

    @property
    def closed(self) -> bool:
        """True once the connection has ended for good (closed, lost without reconnection)."""
        return self._session.closed

    @property
    def close_reason(self) -> Optional[str]:
        """None while open and after the program's own close(); otherwise why the connection
        ended: the hub closed it, no answer to pings, a network error, a protocol fault."""
        return self._session.close_reason

    @property
    def reconnects(self) -> int:
        """How many times the client has reconnected."""
        return self._session.reconnects

    @property
    def losses(self) -> Dict[str, int]:
        """Frames and messages the runtime could not use, by cause (only causes that happened)."""
        return self._session.losses()

    @property
    def answer_problems(self) -> Dict[str, int]:
        """Command answers that matched no command: "no_id", "unknown_id", "bad_id" (a copy)."""
        return dict(self._session.answer_problems)

    @property
    def modules_not_kept(self) -> int:
        """Descriptions and metadata not kept: MAX_MODULES modules were known already, or they did
        not fit in `max_module_bytes`."""
        return self._session.modules_not_kept

    @property
    def unrouted(self) -> int:
        """Data updates that arrived for modules without a stream (not kept)."""
        return self._session.unrouted()

    def close(self) -> None:
        """Ends the connection (requests already made are still sent) and waits, at most the
        client's timeout, until it has ended; streams then drain and end. Idempotent."""
        self._finalizer.detach()
        session = self._session
        session.close()
        session.ended.wait(session.timeout)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else self._session.status
        return f"<plovan.sdk.Client {self.url} {state}>"

    # -- requests ------------------------------------------------------------------------------
    def devices(self) -> Dict[str, List[str]]:
        """The hub's devices: device URN -> the URNs of its plugins seen so far."""
        return _run(self._session.devices())

    def subscriptions(self) -> Dict[str, List[_sdk.Subscription]]:
        """This connection's subscriptions as the hub lists them: device URN -> subscriptions."""
        return _run(self._session.subscriptions())

    @property
    def modules(self) -> Dict[str, Description]:
        """The latest module and plugin description the hub has sent for each module, by URN (a
        copy; at most MAX_MODULES modules, in at most `max_module_bytes` with their metadata)."""
        return dict(self._session.modules)

    def metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        """The metadata messages received for a module, oldest first: the last METADATA_HISTORY
        (fewer when `max_module_bytes` needs it)."""
        return self._session.metadata_of(module_urn)

    def subscribe_metadata(self, module_urn: str) -> List[_sdk.Metadata]:
        """Asks the hub for a module's metadata; returns the metadata received for it so far
        (the hub sends it before its answer). Asked again after a reconnection."""
        return _run(self._session.subscribe_metadata(module_urn))

    # -- streams -------------------------------------------------------------------------------
    def subscribe(self, module_urn: str, *, rate_us: int = 0, fields: Optional[Sequence[str]] = None,
                  buffer_samples: Optional[int] = None,
                  buffer_bytes: Optional[int] = None) -> "Stream":
        """Subscribes to a module (or plugin) and returns its stream. `rate_us`: the sample period
        asked for in microseconds (0: the module's own); `fields`: field URNs (None: all);
        `buffer_samples`: the stream's buffer (default: about ten seconds at the delivered rate);
        `buffer_bytes`: the most memory it may take (default 256 MiB; the oldest samples go first).
        Raises HubError when the hub refuses. Subscribing again to a module with an open stream
        sends the request again and returns the same stream."""
        sub = subscription(module_urn, rate_us, fields)
        return Stream(self, _run(self._session.subscribe(sub, buffer_samples, buffer_bytes)))

    def stream(self, module_urn: str, *, buffer_samples: Optional[int] = None,
               buffer_bytes: Optional[int] = None) -> "Stream":
        """The stream of a module's data without sending a request (for data the hub sends
        anyway). Data that arrived before the stream existed is not kept."""
        return Stream(self, self._session.stream(module_urn, buffer_samples, buffer_bytes))

    # -- commands ------------------------------------------------------------------------------
    def command(self, command: Union[Mapping[str, Any], str], *, timeout: Optional[float] = None) -> Any:
        """Sends a device command (a dict or JSON text with a "command"; a fresh UUID "id" is
        added when none is given) and returns its answer's response_data. Raises CommandError
        for an Error answer, TimeoutError when no answer comes within `timeout` seconds (default:
        the client's timeout), ValueError for an id still waiting for its answer."""
        return _run(self._session.command(command, timeout))


class Stream(StreamView):
    """The samples of one module as they arrive, in a bounded buffer (the oldest samples are
    dropped first when it is full, and counted in ``dropped``). After a reconnection the same
    stream goes on; a chunk never spans one."""

    def __init__(self, client: Client, state: StreamState) -> None:
        super().__init__(client._session, state)
        self._client = client

    def read(self, max_samples: Optional[int] = None, timeout: Optional[float] = None, *,
             min_samples: int = 1) -> Chunk:
        """Waits (without holding the GIL) until at least `min_samples` samples are buffered (1 by
        default; or the buffer is full) or `timeout` seconds pass, then returns the buffered
        samples, oldest first, at most `max_samples`, as one chunk: fewer than `min_samples` (or
        none) on timeout, when the stream ends and where the module's fields change (a chunk
        never spans such a change). Raises ConnectionClosed, with the cause, once the stream has
        ended and its buffer is empty; HubError with the hub's reason when the hub refused to
        subscribe again after a reconnection."""
        check_read(max_samples, min_samples)
        state = self._state
        chunk = state.read_chunk(_stream.Buffer.read, max_samples, timeout, min_samples)
        if chunk is None:
            raise self._end_error()
        return chunk

    def __iter__(self) -> Iterator[Chunk]:
        """Chunks as they arrive. Ends after the program closes the stream or the client; raises
        ConnectionClosed when the connection was lost (and not re-established), HubError when the
        hub refused to subscribe again after a reconnection."""
        state = self._state
        while True:
            chunk = state.read_chunk(_stream.Buffer.read, None, None)
            if chunk is None:
                self._stop()
                return
            yield chunk

    def close(self) -> None:
        """Stops the stream: unsubscribes when it subscribed (while the connection is open) and
        ends it; samples still buffered can be read."""
        _run(self._session.close_stream(self._state))

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<plovan.sdk.Stream {self.module_urn} buffered={self.buffered} dropped={self.dropped}>"


def _close_all() -> None:
    """At interpreter exit: every client still open is closed (briefly: the hub may be gone)."""
    sessions = _session._sessions.snapshot()
    for session in sessions:
        session.close()
    for session in sessions:
        session.ended.wait(min(session.timeout, 1.0))


atexit.register(_close_all)
