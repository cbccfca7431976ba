"""The connection runtime end to end: `connect_websocket` against the raw-frame test hub, watched
through the queues, the frames the hub reads and the lines the session prints."""
from __future__ import annotations

import os
import queue
import socket
import subprocess
import sys
import threading
import time
import uuid
from typing import Any, Sequence

import numpy as np
import pytest

from hub import TIMEOUT, Hub, fragments
from plovan.sdk import _sdk
from plovan.sdk.sim import frames, wire

QUIET = 0.3  # how long a test watches for something that must not happen
DEVICE = "urn:plovan.dev/device/dev1"
MODULE = "urn:plovan.dev/module/dev1/m"
OTHER = "urn:plovan.dev/module/dev1/other"
FIELD = "urn:plovan.dev/field/dev1/m/x"
OUTPUTS = ("response", "control", "module", "data", "metadata")
QUIT = [("response", None), ("module", None), ("data", None)]

ANSWER_ID = uuid.UUID("67e55044-10b1-426f-9247-bb680e5fe0c8")
ANSWER = f'{{"Response":{{"id":"{ANSWER_ID}","response_data":"TestConnection"}}}}'.encode()
PROBE = 0xEE  # request id of the response a test sends last, to know that all before it is handled
FRAME = frames.encode_frame


def response(rid: int | bytes) -> bytes:
    """A binary update answering request `rid`."""
    return wire.response_update(bytes([rid]) if isinstance(rid, int) else rid, True, wire.body_empty())


def response_of_size(size: int) -> bytes:
    """A response update of exactly `size` bytes (its request id takes up the room)."""
    return response(b"\x07" * (size - len(response(b""))))


def module_update(urn: str = MODULE) -> bytes:
    return wire.module_update(DEVICE, [wire.Module(urn, 1000, [wire.Field(FIELD)])])


def data_update(urn: str = MODULE) -> bytes:
    return wire.data_update(urn, wire.store([1], [wire.number_column(np.array([0.5], dtype=np.float32))]))


def request(rid: int, method: str = "listdevices") -> _sdk.ClientMessage:
    return _sdk.request_message(_sdk.Request(bytes([rid]), method))


def request_id(frame: frames.Frame) -> int:
    """The (one-byte) request id of a binary frame holding a client request."""
    assert frame.opcode == frames.BINARY and frame.fin
    return wire.decode_client_message(frame.payload).request_id[0]


def mask_keys(raw: bytes) -> list[bytes]:
    """The masking key of each (masked) client frame in a raw byte stream."""
    keys, pos = [], 0
    while pos < len(raw):
        n = raw[pos + 1] & 0x7F
        pos += 2
        if n >= 126:
            width = 2 if n == 126 else 8
            n = int.from_bytes(raw[pos : pos + width], "big")
            pos += width
        keys.append(bytes(raw[pos : pos + 4]))
        pos += 4 + n
    return keys


def summary(name: str, item: object) -> tuple[str, object]:
    """What a test compares of a queued item: a response's request id, else the URN."""
    if isinstance(item, _sdk.Response):
        return name, bytes(item.request_id)
    if isinstance(item, tuple):  # a data update: (module URN, columns)
        return name, item[0]
    return name, getattr(item, "urn", item)


class Tap:
    """An output queue that logs every put, tagged with the queue's name, in one shared log, so
    that the order across queues can be seen."""

    def __init__(self, name: str, log: queue.Queue) -> None:
        self._name = name
        self._log = log

    def put(self, item: object) -> None:
        self._log.put((self._name, item))


class NoPut:
    """An output queue without a `put` method."""


class RaisingPut:
    """An output queue whose `put` raises."""

    def put(self, item: object) -> None:
        raise RuntimeError("full")


class RaisingGet:
    """A request queue whose `get` raises once `fail` is set."""

    def __init__(self) -> None:
        self.fail = threading.Event()

    def get(self) -> object:
        self.fail.wait(TIMEOUT)
        raise RuntimeError("broken")


class Client:
    """One connection: a request queue and the five output queues, by default taps of one log."""

    def __init__(self, url: str, requests: Any = None, **outputs: Any) -> None:
        self.log: queue.Queue = queue.Queue()
        self.requests = queue.Queue() if requests is None else requests
        sinks = {name: Tap(name, self.log) for name in OUTPUTS} | outputs
        self.connection = _sdk.Connection(url, self.requests, *(sinks[name] for name in OUTPUTS))

    def connect(self) -> "Client":
        _sdk.connect_websocket(self.connection)
        return self

    def send(self, *items: object) -> None:
        for item in items:
            self.requests.put(item)

    def next(self, timeout: float = TIMEOUT) -> tuple[str, object]:
        return summary(*self.log.get(timeout=timeout))

    def until_probe(self) -> list[object]:
        """The request ids of the responses before the probe (all must be responses)."""
        got: list[object] = []
        while (item := self.next()) != ("response", bytes([PROBE])):
            assert item[0] == "response" and item[1] is not None, item
            got.append(item[1])
        return got

    def quiet(self, wait: float = QUIET) -> list[tuple[str, object]]:
        """What arrives within `wait`; a test that expects nothing more wants []."""
        time.sleep(wait)
        got: list[tuple[str, object]] = []
        while not self.log.empty():
            got.append(summary(*self.log.get_nowait()))
        return got

    def expect_quit(self, before: Sequence[tuple[str, object]] = (), timeout: float = TIMEOUT) -> None:
        """Exactly `before`, then one None into the response, module and data queues, in that
        order, then nothing more (nothing at all into the metadata and control queues)."""
        got = [self.next(timeout) for _ in range(len(before) + len(QUIT))]
        assert got == list(before) + QUIT
        assert self.quiet() == []


@pytest.fixture
def hub():
    with Hub() as h:
        yield h


@pytest.fixture
def clients():
    """Makes connected clients, with `early` items put before connecting; ends the request thread
    of each one afterwards."""
    made: list[Client] = []

    def connect(url: str, early: tuple = (), **kw: object) -> Client:
        client = Client(url, **kw)
        made.append(client)
        client.send(*early)
        return client.connect()

    yield connect
    for client in made:
        if isinstance(client.requests, queue.Queue):
            client.requests.put(None)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# -- the Connection object ----------------------------------------------------------------------

def test_connection_holds_its_url_and_the_very_queue_objects():
    queues = [object() for _ in OUTPUTS] + [queue.Queue()]
    names = ("request_queue", "response_queue", "control_queue", "module_queue", "data_queue", "metadata_queue")
    c = _sdk.Connection(url='ws://h/"\n', **dict(zip(names, queues)))
    assert c.url == 'ws://h/"\n' and all(getattr(c, n) is q for n, q in zip(names, queues))
    shown = ", ".join(f"{n}: Py({id(q):#x})" for n, q in zip(names, queues))
    assert repr(c) == f'Connection {{ url: "ws://h/\\"\\n", {shown} }}'
    for name in ("url",) + names:
        with pytest.raises(AttributeError):
            setattr(c, name, None)
    with pytest.raises(TypeError, match="argument 'url': 'int' object cannot be converted to 'str'"):
        _sdk.Connection(5, *queues)
    with pytest.raises(TypeError, match="argument 'connection': 'int' object cannot be converted to 'Connection'"):
        _sdk.connect_websocket(5)


# -- how a connection ends ----------------------------------------------------------------------

def none_into_request_queue(client, peer):
    client.send(None)
    assert peer.wait_closed() == []  # closed without a Close frame


def leave(client, peer):
    client.send(request(1), request(2, "leave"), request(3))
    assert [request_id(f) for f in peer.wait_closed()] == [1]


def hub_closes(client, peer):
    peer.send_raw(b"".join(FRAME(frames.BINARY, response(i)) for i in range(100)))
    peer.close()


def hub_sends_close(client, peer):
    peer.send_raw(FRAME(frames.BINARY, response(1)) + FRAME(frames.CLOSE, b"\x03\xe9going away")
                  + FRAME(frames.BINARY, response(2)))  # after the Close: never read
    # Answered with a Close carrying the hub's code (masked, as every client frame), then closed.
    assert [(f.opcode, f.payload, f.masked) for f in peer.wait_closed()] == [(frames.CLOSE, b"\x03\xe9", True)]


def hub_resets(client, peer):
    peer.reset()


def data_for_an_unknown_module(client, peer):
    peer.send_raw(FRAME(frames.BINARY, module_update()) + FRAME(frames.BINARY, data_update(OTHER)))
    peer.send_binary(response(1))  # after the stop: never handled


ENDINGS = [
    pytest.param(none_into_request_queue, [], "", id="None into request_queue"),
    pytest.param(leave, [], "", id="Leave request"),
    pytest.param(hub_closes, [("response", bytes([i])) for i in range(100)], "", id="hub closes TCP"),
    pytest.param(hub_sends_close, [("response", b"\x01")], "", id="hub sends Close"),
    pytest.param(hub_resets, [], "", id="connection reset"),
    pytest.param(
        data_for_an_unknown_module, [("module", MODULE)], f'Could not find field {OTHER} in ["{MODULE}"]\n',
        id="data update of an unknown module",
    ),
]


@pytest.mark.parametrize("end, before, err", ENDINGS)
def test_each_ending_of_a_live_session_sends_one_quit_notice(hub, clients, capfd, end, before, err):
    client = clients(hub.url)
    peer = hub.accept()
    end(client, peer)
    client.expect_quit(before)
    assert capfd.readouterr() == ("", err)


HANDSHAKE_FAILURES = [
    pytest.param("refuse", "{url}", id="upgrade refused (403)"),
    pytest.param("wrong-accept", "{url}", id="wrong accept key"),
    pytest.param("ok", "ws://127.0.0.1:{free}/", id="nobody listening"),
    pytest.param("ok", "wss://127.0.0.1:{port}/", id="wss"),
    pytest.param("ok", "https://127.0.0.1:{port}/", id="https"),
    pytest.param("ok", "127.0.0.1:{port}", id="no scheme"),
    pytest.param("ok", "ws://127.0.0.1:99999/", id="bad port"),
]


@pytest.mark.parametrize("handshake, url", HANDSHAKE_FAILURES)
def test_a_failed_handshake_sends_one_quit_notice_at_once(clients, capfd, handshake, url):
    with Hub(handshake) as h:
        # The request waits for the handshake and is dropped with it.
        client = clients(url.format(url=h.url, port=h.port, free=free_port()), early=(request(1),))
        client.expect_quit(timeout=2.0)
        if handshake != "ok":
            assert h.accept().wait_closed() == []
        else:
            assert h.peers.empty()  # refused before any connection
    assert capfd.readouterr() == ("", "")


def test_a_silent_hub_times_out_after_five_seconds(clients, capfd):
    with Hub("silent") as h:
        start = time.monotonic()
        client = clients(h.url)
        h.accept()
        assert client.quiet(4.5) == []
        client.expect_quit(timeout=6.5 - (time.monotonic() - start))
    assert capfd.readouterr() == ("", "")


def test_after_the_stop_flag_the_session_ends_and_later_requests_are_dropped(hub, clients, capfd):
    client = clients(hub.url)
    peer = hub.accept()
    peer.send_binary(data_update())
    client.expect_quit()
    assert capfd.readouterr().err == f"Could not find field {MODULE} in []\n"
    assert peer.wait_closed() == []  # nothing would take what the hub sends: the session has ended
    client.send(request(5), None)
    assert client.quiet() == []


@pytest.mark.parametrize("requests", [pytest.param(object(), id="no get"), pytest.param(RaisingGet(), id="get raises")])
def test_a_request_queue_that_fails_closes_the_session(hub, clients, capfd, requests):
    client = clients(hub.url, requests=requests)
    peer = hub.accept()
    if isinstance(requests, RaisingGet):
        requests.fail.set()
    assert peer.wait_closed() == []
    client.expect_quit()
    assert capfd.readouterr() == ("", "")


def test_after_the_hub_closes_requests_are_discarded_until_none(hub, clients):
    client = clients(hub.url)
    peer = hub.accept()
    peer.close()
    client.expect_quit()
    client.send(request(1), _sdk.text_message("{}"))
    assert client.quiet() == []


def test_a_full_bounded_data_queue_holds_the_quit_notices_until_it_is_drained(hub):
    """The response thread blocks in a bounded data queue's put and delivers everything in order,
    so after None the quit notices come only once the program takes what it has not read."""
    requests, responses, modules = queue.Queue(), queue.Queue(), queue.Queue()
    data: queue.Queue = queue.Queue(maxsize=1)
    conn = _sdk.Connection(hub.url, requests, responses, queue.Queue(), modules, data, queue.Queue())
    _sdk.connect_websocket(conn)
    peer = hub.accept()
    updates = 200
    peer.send_raw(FRAME(frames.BINARY, module_update()) + FRAME(frames.BINARY, data_update()) * updates)
    assert modules.get(timeout=TIMEOUT).urn == MODULE
    deadline = time.monotonic() + TIMEOUT
    while not data.full() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert data.full()
    time.sleep(QUIET)  # every update read off the socket
    requests.put(None)
    assert peer.wait_closed() == []  # the session ends at once...
    time.sleep(QUIET)
    assert responses.empty() and modules.empty()  # ...but its quit notices wait behind the data
    taken = 0
    deadline = time.monotonic() + TIMEOUT
    while (item := data.get(timeout=max(0.0, deadline - time.monotonic()))) is not None:
        taken += 1
    assert taken == updates
    assert responses.get(timeout=TIMEOUT) is None and modules.get(timeout=TIMEOUT) is None


@pytest.mark.parametrize("broken", [pytest.param(NoPut, id="no put"), pytest.param(RaisingPut, id="put raises")])
@pytest.mark.parametrize(
    "queues, delivered",
    [
        pytest.param(("module", "data", "metadata", "control"), [("response", b"\x01"), ("response", None)],
                     id="all but the response queue"),
        pytest.param(("response",), [("module", MODULE), ("metadata", MODULE), ("data", MODULE), ("module", None),
                                     ("data", None)], id="the response queue"),
    ],
)
def test_output_queues_that_fail_lose_their_items_silently(hub, clients, capfd, broken, queues, delivered):
    client = clients(hub.url, **{name: broken() for name in queues})
    peer = hub.accept()
    for update in (module_update(), wire.metadata_update(MODULE, "text/plain", b"m"), data_update(), response(1)):
        peer.send_binary(update)
    peer.close()
    assert [client.next() for _ in delivered] == delivered
    assert client.quiet() == []
    assert capfd.readouterr() == ("", "")


# -- what the client sends ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "url, target",
    [
        ("ws://127.0.0.1:{port}/hub?x=1", "/hub?x=1"),
        ("http://127.0.0.1:{port}", "/"),
        ("WS://127.0.0.1:{port}?q", "/?q"),
    ],
)
def test_upgrade_request_has_only_the_handshake_headers(hub, clients, url, target):
    clients(url.format(port=hub.port))
    peer = hub.accept()
    got, headers = frames.parse_upgrade_request(peer.request_head)
    assert got == target
    assert set(headers) == {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}
    assert headers["host"] == f"127.0.0.1:{hub.port}" and headers["sec-websocket-version"] == "13"


def test_requests_put_before_the_handshake_arrive_in_order_after_it(clients):
    with Hub(answer_delay=0.5) as h:
        client = clients(h.url, early=(request(1), _sdk.text_message("two"), request(3), request(4)))
        peer = h.accept()
        sent = [peer.recv() for _ in range(4)]
        assert [request_id(f) for f in sent if f.opcode == frames.BINARY] == [1, 3, 4]
        assert sent[1].payload == b"two"
        client.send(None)
        assert peer.wait_closed() == []
        client.expect_quit()


def test_frames_sent_with_the_handshake_answer_are_read(clients):
    with Hub(greeting=FRAME(frames.BINARY, module_update()) + FRAME(frames.BINARY, response(1))) as h:
        client = clients(h.url)
        assert [client.next(), client.next()] == [("module", MODULE), ("response", b"\x01")]


def test_only_client_messages_are_sent_each_time_they_are_put(hub, clients):
    client = clients(hub.url)
    peer = hub.accept()
    message = request(1)
    shown = repr(message)
    client.send(message, 5, "text", b"\x00", _sdk.Request(b"\x02", "listdevices"), message, request(3))
    assert [request_id(peer.recv()) for _ in range(3)] == [1, 1, 3]
    assert peer.recv_or_none(QUIET) is None
    assert repr(message) == shown


@pytest.mark.parametrize(
    "text",
    ['{"id":"x","command":"test_connection"}', "not JSON at all", "", "Grüße ✓ \u0000 \U0001f600", "x" * 70_000],
    ids=["json", "not json", "empty", "unicode", "70000 bytes"],
)
def test_text_messages_go_out_as_one_unchanged_text_frame(hub, clients, text):
    client = clients(hub.url)
    peer = hub.accept()
    client.send(_sdk.text_message(text))
    frame = peer.recv()
    assert (frame.opcode, frame.fin, frame.payload) == (frames.TEXT, True, text.encode())


def test_client_frames_are_masked_with_a_fresh_key_each(hub, clients):
    client = clients(hub.url)
    peer = hub.accept()
    client.send(*[request(i) if i % 2 else _sdk.text_message("same") for i in range(8)])
    assert all(peer.recv().masked for _ in range(8))
    keys = mask_keys(bytes(peer.raw))
    assert len(keys) == 8 and len(set(keys)) == 8


# -- what the hub sends -------------------------------------------------------------------------

def frame_error(name: str) -> str:
    return f"Frame error! {name}\n"


UNDECODABLE = "Could not decode incoming packet in StreamHandler!\n"
UNDECODABLE_CONTINUATION = "Could not decode incoming packet in StreamHandler in continuation!\n"
P1, P2, P3 = response(7)[:3], response(7)[3:9], response(7)[9:]

INCOMING = [
    # (what the hub sends, request ids delivered, standard output, standard error)
    pytest.param(FRAME(frames.TEXT, ANSWER), [ANSWER_ID.bytes], "", "", id="text answer"),
    pytest.param(FRAME(frames.TEXT, b'{"Response": '), [], "", "", id="text, not JSON"),
    pytest.param(FRAME(frames.TEXT, b'{"x": 1}'), [], "", "", id="text, not an answer"),
    pytest.param(FRAME(frames.BINARY, b"\xff" * 4), [], "", UNDECODABLE, id="binary, not an update"),
    pytest.param(FRAME(frames.BINARY, response(1)) + FRAME(frames.BINARY, response(2)), [b"\x01", b"\x02"], "", "",
                 id="two frames in one write"),
    pytest.param(fragments(frames.BINARY, [P1, P2, P3]), [b"\x07"], "", "", id="fragmented binary"),
    pytest.param(fragments(frames.TEXT, [ANSWER[:5], ANSWER[5:40], ANSWER[40:]]), [ANSWER_ID.bytes], "", "",
                 id="fragmented text answer"),
    pytest.param(fragments(frames.TEXT, [b'{"Resp', b"onse"]), [], "", "", id="fragmented text, not JSON"),
    pytest.param(fragments(frames.BINARY, [b"\xff\xff", b"\xff\xff"]), [], UNDECODABLE_CONTINUATION, "",
                 id="fragmented binary, not an update"),
    pytest.param(FRAME(frames.BINARY, P1, fin=False) + FRAME(frames.PING, b"p") + FRAME(frames.PONG)
                 + FRAME(frames.CONTINUATION, P2 + P3), [b"\x07"], "", "", id="control frames between fragments"),
    pytest.param(FRAME(frames.PING, b"ping") + FRAME(frames.PONG, b"pong"), [], "", "", id="ping answered, pong not"),
    pytest.param(FRAME(frames.PING) + FRAME(frames.PING, b"p" * 125), [], "", "", id="pings of 0 and 125 bytes"),
    pytest.param(FRAME(frames.BINARY, response_of_size(65536)), [b"\x07" * (65536 - len(response(b"")))], "", "",
                 id="65536-byte frame"),
    pytest.param(FRAME(frames.BINARY, response_of_size(65537)), [], "", frame_error("Overflow"),
                 id="65537-byte frame"),
    pytest.param(FRAME(frames.BINARY, response(1), mask=True), [], "", frame_error("MaskedFrame"), id="masked"),
    pytest.param(FRAME(3, response(1)), [], "", frame_error("InvalidOpcode(3)"), id="opcode 3"),
    pytest.param(FRAME(0xB), [], "", frame_error("InvalidOpcode(11)"), id="opcode 11"),
    pytest.param(FRAME(frames.BINARY, response(1), rsv=4), [], "", frame_error("BadOpCode"), id="RSV1 set"),
    pytest.param(FRAME(frames.CONTINUATION, response(1)), [], "", frame_error("ContinuationNotStarted"),
                 id="continuation without start"),
    pytest.param(FRAME(frames.BINARY, P1, fin=False) + FRAME(frames.BINARY, response(1))
                 + FRAME(frames.CONTINUATION, P2 + P3), [b"\x01"], "",
                 frame_error("ContinuationStarted") + frame_error("ContinuationNotStarted"),
                 id="new message inside a message"),
    pytest.param(FRAME(frames.BINARY, P1, fin=False) + FRAME(frames.CONTINUATION, P2, fin=False, mask=True)
                 + FRAME(frames.CONTINUATION, P3), [], "", frame_error("MaskedFrame"),
                 id="error inside a message drops all of it"),
    pytest.param(FRAME(frames.BINARY, b"junk", fin=False) + fragments(frames.BINARY, [P1, P2 + P3]), [b"\x07"], "",
                 frame_error("ContinuationStarted"), id="new message after an abandoned one starts empty"),
    pytest.param(FRAME(frames.PING, b"p", fin=False), [], "", frame_error("ContinuationFragment(Ping)"),
                 id="fragmented ping"),
    pytest.param(FRAME(frames.CLOSE, b"", fin=False), [], "", frame_error("ContinuationFragment(Close)"),
                 id="fragmented close"),
    pytest.param(FRAME(frames.PING, b"p" * 126), [], "", frame_error("InvalidLength(126)"),
                 id="ping of 126 bytes"),
]


# The payloads of the Pongs the client answers with: one for each Ping, nothing else.
PONGS = {"control frames between fragments": [b"p"], "ping answered, pong not": [b"ping"],
         "pings of 0 and 125 bytes": [b"", b"p" * 125]}
INCOMING = [pytest.param(*case.values, PONGS.get(case.id, []), id=case.id) for case in INCOMING]


@pytest.mark.parametrize("sent, delivered, out, err, pongs", INCOMING)
def test_incoming_frames(hub, clients, capfd, sent, delivered, out, err, pongs):
    client = clients(hub.url)
    peer = hub.accept()
    peer.send_raw(sent)
    peer.send_binary(response(PROBE))  # the session goes on after each case
    assert client.until_probe() == delivered
    assert capfd.readouterr() == (out, err)
    answers = iter(lambda: peer.recv_or_none(QUIET), None)
    assert [(f.opcode, f.payload, f.masked) for f in answers] == [(frames.PONG, p, True) for p in pongs]
    assert client.quiet() == []


# -- processes and several connections ------------------------------------------------------------

SCRIPT = """
import queue, sys
from plovan.sdk import _sdk
queues = [queue.Queue() for _ in range(6)]
_sdk.connect_websocket(_sdk.Connection(sys.argv[1], *queues))
queues[0].put(_sdk.request_message(_sdk.Request(b"\\x01", "listdevices")))
assert queues[1].get(timeout=5) is not None
"""


@pytest.mark.parametrize(
    "ending, flood, status",
    [("", 0, 0), ("sys.exit(3)", 0, 3), ("", 5000, 0)],
    ids=["ends", "sys.exit(3)", "ends while responses arrive"],
)
def test_a_script_with_a_live_connection_exits_promptly(hub, ending, flood, status):
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT + ending, hub.url], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        peer = hub.accept(timeout=30)
        assert request_id(peer.recv(timeout=30)) == 1
        peer.send_raw(b"".join(FRAME(frames.BINARY, response(i % 256)) for i in range(1 + flood)))
        _, err = proc.communicate(timeout=2)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, err) == (status, b"")


# A request queue whose get() returns nothing to send after a short sleep: the request pump spends
# nearly all its time inside get() with the GIL released, so when the script ends the pump asks for
# the GIL back while the interpreter finalises, and the interpreter ends the thread by unwinding it.
SLOW_PUMP_SCRIPT = """
import logging, queue, sys, threading, time
from plovan.sdk import _sdk
class SlowRequests:
    def get(self):
        time.sleep(0.002)
        return 0
class Opened(logging.Handler):
    def __init__(self):
        super().__init__()
        self.event = threading.Event()
    def emit(self, record):
        self.event.set()
opened = Opened()
logging.getLogger("plovan.sdk.connection").addHandler(opened)
logging.getLogger("plovan.sdk.connection").setLevel(logging.INFO)
_sdk.connect_websocket(_sdk.Connection(sys.argv[1], SlowRequests(), *[queue.Queue() for _ in range(5)]))
assert opened.event.wait(30)
time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("run", range(5))
def test_a_thread_ended_by_the_exiting_interpreter_ends_quietly(hub, run):
    proc = subprocess.Popen([sys.executable, "-c", SLOW_PUMP_SCRIPT, hub.url, str(0.05 * run)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        hub.accept(timeout=30)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, out, err) == (0, b"", b"")


def test_several_connections_work_independently(hub, clients, capfd):
    group = [clients(hub.url) for _ in range(3)]
    for i, client in enumerate(group):
        client.send(request(i))
    peers = {}
    for _ in group:
        peer = hub.accept()
        peers[request_id(peer.recv())] = peer
    assert sorted(peers) == [0, 1, 2]

    def round_trip(i: int) -> None:
        group[i].send(request(10 + i))
        assert request_id(peers[i].recv()) == 10 + i
        peers[i].send_binary(response(20 + i))
        assert group[i].next() == ("response", bytes([20 + i]))

    for i in range(3):
        peers[i].send_binary(module_update(f"{MODULE}{i}"))
    assert [c.next() for c in group] == [("module", f"{MODULE}{i}") for i in range(3)]
    group[0].send(None)
    group[0].expect_quit()
    peers[1].close()
    group[1].expect_quit()
    round_trip(2)
    assert all(c.quiet(0) == [] for c in group)
    assert capfd.readouterr() == ("", "")


def test_two_runtimes_on_one_connection_share_its_queues(hub):
    client = Client(hub.url).connect()
    _sdk.connect_websocket(client.connection)  # a second, independent runtime on the same queues
    peers = [hub.accept(), hub.accept()]
    for i, peer in enumerate(peers):
        peer.send_binary(response(i))
    assert sorted(client.next() for _ in peers) == [("response", bytes([0])), ("response", bytes([1]))]
    client.send(request(7), request(8))  # the two runtimes compete for the requests
    got = {}
    for peer in peers:
        while (frame := peer.recv_or_none(QUIET)) is not None:
            got.setdefault(request_id(frame), []).append(peer)
    assert sorted(got) == [7, 8] and all(len(v) == 1 for v in got.values())
    client.send(None, None)  # one None ends each runtime
    assert [peer.wait_closed() for peer in peers] == [[], []]
    quits = [client.next() for _ in range(2 * len(QUIT))]
    for name in ("response", "module", "data"):
        assert quits.count((name, None)) == 2
    assert client.quiet() == []
    assert hub.peers.empty()


def test_the_threads_of_a_connection_are_named(hub, clients):
    def names() -> list[str]:
        found = []
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    found.append(f.read().strip())
            except OSError:
                pass  # a thread that ended meanwhile
        return found

    before = names()
    client = clients(hub.url)
    peer = hub.accept()
    client.send(request(1))
    assert request_id(peer.recv()) == 1  # the request has gone through the session

    def started() -> list[str]:
        now = [n for n in names() if n.startswith("sdk-")]
        for name in before:
            if name in now:
                now.remove(name)
        return sorted(now)

    # The name lookup's thread (sdk-resolver) ends once it has posted its answer, but a loaded
    # machine may not have let it exit yet: wait a bounded while for it to go.
    expected = ["sdk-request", "sdk-response", "sdk-session"]
    deadline = time.monotonic() + 5.0
    while started() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    assert started() == expected


# -- what the runtime tells the logger --------------------------------------------------------------

# Connects to the hub (which the test then closes: the connection ends by itself after it has
# opened), then to a port where nobody listens.
LOGGING_SCRIPT = """
import logging, queue, sys
from plovan.sdk import _sdk
logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s %(message)s")
for url in sys.argv[1:]:
    requests, responses = queue.Queue(), queue.Queue()
    _sdk.connect_websocket(_sdk.Connection(url, requests, responses, *[queue.Queue() for _ in range(4)]))
    assert responses.get(timeout=30) is None
    requests.put(None)
"""


def test_a_warning_configuration_prints_failures_but_no_info_line(hub):
    refused = f"ws://127.0.0.1:{free_port()}/"
    proc = subprocess.Popen([sys.executable, "-c", LOGGING_SCRIPT, hub.url, refused], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        hub.accept(timeout=30).close()
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, out) == (0, ""), err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"WARNING plovan.sdk.connection connection to {refused} failed: "
                                                   "could not connect to 127.0.0.1:"), lines


class Held:
    """An output queue that can be weakly referenced: it lives as long as a Connection holding it."""

    def put(self, item: object) -> None:
        pass


def test_log_records_hold_no_object_of_the_connection(hub):
    import gc
    import logging
    import logging.handlers
    import weakref

    memory = logging.handlers.MemoryHandler(capacity=1000, flushLevel=logging.CRITICAL + 1)
    logger = logging.getLogger("plovan.sdk")
    logger.addHandler(memory)
    logger.setLevel(logging.INFO)
    try:
        held = Held()
        alive = weakref.ref(held)
        client = Client(hub.url, metadata=held).connect()
        peer = hub.accept()
        deadline = time.monotonic() + TIMEOUT
        while not memory.buffer and time.monotonic() < deadline:
            time.sleep(0.01)
        client.send(None)
        assert peer.wait_closed() == []
        client.expect_quit()
        assert [r.getMessage() for r in memory.buffer] == [f"connection to {hub.url} opened"]
        record = memory.buffer[0]
        assert (record.name, record.levelno, record.args) == ("plovan.sdk.connection", logging.INFO, ())
        assert not hasattr(record, "connection") and not hasattr(record, "event")
        del client, held
        deadline = time.monotonic() + TIMEOUT  # the runtime's threads let go of their copies as they end
        while alive() is not None and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.01)
        assert alive() is None
    finally:
        logger.removeHandler(memory)
        logger.setLevel(logging.NOTSET)


def test_a_disabled_logger_hears_nothing(hub):
    import logging

    seen = []
    handler = logging.Handler()
    handler.emit = seen.append  # type: ignore[method-assign]
    logger = logging.getLogger("plovan.sdk.connection")
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.disabled = True
    try:
        client = Client(hub.url).connect()
        peer = hub.accept()
        client.send(None)
        assert peer.wait_closed() == []
        client.expect_quit()
        assert seen == []
    finally:
        logger.disabled = False
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)


def runtime_threads() -> list[str]:
    """The names of this process's runtime threads (sdk-...) alive now."""
    found = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        if name.startswith("sdk-"):
            found.append(name)
    return sorted(found)


def test_data_of_an_unknown_module_ends_the_session_too(hub, clients, capfd):
    before = runtime_threads()
    client = clients(hub.url)
    peer = hub.accept()
    data_for_an_unknown_module(client, peer)
    client.expect_quit([("module", MODULE)])
    assert peer.wait_closed() == []  # the socket is closed without the program's None
    deadline = time.monotonic() + TIMEOUT
    while runtime_threads() != sorted(before + ["sdk-request"]) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert runtime_threads() == sorted(before + ["sdk-request"])  # the request thread waits for None
    client.send(None)
    while runtime_threads() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert runtime_threads() == before
    assert capfd.readouterr() == ("", f'Could not find field {OTHER} in ["{MODULE}"]\n')
