"""The session core under both Clients.

``Session`` holds everything a client knows and never waits: the requests and commands waiting for
their answers (futures, request keys and command keys in two separate tables), the streams and
their subscriptions, the module descriptions and metadata (bounded), the connection's state and
why it ended, and the reconnection policy. What a Client does with the hub (a request, a command,
subscribing with its roll-back, closing a stream) is written here once, as steps that yield each
answer to wait for (``Steps``): ``plovan.sdk.Client`` waits on them with ``Future.result``,
``plovan.sdk.aio.Client`` awaits them on its event loop; neither keeps state of its own.

The streams' read path is in ``plovan.sdk._streams``; the control thread that serves each
connection and reconnects, in ``plovan.sdk._control``.
"""
from __future__ import annotations

import collections
import concurrent.futures
import itertools
import json
import logging
import random
import threading
import time
import uuid
import warnings
import weakref
from typing import (TYPE_CHECKING, Any, Deque, Dict, Generator, List, Mapping, NamedTuple, Optional, Sequence, Set,
                    Tuple, TypeVar, Union)

from plovan.sdk import _platform, _sdk, _stream
from plovan.sdk._streams import Description as Description
from plovan.sdk._streams import StreamState as StreamState
from plovan.sdk._streams import StreamView as StreamView
from plovan.sdk._url import url_problem
from plovan.sdk.errors import CommandError, ConnectionClosed, HubError

if TYPE_CHECKING:
    from plovan.sdk._control import _Link

log = logging.getLogger("plovan.sdk")
connection_log = logging.getLogger("plovan.sdk.connection")

Future = concurrent.futures.Future
_T = TypeVar("_T")

#: How many seconds of samples a stream buffers by default, at the module's delivered rate.
DEFAULT_BUFFER_SECONDS = 10.0
#: The buffer of a stream whose module's rate is not known yet.
DEFAULT_BUFFER_SAMPLES = 100_000
#: Metadata messages kept per module (the newest; older ones are forgotten).
METADATA_HISTORY = 16
#: Modules (and plugins) whose description and metadata a client keeps; past it, new ones are
#: counted in ``Client.modules_not_kept`` and not kept.
MAX_MODULES = _stream.LIMITS["max_modules"][0]
#: The memory, in bytes, that the descriptions and metadata a client keeps may take by default
#: (``max_module_bytes``): their texts, fields and messages, with a fixed cost per object. Past it,
#: those that do not fit are counted in ``Client.modules_not_kept`` and not kept. The runtime keeps
#: the modules' field records for decoding data within the same limit, on its own.
MAX_MODULE_BYTES = _stream.LIMITS["max_module_bytes"][0]
#: What the estimate of an item's memory adds per object, when the runtime did not tell it.
_OBJECT_COST = 128
#: Timed-out command ids remembered, so that their late answers are recognised and dropped.
MAX_ABANDONED = 4096

_REQUEST_KEY_BYTES = 8  # request ids are 8-byte counters; command ids are 16-byte UUIDs
_NIL = bytes(16)


class Reconnect(NamedTuple):
    """How a Client reconnects after losing its connection: the first wait `delay` seconds,
    doubled after each failed attempt up to `max_delay`, each with random jitter (between half
    and all of it); after `max_attempts` failed attempts in a row (None: no limit) it gives up
    and closes with the cause."""

    delay: float = 0.1
    max_delay: float = 5.0
    max_attempts: Optional[int] = None

    def wait(self, attempt: int, rng: random.Random) -> float:
        """Seconds to wait before attempt `attempt` (1 is the first)."""
        base = min(self.max_delay, self.delay * (2.0 ** min(attempt - 1, 60)))
        return base * (0.5 + 0.5 * rng.random())


def reconnect_policy(reconnect: Union[bool, Reconnect, None]) -> Optional[Reconnect]:
    if reconnect is None or reconnect is False:
        return None
    if reconnect is True:
        return Reconnect()
    if isinstance(reconnect, Reconnect):
        if reconnect.delay < 0 or reconnect.max_delay < 0:
            raise ValueError("reconnect delays must not be negative")
        if reconnect.max_attempts is not None and reconnect.max_attempts < 1:
            raise ValueError("reconnect max_attempts must be at least 1 (or None)")
        return reconnect
    raise TypeError(f"reconnect must be a bool or a plovan.sdk.Reconnect, not {type(reconnect).__name__}")


class Wait(NamedTuple):
    """An answer that a Client's step waits for: `future` holds it; the wait ends after `timeout`
    seconds (None: never) with a TimeoutError that says there was no answer to `what`."""

    future: Future[Any]
    timeout: Optional[float]
    what: str


#: What a Client does with the hub, as a generator: it yields each answer to wait for (a
#: ``Wait``), is sent that answer or thrown the error of its wait (TimeoutError, ConnectionClosed,
#: a KeyboardInterrupt or a cancellation), and returns the result. The steps never block; each
#: Client runs them with its own way of waiting.
Steps = Generator[Wait, Any, _T]


def subscription(module_urn: str, rate_us: int, fields: Optional[Sequence[str]]) -> _sdk.Subscription:
    """The subscription a Client's subscribe() asks for; ValueError for a negative rate."""
    if rate_us < 0:
        raise ValueError("rate_us must not be negative")
    return _sdk.Subscription(module_urn, rate_us, list(fields or []), False)


def new_session(url: str, timeout: float, liveness: Optional[float], reconnect: Union[bool, Reconnect, None],
                max_message_bytes: Optional[int], max_buffered_bytes: Optional[int],
                max_module_bytes: Optional[int] = None, max_frame_bytes: Optional[int] = None) -> Session:
    """The session of a new Client (not connected yet); ConnectionError for a URL it rejects."""
    problem = url_problem(url)
    if problem is not None:
        connection_log.warning("connection to %r failed: URL rejected: %s", url, problem)
        raise ConnectionError(f"URL rejected: {url!r}: {problem}")
    return Session(url, timeout=timeout, liveness=liveness, reconnect=reconnect, max_message_bytes=max_message_bytes,
                   max_buffered_bytes=max_buffered_bytes, max_module_bytes=max_module_bytes,
                   max_frame_bytes=max_frame_bytes)


def collected(session: Session) -> None:
    """A Client became unreachable without close(): close it without waiting, and say so."""
    if not session.closed:
        warnings.warn(f"unclosed plovan.sdk client of {session.url}: use close() or a with block", ResourceWarning,
                      stacklevel=2)
        session.close()


def _item_bytes(item: Any) -> int:
    """The memory of a description or metadata item, measured here (the runtime tells it otherwise)."""
    if isinstance(item, _sdk.Metadata):
        return _OBJECT_COST + len(item.urn) + len(item.mime_type) + len(item.msg)
    size = _OBJECT_COST + len(item.urn) + len(item.device_urn)
    if isinstance(item, _sdk.Plugin):
        size += len(item.config)
    for f in item.fields:
        size += _OBJECT_COST + len(f.urn) + len(f.name) + len(f.units) + len(f.dtype)
    return size


def byte_limit(name: str, value: Optional[int]) -> int:
    """The Client's byte limit option `name`: None for its default, else a whole number of bytes in
    the connection's range for it (``_stream.LIMITS``); ValueError otherwise."""
    default, lowest, highest = _stream.LIMITS[name]
    if value is None:
        return int(default)
    if not isinstance(value, int) or isinstance(value, bool) or not lowest <= value <= highest:
        raise ValueError(f"{name} must be a whole number of bytes from {lowest} to {highest} (or None for the "
                         f"default), not {value!r}")
    return value


def _answer_problem(session: "Session", problem: str, detail: str) -> None:
    with session.lock:
        count = session.answer_problems[problem] = session.answer_problems.get(problem, 0) + 1
    if count == 1:
        log.warning("connection to %s: %s (%s); further ones are counted in answer_problems", session.url, detail, problem)


class Session:
    """The state of one client and every decision about it, without waiting; thread-safe."""

    def __init__(self, url: str, *, timeout: float, liveness: Optional[float], reconnect: Union[bool, Reconnect, None],
                 max_message_bytes: Optional[int] = None, max_buffered_bytes: Optional[int] = None,
                 max_module_bytes: Optional[int] = None, max_frame_bytes: Optional[int] = None) -> None:
        if liveness is not None and liveness <= 0:
            raise ValueError("liveness must be positive (or None to turn it off)")
        limits = {name: byte_limit(name, value) for name, value in (
            ("max_frame_bytes", max_frame_bytes), ("max_message_bytes", max_message_bytes),
            ("max_buffered_bytes", max_buffered_bytes), ("max_module_bytes", max_module_bytes))}
        self.max_module_bytes = limits["max_module_bytes"]
        self.url = url
        self.timeout = timeout
        self.liveness = liveness
        self.policy = reconnect_policy(reconnect)
        # The connection's settings record, as the Router hands it to the runtime.
        self.router_options: Dict[str, Any] = {"liveness": liveness,
                                               "handshake_timeout": min(max(timeout, 0.001), 86400.0),
                                               "max_modules": MAX_MODULES, **limits, "keep_buffers": True}
        self.lock = threading.Lock()
        self.ended = threading.Event()  # set once the session is over (closed, given up, forked)
        self.wake = threading.Event()  # set by close(): ends a reconnection wait
        self.status = "new"  # "open", "reconnecting", "closed"
        self.closing = False  # the program asked to close
        self.close_reason: Optional[str] = None
        self.reconnects = 0
        self.link: Optional[_Link] = None
        self.lost_at = 0.0
        self.close_reason_now = ""  # the cause of the loss being recovered from
        self.rng = random.Random()

        self.requests: Dict[int, Future[Any]] = {}  # request key -> its answer
        self.commands: Dict[bytes, Future[Any]] = {}  # command UUID -> its answer
        self.abandoned: "collections.OrderedDict[bytes, None]" = collections.OrderedDict()  # timed out
        self.ids = itertools.count(1)

        self.streams: Dict[str, StreamState] = {}
        self.modules: Dict[str, Description] = {}
        self.metadata: Dict[str, Deque[_sdk.Metadata]] = {}
        self.metadata_subs: Dict[str, None] = {}  # modules whose metadata was asked for, in order
        self.known: Set[str] = set()  # the URNs of modules whose description or metadata is kept
        # What each kept item takes (as the runtime measured it), and all of them together.
        self.module_sizes: Dict[str, int] = {}
        self.metadata_sizes: Dict[str, Deque[int]] = {}
        self.kept_bytes = 0
        self.modules_not_kept = 0
        self.bytes_limit_logged = False
        self.answer_problems: Dict[str, int] = {}
        self.late_answers = 0
        self.retired_losses: Dict[str, int] = {}
        self.losses_logged: Dict[str, int] = {}
        self.retired_unrouted = 0
        _sessions.add(self)

    # -- state -----------------------------------------------------------------------------------
    @property
    def closed(self) -> bool:
        return self.ended.is_set()

    def gone(self) -> ConnectionClosed:
        """The error for anything asked of a session that cannot do it now."""
        if self.status == "reconnecting":
            return ConnectionClosed(f"the connection to {self.url} was lost ({self.close_reason_now}); reconnecting")
        if self.close_reason:
            return ConnectionClosed(f"the connection to {self.url} has ended: {self.close_reason}")
        return ConnectionClosed(f"the connection to {self.url} has ended")

    def adopt(self, link: _Link) -> bool:
        """`link` is being opened as the session's connection, so that close() ends it from now
        on (the handshake included); False, and not taken, when the program is closing."""
        with self.lock:
            if self.closing:
                return False
            self.link = link
            return True

    def not_opened(self) -> None:
        """The first connection did not open, or its opening was interrupted: the session is over."""
        with self.lock:
            self.closing = True
            self.status = "closed"
            self.link = None
        self.ended.set()
        _sessions.discard(self)

    def begin(self, link: _Link) -> None:
        """The first connection is open."""
        with self.lock:
            self.link = link
            if not self.closing:
                self.status = "open"

    def close(self) -> bool:
        """The program closes; True the first time. The control thread finishes the rest."""
        with self.lock:
            first = not self.closing
            self.closing = True
            link = self.link
            if self.status == "new":
                self.status = "closed"
                self.ended.set()
        if first:
            self.wake.set()
            if link is not None:
                link.end()
        return first

    # -- requests and commands -------------------------------------------------------------------
    def _check_open(self) -> _Link:
        if self.status != "open" or self.closing or self.link is None:
            raise self.gone()
        return self.link

    def request(self, method: str, *, urn: Optional[str] = None, sub: Optional[_sdk.Subscription] = None,
                meta: Optional[_sdk.MetadataSubscription] = None) -> Tuple[int, Future[Any]]:
        """Sends a request; its answer (a Response) comes in the future."""
        future: Future[Any] = Future()
        with self.lock:
            link = self._check_open()
            key = next(self.ids)
            self.requests[key] = future
            link.send(_sdk.request_message(_sdk.Request(key.to_bytes(_REQUEST_KEY_BYTES, "big"), method, urn=urn, sub=sub,
                                                        meta=meta)))
        return key, future

    def stream_ended(self, state: StreamState) -> Tuple[Exception, bool]:
        """The error of a read after the stream's end, and whether iteration ends quietly (the
        program closed the stream or the client) rather than raising it: HubError with the hub's
        reason when it refused to subscribe again after a reconnection, else ConnectionClosed."""
        if state.refused is not None and not state.ended:
            return HubError(state.refused), False
        reason = self.close_reason
        if reason is None or state.ended:
            return ConnectionClosed(f"the stream of {state.urn} has ended"), True
        return ConnectionClosed(f"the stream of {state.urn} has ended: the connection to {self.url} was lost: "
                                f"{reason}"), False

    def forget_request(self, key: int) -> None:
        with self.lock:
            self.requests.pop(key, None)

    def send_command(self, command: Union[Mapping[str, Any], str, bytes]) -> Tuple[bytes, str, Future[Any]]:
        """Sends a device command; its answer (a Response) comes in the future."""
        body: Any = json.loads(command) if isinstance(command, (str, bytes)) else dict(command)
        if not isinstance(body, dict) or not isinstance(body.get("command"), str):
            raise ValueError('a command is a JSON object with a "command" text')
        if body.get("id") is None:
            body["id"] = str(uuid.uuid4())
        try:
            key = uuid.UUID(str(body["id"])).bytes
        except ValueError:
            raise ValueError(f'the command "id" must be a UUID, not {body["id"]!r}') from None
        message = _sdk.text_message(json.dumps(body))
        future: Future[Any] = Future()
        with self.lock:
            link = self._check_open()
            if key in self.commands:
                raise ValueError(f"a command with id {uuid.UUID(bytes=key)} is already waiting for its answer")
            if key in self.abandoned:
                raise ValueError(f"a command with id {uuid.UUID(bytes=key)} timed out and its answer may still come: "
                                 "use another id")
            self.commands[key] = future
            link.send(message)
        return key, body["command"], future

    def forget_command(self, key: bytes, timed_out: bool) -> None:
        """The caller stopped waiting; a timed-out command's late answer is recognised and dropped."""
        with self.lock:
            if self.commands.pop(key, None) is not None and timed_out:
                self.abandoned[key] = None
                while len(self.abandoned) > MAX_ABANDONED:
                    self.abandoned.popitem(last=False)

    @staticmethod
    def request_result(response: _sdk.Response, what: str) -> _sdk.Response:
        if not response.success:
            raise HubError(response.failure_reason or f"{what} failed")
        return response

    @staticmethod
    def command_result(response: _sdk.Response) -> Any:
        if not response.success:
            raise CommandError(response.failure_reason or "the command failed")
        return response.response_data

    # -- what both Clients do, as steps that yield each answer to wait for -----------------------
    def ask(self, method: str, timeout: Optional[float] = None, **body: Any) -> Steps[_sdk.Response]:
        """A request and its answer (waited for at most `timeout` seconds, default the session's
        timeout); HubError with the hub's reason when it refuses."""
        key, future = self.request(method, **body)
        try:
            response = yield Wait(future, self.timeout if timeout is None else timeout, method)
        finally:
            self.forget_request(key)
        return self.request_result(response, method)

    def devices(self) -> Steps[Dict[str, List[str]]]:
        """The hub's devices: device URN -> the URNs of its plugins seen so far."""
        response = yield from self.ask("listdevices")
        plugins = [m for m in list(self.modules.values()) if isinstance(m, _sdk.Plugin)]
        return {dev: [p.urn for p in plugins if p.device_urn == dev] for dev in (response.subs or {})}

    def subscriptions(self) -> Steps[Dict[str, List[_sdk.Subscription]]]:
        """This connection's subscriptions as the hub lists them: device URN -> subscriptions."""
        return dict((yield from self.ask("listsubscriptions")).subs or {})

    def metadata_of(self, urn: str) -> List[_sdk.Metadata]:
        """The metadata messages kept of module `urn`, oldest first (a copy)."""
        return list(self.metadata.get(urn, ()))

    def subscribe_metadata(self, urn: str) -> Steps[List[_sdk.Metadata]]:
        """Asks for a module's metadata (again after each reconnection); the metadata received
        for it so far (the hub sends it before its answer)."""
        yield from self.ask("metadatasubscribe", meta=_sdk.MetadataSubscription(urn))
        self.metadata_subscribed(urn)
        return self.metadata_of(urn)

    def subscribe(self, sub: _sdk.Subscription, buffer_samples: Optional[int],
                  buffer_bytes: Optional[int]) -> Steps[StreamState]:
        """Subscribes with `sub` (see ``subscription``), opening the module's stream first so that
        no data of the subscription is missed; when the hub refuses (or the wait ends otherwise) a
        stream opened for it is dropped again. An open stream of the module is the one returned."""
        state, created = self.open_stream(sub.urn, buffer_samples, buffer_bytes)
        try:
            yield from self.ask("subscribe", sub=sub)
        except BaseException:
            if created:
                self.drop_stream(state)
            raise
        self.subscribed(state, sub)
        self.size_for_rate(state, sub.rate_us)
        return state

    def command(self, command: Union[Mapping[str, Any], str, bytes], timeout: Optional[float]) -> Steps[Any]:
        """A device command and its answer's response_data (see ``send_command``); CommandError
        for an Error answer. A command whose wait timed out is remembered: its late answer is
        dropped."""
        key, name, future = self.send_command(command)
        timed_out = False
        try:
            response = yield Wait(future, self.timeout if timeout is None else timeout, f"the command {name!r}")
        except TimeoutError:
            timed_out = True
            raise
        finally:
            self.forget_command(key, timed_out)
        return self.command_result(response)

    def close_stream(self, state: StreamState) -> Steps[None]:
        """Ends the stream (what is buffered can still be read) and, when it had a subscription
        of its own and the session is not over, unsubscribes."""
        subscribed = state.sub is not None
        self.drop_stream(state)
        if subscribed and not self.closed:
            try:
                yield from self.ask("unsubscribe", urn=state.urn)
            except ConnectionClosed:
                pass

    # -- what the hub sends ----------------------------------------------------------------------
    def handle(self, item: Any, size: Optional[int] = None) -> None:
        """One item of the control queue, in the hub's order (on the control thread). `size`: the
        memory a description or metadata item holds, as the runtime measured it (None: unknown)."""
        if isinstance(item, _sdk.Response):
            self._answer(item)
        elif isinstance(item, (_sdk.Module, _sdk.Plugin)):
            if self._keep(item.urn):
                self._keep_description(item, _item_bytes(item) if size is None else size)
        elif isinstance(item, _sdk.Metadata):
            if self._keep(item.urn):
                self._keep_metadata(item, _item_bytes(item) if size is None else size)

    def _keep_description(self, item: Description, size: int) -> None:
        """Keeps the description while the bytes allow it; one that does not fit is counted, and
        the module's older description goes too (it no longer describes the module)."""
        urn = item.urn
        old = self.module_sizes.get(urn, 0)
        if self.kept_bytes - old + size > self.max_module_bytes:
            if urn in self.modules:
                del self.modules[urn]
                del self.module_sizes[urn]
                self.kept_bytes -= old
                if urn not in self.metadata:
                    self.known.discard(urn)
            self._over_bytes()
            return
        self.modules[urn] = item
        self.module_sizes[urn] = size
        self.kept_bytes += size - old

    def _keep_metadata(self, item: _sdk.Metadata, size: int) -> None:
        """Keeps the newest METADATA_HISTORY metadata messages of the module, fewer when the bytes
        need it (its oldest go first); one that does not fit even alone is counted."""
        urn = item.urn
        sizes = self.metadata_sizes.get(urn)
        if self.kept_bytes - (sum(sizes) if sizes else 0) + size > self.max_module_bytes:
            if sizes is None and urn not in self.modules:
                self.known.discard(urn)
            self._over_bytes()
            return
        kept = self.metadata.get(urn)
        if kept is None or sizes is None:
            kept = self.metadata[urn] = collections.deque()
            sizes = self.metadata_sizes[urn] = collections.deque()
        kept.append(item)
        sizes.append(size)
        self.kept_bytes += size
        while len(kept) > METADATA_HISTORY or self.kept_bytes > self.max_module_bytes:
            kept.popleft()
            self.kept_bytes -= sizes.popleft()

    def _over_bytes(self) -> None:
        self.modules_not_kept += 1
        if not self.bytes_limit_logged:
            self.bytes_limit_logged = True
            log.warning("connection to %s: the descriptions and metadata kept would take more than %d bytes "
                        "(max_module_bytes); those that do not fit are not kept (counted in modules_not_kept)",
                        self.url, self.max_module_bytes)

    def _keep(self, urn: str) -> bool:
        """Whether the description and metadata of module `urn` may be kept (at most MAX_MODULES)."""
        known = self.known
        if urn in known:
            return True
        if len(known) < MAX_MODULES:
            known.add(urn)
            return True
        self.modules_not_kept += 1
        if self.modules_not_kept == 1:
            log.warning("connection to %s: more than %d modules described; descriptions and metadata of further "
                        "modules are not kept (counted in modules_not_kept)", self.url, MAX_MODULES)
        return False

    def _answer(self, response: _sdk.Response) -> None:
        rid = bytes(response.request_id)
        if len(rid) == _REQUEST_KEY_BYTES:
            with self.lock:
                future = self.requests.pop(int.from_bytes(rid, "big"), None)
            if future is None:
                log.debug("connection to %s: an answer to request %s, which nobody waits for", self.url, rid.hex())
            elif not future.done():
                future.set_result(response)
            return
        with self.lock:
            future = self.commands.pop(rid, None)
            late = future is None and self.abandoned.pop(rid, 0) is None
            if late:
                self.late_answers += 1
        if future is not None:
            if not future.done():
                future.set_result(response)
        elif late:
            log.debug("connection to %s: the late answer of timed-out command %s dropped", self.url, rid.hex())
        elif rid == _NIL:
            _answer_problem(self, "no_id", "a command answer without a command id (nil UUID) was dropped")
        elif len(rid) == 16:
            _answer_problem(self, "unknown_id", f"an answer to command {uuid.UUID(bytes=rid)}, which was never sent, "
                                                "was dropped")
        else:
            _answer_problem(self, "bad_id", f"an answer with an id of {len(rid)} bytes, neither a request nor a "
                                            "command, was dropped")

    # -- losses the runtime counted --------------------------------------------------------------
    def losses(self) -> Dict[str, int]:
        link = self.link
        now = dict(self.retired_losses)
        if link is not None and not link.retired:
            for cause, n in link.router.losses.items():
                now[cause] = now.get(cause, 0) + n
        return {cause: n for cause, n in now.items() if n}

    def report_losses(self) -> None:
        """A WARNING for each cause of loss the first time it shows (with the count)."""
        for cause, n in self.losses().items():
            if cause not in self.losses_logged:
                self.losses_logged[cause] = n
                log.warning("connection to %s: %d frames or messages lost by the runtime: %s (counted in losses)",
                            self.url, n, cause.replace("_", " "))

    def unrouted(self) -> int:
        link = self.link
        return self.retired_unrouted + (link.router.unrouted if link is not None and not link.retired else 0)

    # -- streams ---------------------------------------------------------------------------------
    def open_stream(self, urn: str, buffer_samples: Optional[int],
                    buffer_bytes: Optional[int] = None) -> Tuple[StreamState, bool]:
        if buffer_samples is not None and buffer_samples < 1:
            raise ValueError("a stream buffer holds at least one sample")
        with self.lock:
            state = self.streams.get(urn)
            if state is not None:
                if buffer_samples is not None:
                    state.buffer.capacity = buffer_samples
                    state.fixed_size = True
                if buffer_bytes is not None:
                    state.buffer.max_bytes = buffer_bytes
                return state, False
            if self.status not in ("open", "reconnecting") or self.closing:
                raise self.gone()
            buffer = _stream.Buffer(urn, buffer_samples or DEFAULT_BUFFER_SAMPLES, max_bytes=buffer_bytes)
            state = StreamState(urn, buffer, buffer_samples is not None, lambda: self._period_s(urn))
            if self.status == "open" and self.link is not None:
                self.link.router.add(urn, state.buffer)
            self.streams[urn] = state
            return state, True

    def stream(self, urn: str, buffer_samples: Optional[int], buffer_bytes: Optional[int]) -> StreamState:
        """The stream of module `urn` without a subscription of its own (see ``open_stream``)."""
        state, _ = self.open_stream(urn, buffer_samples, buffer_bytes)
        self.size_for_rate(state, 0)
        return state

    def drop_stream(self, state: StreamState) -> None:
        with self.lock:
            state.ended = True
            state.sub = None
            if self.streams.get(state.urn) is state:
                del self.streams[state.urn]
                if self.link is not None:
                    self.link.router.remove(state.urn, state.buffer)
        state.buffer.close()

    def subscribed(self, state: StreamState, sub: _sdk.Subscription) -> None:
        with self.lock:
            if not state.ended:
                state.sub = sub

    def metadata_subscribed(self, urn: str) -> None:
        with self.lock:
            self.metadata_subs[urn] = None

    def _period_s(self, urn: str) -> float:
        """The seconds between the module's samples as its description delivers them (0 unknown)."""
        module = self.modules.get(urn)
        return module.rate_us / 1e6 if isinstance(module, _sdk.Module) and module.rate_us > 0 else 0.0

    def size_for_rate(self, state: StreamState, rate_us: int) -> None:
        if state.fixed_size:
            return
        module = self.modules.get(state.urn)
        period = rate_us or (module.rate_us if isinstance(module, _sdk.Module) else 0)
        if period > 0:
            state.buffer.capacity = max(1000, int(DEFAULT_BUFFER_SECONDS * 1e6 / period))

    # -- the end of a connection (on the control thread) -----------------------------------------
    def link_ended(self, link: _Link) -> bool:
        """The connection `link` has ended; True when the session should reconnect."""
        kind, reason = link.outcome(self.closing)
        link.end()  # the runtime's request thread waits for this, whatever ended the connection
        with self.lock:
            requests, self.requests = self.requests, {}
            commands, self.commands = self.commands, {}
            self.abandoned.clear()
            self._retire(link)
            reconnect = self.policy is not None and not self.closing and kind != "closed"
            if reconnect:
                self.status = "reconnecting"
                self.close_reason_now = reason
                self.lost_at = time.time()
                for state in self.streams.values():
                    old = state.buffer
                    # readers drain the old one, then go on with the fresh one
                    state.retire_buffer(_stream.Buffer(state.urn, old.capacity, max_bytes=old.max_bytes))
                    state.gaps.append([self.lost_at, None, reason])
            else:
                self.status = "closed"
                if not self.closing and kind != "closed":
                    self.close_reason = reason
        error = self.gone()
        for future in itertools.chain(requests.values(), commands.values()):
            if not future.done():
                future.set_exception(error)
        if kind != "closed" and not self.closing:
            log.warning("connection to %s lost: %s%s", self.url, reason, "; reconnecting" if reconnect else "")
        else:
            connection_log.info("connection to %s closed", self.url)
        self.report_losses()
        if not reconnect:
            self.finish()
        return reconnect

    def _retire(self, link: _Link) -> None:
        """The ended connection's counts join those of the connections before it."""
        link.retired = True
        for cause, n in link.router.losses.items():
            self.retired_losses[cause] = self.retired_losses.get(cause, 0) + n
        self.retired_unrouted += link.router.unrouted

    def finish(self) -> None:
        """No more connections: every stream ends (after what is buffered)."""
        with self.lock:
            self.status = "closed"
            self.link = None
            states = list(self.streams.values())
        for state in states:
            state.buffer.close()
        self.ended.set()
        _sessions.discard(self)

    def give_up(self, attempts: int, why: str) -> None:
        with self.lock:
            self.close_reason = (f"{self.close_reason_now}; no reconnection after {attempts} attempt"
                                 f"{'s' if attempts != 1 else ''} (the last: {why})")
        log.warning("connection to %s closed: %s", self.url, self.close_reason)
        self.finish()

    def reconnected(self, link: _Link, attempts: int) -> None:
        """A new connection is open: the streams move to it and every subscription goes again."""
        now = time.time()
        with self.lock:
            self.link = link
            self.status = "open"
            self.reconnects += 1
            states = list(self.streams.values())
            for state in states:
                link.router.add(state.urn, state.buffer)
                state.reconnects += 1
                if state.gaps and state.gaps[-1][1] is None:
                    state.gaps[-1][1] = now
            subs = [state.sub for state in states if state.sub is not None]
            metas = list(self.metadata_subs)
        log.warning("connection to %s re-established after %.1f s (%d attempt%s; cause: %s); subscribing again to "
                    "%d module%s", self.url, now - self.lost_at, attempts, "s" if attempts != 1 else "",
                    self.close_reason_now, len(subs), "s" if len(subs) != 1 else "")
        for urn in metas:
            self._resend("metadatasubscribe", urn, meta=_sdk.MetadataSubscription(urn))
        for sub in subs:
            self._resend("subscribe", sub.urn, sub=sub)

    def _resend(self, method: str, urn: str, sub: Optional[_sdk.Subscription] = None, **body: Any) -> None:
        """Sends a subscription again after a reconnection. A subscription the hub refuses ends
        its stream with the hub's reason (after what is buffered); other streams go on."""
        try:
            key, future = self.request(method, sub=sub, **body)
        except ConnectionClosed:
            return

        def answered(future: Future[Any]) -> None:
            self.forget_request(key)
            error = future.exception()
            if error is None and not future.result().success:
                error = HubError(future.result().failure_reason or f"{method} refused")
            if error is None or isinstance(error, ConnectionClosed):
                return
            if sub is not None and isinstance(error, HubError):
                self._refused(sub, error.reason)
            else:
                log.warning("connection to %s: %s of %s after reconnecting failed: %s", self.url, method, urn, error)

        future.add_done_callback(answered)

    def _refused(self, sub: _sdk.Subscription, reason: str) -> None:
        """The hub refused to subscribe again to `sub` after a reconnection: its stream ends."""
        with self.lock:
            state = self.streams.get(sub.urn)
            if state is None or state.sub is not sub:
                return  # closed or subscribed anew meanwhile
            state.sub = None
            state.refused = reason
            del self.streams[sub.urn]
            if self.link is not None:
                self.link.router.remove(sub.urn, state.buffer)
        log.warning("connection to %s: the hub refused to subscribe again to %s after reconnecting: %s; its stream "
                    "ends", self.url, sub.urn, reason)
        state.buffer.close()

    # -- a forked child ----------------------------------------------------------------------------
    def forked(self) -> None:
        """In a forked child: the connection belongs to the parent; everything ends at once."""
        self.lock = threading.Lock()
        self.ended = threading.Event()
        self.wake = threading.Event()
        self.requests, self.commands = {}, {}
        self.link = None
        self.status = "closed"
        self.close_reason = "the process was forked: the connection belongs to the parent process"
        for state in list(self.streams.values()):
            state.forked = True
            state.buffer.close()
        self.ended.set()


class _Sessions:
    """Sessions not yet over: closed in a forked child, and at interpreter exit."""

    def __init__(self) -> None:
        self._all: "weakref.WeakSet[Session]" = weakref.WeakSet()

    def add(self, session: Session) -> None:
        self._all.add(session)

    def discard(self, session: Session) -> None:
        self._all.discard(session)

    def after_fork(self) -> None:
        for session in list(self._all):
            session.forked()
        self._all = weakref.WeakSet()

    def snapshot(self) -> List[Session]:
        return list(self._all)


_sessions = _Sessions()
_platform.at_fork_in_child(_sessions.after_fork)
