"""The stream buffer on its own: the ring, what is dropped, take and latest, waiting."""
from __future__ import annotations

import threading
import time

import numpy as np
import pytest

from plovan.sdk._buffer import SampleBuffer
from plovan.sdk._chunk import TIMESTAMP_URN

X = "x"


def block(first: int, n: int, **extra) -> dict:
    ts = np.arange(first, first + n, dtype=np.uint64)
    return {TIMESTAMP_URN: ts, X: ts.astype(np.float32) * 2, **extra}


@pytest.mark.parametrize("capacity, sizes, kept, dropped", [
    (10, [3, 3], list(range(6)), 0),
    (5, [3, 3], [1, 2, 3, 4, 5], 1),
    (5, [2, 2, 7], [6, 7, 8, 9, 10], 6),
    (1, [4], [3], 3),
])
def test_the_oldest_samples_go_first(capacity, sizes, kept, dropped):
    buf = SampleBuffer("m", capacity)
    first = 0
    for n in sizes:
        buf.append([block(first, n)])
        first += n
    assert buf.dropped == dropped and len(buf) == len(kept)
    chunk = buf.take()
    assert chunk is not None and chunk.timestamps.tolist() == kept and chunk[X].tolist() == [2 * k for k in kept]


def test_take_at_most_and_latest_without_consuming():
    buf = SampleBuffer("m", 100)
    buf.append([block(0, 3), block(3, 3)])
    assert buf.latest(4).timestamps.tolist() == [2, 3, 4, 5] and len(buf) == 6
    assert buf.latest(0).timestamps.tolist() == [] and buf.latest(50).timestamps.tolist() == list(range(6))
    assert buf.take(4).timestamps.tolist() == [0, 1, 2, 3]
    assert buf.take(4).timestamps.tolist() == [4, 5]
    assert len(buf.take()) == 0


def test_a_chunk_spans_only_updates_with_the_same_fields():
    buf = SampleBuffer("m", 100)
    buf.append([block(0, 2), block(2, 2, y=[b"a", b"b"])])
    assert list(buf.take().columns) == [X]
    assert buf.take()["y"] == [b"a", b"b"]


def test_wait_wakes_on_append_and_on_close():
    buf = SampleBuffer("m", 10)
    assert buf.wait(0.05) is False
    threading.Timer(0.05, lambda: buf.append([block(0, 1)])).start()
    start = time.monotonic()
    assert buf.wait(5) is True and time.monotonic() - start < 2
    buf.take()
    threading.Timer(0.05, buf.close).start()
    assert buf.wait(5) is True and buf.take() is None
    woken = []
    assert buf.add_listener(lambda: woken.append(1)) is False  # closed: nothing to wait for
