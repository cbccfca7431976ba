"""The data path under load: runs of updates handed over together keep their order on every queue,
the data queue's fast ways in (exact SimpleQueue and Queue) behave as put does and subclasses keep
their put, one owner per update is the base of its arrays, and a data queue that is never read
holds the whole client to a bounded amount of memory without anything being dropped."""
from __future__ import annotations

import gc
import queue
import socket
import threading
import time

import numpy as np
import pytest

from plovan.sdk.sim import frames, wire
from plovan.sdk.sim.wire import Field, Module

from hub import Hub
from memory import ASAN_QUARANTINE, TSAN_FACTOR, rss_bytes
from test_updates import AMP, DEVICE, TIMESTAMP, Link, assert_nothing_in, field_urn, get

TIMEOUT = 5.0
X, Y = field_urn("x"), field_urn("y")


def f32_store(i: int, columns: int = 1, samples: int = 4) -> bytes:
    return wire.store(range(i, i + samples),
                      [wire.number_column(np.full(samples, i + c, np.float32)) for c in range(columns)])


def test_runs_of_updates_keep_their_order_on_every_queue(sdk):
    # Everything goes out in one write, so the response thread takes it in a few batches: data
    # runs are cut by the module, metadata and response updates between them.
    burst = [wire.module_update(DEVICE, [Module(AMP, fields=[Field(X)])])]
    burst += [wire.data_update(AMP, f32_store(i)) for i in range(300)]
    burst += [wire.response_update(b"mid", True, wire.body_empty()),
              wire.module_update(DEVICE, [Module(AMP, fields=[Field(X), Field(Y)])])]
    burst += [wire.data_update(AMP, f32_store(i, columns=2)) for i in range(300, 600)]
    burst += [wire.metadata_update(AMP, "text/plain", b"m")]
    burst += [wire.data_update(AMP, f32_store(i, columns=2)) for i in range(600, 2000)]
    with Hub() as hub:
        link = Link(sdk, hub)
        try:
            link.peer.send_raw(b"".join(frames.encode_frame(frames.BINARY, b) for b in burst))
            for i in range(2000):
                urn, d = get(link.data)
                assert urn == AMP and list(d) == ([TIMESTAMP, X] if i < 300 else [TIMESTAMP, X, Y])
                assert d[TIMESTAMP][0] == i and d[X][0] == i
            assert [len(get(link.modules).fields) for _ in range(2)] == [1, 2]
            assert bytes(get(link.responses).request_id) == b"mid"
            assert get(link.metadata).msg == [ord("m")]
            link.sync()
            assert_nothing_in(link.data, link.modules, link.metadata)
        finally:
            link.close()


class CountingQueue(queue.Queue):
    def __init__(self, *args) -> None:
        super().__init__(*args)
        self.puts = 0

    def put(self, item, block=True, timeout=None):
        self.puts += 1
        super().put(item, block, timeout)


class CountingSimpleQueue(queue.SimpleQueue):
    puts = 0

    def put(self, item, block=True, timeout=None):
        self.puts += 1
        super().put(item, block, timeout)


@pytest.mark.parametrize(
    "make",
    [queue.Queue, lambda: queue.Queue(maxsize=3), queue.SimpleQueue, CountingQueue, CountingSimpleQueue,
     lambda: CountingQueue(2)],
    ids=["Queue", "bounded Queue", "SimpleQueue", "Queue subclass", "SimpleQueue subclass", "bounded subclass"],
)
def test_data_queue_kinds_receive_every_update_in_order(sdk, make):
    n = 500
    data = make()
    with Hub() as hub:
        link = Link(sdk, hub, data=data)
        try:
            burst = [wire.module_update(DEVICE, [Module(AMP, fields=[Field(X)])])]
            burst += [wire.data_update(AMP, f32_store(i)) for i in range(n)]
            link.peer.send_raw(b"".join(frames.encode_frame(frames.BINARY, b) for b in burst))
            assert get(link.modules).urn == AMP
            got = [data.get(timeout=TIMEOUT) for _ in range(n)]
            assert [d[X][0] for _, d in got] == list(range(n))
            if isinstance(data, queue.Queue):
                # Tasks are counted as put counts them.
                for _ in got:
                    data.task_done()
                data.join()
            link.requests.put(None)
            assert data.get(timeout=TIMEOUT) is None
            assert get(link.responses) is None and get(link.modules) is None
            link.quit = True
            if hasattr(data, "puts"):
                assert data.puts == n + 1  # a subclass's own put saw every update and the quit notice
            with pytest.raises(queue.Empty):
                data.get(timeout=0.3)
        finally:
            link.close()


@pytest.mark.parametrize("replace_deque", [False, True], ids=["as made", "deque replaced"])
def test_a_queue_wakes_every_waiting_consumer(sdk, replace_deque):
    # Several consumers wait in get while updates arrive a few at a time: each put wakes as many
    # of them as it adds items (Condition.notify's way), none is left waiting, tasks are counted;
    # a deque replaced by the caller receives the items from then on.
    n, consumers = 60, 3
    data: queue.Queue = queue.Queue()
    got: list = []
    lock = threading.Lock()

    stop = object()

    def consume() -> None:
        while (item := data.get(timeout=TIMEOUT)) is not stop:
            with lock:
                got.append(item)

    threads = [threading.Thread(target=consume, daemon=True) for _ in range(consumers)]
    with Hub() as hub:
        link = Link(sdk, hub, data=data)
        try:
            link.peer.send_raw(frames.encode_frame(frames.BINARY, wire.module_update(
                DEVICE, [Module(AMP, fields=[Field(X)])])))
            assert get(link.modules).urn == AMP
            if replace_deque:
                with data.mutex:
                    data.queue = type(data.queue)()
            for t in threads:
                t.start()
            for first in range(0, n, 3):
                link.peer.send_raw(b"".join(frames.encode_frame(frames.BINARY, wire.data_update(AMP, f32_store(i)))
                                            for i in range(first, first + 3)))
            deadline = time.monotonic() + TIMEOUT
            while len(got) < n and time.monotonic() < deadline:
                time.sleep(0.01)
            assert sorted(int(d[X][0]) for _, d in got) == list(range(n))
            assert data.unfinished_tasks == n
            for _ in threads:
                data.put(stop)
            for t in threads:
                t.join(TIMEOUT)
            assert not any(t.is_alive() for t in threads)
        finally:
            link.close()


def test_number_columns_view_one_owner_that_outlives_the_connection(sdk):
    fields = [Field(X), Field(field_urn("odd"), transport=("number", "Uint8")), Field(Y),
              Field(field_urn("d"), transport=("number", "Double"))]
    # After 3 bytes of uint8 the float32 column is not aligned in the frame: it is copied.
    store = wire.store([7, 8], [wire.number_column(np.array([1.5, 2.5], np.float32)),
                                wire.number_column(np.array([1, 2, 3], np.uint8)),
                                wire.number_column(np.array([3.5], np.float32)),
                                wire.number_column(np.array([4.5], np.float64))])
    with Hub() as hub:
        link = Link(sdk, hub)
        link.send(wire.module_update(DEVICE, [Module(AMP, fields=fields)]), wire.data_update(AMP, store))
        get(link.modules)
        _, d = get(link.data)
        link.requests.put(None)
        link.expect_quit()
    x, odd, y, dbl = d[X], d[field_urn("odd")], d[Y], d[field_urn("d")]
    owner = x.base
    assert owner is not None and not isinstance(owner, np.ndarray)
    assert odd.base is owner  # uint8 is always aligned: a view
    for a in (x, odd, y, dbl):
        assert a.flags.aligned and a.flags.writeable and a.flags.c_contiguous
    assert y.base is not owner and type(y.base) is type(owner)  # misaligned: its own copy
    assert dbl.base is owner or type(dbl.base) is type(owner)
    assert not np.shares_memory(x, odd) and not np.shares_memory(x, y)
    x[0] = 9.0
    assert odd.tolist() == [1, 2, 3] and y.tolist() == [3.5]
    # The owner keeps the block alive after the connection ended and every other array is gone.
    del d, odd, y, dbl, owner
    gc.collect()
    assert x.tolist() == [9.0, 2.5]


class FloodHub:
    """A hub that answers the handshake, sends one module update, then data updates with blocking
    writes for as long as the client takes them, counting what it sent."""

    def __init__(self, n: int, frame: bytes, head: bytes) -> None:
        self.n = n
        self.frame = frame
        self.head = head
        self.sent = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "ws://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        conn, _ = self.listener.accept()
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                request += conn.recv(4096)
            _, headers = frames.parse_upgrade_request(request)
            conn.sendall(frames.upgrade_response(headers["sec-websocket-key"]) + self.head)
            try:
                for _ in range(self.n):
                    conn.sendall(self.frame)
                    self.sent += 1
            except OSError:
                pass

    def wait_stalled(self) -> None:
        """Until the client stopped taking data: the count of sent frames stands still."""
        last = -1
        for _ in range(200):
            if self.sent == last or self.sent == self.n:
                return
            last = self.sent
            self.thread.join(0.05)

    def close(self) -> None:
        self.listener.close()
        self.thread.join(TIMEOUT)


@pytest.mark.timeout(120)
def test_never_read_bounded_queue_holds_memory_and_drops_nothing(sdk):
    samples = 256
    store = wire.store(range(samples), [wire.number_column(np.ones(samples, np.float32)) for _ in range(8)])
    frame = frames.encode_frame(frames.BINARY, wire.data_update(AMP, store))
    n = 20_000  # about 200 MB of frames
    head = frames.encode_frame(frames.BINARY, wire.module_update(
        DEVICE, [Module(AMP, fields=[Field(field_urn(f"c{c}")) for c in range(8)])]))
    hub = FloodHub(n, frame, head)
    data = queue.Queue(maxsize=10)
    queues = [queue.Queue() for _ in range(6)]
    queues[4] = data
    gc.collect()
    before = rss_bytes()
    sdk.connect_websocket(sdk.Connection(hub.url, *queues))
    try:
        hub.wait_stalled()
        grown = rss_bytes() - before
        assert hub.sent < n, "the hub was never held back"
        # The default incoming bound (64 MiB) of frames waits in the client, plus the batch in hand,
        # the items' own memory and the socket buffers: far less than the 200 MB the hub has.
        assert grown < ((64 << 20) + (40 << 20)) * TSAN_FACTOR + ASAN_QUARANTINE, \
            f"resident memory grew by {grown} bytes"
        # Nothing was dropped: every update arrives, in order.
        for i in range(n):
            urn, d = data.get(timeout=TIMEOUT)
            assert urn == AMP and d[field_urn("c0")].shape == (samples,), (i, urn)
    finally:
        queues[0].put(None)
        hub.close()
    assert data.get(timeout=TIMEOUT) is None
