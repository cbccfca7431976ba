"""The streams' read path: what the session keeps of each stream (``StreamState``: its buffer,
the buffers of earlier connections still to drain, the reconnections it went through, the clock of
its timestamps, the losses it logs) and the loop that reads from them, and what both Clients'
streams show of it (``StreamView``). Reading waits only inside the native buffer: each Client's
stream adds how it waits (in the calling thread, or on the event loop).
"""
from __future__ import annotations

import collections
import logging
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Deque, Dict, List, Optional, Set, Tuple, Union

from plovan.sdk import _sdk, _stream
from plovan.sdk._chunk import Chunk
from plovan.sdk.clock import Clock, ClockMapping

if TYPE_CHECKING:
    from plovan.sdk._session import Session

log = logging.getLogger("plovan.sdk")

Description = Union[_sdk.Module, _sdk.Plugin]

#: Gaps of a stream remembered in ``Stream.gaps`` (the newest).
MAX_GAPS = 1024
#: Seconds between two INFO records about one stream's dropped (or rejected) samples.
_DROP_LOG_INTERVAL = 1.0


class StreamState:
    """What the session keeps of one stream: its current buffer and subscription, and what the
    reconnections did to it. A new buffer starts at each loss (so that a chunk never spans a
    reconnect); readers drain the old ones first (``draining``)."""

    def __init__(self, urn: str, buffer: _stream.Buffer, fixed_size: bool,
                 period_s: Optional[Callable[[], float]] = None) -> None:
        self.urn = urn
        self.buffer = buffer
        # Closed buffers of earlier connections with samples still to read, oldest first; together
        # they hold at most the buffer's max_bytes (older ones go first, counted as dropped).
        self.draining: Deque[_stream.Buffer] = collections.deque()
        self.draining_lock = threading.Lock()
        # Reconnection gaps before the current buffer, before each draining one (by id), and
        # before the buffer the last chunk read came from.
        self.generation = 0
        self.generations: Dict[int, int] = {}
        self.read_generation = 0
        self.fixed_size = fixed_size
        self.sub: Optional[_sdk.Subscription] = None
        self.refused: Optional[str] = None  # the hub refused the subscription again after a reconnect: why
        self.reconnects = 0
        self.gaps: Deque[List[Any]] = collections.deque(maxlen=MAX_GAPS)
        self.retired_dropped = 0
        self.retired_rejected = 0
        self.ended = False  # the stream was closed by the program
        self.forked = False  # this process is a forked child: nothing more is read

        self.losses_logged = 0  # dropped + rejected as last looked at
        self.causes_logged: Set[str] = set()
        self.logged_at = -_DROP_LOG_INTERVAL
        # Hub time onto this computer's clock, learned from the current buffer's arrivals (the
        # buffer is replaced at each reconnection: looked up each time); `period_s`: the module's
        # seconds between samples, for the estimate that maps the first ones.
        self.clock = Clock(lambda: self.buffer.arrivals(), name=urn, period_s=period_s)

    @property
    def dropped(self) -> int:
        return self.retired_dropped + self.buffer.dropped

    @property
    def rejected(self) -> int:
        return self.retired_rejected + self.buffer.rejected

    def successor(self, buffer: _stream.Buffer) -> Optional[_stream.Buffer]:
        """The buffer after `buffer`, if the stream has moved on; None if `buffer` is current."""
        current = self.buffer
        return None if current is buffer else current

    def reading(self) -> _stream.Buffer:
        """The buffer to read from: the oldest one of an earlier connection not yet drained, else
        the current one."""
        draining = self.draining
        if draining:
            try:
                return draining[0]
            except IndexError:  # drained by another reader meanwhile
                pass
        return self.buffer

    def drained(self, buffer: _stream.Buffer) -> bool:
        """`buffer` read as ended: True when it was not the current one (reading goes on with the
        next), False when the stream has ended."""
        with self.draining_lock:
            if self.draining and self.draining[0] is buffer:
                self.generations.pop(id(self.draining.popleft()), None)
                return True
        return buffer is not self.buffer

    def retire_buffer(self, fresh: _stream.Buffer) -> _stream.Buffer:
        """Moves the stream on to `fresh` (at a loss); the old buffer, closed, is drained first by
        readers. Returns the old one."""
        old = self.buffer
        self.retired_dropped += old.dropped
        self.retired_rejected += old.rejected
        self.buffer = fresh
        old_generation, self.generation = self.generation, self.generation + 1
        old.close()
        if len(old):
            with self.draining_lock:
                self.draining.append(old)
                self.generations[id(old)] = old_generation
                held = sum(b.nbytes for b in self.draining)
                while len(self.draining) > 1 and held > fresh.max_bytes:
                    gone = self.draining.popleft()
                    self.generations.pop(id(gone), None)
                    held -= gone.nbytes
                    self.retired_dropped += len(gone)
        return old

    def log_losses(self) -> None:
        """Samples dropped by a full buffer and updates rejected: a WARNING the first time for each
        cause, then an INFO record at most once a second (on the reading side)."""
        dropped, rejected = self.dropped, self.rejected
        if dropped + rejected == self.losses_logged:
            return
        now = time.monotonic()
        first = ("dropped" if dropped and "dropped" not in self.causes_logged else
                 "rejected" if rejected and "rejected" not in self.causes_logged else None)
        if first is None and now - self.logged_at < _DROP_LOG_INTERVAL:
            return
        self.logged_at, self.losses_logged = now, dropped + rejected
        level = logging.WARNING if first is not None else logging.INFO
        if first is not None:
            self.causes_logged.add(first)
        if first == "dropped" or (first is None and dropped):
            log.log(level, "stream %s dropped samples: its buffer of %d is full (%d dropped so far)", self.urn,
                    self.buffer.capacity, dropped)
        if first == "rejected" or (first is None and rejected):
            log.log(level, "stream %s rejected data updates whose columns do not hold one value per timestamp "
                    "(%d so far)", self.urn, rejected)

    def read_chunk(self, read: Callable[..., Optional[Chunk]], *args: Any) -> Optional[Chunk]:
        """`read(buffer, *args)` on the current buffer (``Buffer.read`` or ``Buffer.take``),
        moving on to the next one when a buffer of an earlier connection is drained; None once
        the stream has ended. (A read per update at a high rate: nothing here makes a closure.)"""
        while not self.forked:
            buffer = self.reading()
            clock = self.clock
            clock.before_read(buffer)
            chunk = read(buffer, *args)
            if buffer.losses + self.retired_dropped + self.retired_rejected != self.losses_logged:
                self.log_losses()
            if chunk is not None:
                chunk._clock = clock.for_chunk(chunk.timestamps)  # the mapping as it stands now
                self.read_generation = self.generations.get(id(buffer), self.generation) \
                    if buffer is not self.buffer else self.generation
                return chunk
            if not self.drained(buffer):
                return None
        return None

    def read_rows(self, out: Any, timestamps: Any, segment: int, timeout: Optional[float],
                  push: Optional[Tuple[int, int, Any, Callable[[ClockMapping], Optional[Tuple[float, float, float]]]]]
                  = None) -> Optional[Tuple[int, int, ClockMapping, Optional[int], int]]:
        """``Buffer.read_rows`` on the current buffer, as read_chunk reads: (samples, the id of the
        oldest run of updates, the clock's mapping as it stands, None, 0); an id other than
        `segment` means the next samples are to be read as a chunk. None once the stream has
        ended. `push`: (function, handle, times, bounds): `bounds(mapping)` gives (floor, back,
        ahead) for the clock's mapping, or None when rows may not go out with it; then the leading
        rows whose times it gives within those bounds are handed to that C function natively
        (``Buffer.read_rows``'s push), and the last two items are what it returned and how many
        rows it was handed."""
        while not self.forked:
            buffer = self.reading()
            self.clock.before_read(buffer)
            mapping = self.clock.for_chunk()
            bounds = push[3](mapping) if push is not None and mapping.rate > 0 else None
            if push is not None and bounds is not None:
                got = buffer.read_rows(out, timestamps, segment, timeout,
                                       (push[0], push[1], push[2], mapping.tick0, mapping.host0, mapping.rate, *bounds))
            else:
                got = buffer.read_rows(out, timestamps, segment, timeout)
            if self.buffer.losses + self.retired_dropped + self.retired_rejected != self.losses_logged:
                self.log_losses()
            if got is not None:
                if len(got) > 2:
                    return got[0], got[1], mapping, got[2], got[3]
                return got[0], got[1], mapping, None, 0
            if not self.drained(buffer):
                return None
        return None

    def latest(self, n: int) -> Chunk:
        """A copy of the newest `n` samples of the current buffer, with the clock's mapping."""
        self.log_losses()
        chunk = self.buffer.latest(n)
        chunk.clock = self.clock.for_chunk(chunk.timestamps, follows=False)
        return chunk


class StreamView:
    """What both Clients' streams show of a stream's state; each adds its own way of reading."""

    def __init__(self, session: "Session", state: StreamState) -> None:
        self.module_urn = state.urn
        self._session = session
        self._state = state

    @property
    def clock(self) -> Clock:
        """The mapping of the hub's timestamps onto this computer's ``time.monotonic()``, learned
        from the arrival times of the module's data updates (see ``plovan.sdk.clock``)."""
        return self._state.clock

    @property
    def subscribed(self) -> bool:
        """True while the stream has a subscription of its own (sent again on reconnection)."""
        return self._state.sub is not None

    @property
    def module(self) -> Optional[Description]:
        """The module's (or plugin's) description, once the hub has sent it."""
        return self._session.modules.get(self.module_urn)

    @property
    def dropped(self) -> int:
        """Samples lost to a full buffer."""
        return self._state.dropped

    @property
    def reconnects(self) -> int:
        """How many reconnections this stream has gone through."""
        return self._state.reconnects

    @property
    def gaps(self) -> List[Tuple[float, Optional[float], str]]:
        """The stream's gaps: (start, end, cause) with wall-clock times (``time.time()``) of the
        loss and of the reconnection (None while reconnecting), the newest 1024."""
        return [(start, end, cause) for start, end, cause in list(self._state.gaps)]

    @property
    def buffer_samples(self) -> int:
        """How many samples the buffer holds at most."""
        return self._state.buffer.capacity

    @property
    def buffer_bytes(self) -> int:
        """How much memory the buffer may take, in bytes (the oldest samples go first beyond it)."""
        return int(self._state.buffer.max_bytes)

    @property
    def buffered(self) -> int:
        """How many samples wait to be read."""
        state = self._state
        return len(state.buffer) + sum(len(b) for b in list(state.draining))

    @property
    def closed(self) -> bool:
        """True once no more samples will arrive (the stream or the connection was closed, or
        the hub refused to subscribe again after a reconnection)."""
        state = self._state
        return state.buffer.closed and (state.ended or state.refused is not None or self._session.closed)

    def latest(self, n: int) -> Chunk:
        """A copy of the newest `n` buffered samples (fewer if fewer are there); consumes nothing."""
        if n < 0:
            raise ValueError("n must not be negative")
        return self._state.latest(n)

    def _end_error(self) -> Exception:
        """The error of a read after the stream's end (see ``Session.stream_ended``)."""
        return self._session.stream_ended(self._state)[0]

    def _stop(self) -> None:
        """The stream has ended under an iteration: returns when the iteration ends quietly (the
        program closed the stream or the client), else raises why it ended."""
        error, quiet = self._session.stream_ended(self._state)
        if not quiet:
            raise error

    # -- for the package's own readers (plovan.sdk.lsl, plovan.sdk.record), not for programs ------
    def _read_rows(self, out: Any, timestamps: Any, segment: int, timeout: Optional[float],
                   push: Optional[Tuple[int, int, Any, Callable[[ClockMapping], Optional[Tuple[float, float, float]]]]]
                   = None) -> Optional[Tuple[int, int, ClockMapping, Optional[int], int]]:
        """Reads buffered samples natively into the rows of `out` and their hub times into
        `timestamps`, as ``StreamState.read_rows`` says (the buffers of earlier connections first);
        None once the stream has ended."""
        return self._state.read_rows(out, timestamps, segment, timeout, push)

    def _wait(self, timeout: Optional[float], min_samples: int = 1) -> bool:
        """Waits, without the GIL, until at least `min_samples` samples are there to read, the
        buffer is full (no more can gather) or closed, or `timeout` seconds pass (False then); a
        buffer of an earlier connection not yet drained has its samples there at once. Looks at
        what is buffered before it waits; as ``Buffer.wait``, the wait may read the connection
        itself, so samples that arrive meanwhile reach the buffer as they come."""
        buffer = self._state.reading()
        return len(buffer) >= min_samples or buffer.wait(timeout, min_samples)

    @property
    def _read_generation(self) -> int:
        """The reconnections before the connection that the last chunk read came in on (a chunk
        of an earlier connection, read after the loss, came before them)."""
        return self._state.read_generation


def check_read(max_samples: Optional[int], min_samples: int) -> None:
    """The arguments of a stream's read(): ValueError for counts out of range."""
    if max_samples is not None and max_samples < 1:
        raise ValueError("max_samples must be at least 1")
    if min_samples < 1:
        raise ValueError("min_samples must be at least 1")
    if max_samples is not None and min_samples > max_samples:
        raise ValueError(f"min_samples ({min_samples}) must not be more than max_samples ({max_samples})")
