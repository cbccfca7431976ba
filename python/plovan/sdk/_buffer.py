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
from typing import Callable, Deque, Dict, List, Optional, Tuple

import numpy as np

from plovan.sdk._chunk import TIMESTAMP_URN, Chunk, Column, concatenate


# A buffered data update: its columns as they arrived and its number of samples. Only the oldest
# block can be partly consumed; `_head_start` says how far.
_Block = Tuple[Dict[str, Column], int]


class SampleBuffer:
    """The samples of one module waiting to be read, at most `capacity` of them."""

    def __init__(self, module_urn: str, capacity: int) -> None:
        if capacity < 1:
            raise ValueError("a stream buffer holds at least one sample")
        self.module_urn = module_urn
        self._capacity = capacity
        self._blocks: Deque[_Block] = deque()
        self._head_start = 0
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
            if self._closed or not updates:
                return 0
            blocks, count = self._blocks, self._count
            for columns in updates:
                n = len(columns[TIMESTAMP_URN])
                if n:
                    blocks.append((columns, n))
                    count += n
            self._count = count
            self._template = updates[-1]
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
        blocks = self._blocks
        while over > 0:
            left = blocks[0][1] - self._head_start
            if left <= over:
                over -= left
                blocks.popleft()
                self._head_start = 0
            else:
                self._head_start += over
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
            blocks = self._blocks
            keys = blocks[0][0].keys()
            start = self._head_start
            parts: List[Dict[str, Column]] = []
            got = 0
            while got < want and blocks:
                columns, size = blocks[0]
                if columns.keys() != keys:
                    break
                k = min(size - start, want - got)
                if start == 0 and k == size:
                    parts.append(columns)
                else:
                    parts.append({key: v[start:start + k] for key, v in columns.items()})
                got += k
                if start + k == size:
                    blocks.popleft()
                    start = 0
                else:
                    start += k
            self._head_start = start
            self._count -= got
        return concatenate(self.module_urn, parts)

    def latest(self, n: int) -> Chunk:
        """Copies the newest `n` samples (fewer when fewer are buffered) without consuming them."""
        if n < 0:
            raise ValueError("n must not be negative")
        with self._lock:
            parts: List[Dict[str, Column]] = []
            got = 0
            blocks = self._blocks
            keys = blocks[-1][0].keys() if blocks else None
            head = len(blocks) - 1
            for i, (columns, size) in enumerate(reversed(blocks)):
                if got >= n or columns.keys() != keys:
                    break
                left = size - (self._head_start if i == head else 0)
                k = min(left, n - got)
                parts.append(columns if k == size else {key: v[size - k:] for key, v in columns.items()})
                got += k
            template = self._template
        if not parts:
            return Chunk.empty(self.module_urn, template)
        parts.reverse()
        chunk = concatenate(self.module_urn, parts)
        if len(parts) == 1:  # a buffered update itself, or a view into one: copy, so later reads cannot change it
            chunk = Chunk(chunk.module_urn, chunk.timestamps.copy(),
                          {k: (v.copy() if isinstance(v, np.ndarray) else list(v)) for k, v in chunk.columns.items()})
        return chunk
