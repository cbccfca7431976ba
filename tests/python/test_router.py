"""The Router as the runtime's channel to the Client: its settings, how the connection opened and
why it ended (told before the quit notice), what the runtime dropped by cause, and what the quit
notice does to its buffers; against the raw-frame test hub."""
from __future__ import annotations

import queue
import re
import threading
import struct
import time

import numpy as np
import pytest

from hub import TIMEOUT, Hub, fragments
from plovan.sdk import _sdk, _stream
from plovan.sdk.sim import frames, wire

DEVICE = "urn:plovan.dev/device/rt"
MODULE = "urn:plovan.dev/module/rt/m"
UNKNOWN = "urn:plovan.dev/module/rt/never-described"
X = "urn:plovan.dev/field/rt/x"
LOSSES = ("frame_too_large", "message_too_large", "frame_error", "undecodable", "bad_store", "module_limit")


def describe(urn: str = MODULE) -> bytes:
    return wire.module_update(DEVICE, [wire.Module(urn, 1000, [wire.Field(X)])])


def data(urn: str = MODULE, ts=(1,)) -> bytes:
    return wire.data_update(urn, wire.store(list(ts), [wire.number_column(np.asarray(ts, np.float32))]))


def probe(rid: int) -> bytes:
    return wire.response_update(bytes([rid]), True, wire.body_empty())


class Line:
    """One _sdk connection with a Router (made with `settings`) as its data queue."""

    def __init__(self, url: str, **settings) -> None:
        self.router = _stream.Router(**settings)
        self.requests: queue.SimpleQueue = queue.SimpleQueue()
        self.responses: queue.SimpleQueue = queue.SimpleQueue()
        self.other: queue.SimpleQueue = queue.SimpleQueue()
        self.buffer = _stream.Buffer(MODULE, 100)
        self.router.add(MODULE, self.buffer)
        self.connection = _sdk.Connection(url, self.requests, self.responses, self.other, self.other, self.router,
                                          self.other)
        _sdk.connect_websocket(self.connection)

    def sync(self, rid: int, peer) -> None:
        """Returns once the runtime has handled everything the peer sent before."""
        peer.send_binary(probe(rid))
        item = self.responses.get(timeout=TIMEOUT)
        assert isinstance(item, _sdk.Response) and list(item.request_id) == [rid]

    def wait_quit(self) -> None:
        """The quit notice has reached the response queue (and so every other queue)."""
        assert self.responses.get(timeout=TIMEOUT) is None


@pytest.fixture
def hub():
    with Hub() as h:
        yield h


# -- settings ---------------------------------------------------------------------------------------

def test_a_new_router_has_heard_nothing():
    router = _stream.Router()
    assert (router.opened, router.ended, router.end_kind, router.end_reason) == (False, False, None, None)
    assert router.losses == dict.fromkeys(LOSSES, 0) and list(router.losses) == list(LOSSES)
    assert router.wait_opened(0.01) is False and router.wait_opened(timeout=0) is False
    assert (router.unrouted, router.closed) == (0, False)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"liveness": 0}, ValueError, "liveness must be a number of seconds above 0"),
    ({"liveness": -1.0}, ValueError, "liveness"),
    ({"liveness": float("nan")}, ValueError, "liveness"),
    ({"liveness": float("inf")}, ValueError, "liveness"),
    ({"liveness": "1"}, TypeError, "must be real number"),
    ({"handshake_timeout": 0.0}, ValueError, "handshake_timeout"),
    ({"handshake_timeout": 86401}, ValueError, "handshake_timeout"),
    ({"max_message_bytes": -1}, ValueError, "max_message_bytes must be 0 .the default. or from 1 to 4294967296"),
    ({"max_message_bytes": 2**32 + 1}, ValueError, "max_message_bytes"),
    ({"max_buffered_bytes": 2**64}, ValueError, "max_buffered_bytes"),
    ({"max_buffered_bytes": 1.5}, TypeError, "max_buffered_bytes must be an int"),
    ({"max_modules": True}, TypeError, "max_modules must be an int"),
    ({"max_modules": -5}, ValueError, "max_modules"),
    ({"max_frame_bytes": 124}, ValueError, "max_frame_bytes must be 0 .the default. or from 125 to 4294967296"),
    ({"max_frame_bytes": 2**32 + 1}, ValueError, "max_frame_bytes"),
    ({"max_frame_bytes": "65536"}, TypeError, "max_frame_bytes must be an int"),
    ({"nonsense": 1}, TypeError, "nonsense"),
])
def test_settings_out_of_range_are_refused(kwargs, error, match):
    with pytest.raises(error, match=match):
        _stream.Router(**kwargs)


def test_settings_are_keyword_only_and_the_limits_accept_their_range():
    with pytest.raises(TypeError):
        _stream.Router(1.0)  # type: ignore[misc]
    _stream.Router(liveness=0.5, handshake_timeout=86400, max_message_bytes=2**32, max_buffered_bytes=1,
                   max_modules=0, keep_buffers=True)
    _stream.Router(max_frame_bytes=125)
    _stream.Router(max_frame_bytes=2**32)


def test_a_router_serves_one_connection(hub):
    line = Line(hub.url)
    peer = hub.accept()
    again = _sdk.Connection(hub.url, *[queue.SimpleQueue() for _ in range(4)], line.router, queue.SimpleQueue())
    with pytest.raises(ValueError, match="already serves a connection"):
        _sdk.connect_websocket(again)
    line.requests.put(None)
    assert peer.wait_closed() == []
    line.wait_quit()


def test_the_handshake_timeout_governs_the_connection():
    with Hub(handshake="silent") as h:
        line = Line(h.url, handshake_timeout=0.2)
        assert line.router.wait_opened(TIMEOUT)
        assert (line.router.opened, line.router.end_kind) == (False, "handshake")
        assert line.router.end_reason == "no WebSocket handshake within 200 ms"
        line.wait_quit()


def test_the_message_limit_is_the_routers(hub, capfd):
    line = Line(hub.url, max_message_bytes=1000)
    peer = hub.accept()
    peer.send_fragments(frames.BINARY, [probe(1)[:3], b"\x00" * 1200])
    line.sync(2, peer)
    assert line.router.losses["message_too_large"] == 1
    assert "Frame error! MessageTooLarge" in capfd.readouterr().err
    line.requests.put(None)
    line.wait_quit()


@pytest.mark.parametrize("limit", [125, 1000, 200_000])
def test_the_frame_limit_is_the_routers(hub, capfd, limit):
    """A frame over the Router's frame limit is skipped and counted; the connection goes on."""
    def response(n: int) -> bytes:
        return wire.response_update(b"\x05" * n, True, wire.body_empty())

    overhead = len(response(0))  # the id's length is written in a fixed width: look just below
    n = next(n for n in range(max(0, limit - overhead - 16), limit) if len(response(n)) == limit)
    at_limit = response(n)
    line = Line(hub.url, max_frame_bytes=limit)
    peer = hub.accept()
    peer.send_binary(at_limit)  # delivered
    peer.send_binary(at_limit + b"\x00")  # one byte over: skipped
    peer.send_frame(frames.PING, b"p" * 125)  # a control frame always fits
    item = line.responses.get(timeout=TIMEOUT)
    assert isinstance(item, _sdk.Response) and len(item.request_id) == n
    line.sync(2, peer)
    assert line.router.losses["frame_too_large"] == 1
    assert sum(line.router.losses.values()) == 1
    assert capfd.readouterr().err == "Frame error! Overflow\n"
    line.requests.put(None)
    line.wait_quit()


class OlderSinkQueue(queue.SimpleQueue):
    """A queue whose type offers a sink table of the earlier layout (only its capsule's name)."""


def test_a_queue_offering_a_sink_table_of_another_layout_is_a_plain_queue(hub):
    import ctypes

    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    table = ctypes.create_string_buffer(256)  # never read: its name does not match
    name = b"plovan.sdk.data_sink.v2"
    OlderSinkQueue.__plovan_data_sink__ = new_capsule(ctypes.addressof(table), name, None)
    try:
        requests, other, updates = queue.SimpleQueue(), queue.SimpleQueue(), OlderSinkQueue()
        _sdk.connect_websocket(_sdk.Connection(hub.url, requests, other, other, other, updates, other))
        peer = hub.accept()
        peer.send_binary(describe())
        peer.send_binary(data())
        urn, columns = updates.get(timeout=TIMEOUT)  # put as a plain queue's item, not handed to a sink
        assert urn == MODULE and columns[X].tolist() == [1.0]
        requests.put(None)
        assert updates.get(timeout=TIMEOUT) is None
    finally:
        del OlderSinkQueue.__plovan_data_sink__


# -- opening and ending -----------------------------------------------------------------------------

def closed_by_none(line, peer):
    line.requests.put(None)
    assert peer.wait_closed() == []


def leave_request(line, peer):
    line.requests.put(_sdk.request_message(_sdk.Request(b"\x01", "leave")))
    assert peer.wait_closed() == []


def hub_closes_the_stream(line, peer):
    peer.close()


def hub_sends_close(line, peer):
    peer.send_frame(frames.CLOSE, struct.pack(">H", 1001) + "gehe weg".encode())
    # The Close ends the connection at once: answered, then closed by the client.
    assert [(f.opcode, f.payload) for f in peer.wait_closed()] == [(frames.CLOSE, struct.pack(">H", 1001))]


def hub_sends_close_without_code(line, peer):
    peer.send_frame(frames.CLOSE)
    peer.close()


def hub_resets(line, peer):
    peer.reset()


def unskippable_length(line, peer):
    peer.send_raw(bytes([0x82, 127]) + struct.pack(">Q", 1 << 63))


def unknown_module(line, peer):
    peer.send_binary(data(UNKNOWN))


@pytest.mark.parametrize("how, kind, reason", [
    (closed_by_none, "closed", ""),
    (leave_request, "closed", ""),
    (hub_closes_the_stream, "hub", "the hub ended the TCP stream without a Close frame"),
    (hub_sends_close, "hub", "the hub closed the connection with a Close frame, code 1001: gehe weg"),
    (hub_sends_close_without_code, "hub", "the hub closed the connection with a Close frame without a status code"),
    (hub_resets, "network", "reading from the hub failed: Connection reset by peer"),
    (unskippable_length, "protocol",
     "the hub sent a frame whose length cannot be skipped: InvalidLength(9223372036854775808)"),
    (unknown_module, "unknown_module", f"the hub sent data for a module it never described: {UNKNOWN}"),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_why_the_connection_ended_is_known_before_the_quit_notice(hub, how, kind, reason):
    line = Line(hub.url)
    peer = hub.accept()
    assert line.router.wait_opened(TIMEOUT) and line.router.opened and not line.router.ended
    peer.send_binary(describe())
    peer.send_binary(data(ts=(7,)))
    line.sync(1, peer)
    how(line, peer)
    # The buffer closes with the quit notice; by then the router knows why the connection ended.
    assert line.buffer.read(timeout=TIMEOUT).timestamps.tolist() == [7]
    assert line.buffer.read(timeout=TIMEOUT) is None
    assert (line.router.ended, line.router.end_kind, line.router.end_reason) == (True, kind, reason)
    line.wait_quit()
    line.requests.put(None)  # a request thread still there waits for None


def test_the_request_side_gone_ends_as_closed(hub):
    class Broken:
        def get(self):
            time.sleep(0.2)
            raise RuntimeError("gone")

    router = _stream.Router()
    responses: queue.SimpleQueue = queue.SimpleQueue()
    _sdk.connect_websocket(_sdk.Connection(hub.url, Broken(), responses, queue.SimpleQueue(), queue.SimpleQueue(),
                                           router, queue.SimpleQueue()))
    assert hub.accept().wait_closed() == []
    assert responses.get(timeout=TIMEOUT) is None
    assert (router.opened, router.end_kind, router.end_reason) == (True, "closed", "")


@pytest.mark.parametrize("handshake, reason", [
    ("refuse", "the upgrade was refused: HTTP 403 Forbidden"),
    ("wrong-accept", "the upgrade answer is not a valid WebSocket handshake"),
])
def test_a_failed_handshake_ends_with_its_reason(handshake, reason, capfd):
    with Hub(handshake=handshake) as h:
        line = Line(h.url)
        assert line.router.wait_opened(TIMEOUT)
        assert (line.router.opened, line.router.end_kind, line.router.end_reason) == (False, "handshake", reason)
        line.wait_quit()
    assert line.buffer.read(timeout=TIMEOUT) is None
    assert capfd.readouterr() == ("", "")  # with a sink the runtime logs nothing


# -- losses -----------------------------------------------------------------------------------------

def test_what_the_runtime_drops_is_counted_by_cause(hub, capfd):
    line = Line(hub.url)
    peer = hub.accept()
    peer.send_binary(describe())
    peer.send_binary(b"\x00" * 70_000)  # over the frame limit
    peer.send_frame(3, b"x")  # a reserved opcode
    peer.send_frame(frames.BINARY, b"x", rsv=4)  # a reserved bit
    peer.send_binary(b"\xff\xfe garbage")  # no update
    peer.send_text("no answer")  # no command answer
    peer.send_binary(wire.data_update(MODULE, b"\x01\x02\x03"))  # a store that cannot be read
    line.sync(1, peer)
    assert line.router.losses == {"frame_too_large": 1, "message_too_large": 0, "frame_error": 2, "undecodable": 2,
                                  "bad_store": 1, "module_limit": 0}
    err = capfd.readouterr().err
    for line_text in ("Frame error! Overflow", "Frame error! InvalidOpcode(3)", "Frame error! BadOpCode",
                      "Could not decode incoming packet in StreamHandler!", "Failed to decode datastore message."):
        assert line_text in err
    line.requests.put(None)
    line.wait_quit()
    assert line.router.losses["frame_too_large"] == 1  # still readable after the end


def told(text: str, line: str) -> tuple[int, list[int]]:
    """How often `line` stands on its own in `text`, and the counts of the lines that sum up its
    repeats."""
    shown = text.splitlines().count(line)
    return shown, [int(n) for n in re.findall(f'^"{re.escape(line)}" repeated (\\d+) more times?$', text, re.M)]


FLOOD = 2000


def test_a_flood_of_bad_frames_prints_each_line_a_few_times_and_counts_the_rest(hub, capfd):
    """A hostile hub cannot fill a disk through our standard streams: each line keeps its text but
    shows at most a few times a second, then one line counts its repeats; every loss is counted."""
    line = Line(hub.url)
    peer = hub.accept()
    peer.send_binary(describe())
    line.sync(1, peer)
    bad = (frames.encode_frame(frames.BINARY, b"\xff" * 1024)  # no update
           + fragments(frames.BINARY, [b"\xff", b"\xfe"])  # a message in 1-byte fragments, no update
           + frames.encode_frame(frames.BINARY, wire.data_update(MODULE, b"\x01\x02\x03"))  # a store unread
           + frames.encode_frame(3, b"x"))  # a reserved opcode
    over = frames.encode_frame(frames.BINARY, b"\x00" * 65537)  # over the frame limit
    start = time.monotonic()
    peer.stream([bad * 100] * (FLOOD // 100) + [over * 10] * 20).result(4 * TIMEOUT)
    line.sync(2, peer)
    windows = int(time.monotonic() - start) + 2  # the windows of a second the flood can span
    line.requests.put(None)
    line.wait_quit()
    out, err = capfd.readouterr()
    store_line = next(text for text in err.splitlines() if text.startswith("Failed to decode datastore message. "))
    for text, each, sent in [(err, "Could not decode incoming packet in StreamHandler!", FLOOD),
                             (out, "Could not decode incoming packet in StreamHandler in continuation!", FLOOD),
                             (err, store_line, FLOOD),
                             (err, "Frame error! InvalidOpcode(3)", FLOOD),
                             (err, "Frame error! Overflow", 200)]:
        shown, repeats = told(text, each)
        assert shown + sum(repeats) == sent, each
        assert 1 <= shown <= 5 * windows and 1 <= len(repeats) <= windows, (each, shown, repeats)
    assert len(out.splitlines()) + len(err.splitlines()) <= 5 * 6 * windows
    assert line.router.losses == {"frame_too_large": 200, "message_too_large": 0, "frame_error": FLOOD,
                                  "undecodable": 2 * FLOOD, "bad_store": FLOOD, "module_limit": 0}


# -- the quit notice and the buffers ----------------------------------------------------------------

@pytest.mark.parametrize("keep", [False, True])
def test_the_quit_notice_closes_the_buffers_unless_the_router_keeps_them(hub, keep):
    line = Line(hub.url, keep_buffers=keep)
    peer = hub.accept()
    peer.send_binary(describe())
    peer.send_binary(data(ts=(3,)))
    line.sync(1, peer)
    line.requests.put(None)
    line.wait_quit()
    assert line.router.closed and line.router.end_kind == "closed"
    assert line.buffer.closed is not keep
    assert line.buffer.take().timestamps.tolist() == [3]
    late = _stream.Buffer("urn:plovan.dev/module/rt/late", 10)
    line.router.add("urn:plovan.dev/module/rt/late", late)
    assert late.closed is not keep
    # The buffers go on in the next connection's router.
    successor = _stream.Router()
    successor.add(MODULE, line.buffer)
    successor.close()
    assert line.buffer.closed


# -- liveness ---------------------------------------------------------------------------------------

def pings(peer, wait: float) -> list[frames.Frame]:
    """The frames the client sent within `wait` seconds."""
    got, deadline = [], time.monotonic() + wait
    while (left := deadline - time.monotonic()) > 0:
        frame = peer.recv_or_none(left)
        if frame is None:
            break
        got.append(frame)
    return got


def test_a_hub_that_answers_pings_keeps_the_connection(hub):
    line = Line(hub.url, liveness=1.0)
    peer = hub.accept()
    seen = 0
    deadline = time.monotonic() + 3.0  # three times the liveness time
    while time.monotonic() < deadline:
        frame = peer.recv_or_none(0.1)
        if frame is not None:
            assert frame.opcode == frames.PING
            peer.send_frame(frames.PONG, frame.payload)
            seen += 1
    assert seen >= 2 and not line.router.ended
    line.requests.put(None)
    line.wait_quit()
    assert line.router.end_kind == "closed"


def test_a_silent_hub_is_detected_within_the_liveness_time(hub):
    line = Line(hub.url, liveness=0.3)
    peer = hub.accept()
    assert line.router.wait_opened(TIMEOUT)
    start = time.monotonic()
    line.wait_quit()
    waited = time.monotonic() - start
    assert (line.router.end_kind, line.router.end_reason) == ("liveness", "no answer to pings for 0.3 s")
    assert waited < 0.3 + 2.0  # the slack covers a loaded machine
    sent = peer.wait_closed()
    assert sent and all(f.opcode == frames.PING for f in sent)
    # Every client frame is masked: the mask bit of each Ping in the raw bytes.
    assert all(peer.raw[i + 1] & 0x80 for i in range(0, len(peer.raw), 6))


def test_a_hub_silent_after_talking_is_detected_when_its_silence_reaches_the_liveness_time(hub):
    """Not at the next of a few checks after that: the hub's last frame comes between two of them
    (found up to a quarter of the liveness time late when checks ran every quarter of it)."""
    found = []
    for _ in range(3):  # a loaded machine can delay a wake: the best of three
        line = Line(hub.url, liveness=1.0)
        peer = hub.accept()
        assert line.router.wait_opened(TIMEOUT)
        time.sleep(0.6)
        line.sync(1, peer)
        start = time.monotonic()
        line.wait_quit()
        found.append(time.monotonic() - start)
        assert line.router.end_kind == "liveness"
        if 0.95 <= found[-1] <= 1.05:
            break
    assert any(0.95 <= f <= 1.05 for f in found), found


def test_a_plain_connection_never_pings(hub):
    responses: queue.SimpleQueue = queue.SimpleQueue()
    requests: queue.SimpleQueue = queue.SimpleQueue()
    _sdk.connect_websocket(_sdk.Connection(hub.url, requests, responses, *[queue.SimpleQueue() for _ in range(4)]))
    peer = hub.accept()
    assert pings(peer, 0.5) == []
    requests.put(None)
    assert peer.wait_closed() == []
    assert responses.get(timeout=TIMEOUT) is None


def test_the_liveness_clock_stands_still_while_reading_is_paused(hub):
    gate = threading.Event()

    class Held:
        """A response queue whose put holds the response thread until the gate opens."""

        def __init__(self) -> None:
            self.items: queue.SimpleQueue = queue.SimpleQueue()

        def put(self, item: object) -> None:
            gate.wait(TIMEOUT)
            self.items.put(item)

    held, other, requests = Held(), queue.SimpleQueue(), queue.SimpleQueue()
    router = _stream.Router(liveness=0.5, max_buffered_bytes=4096)
    _sdk.connect_websocket(_sdk.Connection(hub.url, requests, held, other, other, router, other))
    peer = hub.accept()
    assert router.wait_opened(TIMEOUT)
    # Far more than the incoming bound and one batch of the response thread: reading pauses.
    big = [wire.response_update(bytes([i % 256]) * 1000, True, wire.body_empty()) for i in range(2000)]
    peer.send_raw(b"".join(frames.encode_frame(frames.BINARY, b) for b in big))
    time.sleep(2.0)  # four liveness times, with nothing read: the silence is the client's own
    assert not router.ended and pings(peer, 0) == []
    gate.set()
    got = [held.items.get(timeout=TIMEOUT).request_id[0] for _ in big]
    assert got == [i % 256 for i in range(len(big))]  # nothing lost on the way
    requests.put(None)
    assert held.items.get(timeout=TIMEOUT) is None
    # Closed by the program, unless a stalled machine let the hub's silence after the flood last.
    assert router.end_kind in ("closed", "liveness")


# -- the limit of module descriptions kept ----------------------------------------------------------

def test_descriptions_past_the_module_limit_are_not_kept(hub, capfd):
    line = Line(hub.url, max_modules=2)
    peer = hub.accept()
    a, b, c, d = (f"urn:plovan.dev/module/rt/{n}" for n in "abcd")
    y = "urn:plovan.dev/field/rt/y"
    for urn in (MODULE, a, b, d):  # MODULE and a are kept; b and d are past the limit
        peer.send_binary(describe(urn))
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(a, 1000, [wire.Field(X), wire.Field(y)])]))  # replaces
    buffer_a = _stream.Buffer(a, 10)
    line.router.add(a, buffer_a)
    two = wire.store([5], [wire.number_column(np.asarray([1.0], np.float32)),
                           wire.number_column(np.asarray([2.0], np.float32))])
    peer.send_binary(wire.data_update(a, two))
    peer.send_binary(data(b, ts=(1,)))  # a module not kept: dropped, the loop goes on
    peer.send_binary(data(c, ts=(1,)))  # never described: the same, once the limit was reached
    peer.send_binary(data(ts=(9,)))
    line.sync(1, peer)
    assert line.router.losses["module_limit"] == 4
    chunk = buffer_a.take()
    assert chunk.timestamps.tolist() == [5] and sorted(chunk.columns) == sorted([X, y])
    assert line.buffer.take().timestamps.tolist() == [9]
    described = []
    while not line.other.empty():
        described.append(line.other.get_nowait().urn)
    assert described == [MODULE, a, b, d, a]  # every description still reaches the module queue
    assert capfd.readouterr().err == (
        "The hub described more than 2 modules: descriptions of new ones are not kept, and data of modules not "
        "kept is dropped\n")
    assert not line.router.ended
    line.requests.put(None)
    line.wait_quit()
    assert line.router.end_kind == "closed"
