"""The native stream buffers and their router (plovan.sdk._stream), fed by the runtime of _sdk
from the raw-frame test hub: the router as the data queue, routing by module, the ring and what it
drops, take and latest, changes of the field set, Bytes and Tensor fields, waiting and wakeups,
the quit notice, arrays that outlive the buffer."""
from __future__ import annotations

import asyncio
import gc
import itertools
import queue
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from hub import Hub
from plovan.sdk import TIMESTAMP_URN, _sdk, _stream, wire

DEVICE = "urn:plovan.dev/device/buf"
SENTINEL = "urn:plovan.dev/module/buf/sentinel"
X = "urn:plovan.dev/field/buf/x"
T = "urn:plovan.dev/field/buf/t"
B = "urn:plovan.dev/field/buf/b"
TIMEOUT = 5.0
_names = itertools.count()


def number(x, dtype=np.float32) -> bytes:
    return wire.number_column(np.asarray(x, dtype))


def update(urn: str, ts, *columns: bytes) -> bytes:
    return wire.data_update(urn, wire.store(list(ts), list(columns)))


def xs(first: int, n: int) -> bytes:
    """Samples first..first+n-1 of a module with the one field X (twice the timestamp)."""
    ts = range(first, first + n)
    return [ts, number([2 * t for t in ts])]


class Line:
    """One connection of _sdk with a Router as its data queue, and the test hub's end of it."""

    def __init__(self, hub: Hub) -> None:
        self.router = _stream.Router()
        self.requests: queue.SimpleQueue = queue.SimpleQueue()
        self.control: queue.SimpleQueue = queue.SimpleQueue()
        self.connection = _sdk.Connection(hub.url, self.requests, self.control, self.control, self.control,
                                          self.router, self.control)
        _sdk.connect_websocket(self.connection)
        self.peer = hub.accept()
        self.sentinel = _stream.Buffer(SENTINEL, 1000)
        self.router.add(SENTINEL, self.sentinel)
        self.describe(SENTINEL, [wire.Field(X)])
        self.marks = itertools.count()

    def describe(self, urn: str, fields: list[wire.Field]) -> None:
        self.peer.send_binary(wire.module_update(DEVICE, [wire.Module(urn, 1000, fields)]))

    def module(self, capacity: int = 100, fields: list[wire.Field] | None = None) -> tuple[str, _stream.Buffer]:
        """A module of its own (described to the runtime) and its buffer in the router."""
        urn = f"urn:plovan.dev/module/buf/m{next(_names)}"
        self.describe(urn, fields or [wire.Field(X)])
        buf = _stream.Buffer(urn, capacity)
        self.router.add(urn, buf)
        return urn, buf

    def send(self, urn: str, *updates) -> None:
        """Sends data updates (each [timestamps, column, ...]) and returns once the runtime has
        handed all of them to the router."""
        for ts, *columns in updates:
            self.peer.send_binary(update(urn, ts, *columns))
        self.sync()

    def sync(self) -> None:
        mark = next(self.marks)
        self.peer.send_binary(update(SENTINEL, [mark], number([0])))
        deadline = time.monotonic() + TIMEOUT
        while True:
            chunk = self.sentinel.take()
            if chunk is not None and mark in chunk.timestamps.tolist():
                return
            assert time.monotonic() < deadline, "the runtime did not deliver in time"
            self.sentinel.wait(0.05)


@pytest.fixture(scope="module")
def line():
    with Hub() as hub:
        ln = Line(hub)
        yield ln
        ln.requests.put(None)


def feed(line: Line, capacity: int, sizes: list[int]) -> _stream.Buffer:
    urn, buf = line.module(capacity)
    first = 0
    updates = []
    for n in sizes:
        updates.append(xs(first, n))
        first += n
    line.send(urn, *updates)
    return buf


@pytest.mark.parametrize("capacity, sizes, kept, dropped", [
    (10, [3, 3], list(range(6)), 0),
    (5, [3, 3], [1, 2, 3, 4, 5], 1),
    (5, [2, 2, 7], [6, 7, 8, 9, 10], 6),
    (1, [4], [3], 3),
    (4, [3, 3, 3, 3, 3], [11, 12, 13, 14], 11),  # the ring wraps many times
])
def test_the_oldest_samples_go_first(line, capacity, sizes, kept, dropped):
    buf = feed(line, capacity, sizes)
    assert buf.dropped == dropped and len(buf) == len(kept)
    chunk = buf.take()
    assert chunk is not None and chunk.timestamps.tolist() == kept and chunk[X].tolist() == [2 * k for k in kept]
    assert chunk.timestamps.dtype == np.uint64 and chunk[X].dtype == np.float32 and len(buf) == 0


def test_take_at_most_and_latest_without_consuming(line):
    buf = feed(line, 100, [3, 3])
    assert buf.latest(4).timestamps.tolist() == [2, 3, 4, 5] and len(buf) == 6
    assert buf.latest(0).timestamps.tolist() == [] and buf.latest(50).timestamps.tolist() == list(range(6))
    assert buf.take(4).timestamps.tolist() == [0, 1, 2, 3]
    assert buf.take(4).timestamps.tolist() == [4, 5]
    empty = buf.take()
    assert len(empty) == 0 and empty[X].dtype == np.float32 and list(empty.columns) == [X]
    with pytest.raises(ValueError):
        buf.latest(-1)


def test_shrinking_the_capacity_drops_the_oldest(line):
    buf = feed(line, 100, [10])
    buf.capacity = 4
    assert (buf.capacity, buf.dropped, len(buf)) == (4, 6, 4)
    assert buf.take().timestamps.tolist() == [6, 7, 8, 9]
    with pytest.raises(ValueError):
        buf.capacity = 0


def test_a_chunk_spans_only_updates_with_the_same_fields(line):
    urn, buf = line.module(100)
    line.send(urn, xs(0, 2), [[2, 3], number([4, 6], np.int32)])  # same field, other value type
    line.describe(urn, [wire.Field(X), wire.Field(B, transport=("bytes",))])
    line.send(urn, [[4, 5], number([8, 10]), wire.bytes_column([b"a", b""])])
    assert buf.latest(10).timestamps.tolist() == [4, 5]  # the newest fields only
    first, second, third = buf.take(), buf.take(), buf.take()
    assert first[X].dtype == np.float32 and first.timestamps.tolist() == [0, 1] and list(first.columns) == [X]
    assert second[X].dtype == np.int32 and second[X].tolist() == [4, 6]
    assert list(third.columns) == [X, B] and third[B] == [b"a", b""] and third[X].tolist() == [8, 10]
    assert len(buf.take()) == 0


@pytest.mark.parametrize("dtype", [t for _, t in wire.COLUMN_TYPES])
@pytest.mark.parametrize("dims", [[3], [2, 2], [1, 2, 1, 2, 1]])
def test_tensor_fields_keep_their_values_and_shapes(line, dtype, dims):
    per = int(np.prod(dims))
    fields = [wire.Field(T, transport=("tensor", "Double", dims)), wire.Field(B, transport=("bytes",))]
    urn, buf = line.module(5, fields)
    values = np.arange(8 * per).astype(dtype).reshape(8, *dims)
    items = [bytes([i]) * i for i in range(8)]
    line.send(urn, *[[[t, t + 1], wire.tensor_column(dims, values[t:t + 2].ravel()),
                      wire.bytes_column(items[t:t + 2])] for t in range(0, 8, 2)])
    chunk = buf.take()
    assert buf.dropped == 3 and chunk.timestamps.tolist() == [3, 4, 5, 6, 7]
    assert chunk[T].dtype == dtype and chunk[T].shape == (5, *dims) and np.array_equal(chunk[T], values[3:])
    assert chunk[B] == items[3:]


def test_an_update_whose_columns_do_not_match_its_timestamps_is_rejected(line):
    urn, buf = line.module(100)
    line.send(urn, xs(0, 2), [[2, 3], number([1, 2, 3])], [[4], number([8])])
    assert buf.rejected == 1 and buf.take().timestamps.tolist() == [0, 1, 4]


def test_the_router_counts_updates_of_modules_without_a_buffer(line):
    urn, buf = line.module(100)
    line.router.remove(urn, buf)
    before = line.router.unrouted
    line.send(urn, xs(0, 1), xs(1, 1))
    assert line.router.unrouted == before + 2 and len(buf) == 0
    other = _stream.Buffer(urn, 10)
    line.router.remove(urn, other)  # not the routed one: nothing changes
    line.router.add(urn, buf)
    line.router.remove(urn, other)
    line.send(urn, xs(2, 1))
    assert buf.take().timestamps.tolist() == [2]
    with pytest.raises(TypeError):
        line.router.put(("urn", {}))
    with pytest.raises(TypeError):
        line.router.add(urn, object())


def test_arrays_outlive_the_buffer(line):
    urn, buf = line.module(100, [wire.Field(T, transport=("tensor", "Double", [2]))])
    line.send(urn, [[1, 2], wire.tensor_column([2], np.array([1.0, 2.0, 3.0, 4.0]))])
    chunk = buf.take()
    line.router.remove(urn, buf)
    del buf
    gc.collect()
    garbage = [np.full(1000, 7.0) for _ in range(100)]
    assert chunk.timestamps.tolist() == [1, 2] and chunk[T].tolist() == [[1.0, 2.0], [3.0, 4.0]]
    chunk[T][0, 0] = 9.0  # fresh memory of the chunk's own
    assert chunk[T][0, 0] == 9.0 and len(garbage) == 100


def test_wait_wakes_on_data_and_on_close(line):
    urn, buf = line.module(10)
    assert buf.wait(0.05) is False
    threading.Timer(0.05, lambda: line.peer.send_binary(update(urn, *xs(0, 1)))).start()
    start = time.monotonic()
    assert buf.wait(TIMEOUT) is True and time.monotonic() - start < 2
    assert buf.take().timestamps.tolist() == [0]
    threading.Timer(0.05, buf.close).start()
    assert buf.wait(TIMEOUT) is True and buf.take() is None and buf.closed
    assert buf.arm() is False  # closed: nothing to wait for


def test_an_event_loop_is_woken_through_the_descriptor(line):
    """The feeding side runs no Python: the loop watches the buffer's descriptor."""
    urn, buf = line.module(10)

    async def read():
        loop = asyncio.get_running_loop()
        woken = loop.create_future()
        assert buf.arm() is True
        loop.add_reader(buf.fileno(), lambda: woken.done() or woken.set_result(None))
        try:
            line.peer.send_binary(update(urn, *xs(0, 2)))
            await asyncio.wait_for(woken, TIMEOUT)
        finally:
            loop.remove_reader(buf.fileno())
        buf.clear_wakeup()
        return buf.take()

    assert asyncio.run(read()).timestamps.tolist() == [0, 1]


def test_the_quit_notice_closes_every_buffer_after_the_data():
    with Hub() as hub:
        ln = Line(hub)
        urn, buf = ln.module(100)
        ln.send(urn, xs(0, 3))
        ln.peer.send_binary(update(urn, *xs(3, 2)))
        ln.peer.close()
        assert buf.wait(TIMEOUT) and ln.sentinel.wait(TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while not buf.closed:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert ln.router.closed and buf.take().timestamps.tolist() == [0, 1, 2, 3, 4] and buf.take() is None
        late = _stream.Buffer(urn, 10)
        ln.router.add(urn, late)
        assert late.closed


def test_arrivals_note_each_kept_update_oldest_first(line):
    urn, buf = line.module(4)
    assert [a.tolist() for a in buf.arrivals()] == [[], [], []]
    before = time.monotonic()
    line.send(urn, xs(0, 3), [[10, 12, 11], number([1, 2, 3])], [[20, 21], number([1, 2, 3])], xs(30, 6))
    after = time.monotonic()
    received, newest, samples = buf.arrivals()
    assert (received.dtype, newest.dtype, samples.dtype) == (np.float64, np.uint64, np.uint64)
    # The rejected update is not noted; the one larger than the buffer counts all its samples.
    assert newest.tolist() == [2, 12, 35] and samples.tolist() == [3, 3, 6] and buf.rejected == 1
    assert before <= received[0] and np.all(np.diff(received) >= 0) and received[-1] <= after
    assert [a.tolist() for a in buf.arrivals()] == [[], [], []]  # taken: the next look starts afresh


@pytest.mark.parametrize("args, error", [
    (("m", 0), ValueError),
    (("m", -1), ValueError),
    ((b"m", 10), TypeError),
    (("m",), TypeError),
])
def test_a_buffer_is_made_with_a_module_urn_and_a_capacity(args, error):
    with pytest.raises(error):
        _stream.Buffer(*args)


def test_read_waits_then_takes_and_sees_the_end(line):
    urn, buf = line.module(10)
    start = time.monotonic()
    empty = buf.read(timeout=0.05)
    assert len(empty) == 0 and 0.04 < time.monotonic() - start < 2
    threading.Timer(0.05, lambda: line.peer.send_binary(update(urn, *xs(0, 3)))).start()
    assert buf.read(2, TIMEOUT).timestamps.tolist() == [0, 1]
    assert buf.read(timeout=0).timestamps.tolist() == [2]
    line.send(urn, [[3, 4], number([1, 2, 3])])
    assert (buf.losses, buf.rejected, buf.dropped) == (1, 1, 0)
    buf.close()
    assert buf.read(timeout=TIMEOUT) is None


@pytest.mark.timeout(300)
def test_the_stub_declares_what_the_module_has(tmp_path):
    pytest.importorskip("mypy.stubtest")
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "plovan.sdk._stream"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=280)
    assert out.returncode == 0, out.stdout + out.stderr
