"""The per-module sample buffer behind a Stream.

A bounded ring of samples: the dispatcher appends whole data updates, readers take the oldest
samples or copy the newest. When full, the oldest samples go first and are counted. Waits use
threading primitives (the GIL is released while waiting); asyncio readers register a callback
instead of waiting.

This is the interface a Stream relies on (append / close from the feeding side; take, latest,
wait, add_listener, dropped, closed, capacity from the reading side), so that the feeding side can
later be native code filling a buffer without the GIL.
"""
from __future__ import annotations

import threading
import time
from collections import deque
from typing import Callable, Deque, Dict, List, Optional

import numpy as np

from plovan.sdk._chunk import TIMESTAMP_URN, Chunk, Column, concatenate


class _Block:
    """One data update as it arrived; `start` samples of it are already consumed or dropped."""

    __slots__ = ("columns", "size", "start", "keys")

    def __init__(self, columns: Dict[str, Column], size: int) -> None:
        self.columns = columns
        self.size = size
        self.start = 0
        self.keys = tuple(columns)

    @property
    def left(self) -> int:
        return self.size - self.start

    def slice(self, begin: int, end: int) -> Dict[str, Column]:
        if begin == 0 and end == self.size:
            return self.columns
        return {k: v[begin:end] for k, v in self.columns.items()}


def samples_in(columns: Dict[str, Column]) -> int:
    ts = columns.get(TIMESTAMP_URN)
    return 0 if ts is None else len(ts)


class SampleBuffer:
    """The samples of one module waiting to be read, at most `capacity` of them."""

    def __init__(self, module_urn: str, capacity: int) -> None:
        if capacity < 1:
            raise ValueError("a stream buffer holds at least one sample")
        self.module_urn = module_urn
        self._capacity = capacity
        self._blocks: Deque[_Block] = deque()
        self._count = 0
        self._dropped = 0
        self._closed = False
        self._template: Optional[Dict[str, Column]] = None
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._listeners: List[Callable[[], None]] = []

    # -- the feeding side ------------------------------------------------------------------------
    def append(self, updates: List[Dict[str, Column]]) -> int:
        """Adds data updates (oldest first); returns the number of samples dropped to make room."""
        with self._lock:
            if self._closed:
                return 0
            for columns in updates:
                n = samples_in(columns)
                if n == 0:
                    continue
                self._blocks.append(_Block(columns, n))
                self._count += n
                self._template = columns
            dropped = self._trim()
            listeners, self._listeners = self._listeners, []
            self._ready.notify_all()
        for call in listeners:
            call()
        return dropped

    def close(self) -> None:
        """No more samples will come: readers drain what is left, then see the end."""
        with self._lock:
            self._closed = True
            listeners, self._listeners = self._listeners, []
            self._ready.notify_all()
        for call in listeners:
            call()

    def _trim(self) -> int:
        over = self._count - self._capacity
        if over <= 0:
            return 0
        dropped = over
        while over > 0:
            head = self._blocks[0]
            if head.left <= over:
                over -= head.left
                self._blocks.popleft()
            else:
                head.start += over
                over = 0
        self._count = self._capacity
        self._dropped += dropped
        return dropped

    # -- the reading side ------------------------------------------------------------------------
    @property
    def capacity(self) -> int:
        return self._capacity

    @capacity.setter
    def capacity(self, value: int) -> None:
        if value < 1:
            raise ValueError("a stream buffer holds at least one sample")
        with self._lock:
            self._capacity = value
            self._trim()

    @property
    def dropped(self) -> int:
        return self._dropped

    @property
    def closed(self) -> bool:
        return self._closed

    def __len__(self) -> int:
        return self._count

    def wait(self, timeout: Optional[float]) -> bool:
        """Waits until a sample is buffered or the buffer is closed; False on timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            while self._count == 0 and not self._closed:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._ready.wait(left)
            return True

    def add_listener(self, call: Callable[[], None]) -> bool:
        """Calls `call` once (on the feeding thread) when samples arrive or the buffer closes.
        Returns False without registering when samples are already there or it is closed."""
        with self._lock:
            if self._count or self._closed:
                return False
            self._listeners.append(call)
            return True

    def remove_listener(self, call: Callable[[], None]) -> None:
        with self._lock:
            if call in self._listeners:
                self._listeners.remove(call)

    def take(self, max_samples: Optional[int] = None) -> Optional[Chunk]:
        """Removes and returns the oldest buffered samples (at most `max_samples`) as one chunk;
        an empty chunk when there are none, None once the buffer is closed and empty. A chunk
        spans only updates with the same fields."""
        with self._lock:
            if self._count == 0:
                return None if self._closed else Chunk.empty(self.module_urn, self._template)
            want = self._count if max_samples is None else min(max_samples, self._count)
            parts: List[Dict[str, Column]] = []
            keys = self._blocks[0].keys
            got = 0
            while got < want and self._blocks and self._blocks[0].keys == keys:
                head = self._blocks[0]
                n = min(head.left, want - got)
                parts.append(head.slice(head.start, head.start + n))
                head.start += n
                got += n
                if head.left == 0:
                    self._blocks.popleft()
            self._count -= got
        return concatenate(self.module_urn, parts)

    def latest(self, n: int) -> Chunk:
        """Copies the newest `n` samples (fewer when fewer are buffered) without consuming them."""
        if n < 0:
            raise ValueError("n must not be negative")
        with self._lock:
            parts: List[Dict[str, Column]] = []
            got = 0
            keys = self._blocks[-1].keys if self._blocks else ()
            for block in reversed(self._blocks):
                if got >= n or block.keys != keys:
                    break
                k = min(block.left, n - got)
                parts.append(block.slice(block.size - k, block.size))
                got += k
            template = self._template
        if not parts:
            return Chunk.empty(self.module_urn, template)
        parts.reverse()
        chunk = concatenate(self.module_urn, parts)
        if len(parts) == 1:  # a view into a buffered update: copy, so later reads cannot change it
            chunk = Chunk(chunk.module_urn, chunk.timestamps.copy(),
                          {k: (v.copy() if isinstance(v, np.ndarray) else list(v)) for k, v in chunk.columns.items()})
        return chunk
