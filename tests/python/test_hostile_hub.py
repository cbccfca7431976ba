"""A hostile hub and a careless caller: each fault the client once had is one row, with the bound
the client must keep (memory, time to the quit notice, threads left, lines printed)."""
from __future__ import annotations

import ctypes
import gc
import os
import queue
import struct
import time
import weakref


import pytest

from hub import TIMEOUT, Hub
from memory import ASAN_QUARANTINE, rss_bytes
from plovan.sdk import _sdk
from plovan.sdk.sim import frames
from test_connection import PROBE, QUIT, Client, request, response

FRAME = frames.encode_frame
MiB = 1 << 20
MESSAGE_LIMIT = 16 * MiB  # the default
FRAME_LIMIT = 65536
ASAN = ASAN_QUARANTINE != 0


def frame_error(name: str) -> str:
    return f"Frame error! {name}\n"


def header(first: int, length: int) -> bytes:
    """A frame header announcing `length` payload bytes in the 64-bit form, with no payload."""
    return bytes([first, 127]) + struct.pack(">Q", length)


def threads() -> dict[str, str]:
    """The threads of this process: id -> name."""
    found = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                found[tid] = f.read().strip()
        except OSError:
            pass  # a thread that ended meanwhile
    return found


def started_since(before: dict[str, str], names: tuple[str, ...]) -> dict[str, int]:
    """How many threads of each name started after `before` and are still alive."""
    new = [name for tid, name in threads().items() if tid not in before]
    return {name: new.count(name) for name in names}


def peak_rss_while(future, budget: float = 60.0) -> int:
    """The largest resident size seen until `future` is done."""
    peak = rss_bytes()
    deadline = time.monotonic() + budget
    while not future.done():
        assert time.monotonic() < deadline, "the hub could not write its stream"
        peak = max(peak, rss_bytes())
        time.sleep(0.005)
    future.result()
    return max(peak, rss_bytes())


def fix_mmap_threshold() -> None:
    """Large blocks then come from mmap and go back to the system when freed: glibc otherwise
    raises its threshold after each large free and keeps later blocks of that size in its heap,
    which would blur what the client itself keeps."""
    m_mmap_threshold = -3
    ctypes.CDLL(None).mallopt(m_mmap_threshold, 128 * 1024)


# -- the rows -------------------------------------------------------------------------------------
# Each row drives one connection (client, peer) and returns what it measured against its bound.

def endless_fragmented_message(client, peer) -> int:
    """One non-final binary frame, then 256 MiB of 64 KiB continuation frames: the message is
    dropped once past the limit and the rest streams past unstored. Measures the peak growth of
    resident memory."""
    piece = FRAME(frames.CONTINUATION, b"x" * FRAME_LIMIT, fin=False)
    chunk = piece * 16  # 1 MiB

    def chunks():
        yield FRAME(frames.BINARY, response(1)[:10], fin=False)
        for _ in range(256):
            yield chunk
        yield FRAME(frames.CONTINUATION, b"end") + FRAME(frames.BINARY, response(PROBE))

    before = rss_bytes()
    peak = peak_rss_while(peer.stream(chunks()))
    assert client.next() == ("response", bytes([PROBE]))  # the connection goes on
    return peak - before


def large_message_then_small_ones(client, peer) -> int:
    """A fragmented text answer just under the limit, then small messages: the reassembly buffer
    gives its memory back. Measures resident growth once the answer is delivered and dropped."""
    answer = b'{"Response":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","response_data":{"Patch":"' + b"d" * (
        MESSAGE_LIMIT - 200) + b'"}}}'
    parts = [answer[i:i + FRAME_LIMIT] for i in range(0, len(answer), FRAME_LIMIT)]
    # Built before measuring, and kept: the test's own buffers are no part of the figure.
    sent = [FRAME(frames.TEXT if i == 0 else frames.CONTINUATION, p, fin=i == len(parts) - 1)
            for i, p in enumerate(parts)]
    sent.append(FRAME(frames.BINARY, response(2), fin=False) + FRAME(frames.CONTINUATION, b""))
    peer.send_raw(FRAME(frames.BINARY, response(1), fin=False) + FRAME(frames.CONTINUATION, b""))
    assert client.next() == ("response", b"\x01")
    fix_mmap_threshold()
    gc.collect()
    before = rss_bytes()
    peer.stream(sent).result(TIMEOUT)
    name, rid = client.next()
    assert name == "response" and len(rid) == 16
    assert client.next() == ("response", b"\x02")
    gc.collect()
    return rss_bytes() - before


def unskippable_length(first: int, length: int):
    """A frame header announcing `length` bytes: the client cannot skip that far without going
    deaf, so it ends the connection. Measures the seconds to the quit notice."""

    def row(client, peer) -> float:
        start = time.monotonic()
        peer.send_raw(header(first, length) + FRAME(frames.BINARY, response(1)))
        client.expect_quit()
        assert peer.wait_closed() == []  # the client closed its side
        return time.monotonic() - start

    return row


def new_message_inside_a_message(client, peer) -> int:
    """A non-final data frame, then whole messages: the open message is dropped, and the first
    new one and all after it are delivered. Measures the messages lost (once deaf: all ten)."""
    peer.send_raw(FRAME(frames.BINARY, b"open", fin=False)
                  + b"".join(FRAME(frames.BINARY, response(i)) for i in range(1, 11))
                  + FRAME(frames.BINARY, response(PROBE)))
    return 10 - len(client.until_probe())


HOSTILE = [
    # (row, the bound its measurement must keep, the lines on standard error)
    pytest.param(endless_fragmented_message, MESSAGE_LIMIT + 16 * MiB + ASAN_QUARANTINE,
                 frame_error("MessageTooLarge"), id="endless fragmented message: peak RSS growth"),
    pytest.param(large_message_then_small_ones, 8 * MiB, "",
                 id="16 MiB message, then small ones: RSS growth after",
                 marks=pytest.mark.skipif(ASAN, reason="ASan keeps freed memory")),
    pytest.param(unskippable_length(0x82, 1 << 62), 5.0, frame_error("Overflow"),
                 id="2^62-byte frame: seconds to the quit notice"),
    pytest.param(unskippable_length(0x82, 1 << 63), 5.0, frame_error(f"InvalidLength({1 << 63})"),
                 id="length with bit 63 set: seconds to the quit notice"),
    pytest.param(unskippable_length(0x89, 1 << 40), 5.0, frame_error(f"InvalidLength({1 << 40})"),
                 id="2^40-byte ping: seconds to the quit notice"),
    pytest.param(new_message_inside_a_message, 0, frame_error("ContinuationStarted"),
                 id="new message inside an open one: messages lost"),
]


@pytest.mark.parametrize("row, bound, err", HOSTILE)
def test_a_hostile_hub_finds_the_bounds_kept(capfd, row, bound, err):
    with Hub() as hub:
        client = Client(hub.url).connect()
        try:
            peer = hub.accept()
            measured = row(client, peer)
            assert measured <= bound, f"{measured} > {bound}"
            assert client.quiet() == []
        finally:
            client.send(None)
    assert capfd.readouterr() == ("", err)


# -- no limit from the environment ------------------------------------------------------------------

@pytest.mark.parametrize("variable, value", [
    ("PLOVAN_SDK_MAX_MESSAGE_BYTES", "100000"),  # would drop the 150,000-byte message
    ("PLOVAN_SDK_MAX_MESSAGE_BYTES", "lots"),  # would print a line about it
    ("PLOVAN_SDK_MAX_BUFFERED_BYTES", "1"),
    ("PLOVAN_SDK_MAX_FRAME_BYTES", "1000"),
])
def test_the_environment_sets_no_limit(monkeypatch, capfd, variable, value):
    """The module reads no environment variable: a connection has the documented defaults."""
    body = response(b"\x07" * 150_000)  # 150,000-byte request id: three fragments
    parts = [body[i:i + FRAME_LIMIT] for i in range(0, len(body), FRAME_LIMIT)]
    monkeypatch.setenv(variable, value)
    with Hub() as hub:
        client = Client(hub.url).connect()
        try:
            peer = hub.accept()
            peer.send_fragments(frames.BINARY, parts)
            peer.send_binary(response(PROBE))
            got = client.until_probe()
            assert [rid[:1] for rid in got] == [b"\x07"]
        finally:
            client.send(None)
    assert capfd.readouterr() == ("", "")


# -- threads of connections the hub ended -----------------------------------------------------------

def test_a_connection_the_hub_ended_keeps_only_its_request_thread():
    """The request thread waits for None, as promised; the session and response threads end with
    the session even if None never comes."""
    n = 20
    names = ("sdk-request", "sdk-session", "sdk-response")
    expected = {"sdk-request": n, "sdk-session": 0, "sdk-response": 0}
    before = threads()
    clients = []
    try:
        with Hub() as hub:
            for _ in range(n):
                client = Client(hub.url).connect()
                clients.append(client)
                peer = hub.accept()
                client.send(request(1))
                peer.recv()  # the request has gone through the session
                peer.close()
                assert [client.next() for _ in QUIT] == QUIT
            deadline = time.monotonic() + TIMEOUT
            while (left := started_since(before, names)) != expected and time.monotonic() < deadline:
                time.sleep(0.02)
            assert left == expected
    finally:
        for client in clients:
            client.send(None)
    deadline = time.monotonic() + TIMEOUT
    while (left := started_since(before, names)) != dict.fromkeys(names, 0) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert left == dict.fromkeys(names, 0)


# -- a careless caller --------------------------------------------------------------------------------

class Marker:
    """An object in a cycle; it is gone once the cycle is collected."""


class KeepingQueue(queue.Queue):
    """A queue that keeps the connection it serves (and a marker), as programs often do."""

    def __init__(self) -> None:
        super().__init__()
        self.connection = None
        self.marker = Marker()


def collected(ref: weakref.ref) -> bool:
    """Collects until `ref` is dead (threads that ended hand back their references lazily)."""
    deadline = time.monotonic() + TIMEOUT
    while ref() is not None and time.monotonic() < deadline:
        _sdk.Request(b"\x01", "listdevices")  # an entry into the module applies dropped references
        gc.collect()
        time.sleep(0.01)
    return ref() is None


def cycle_through_a_queue(url: str) -> tuple[_sdk.Connection, weakref.ref, queue.Queue]:
    requests = queue.Queue()
    keeping = KeepingQueue()
    connection = _sdk.Connection(url, requests, keeping, queue.Queue(), queue.Queue(), queue.Queue(), queue.Queue())
    keeping.connection = connection
    return connection, weakref.ref(keeping.marker), requests


def cycle_through_itself(url: str) -> tuple[_sdk.Connection, weakref.ref, queue.Queue]:
    requests = queue.Queue()
    connection = _sdk.Connection(url, requests, *(queue.Queue() for _ in range(5)))
    marker = Marker()
    connection.control_queue.put([connection, marker])
    return connection, weakref.ref(marker), requests


@pytest.mark.parametrize("make", [cycle_through_a_queue, cycle_through_itself])
@pytest.mark.parametrize("started", [False, True], ids=["never started", "ended by the hub"])
def test_a_cycle_through_a_connection_is_collected(make, started):
    with Hub() as hub:
        connection, marker, requests = make(hub.url)
        if started:
            _sdk.connect_websocket(connection)
            hub.accept().close()
            assert connection.data_queue.get(timeout=TIMEOUT) is None  # the quit notice
            requests.put(None)  # the request thread ends, dropping its references
        del connection
        assert collected(marker)


def test_a_cycle_through_a_response_is_collected():
    with Hub() as hub:
        client = Client(hub.url, response=queue.Queue())
        client.connect()
        try:
            peer = hub.accept()
            peer.send_text(b'{"Response":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","response_data":'
                           b'{"EegMetadata":{"config":{"a":1},"fw_version":"2.1"}}}}')
            got = client.connection.response_queue.get(timeout=TIMEOUT)
        finally:
            client.send(None)
    assert isinstance(got.response_data, dict)
    marker = Marker()
    got.response_data["self"] = (got, marker)
    ref = weakref.ref(marker)
    del got, marker
    assert collected(ref)


def test_gc_support_keeps_values_readable_after_collections():
    connection = _sdk.Connection("ws://h/", *(queue.Queue() for _ in range(6)))
    gc.collect()
    assert connection.url == "ws://h/" and isinstance(connection.data_queue, queue.Queue)
    assert gc.is_tracked(connection)


# -- a chatty hub ----------------------------------------------------------------------------------

# A hub process that floods a Client with `total` bytes of descriptions or metadata as fast as it
# takes them, then closes: 60 KB metadata messages each for a new module ("metadata"), 57 KB
# descriptions each of a new module ("descriptions"), or 16 metadata messages of 60 KB per module
# ("history").
CHATTY_HUB = r"""
import socket, sys
from plovan.sdk.sim import frames, wire

kind, total = sys.argv[1], int(sys.argv[2])
device = "urn:plovan.dev/device/flood"
fields = wire.seq([wire.Field(f"urn:plovan.dev/field/flood/m/f{i:03d}" + "x" * 80, "f", "V",
                              ("number", "Float")).encode() for i in range(380)])


def payload(n):
    if kind == "descriptions":
        module = wire.text(f"urn:plovan.dev/module/flood/m{n}") + wire.u32(1000) + fields
        return wire.variant(1, wire.text(device) + wire.seq([module]) + wire.option(None))
    urn = f"urn:plovan.dev/module/flood/m{n if kind == 'metadata' else n // 16}"
    return wire.metadata_update(urn, "application/json", b"%d" % n + b"x" * 60_000)


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
frames.accept_upgrade(conn)
sent = n = 0
while sent < total:
    run = b"".join(frames.encode_frame(frames.BINARY, payload(n + i)) for i in range(64))
    n += 64
    conn.sendall(run)
    sent += len(run)
conn.close()
print(n, flush=True)
"""
FLOOD_BYTES = 640 * MiB
# What is kept is bounded in bytes (64 MiB); under AddressSanitizer every small allocation of it
# carries redzones as well, which about doubles it.
CHATTY_GROWTH = 320 * MiB * (2 if ASAN else 1)


class Discard:
    """A module queue that lets every item go."""

    def put(self, item: object) -> None:
        pass


def take_plain_flood(url: str) -> None:
    """A plain Connection whose module queue lets every description go: what the runtime keeps of
    them for decoding is all that stays."""
    requests, responses, other = queue.SimpleQueue(), queue.SimpleQueue(), queue.SimpleQueue()
    _sdk.connect_websocket(_sdk.Connection(url, requests, responses, other, Discard(), queue.SimpleQueue(), other))
    assert responses.get(timeout=120) is None  # the hub closed after its flood
    requests.put(None)


@pytest.mark.parametrize("kind, path", [("metadata", "client"), ("descriptions", "client"), ("history", "client"),
                                        ("descriptions", "plain")])
def test_a_chatty_hub_cannot_fill_the_clients_memory(capfd, kind, path):
    """640 MB of descriptions or metadata: the Client keeps what fits in max_module_bytes (and the
    runtime as much of the descriptions for decoding) and counts the rest; its resident memory
    grows by a few hundred MB at most, not by what was sent. A plain Connection keeps nothing of
    it but what the runtime keeps for decoding, bounded the same way."""
    import subprocess
    import sys
    import threading

    from plovan.sdk import Client
    from plovan.sdk.client import MAX_MODULE_BYTES

    fix_mmap_threshold()
    hub = subprocess.Popen([sys.executable, "-c", CHATTY_HUB, kind, str(FLOOD_BYTES)], stdout=subprocess.PIPE,
                           text=True)
    try:
        port = int(hub.stdout.readline())
        url = f"ws://127.0.0.1:{port}/"
        gc.collect()
        before = rss_bytes()
        peak = [before]
        done = threading.Event()

        def watch() -> None:
            while not done.wait(0.01):
                peak[0] = max(peak[0], rss_bytes())

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            if path == "plain":
                take_plain_flood(url)
            else:
                client = Client(url, liveness=None)
                deadline = time.monotonic() + 120
                while not client.closed:  # every item is handled before the end of the connection
                    assert time.monotonic() < deadline, "the flood was not taken in time"
                    time.sleep(0.05)
            sent = int(hub.stdout.readline())
        finally:
            done.set()
            watcher.join()
        growth = max(peak[0], rss_bytes()) - before
        err = capfd.readouterr().err
        limit_lines = err.count("The hub's module descriptions take more than ")
        if path == "plain":
            print(f"{kind} (plain): {sent} items sent, RSS +{growth / MiB:.0f} MiB")
        else:
            session = client._session
            kept_metadata = sum(len(m) for m in list(session.metadata.values()))
            print(f"{kind}: {sent} items sent, RSS +{growth / MiB:.0f} MiB, modules kept {len(session.modules)}, "
                  f"metadata kept {kept_metadata}, not kept {client.modules_not_kept}, losses {client.losses}")
            assert session.kept_bytes <= MAX_MODULE_BYTES
            assert client.modules_not_kept > 0
            if kind == "descriptions":
                assert client.losses.get("module_limit", 0) > 0  # the runtime's own bound
        assert limit_lines == (1 if kind == "descriptions" else 0), err[-2000:]
        assert growth < CHATTY_GROWTH + ASAN_QUARANTINE
    finally:
        hub.kill()
        hub.wait(10)
