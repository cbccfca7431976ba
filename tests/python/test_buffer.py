"""The native stream buffers and their router (plovan.sdk._stream), fed by the runtime of _sdk
from the raw-frame test hub: the router as the data queue, routing by module, the ring and what it
drops, take and latest, changes of the field set, Bytes and Tensor fields, waiting and wakeups,
the quit notice, arrays that outlive the buffer."""
from __future__ import annotations

import asyncio
import ctypes
import gc
import itertools
import os
import queue
import select
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

from hub import Hub
from plovan.sdk import TIMESTAMP_URN, _sdk, _stream
from plovan.sdk.sim import wire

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

    def module(self, capacity: int = 100, fields: list[wire.Field] | None = None,
               max_bytes: int | None = None) -> tuple[str, _stream.Buffer]:
        """A module of its own (described to the runtime) and its buffer in the router."""
        urn = f"urn:plovan.dev/module/buf/m{next(_names)}"
        self.describe(urn, fields or [wire.Field(X)])
        buf = _stream.Buffer(urn, capacity, max_bytes=max_bytes)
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


def test_a_wait_for_several_samples_lets_them_gather_until_they_are_there_or_its_time_is_up(line):
    """Whether the waiting thread reads the connection itself or sleeps while another thread
    does: one sample at a time does not end a wait for three, the third does; with too few the
    wait lasts its timeout, and a close ends it."""
    urn, buf = line.module(10)

    def send_one_by_one(first: int, n: int) -> None:
        for i in range(first, first + n):
            time.sleep(0.02)
            line.peer.send_binary(update(urn, *xs(i, 1)))

    sender = threading.Thread(target=send_one_by_one, args=(0, 3))
    sender.start()
    start = time.monotonic()
    assert buf.wait(TIMEOUT, min_samples=3) is True
    elapsed = time.monotonic() - start
    sender.join()
    assert len(buf) == 3 and 0.04 < elapsed < 2
    assert buf.take().timestamps.tolist() == [0, 1, 2]
    sender = threading.Thread(target=send_one_by_one, args=(3, 1))
    sender.start()
    start = time.monotonic()
    assert buf.wait(0.3, min_samples=2) is False and time.monotonic() - start >= 0.25 and len(buf) == 1
    sender.join()
    threading.Timer(0.05, buf.close).start()
    assert buf.wait(TIMEOUT, min_samples=5) is True and buf.closed
    with pytest.raises(ValueError, match="min_samples must be at least 1"):
        buf.wait(0.01, min_samples=0)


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


WIDE = [f"urn:plovan.dev/field/buf/w{i}" for i in range(32)]


@pytest.mark.parametrize("what, max_bytes, n_fields, sizes, item, kept", [
    # A hub that declares a period of 1 us: ten seconds are 10 M samples of 32 fields.
    ("1 us x 32 fields", 64 << 10, 32, [200] * 20, 0, None),  # frames under 64 KiB
    ("Bytes items count with their contents", 16 << 10, 1, [4] * 20, 1000, None),
    ("max_bytes under one sample: the newest alone", 1, 4, [3, 3], 0, 1),
])
def test_a_buffer_is_bounded_in_bytes(line, what, max_bytes, n_fields, sizes, item, kept):
    fields = [wire.Field(f) for f in WIDE[:n_fields]] + ([wire.Field(B, transport=("bytes",))] if item else [])
    urn, buf = line.module(10_000_000, fields, max_bytes=max_bytes)
    assert buf.max_bytes == max_bytes and buf.capacity == 10_000_000
    first, updates = 0, []
    for n in sizes:
        ts = list(range(first, first + n))
        columns = [number([t for t in ts]) for _ in range(n_fields)]
        updates.append([ts, *columns, *([wire.bytes_column([b"x" * item] * n)] if item else [])])
        first += n
    line.send(urn, *updates)
    assert buf.nbytes <= max_bytes or len(buf) == 1, what
    assert len(buf) + buf.dropped == first and buf.dropped > 0, what
    if kept is not None:
        assert len(buf) == kept, what
    chunk = buf.take()
    assert chunk.timestamps.tolist() == list(range(buf.dropped, first)), what
    assert chunk[WIDE[0]].tolist() == chunk.timestamps.tolist(), what


def test_max_bytes_is_set_and_lowered(line):
    assert _stream.Buffer("m", 10).max_bytes == 256 << 20
    assert _stream.Buffer("m", 10, 1000).max_bytes == 1000
    urn, buf = line.module(100_000)
    line.send(urn, xs(0, 5000))
    assert (len(buf), buf.dropped) == (5000, 0) and buf.nbytes > 5000 * 12
    buf.max_bytes = 8 << 10
    assert buf.nbytes <= 8 << 10 and len(buf) + buf.dropped == 5000 and buf.dropped > 4000
    assert buf.take().timestamps.tolist()[-1] == 4999
    buf.max_bytes = None
    assert buf.max_bytes == 256 << 20
    for bad, error in [(0, ValueError), (-1, ValueError), (1 << 70, ValueError), (1.5, TypeError), ("1", TypeError)]:
        with pytest.raises(error):
            buf.max_bytes = bad
        with pytest.raises(error):
            _stream.Buffer("m", 10, max_bytes=bad)
    with pytest.raises(AttributeError):
        del buf.max_bytes


def _in_forked_child(line: Line, buffers: list[_stream.Buffer]) -> int:
    """The checks of a forked child: failed ones as bits of its exit status."""
    failures = 0

    def check(ok: bool, bit: int) -> None:
        nonlocal failures
        failures |= 0 if ok else bit

    start = time.monotonic()
    for buf in buffers:
        check(buf.closed and len(buf) == 0 and buf.nbytes == 0, 1)
        check(buf.take() is None and buf.read(timeout=30) is None and buf.wait(30) is True, 2)
        check(len(buf.latest(5)) == 0 and [a.size for a in buf.arrivals()] == [0, 0, 0], 4)
        check(buf.arm() is False, 8)
        buf.clear_wakeup()
        check(select.select([buf.fileno()], [], [], 0)[0] == [buf.fileno()], 16)
    check(time.monotonic() - start < 10, 32)  # nothing waited
    check(line.router.closed, 64)
    late = _stream.Buffer("urn:plovan.dev/module/buf/late", 10)
    line.router.add(late.module_urn, late)
    check(late.closed, 128)
    router, fresh = _stream.Router(), _stream.Buffer("urn:plovan.dev/module/buf/fresh", 10)
    router.add(fresh.module_urn, fresh)
    check(not fresh.closed and fresh.wait(0.01) is False and len(fresh.take()) == 0, 256)
    router.close()
    check(fresh.closed and fresh.read(timeout=30) is None, 512)
    del buffers[:]
    gc.collect()  # the buffers made before the fork go (one was waited on by a thread of the parent)
    return failures


def test_after_a_fork_the_child_sees_every_buffer_closed(line):
    urn, fed = line.module(1000)
    _, waited = line.module(10)
    line.send(urn, xs(0, 5))
    waiter = threading.Thread(target=waited.wait, args=(TIMEOUT,))
    waiter.start()
    for first in range(5, 505, 5):  # the runtime is likely busy with this one's lock at the fork
        line.peer.send_binary(update(urn, *xs(first, 5)))
    buffers = [fed, waited]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
        pid = os.fork()
    if pid == 0:
        status = 255
        try:
            status = _in_forked_child(line, buffers)
        finally:
            os._exit(status)
    deadline = time.monotonic() + 30
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the child hung")
    assert os.waitstatus_to_exitcode(done[1]) == 0
    waited.close()  # ends the parent's wait
    waiter.join(TIMEOUT)
    line.sync()
    assert not fed.closed and not line.router.closed and fed.take().timestamps.tolist() == list(range(505))


@pytest.mark.parametrize("args, error", [
    (("m", 0), ValueError),
    (("m", -1), ValueError),
    ((b"m", 10), TypeError),
    (("m",), TypeError),
])
def test_a_buffer_is_made_with_a_module_urn_and_a_capacity(args, error):
    with pytest.raises(error):
        _stream.Buffer(*args)


SIGNATURE_CASES = [
    # (label, call on a fresh buffer and router, the error, what its message names)
    ("take by keyword", lambda b, r: b.take(max_samples=1), None, None),
    ("read by keyword", lambda b, r: b.read(max_samples=1, timeout=0), None, None),
    ("take: too many", lambda b, r: b.take(1, 2), TypeError, "take"),
    ("take: unknown keyword", lambda b, r: b.take(n=1), TypeError, "'n'"),
    ("latest is positional-only", lambda b, r: b.latest(n=1), TypeError, "'n'"),
    ("latest needs n", lambda b, r: b.latest(), TypeError, "'n'"),
    ("close takes nothing", lambda b, r: b.close(1), TypeError, None),
    ("capacity cannot be deleted", lambda b, r: delattr(b, "capacity"), AttributeError, "capacity cannot be deleted"),
    ("dropped is read-only", lambda b, r: setattr(b, "dropped", 1), AttributeError, None),
    ("add is positional-only", lambda b, r: r.add(module_urn="m", buffer=b), TypeError, "'module_urn'"),
    ("add needs a buffer", lambda b, r: r.add("m"), TypeError, "'buffer'"),
    ("put needs the item", lambda b, r: r.put(), TypeError, "'item'"),
    ("wait_opened: unknown keyword", lambda b, r: r.wait_opened(timeout=0, x=1), TypeError, "'x'"),
    ("settings are keyword-only", lambda b, r: _stream.Router(None), TypeError, "positional"),
]


@pytest.mark.parametrize("call, error, match", [c[1:] for c in SIGNATURE_CASES], ids=[c[0] for c in SIGNATURE_CASES])
def test_calls_are_checked_against_the_signatures(call, error, match):
    buf, router = _stream.Buffer("m", 4), _stream.Router()
    if error is None:
        call(buf, router)
        return
    with pytest.raises(error, match=match):
        call(buf, router)
    assert len(buf) == 0 and not buf.closed and router.unrouted == 0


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


def rows_of(buf: _stream.Buffer, rows: int, width: int, dtype, segment: int, timeout=None):
    out = np.full((rows, width), -1, dtype=dtype)
    ts = np.zeros(rows, dtype=np.uint64)
    got = buf.read_rows(out, ts, segment, timeout)
    return got, out, ts


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16, np.int32, np.int64])
def test_read_rows_puts_the_numeric_fields_side_by_side(line, dtype):
    fields = [wire.Field(X), wire.Field(T, transport=("tensor", "Double", [3]))]
    urn, buf = line.module(5, fields)
    tensor = np.arange(24, dtype=np.int16).reshape(8, 3)
    line.send(urn, *[[[t, t + 1], number([2 * t, 2 * t + 2]), wire.tensor_column([3], tensor[t:t + 2].ravel())]
                     for t in range(0, 8, 2)])  # 8 samples into 5 places: the ring wraps
    (n, segment), _, _ = rows_of(buf, 4, 4, dtype, 0)
    assert n == 0 and segment > 0 and len(buf) == 5  # another run than asked for: nothing taken
    (n, again), out, ts = rows_of(buf, 2, 4, dtype, segment)
    assert (n, again) == (2, segment) and ts.tolist() == [3, 4]
    assert out.tolist() == [[6, 3 * 3, 3 * 3 + 1, 3 * 3 + 2], [8, 12, 13, 14]]
    (n, _), out, ts = rows_of(buf, 10, 4, dtype, segment)
    assert n == 3 and ts[:3].tolist() == [5, 6, 7] and out[:3, 0].tolist() == [10, 12, 14]
    assert np.array_equal(out[:3, 1:], tensor[5:]) and (out[3:] == -1).all() and len(buf) == 0
    start = time.monotonic()
    (n, same), _, _ = rows_of(buf, 4, 4, dtype, segment, timeout=0.05)
    assert (n, same) == (0, segment) and 0.04 < time.monotonic() - start < 2
    buf.close()
    assert buf.read_rows(np.empty((4, 4), dtype), np.empty(4, np.uint64), segment, TIMEOUT) is None


def test_read_rows_takes_only_the_run_asked_for(line):
    urn, buf = line.module(100)
    line.send(urn, xs(0, 2))
    (_, first), _, _ = rows_of(buf, 4, 1, np.float32, 0)
    line.send(urn, xs(2, 2), [[4, 5], number([4, 6], np.int32)])  # same field, other value type: a new run
    line.describe(urn, [wire.Field(X), wire.Field(B, transport=("bytes",))])
    line.send(urn, [[6], number([8]), wire.bytes_column([b"a"])])
    assert rows_of(buf, 4, 2, np.float32, first)[0] == (0, 0)  # not 2 values a sample: nothing taken
    (n, _), out, ts = rows_of(buf, 8, 1, np.float32, first)
    assert n == 4 and ts[:4].tolist() == [0, 1, 2, 3] and out[:4, 0].tolist() == [0, 2, 4, 6]
    (n, second), _, _ = rows_of(buf, 8, 1, np.float32, first)
    assert n == 0 and second > first
    (n, _), out, _ = rows_of(buf, 8, 1, np.float32, second)
    assert n == 2 and out[:2, 0].tolist() == [4, 6]
    (n, third), _, _ = rows_of(buf, 8, 1, np.float32, second)
    assert n == 0 and third > second
    assert rows_of(buf, 8, 1, np.float32, third)[0] == (0, 0)  # Bytes fields: read it as a chunk
    chunk = buf.take()
    assert chunk[B] == [b"a"] and len(buf) == 0


def test_read_rows_hands_the_rows_to_a_c_function_with_their_times(line):
    urn, buf = line.module(100)
    line.send(urn, xs(10, 3))
    (_, segment), _, _ = rows_of(buf, 4, 1, np.float32, 0)
    seen = []
    proto = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong,
                             ctypes.POINTER(ctypes.c_double), ctypes.c_int32)

    @proto
    def push(outlet, rows, values, times, flush):  # what liblsl's push of a chunk with times receives
        data = np.ctypeslib.as_array(ctypes.cast(rows, ctypes.POINTER(ctypes.c_float)), (values,))
        seen.append((outlet, data.tolist(), np.ctypeslib.as_array(times, (values,)).tolist(), flush))
        return -7

    address = ctypes.cast(push, ctypes.c_void_p).value
    out, ts, times = np.zeros((8, 1), np.float32), np.zeros(8, np.uint64), np.zeros(8)
    # host0 + (tick - tick0) / rate (11.0, 11.5, 12.0), never before the floor (11.25); the
    # function's result comes back
    got = buf.read_rows(out, ts, segment, 0, (address, 1234, times, 11, 11.5, 2.0, 11.25))
    assert got == (3, segment, -7)
    assert seen == [(1234, [20.0, 22.0, 24.0], [11.25, 11.5, 12.0], 1)]
    assert buf.read_rows(out, ts, segment, 0, (address, 1234, times, 0, 0.0, 1.0, 0.0)) == (0, segment, 0)
    assert len(seen) == 1  # nothing taken, nothing handed on
    for bad, error in [((address, 1, times), TypeError), ((0, 1, times, 0, 0.0, 1.0, 0.0), ValueError),
                       ((address, 1, times, 0, 0.0, 0.0, 0.0), ValueError)]:
        with pytest.raises(error):
            buf.read_rows(out, ts, segment, 0, bad)
    line.send(urn, xs(13, 2))
    with pytest.raises(ValueError, match="times must have a place"):
        buf.read_rows(out, ts, segment, 0, (address, 1, times[:1], 0, 0.0, 1.0, 0.0))
    assert len(seen) == 1 and len(buf) == 2  # refused before anything was taken


class _Sub(np.ndarray):
    pass


class _Interface:
    """Not an array, but says where its memory is (NumPy's array interface)."""

    def __init__(self, array: np.ndarray) -> None:
        self.__array_interface__ = array.__array_interface__
        self._array = array


@pytest.mark.parametrize("floor_at, back, expect", [
    (0, 0.5, 5),     # every row within the bounds but the last, 1 s ahead of now
    (2, 0.1, 0),     # the first row 2 s before the floor (the clock stepped back): none
    (0.5, 0.6, 5),   # 0.5 s before the floor, within back: handed on at the floor
])
def test_read_rows_hands_on_only_the_leading_rows_its_bounds_allow(line, floor_at, back, expect):
    """With (back, ahead), rows whose times lie before floor - back or after now + ahead are not
    handed on, nor any row after them; the result says how many were."""
    urn, buf = line.module(100)
    line.send(urn, xs(10, 6))
    (_, segment), _, _ = rows_of(buf, 1, 1, np.float32, 0)  # the run's id (nothing taken: other segment)
    seen = []
    proto = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong,
                             ctypes.POINTER(ctypes.c_double), ctypes.c_int32)

    @proto
    def push(outlet, rows, values, times, flush):
        seen.append(np.ctypeslib.as_array(times, (values,)).tolist())
        return 0

    address = ctypes.cast(push, ctypes.c_void_p).value
    out, ts, times = np.zeros((8, 1), np.float32), np.zeros(8, np.uint64), np.zeros(8)
    now = time.monotonic()
    # ticks 10..15 at one a second, tick 13 mapped to 1 s ago: ticks 14 and 15 are now and 1 s ahead
    host0 = now - 1.0
    got = buf.read_rows(out, ts, segment, 0, (address, 7, times, 13, host0, 1.0, host0 - 3 + floor_at, back, 0.5))
    assert got == (6, segment, 0, expect)
    if expect:
        assert len(seen) == 1 and seen[0][0] == pytest.approx(host0 - 3 + floor_at, abs=1e-9)
        assert seen[0][1:] == pytest.approx([host0 - 2 + i for i in range(expect - 1)], abs=1e-9)
    else:
        assert not seen
    assert ts[:6].tolist() == list(range(10, 16))  # every row taken; the caller has those not handed on
    with pytest.raises(ValueError, match="bounds"):
        buf.read_rows(out, ts, segment, 0, (address, 7, times, 13, host0, 1.0, 0.0, -1.0, 0.5))


@pytest.mark.parametrize("out, timestamps, error", [
    (np.empty((4, 1)), np.empty(4, np.uint64), None),  # float64: fine
    (np.empty((4, 1), np.uint32), np.empty(4, np.uint64), ValueError),
    (np.empty((4, 2), np.float32)[:, :1], np.empty(4, np.uint64), ValueError),
    (np.empty(4, np.float32), np.empty(4, np.uint64), ValueError),
    (np.empty((4, 1), np.float32), np.empty(3, np.uint64), ValueError),
    (np.empty((4, 1), np.float32), np.empty(4, np.int64), ValueError),
    ([[0.0]], np.empty(4, np.uint64), TypeError),
    (np.empty((4, 1), ">f4"), np.empty(4, np.uint64), ValueError),  # not in the host's byte order
    (np.empty((4, 1), np.float32), np.empty(4, np.ulonglong), None),  # the other name of uint64
    (np.empty((4, 1), np.float32).view(_Sub), np.empty(4, np.uint64), None),
    (_Interface(np.empty((4, 1), np.float32)), np.empty(4, np.uint64), None),  # not an array, but says where
    (_Interface(np.empty((4, 2), np.float32)[:, :1]), np.empty(4, np.uint64), ValueError),
])
def test_read_rows_checks_its_arrays(line, out, timestamps, error):
    urn, buf = line.module(10)
    line.send(urn, xs(0, 2))
    if error is None:
        assert buf.read_rows(out, timestamps, 0, 0)[0] == 0
    else:
        with pytest.raises(error):
            buf.read_rows(out, timestamps, 0, 0)
    frozen = np.empty((4, 1), np.float32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        buf.read_rows(frozen, np.empty(4, np.uint64), 0, 0)
    assert len(buf) == 2


@pytest.mark.timeout(300)
def test_the_stub_declares_what_the_module_has(tmp_path):
    pytest.importorskip("mypy.stubtest")
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "plovan.sdk._stream"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=280)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT by os.kill")
def test_ctrl_c_interrupts_a_wait_on_the_main_thread_and_another_thread_waits_in_one_piece():
    # Only the main thread handles signals: its wait is cut into slices to look for them; a wait on
    # another thread is one sleep, ended by data or its deadline.
    import signal

    buf = _stream.Buffer("urn:plovan.dev/device/d/m", 10)
    assert threading.current_thread() is threading.main_thread()
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        buf.wait(30.0)
    assert time.monotonic() - started < 10
    timer.join()

    # Off the main thread: the wait ends at its deadline, and (where the kernel counts a thread's
    # runs) it was one sleep, not a wake every 100 ms.
    stat = "/proc/thread-self/schedstat"
    woke = []

    def waiter_body():
        runs = lambda: int(open(stat).read().split()[2]) if os.path.exists(stat) else 0  # noqa: E731
        before = runs()
        woke.append(buf.wait(0.6))
        woke.append(runs() - before)

    waiter = threading.Thread(target=waiter_body)
    waiter.start()
    waiter.join(10)
    assert woke[0] is False
    assert woke[1] < 4, f"the waiting thread ran {woke[1]} times in 0.6 s"
