"""The session's control thread and its reconnection.

Each connection to the hub is a ``_Link``: a ``plovan.sdk._sdk.Connection`` whose data queue is a
``plovan.sdk._stream.Router`` and whose responses, descriptions and metadata share one control
queue. ``connect`` opens the first one and starts the session's one control thread (``_drive``),
which hands that queue's items to the session in the hub's order, and when a connection ends and
the session's policy says so, waits and opens the next (``_reconnect``). The session decides;
this thread only waits. It holds the Session only, never a Client, so a Client dropped without
``close()`` is collected (and closed then).
"""
from __future__ import annotations

import logging
import queue
import threading
import time
from typing import Any, Optional, Tuple

from plovan.sdk import _sdk, _stream
from plovan.sdk._session import Session

log = logging.getLogger("plovan.sdk")
connection_log = logging.getLogger("plovan.sdk.connection")

#: Seconds between two looks of the control thread at the runtime's loss counters when idle: the
#: first after half a second, then twice as long after each look that found nothing new, up to 2 s
#: (an idle connection costs the control thread one short wake every 2 s).
_LOSS_POLL = 0.5
_LOSS_POLL_MAX = 2.0

_IDLE = object()  # the control queue had nothing for a while
_DESCRIBED = (_sdk.Module, _sdk.Plugin, _sdk.Metadata)  # items whose memory the runtime tells the router


def _wait_handshake(link: "_Link", timeout: Optional[float]) -> Optional[str]:
    """Waits for the handshake of `link`; returns None once open, otherwise why it failed."""
    router = link.router
    # The runtime ends a handshake that takes longer than the timeout; the margin covers its way
    # to the router.
    finished = router.wait_opened(None if timeout is None else timeout + 1.0)
    if finished and router.opened:
        return None
    reason = router.end_reason if finished else None
    if reason is None or reason.startswith("no WebSocket handshake within"):
        return f"no WebSocket handshake within {timeout} s (handshake timed out)"
    return reason or "the connection ended during the handshake"


class _Link:
    """One connection to the hub: its native Connection, its queues and its router."""

    def __init__(self, session: "Session") -> None:
        self.requests: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.control: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.router = _stream.Router(**session.router_options)
        self.connection = _sdk.Connection(session.url, self.requests, self.control, queue.SimpleQueue(), self.control,
                                          self.router, self.control)
        self.retired = False  # its counts are in the session's retired ones

    def start(self) -> None:
        _sdk.connect_websocket(self.connection)

    def end(self) -> None:
        """Asks the runtime to close the connection (requests already queued are still sent)."""
        self.requests.put(None)

    def send(self, message: _sdk.ClientMessage) -> None:
        self.requests.put(message)

    def outcome(self, closing: bool) -> Tuple[str, str]:
        """How the connection ended: (kind, a sentence)."""
        kind = self.router.end_kind or ("closed" if closing else "network")
        reason = self.router.end_reason or ""
        if kind != "closed" and not reason:
            reason = "the connection ended"
        return kind, reason


def connect(session: Session, timeout: Optional[float]) -> None:
    """Opens the first connection and starts the control thread; raises ConnectionError why not.
    Whatever interrupts it (KeyboardInterrupt, the session closed by a cancelled waiter, any
    exception), the connection it started ends: the runtime ends it once the handshake is over,
    and its threads and descriptors go back."""
    link: Optional[_Link] = None
    try:
        link = _Link(session)
        if not session.adopt(link):  # close() ends it from now on, the handshake included
            raise ConnectionError(f"could not connect to {session.url}: the client was closed while connecting")
        link.start()
        failure = _wait_handshake(link, timeout)
        if failure is not None:
            if session.closing:
                failure = "the client was closed while connecting"
            else:
                connection_log.warning("connection to %s failed: %s", session.url, failure)
            raise ConnectionError(f"could not connect to {session.url}: {failure}")
        connection_log.info("connection to %s opened", session.url)
        control = threading.Thread(target=_drive, args=(session, link), name="plovan-client-control", daemon=True)
        session.begin(link)
        if session.closing:  # closed by a fork or another thread meanwhile
            link.end()
        control.start()
    except BaseException:
        # Nothing may keep the connection: ending it twice is harmless, and a control thread that
        # started anyway ends at its quit notice.
        if link is not None:
            link.end()
        session.not_opened()
        raise


def _serve(session: Session, link: _Link) -> None:
    """Hands the control queue's items to the session until the connection's quit notice."""
    control = link.control
    look = time.monotonic() + _LOSS_POLL
    poll = _LOSS_POLL
    handled = 0
    while True:
        try:
            item = control.get(timeout=poll)
        except queue.Empty:
            item = _IDLE
        handled += 1
        if item is _IDLE or (handled % 256 == 0 and time.monotonic() >= look):
            logged = len(session.losses_logged)
            session.report_losses()
            look = time.monotonic() + _LOSS_POLL
            poll = min(poll * 2, _LOSS_POLL_MAX) if item is _IDLE and len(session.losses_logged) == logged else _LOSS_POLL
            if item is _IDLE:
                continue
        else:
            poll = _LOSS_POLL
        if item is None:
            return
        try:
            if isinstance(item, _DESCRIBED):
                session.handle(item, link.router.take_described())
            else:
                session.handle(item)
        except Exception:  # a thread of ours never dies silently
            log.exception("the control thread of %s could not handle an item of type %s", session.url,
                          type(item).__name__)


def _drive(session: Session, link: _Link) -> None:
    """The control thread: serves each connection, reconnects when the policy says so."""
    try:
        while True:
            _serve(session, link)
            if not session.link_ended(link):
                return
            next_link = _reconnect(session)
            if next_link is None:
                return
            link = next_link
    except Exception:
        log.exception("the control thread of %s failed", session.url)
        session.finish()


def _reconnect(session: Session) -> Optional[_Link]:
    """Waits and tries again as the session's policy says, until a connection is open (returned,
    its streams moved to it) or the session ends (None)."""
    policy = session.policy
    assert policy is not None
    attempt = 0
    why = ""
    while True:
        if policy.max_attempts is not None and attempt >= policy.max_attempts:
            session.give_up(attempt, why)
            return None
        attempt += 1
        if session.wake.wait(policy.wait(attempt, session.rng)) or session.closing:
            session.finish()
            return None
        link = _Link(session)
        if not session.adopt(link):
            session.finish()
            return None
        try:
            link.start()
        except Exception as e:
            why = str(e)
            continue
        failure = _wait_handshake(link, session.timeout)
        if failure is None and not session.closing:
            connection_log.info("connection to %s opened", session.url)
            session.reconnected(link, attempt)
            return link
        link.end()
        if session.closing:
            session.finish()
            return None
        why = failure or "closed"
        log.info("connection to %s: reconnection attempt %d failed: %s", session.url, attempt, why)
