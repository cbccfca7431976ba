"""The Client against the raw-frame test hub: connect failures and their reasons, what the client
sends, streams with chunks equal to what the hub sent, commands and their answers, the end of a
connection."""
from __future__ import annotations

import asyncio
import concurrent.futures
import gc
import json
import logging
import os
import socket
import subprocess
import sys
import threading
import time
import uuid
import warnings

import numpy as np
import pytest

from hub import Hub, Peer
from plovan.sdk import Client, CommandError, ConnectionClosed, HubError, Reconnect, TIMESTAMP_URN, aio
from plovan.sdk.sim import frames, wire

DEVICE = "urn:plovan.dev/device/dev01"
AMP = "urn:plovan.dev/module/dev01/amp"
X = "urn:plovan.dev/field/dev01/amp/x"
V = "urn:plovan.dev/field/dev01/amp/v"
LOG = "urn:plovan.dev/field/dev01/amp/log"
FIELDS = [wire.Field(X, "x", "V", ("number", "Float")), wire.Field(V, "v", "m/s", ("tensor", "Double", [2])),
          wire.Field(LOG, "log", "", ("bytes",))]
TIMEOUT = 5.0


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def hub():
    with Hub() as h:
        yield h


@pytest.fixture
def link(hub):
    client = Client(hub.url)
    peer = hub.accept()
    yield client, peer
    client.close()


def request(peer: Peer) -> wire.Request:
    frame = peer.recv()
    assert frame.opcode == frames.BINARY
    return wire.decode_client_message(frame.payload)


def answer(peer: Peer, ok: bool = True, body: bytes | None = None, before: tuple[bytes, ...] = ()) -> wire.Request:
    """Takes the next request and answers it, after sending `before`."""
    req = request(peer)
    for update in before:
        peer.send_binary(update)
    peer.send_binary(wire.response_update(req.request_id, ok, wire.body_empty() if body is None else body))
    return req


def update(ts: list[int], x: list[float], v: list[list[float]], logs: list[bytes], module: str = AMP) -> bytes:
    columns = [wire.number_column(np.array(x, np.float32)), wire.tensor_column([2], np.array(v, np.float64).ravel()),
               wire.bytes_column(logs)]
    return wire.data_update(module, wire.store(ts, columns))


def until(check, timeout: float = TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def subscribed(client: Client, peer: Peer, **kw):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.subscribe, AMP, **kw)
        req = answer(peer, body=wire.body_urn(AMP), before=(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS)]),))
        return future.result(TIMEOUT), req


# -- connecting -------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode, reason", [
    ("refuse", "the upgrade was refused: HTTP 403 Forbidden"),
    ("wrong-accept", "the upgrade answer is not a valid WebSocket handshake"),
    ("silent", "handshake timed out"),
])
def test_a_failed_handshake_raises_with_its_reason(mode, reason, caplog):
    with Hub(handshake=mode) as h:
        start = time.monotonic()
        with caplog.at_level(logging.INFO, logger="plovan.sdk"), pytest.raises(ConnectionError) as e:
            Client(h.url, timeout=1.0)
        assert time.monotonic() - start < 1.0 + 1.0
    assert reason in str(e.value)
    # The Client hears of the failure from its router and logs it before it raises.
    assert any(r.levelno == logging.WARNING and reason in r.getMessage() for r in caplog.records), caplog.records


def test_a_refused_connection_raises_with_its_reason():
    url = f"ws://127.0.0.1:{closed_port()}/"
    with pytest.raises(ConnectionError, match=r"could not connect to 127\.0\.0\.1:\d+: Connection refused"):
        Client(url, timeout=TIMEOUT)


@pytest.mark.parametrize("url, why", [
    ("wss://127.0.0.1:1/", "TLS"),
    ("https://127.0.0.1:1/", "TLS"),
    ("not a url", "spaces"),
    ("127.0.0.1:8765", "no scheme"),
    ("ftp://host/", "scheme 'ftp'"),
    ("ws://", "no host"),
    ("ws://user@host/", "user information"),
    ("ws://host:99999/", "port '99999'"),
    ("ws://host/#frag", "fragment"),
])
def test_a_url_that_cannot_be_dialled_is_rejected_with_why(url, why):
    with pytest.raises(ConnectionError, match="URL rejected") as e:
        Client(url)
    assert why in str(e.value)


def test_connecting_sends_nothing_and_logs_the_opening(hub, caplog):
    with caplog.at_level(logging.INFO, logger="plovan.sdk"):
        client = Client(hub.url)
        peer = hub.accept()
        assert peer.recv_or_none(0.3) is None
        client.close()
        assert peer.wait_closed() == []
    messages = [r.getMessage() for r in caplog.records]
    assert f"connection to {hub.url} opened" in messages and f"connection to {hub.url} closed" in messages
    assert client.closed


def test_connecting_does_not_depend_on_logging_settings(hub):
    logging.disable(logging.CRITICAL)
    quiet = logging.getLogger("plovan.sdk.connection")
    quiet.setLevel(logging.CRITICAL)
    try:
        Client(hub.url).close()
        with pytest.raises(ConnectionError, match="Connection refused"):
            Client(f"ws://127.0.0.1:{closed_port()}/")
    finally:
        logging.disable(logging.NOTSET)
        quiet.setLevel(logging.NOTSET)


def test_connection_records_are_silent_without_logging_configured(hub, capfd):
    Client(hub.url).close()
    with pytest.raises(ConnectionError):
        Client(f"ws://127.0.0.1:{closed_port()}/")
    assert capfd.readouterr() == ("", "")


# -- streams ------------------------------------------------------------------------------------------

def test_chunks_hold_exactly_what_the_hub_sent(link):
    client, peer = link
    stream, req = subscribed(client, peer, rate_us=500, fields=[X, V, LOG])
    assert req.method == "Subscribe" and req.body[1] == wire.Subscription(AMP, 500, [X, V, LOG], False)
    assert client.modules[AMP].rate_us == 1000 and stream.module is not None and stream.module.urn == AMP
    peer.send_binary(update([1, 2], [0.5, 1.5], [[1, 2], [3, 4]], [b"a", b""]))
    peer.send_binary(update([3], [2.5], [[5, 6]], [b"\x00\xff"]))
    until(lambda: stream.buffered == 3)
    first = stream.read(max_samples=2, timeout=TIMEOUT)
    assert len(first) == 2 and first.timestamps.dtype == np.uint64 and first.timestamps.tolist() == [1, 2]
    rest = stream.read(timeout=TIMEOUT)
    assert rest.timestamps.tolist() == [3] and rest[X].tolist() == [2.5]
    peer.send_binary(update([4, 5], [3.5, 4.5], [[7, 8], [9, 10]], [b"d", b"e"]))
    until(lambda: stream.buffered == 2)
    peer.send_binary(update([6], [5.5], [[11, 12]], [b"f"]))
    until(lambda: stream.buffered == 3)
    newest = stream.latest(2)
    assert newest.timestamps.tolist() == [5, 6] and stream.buffered == 3
    chunk = stream.read(timeout=TIMEOUT)
    assert chunk.timestamps.tolist() == [4, 5, 6] and chunk[TIMESTAMP_URN] is chunk.timestamps
    assert chunk[X].dtype == np.float32 and chunk[X].tolist() == [3.5, 4.5, 5.5]
    assert chunk[V].shape == (3, 2) and chunk[V].tolist() == [[7, 8], [9, 10], [11, 12]]
    assert chunk[LOG] == [b"d", b"e", b"f"] and list(chunk.columns) == [X, V, LOG]
    assert newest.timestamps.tolist() == [5, 6]  # a copy: reading did not change it
    empty = stream.read(timeout=0.05)
    assert len(empty) == 0 and empty[X].dtype == np.float32 and empty[V].shape == (0, 2)
    assert stream.dropped == 0


def test_a_full_buffer_drops_the_oldest_samples_and_counts_them(link, caplog):
    client, peer = link
    stream, _ = subscribed(client, peer, buffer_samples=5)
    with caplog.at_level(logging.WARNING, logger="plovan.sdk"):
        for i in range(3):
            ts = [4 * i + k for k in range(4)]
            peer.send_binary(update(ts, [float(t) for t in ts], [[t, t] for t in ts], [b"%d" % t for t in ts]))
        until(lambda: stream.dropped == 7)
    chunk = stream.read(timeout=TIMEOUT)
    assert chunk.timestamps.tolist() == [7, 8, 9, 10, 11] and chunk[X].tolist() == [7, 8, 9, 10, 11]
    assert chunk[LOG] == [b"7", b"8", b"9", b"10", b"11"]
    assert any("dropped samples" in r.getMessage() for r in caplog.records)


def test_a_stream_buffer_bounded_in_bytes_keeps_the_newest_samples(link):
    client, peer = link
    stream, _ = subscribed(client, peer, buffer_bytes=4096)
    assert stream.buffer_bytes == 4096
    for i in range(3):
        ts = list(range(400 * i, 400 * (i + 1)))
        peer.send_binary(update(ts, [float(t) for t in ts], [[t, t] for t in ts], [b"%d" % t for t in ts]))
    until(lambda: stream.dropped + stream.buffered == 1200)
    chunk = stream.read(timeout=TIMEOUT)
    assert 0 < len(chunk) < 4096 // 20 and chunk.timestamps[-1] == 1199  # >= 20 bytes a sample
    assert chunk.timestamps.tolist() == list(range(1200 - len(chunk), 1200))


def test_a_refused_subscription_raises_the_hubs_reason(link):
    client, peer = link
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.subscribe, AMP)
        answer(peer, ok=False, body=wire.body_reason("no such module"))
        with pytest.raises(HubError, match="no such module"):
            future.result(TIMEOUT)


@pytest.mark.parametrize("kind, end", [("sync", "refused"), ("sync", "timeout"), ("aio", "refused"),
                                       ("aio", "timeout"), ("aio", "cancelled")])
def test_a_subscribe_or_command_that_does_not_complete_leaves_no_stream_and_nothing_waiting(hub, kind, end):
    # the steps both Clients run roll back what they began, however the wait ends
    errors = {"refused": (HubError, CommandError), "timeout": (TimeoutError, TimeoutError),
              "cancelled": (asyncio.CancelledError, asyncio.CancelledError)}[end]

    def hub_side(peer: Peer, command: bool) -> None:
        frame = peer.recv()
        if end == "refused":
            if command:
                cid = json.loads(frame.payload)["id"]
                peer.send_text(json.dumps({"Error": {"id": cid, "msg": "no", "error_code": 1}}))
            else:
                req = wire.decode_client_message(frame.payload)
                peer.send_binary(wire.response_update(req.request_id, False, wire.body_reason("no such module")))

    def check(session, timed_out: bool) -> None:
        assert session.streams == {} and session.requests == {} and session.commands == {}
        assert len(session.abandoned) == (1 if timed_out else 0)

    timeout = 0.3 if end == "timeout" else TIMEOUT
    if kind == "sync":
        with Client(hub.url, timeout=timeout) as client:
            peer = hub.accept()
            for i, call in enumerate([lambda: client.subscribe(AMP), lambda: client.command({"command": "c"})]):
                with concurrent.futures.ThreadPoolExecutor(1) as pool:
                    future = pool.submit(call)
                    hub_side(peer, command=i == 1)
                    with pytest.raises(errors[i]):
                        future.result(TIMEOUT)
                check(client._session, timed_out=i == 1 and end == "timeout")
        return

    async def main() -> None:
        async with aio.Client(hub.url, timeout=timeout) as client:
            peer = hub.accept()
            loop = asyncio.get_running_loop()
            for i, call in enumerate([lambda: client.subscribe(AMP), lambda: client.command({"command": "c"})]):
                waiting = asyncio.ensure_future(call())
                await loop.run_in_executor(None, hub_side, peer, i == 1)
                if end == "cancelled":
                    waiting.cancel()
                with pytest.raises(errors[i]):
                    await waiting
                check(client.session, timed_out=i == 1 and end == "timeout")

    asyncio.run(asyncio.wait_for(main(), 30))


def test_closing_a_stream_unsubscribes(link):
    client, peer = link
    stream, _ = subscribed(client, peer)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(stream.close)
        req = answer(peer)
        future.result(TIMEOUT)
    assert (req.method, req.body) == ("Unsubscribe", ("Urn", AMP))
    with pytest.raises(ConnectionClosed):
        stream.read(timeout=0.1)


def test_a_stream_without_a_request_takes_the_data_of_its_module(link):
    client, peer = link
    stream = client.stream(AMP)
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS)]))
    peer.send_binary(update([9], [1.0], [[0, 0]], [b"z"]))
    assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [9]
    assert peer.recv_or_none(0.1) is None


def test_a_read_waits_no_longer_than_its_timeout(link):
    client, _ = link
    stream = client.stream(AMP)
    start = time.monotonic()
    assert len(stream.read(timeout=0.2)) == 0
    assert 0.15 < time.monotonic() - start < 2.0


AMP2 = "urn:plovan.dev/module/dev01/amp2"


def test_readers_that_wait_get_every_sample_in_order_among_descriptions_commands_and_closes(link):
    """A reader waiting for data runs the connection itself and delivers on its own thread: with
    two readers waiting on two streams, descriptions, commands and data of both modules in
    between, each reader gets its samples once and in order, a command is answered while a reader
    waits or holds on to the connection between reads, and closing a stream whose reader waits
    ends that read at once."""
    client, peer = link
    streams = {AMP: client.stream(AMP), AMP2: client.stream(AMP2)}
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS), wire.Module(AMP2, 1000, FIELDS)]))
    got: dict[str, list[int]] = {AMP: [], AMP2: []}
    ended: dict[str, BaseException] = {}
    n = 200

    def consume(urn: str) -> None:
        try:
            while True:
                chunk = streams[urn].read(timeout=TIMEOUT)
                got[urn].extend(chunk.timestamps.tolist())
                if len(chunk) == 0:
                    return
                if urn == AMP and len(got[urn]) % 50 == 0:
                    time.sleep(0.05)  # holds on to the connection past its lease
        except ConnectionClosed as error:
            ended[urn] = error

    readers = [threading.Thread(target=consume, args=(urn,)) for urn in streams]
    for r in readers:
        r.start()
    for i in range(n):
        for urn in streams:
            peer.send_binary(update([i], [float(i)], [[i, -i]], [b""], module=urn))
        if i % 40 == 20:
            peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS)]))
            assert state_command(client, peer, f"s{i}") == f"s{i}"
        if i % 10 == 0:
            time.sleep(0.001)
    until(lambda: len(got[AMP]) == n and len(got[AMP2]) == n)
    time.sleep(0.05)  # both readers wait again
    started = time.monotonic()
    streams[AMP2].close()
    readers[1].join(TIMEOUT)
    assert not readers[1].is_alive() and time.monotonic() - started < 1.0
    client.close()
    readers[0].join(TIMEOUT)
    assert not readers[0].is_alive()
    assert got == {AMP: list(range(n)), AMP2: list(range(n))}
    assert streams[AMP].dropped == 0 and streams[AMP2].dropped == 0


def test_a_reader_that_stops_reading_leaves_the_connection_to_the_module(link):
    """A reader keeps the connection it ran between its reads; once it reads no more (here it
    blocks on something else), the module takes it back: data still reaches another stream's
    buffer and a command is answered."""
    client, peer = link
    first, other = client.stream(AMP), client.stream(AMP2)
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS), wire.Module(AMP2, 1000, FIELDS)]))
    peer.send_binary(update([0], [0.0], [[0, 0]], [b""], module=AMP2))
    until(lambda: other.buffered == 1)  # the description is in: only data comes while the reader runs it
    read_once, release = threading.Event(), threading.Event()

    def read_then_block() -> None:
        first.read(timeout=TIMEOUT)  # it runs the connection while it waits
        read_once.set()
        release.wait(TIMEOUT)

    reader = threading.Thread(target=read_then_block)
    reader.start()
    time.sleep(0.05)
    peer.send_binary(update([1], [1.0], [[1, 1]], [b""]))
    assert read_once.wait(TIMEOUT)
    peer.send_binary(update([2], [2.0], [[2, 2]], [b""], module=AMP2))
    until(lambda: other.buffered == 2)
    assert state_command(client, peer, "s") == "s"
    release.set()
    reader.join(TIMEOUT)


def test_a_read_without_a_timeout_gets_what_came_while_its_reader_kept_the_connection(link):
    """Between its reads a reader keeps the connection it ran, and nothing reads the socket; a
    read with no time left then reads what the socket holds rather than leaving it there."""
    client, peer = link
    stream = client.stream(AMP)
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS)]))
    peer.send_binary(update([0], [0.0], [[0, 0]], [b""]))
    until(lambda: stream.buffered == 1)  # the description is in: only data comes while the reader runs it
    assert stream.read(timeout=0).timestamps.tolist() == [0]
    sender = threading.Timer(0.05, lambda: peer.send_binary(update([1], [1.0], [[1, 1]], [b""])))
    sender.start()
    assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [1]  # it ran the connection for that
    sender.join()
    peer.send_binary(update([2], [2.0], [[2, 2]], [b""]))
    time.sleep(0.005)  # in the socket, well within the time the module leaves it to the reader
    assert stream.read(timeout=0).timestamps.tolist() == [2]


def test_a_command_goes_out_at_once_while_a_reader_keeps_the_connection(link):
    """Between its reads a reader keeps the connection it ran; a command sent meanwhile makes the
    module take it back at once rather than when it would for want of reads (20 ms later)."""
    client, peer = link
    stream = client.stream(AMP)
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS)]))
    peer.send_binary(update([0], [0.0], [[0, 0]], [b""]))
    until(lambda: stream.buffered == 1)  # the description is in: only data comes while the reader runs it
    assert len(stream.read(timeout=0)) == 1
    waits = []
    for i in range(1, 4):
        sender = threading.Timer(0.02, lambda i=i: peer.send_binary(update([i], [1.0], [[1, 1]], [b""])))
        sender.start()
        assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [i]  # it ran the connection for that
        sender.join()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            start = time.monotonic()
            future = pool.submit(client.command, {"command": "state", "state": f"s{i}"})
            cmd = command_request(peer)
            waits.append(time.monotonic() - start)
            peer.send_text(json.dumps({"Response": {"id": cmd["id"], "response_data": {
                "SetStateResponse": {"state_response": cmd["state"]}}}}))
            assert future.result(TIMEOUT) == f"s{i}"
    assert min(waits) < 0.01, waits


def test_a_reader_that_looks_and_one_that_waits_each_get_every_sample_once_and_in_order(link):
    """One reader waits for its samples (it runs the connection), the other only looks (reads
    with no time left, which read the socket while the first keeps the connection); with commands
    answered in between, each gets its samples once and in order."""
    client, peer = link
    streams = {AMP: client.stream(AMP), AMP2: client.stream(AMP2)}
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS), wire.Module(AMP2, 1000, FIELDS)]))
    got: dict[str, list[int]] = {AMP: [], AMP2: []}
    n = 300
    done = threading.Event()

    def consume(urn: str, timeout: float) -> None:
        while not done.is_set() and len(got[urn]) < n:
            got[urn].extend(streams[urn].read(timeout=timeout).timestamps.tolist())
            if timeout == 0:
                time.sleep(0.0005)

    readers = [threading.Thread(target=consume, args=(AMP, TIMEOUT)), threading.Thread(target=consume, args=(AMP2, 0))]
    for r in readers:
        r.start()
    try:
        for i in range(n):
            for urn in streams:
                peer.send_binary(update([i], [float(i)], [[i, -i]], [b""], module=urn))
            if i % 60 == 30:
                assert state_command(client, peer, f"s{i}") == f"s{i}"
            if i % 10 == 0:
                time.sleep(0.002)
        until(lambda: len(got[AMP]) == n and len(got[AMP2]) == n)
    finally:
        done.set()
        for r in readers:
            r.join(TIMEOUT)
    assert got == {AMP: list(range(n)), AMP2: list(range(n))}


@pytest.mark.parametrize("how", ["close", "reset"])
def test_a_reader_waiting_without_a_timeout_learns_at_once_that_the_hub_went_away(link, how):
    client, peer = link
    stream, _ = subscribed(client, peer)
    outcome: list[BaseException] = []

    def consume() -> None:
        try:
            stream.read()
        except ConnectionClosed as error:
            outcome.append(error)

    reader = threading.Thread(target=consume, daemon=True)
    reader.start()
    time.sleep(0.05)
    getattr(peer, how)()
    reader.join(TIMEOUT)
    assert not reader.is_alive() and len(outcome) == 1


# -- commands -----------------------------------------------------------------------------------------

def command_request(peer: Peer) -> dict:
    frame = peer.recv()
    assert frame.opcode == frames.TEXT
    return json.loads(frame.payload)


def state_command(client: Client, peer: Peer, state: str) -> str:
    """A "state" command sent from another thread and answered with its own state: what the
    command returned."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.command, {"command": "state", "state": state})
        cmd = command_request(peer)
        peer.send_text(json.dumps({"Response": {"id": cmd["id"], "response_data": {
            "SetStateResponse": {"state_response": cmd["state"]}}}}))
        return future.result(TIMEOUT)


def test_commands_from_many_threads_each_get_their_own_answer(link):
    client, peer = link
    n = 8
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        futures = [pool.submit(client.command, {"command": "state", "state": f"s{i}"}) for i in range(n)]
        got = [command_request(peer) for _ in range(n)]
        for cmd in reversed(got):
            uuid.UUID(cmd["id"])
            peer.send_text(json.dumps({"Response": {"id": cmd["id"], "response_data": {
                "SetStateResponse": {"state_response": "answer to " + cmd["state"]}}}}))
        assert [f.result(TIMEOUT) for f in futures] == [f"answer to s{i}" for i in range(n)]


def test_a_given_id_is_kept_and_json_text_is_accepted(link):
    client, peer = link
    cid = str(uuid.uuid4())
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.command, json.dumps({"id": cid, "command": "test_connection"}))
        assert command_request(peer) == {"id": cid, "command": "test_connection"}
        peer.send_text(json.dumps({"Response": {"id": cid, "response_data": "TestConnection"}}))
        assert future.result(TIMEOUT) == "test"


@pytest.mark.parametrize("command, error", [
    ({"id": "not-a-uuid", "command": "x"}, "must be a UUID"),
    ({"no": "command"}, '"command"'),
    ("[1, 2]", '"command"'),
])
def test_a_malformed_command_is_refused_before_sending(link, command, error):
    client, peer = link
    with pytest.raises(ValueError, match=error):
        client.command(command)
    assert peer.recv_or_none(0.1) is None


def test_an_error_answer_raises_command_error(link):
    client, peer = link
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.command, {"command": "fail"})
        cmd = command_request(peer)
        peer.send_text(json.dumps({"Error": {"id": cmd["id"], "error_code": -3, "msg": "refused by the device"}}))
        with pytest.raises(CommandError, match="refused by the device") as e:
            future.result(TIMEOUT)
    assert e.value.msg == "refused by the device" and isinstance(e.value, HubError)


@pytest.mark.parametrize("kind, members, why", [
    ("Error", {"msg": "no error_code"}, 'missing member: "error_code"'),
    ("Response", {"response_data": {"Teleport": 1}}, "unknown kind"),
])
def test_an_answer_that_cannot_be_read_fails_its_command_at_once(link, kind, members, why):
    """The caller learns what was wrong with the hub's answer instead of waiting out its timeout;
    the answer is also counted as lost."""
    client, peer = link
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.command, {"command": "odd"})
        cmd = command_request(peer)
        peer.send_text(json.dumps({kind: {"id": cmd["id"], **members}}))
        with pytest.raises(CommandError, match="the hub's answer could not be read") as e:
            future.result(TIMEOUT)
    assert why in e.value.msg
    until(lambda: client.losses == {"undecodable": 1})


def test_no_answer_in_time_raises_timeout_and_a_late_answer_is_ignored(link):
    client, peer = link
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="within 0.2 s"):
        client.command({"command": "slow"}, timeout=0.2)
    assert time.monotonic() - start < 2.0
    late = command_request(peer)
    peer.send_text(json.dumps({"Response": {"id": late["id"], "response_data": "TestConnection"}}))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.command, {"command": "again"})
        cmd = command_request(peer)
        peer.send_text(json.dumps({"Response": {"id": cmd["id"], "response_data": {"Integer": 7}}}))
        assert future.result(TIMEOUT) == 7


# -- the end ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["close", "reset"])
def test_when_the_hub_goes_away_everything_ends(link, how, caplog):
    client, peer = link
    stream, _ = subscribed(client, peer)
    peer.send_binary(update([1], [1.0], [[1, 1]], [b"x"]))
    until(lambda: stream.buffered == 1)
    with concurrent.futures.ThreadPoolExecutor(1) as pool, caplog.at_level(logging.INFO, logger="plovan.sdk"):
        waiting = pool.submit(client.command, {"command": "pending"})
        command_request(peer)
        getattr(peer, how)()
        with pytest.raises(ConnectionClosed):
            waiting.result(TIMEOUT)
    until(lambda: client.closed)
    assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [1]  # what was buffered is still read
    with pytest.raises(ConnectionClosed):
        stream.read(timeout=TIMEOUT)
    with pytest.raises(ConnectionClosed, match="lost"):  # a loss is never a quiet end
        list(stream)
    with pytest.raises(ConnectionClosed):
        client.command({"command": "after"})
    with pytest.raises(ConnectionClosed):
        client.devices()
    assert any(r.levelno == logging.WARNING and "lost" in r.getMessage() for r in caplog.records)
    assert client.close_reason


def test_iterating_a_stream_ends_with_the_connection(link):
    client, peer = link
    stream, _ = subscribed(client, peer)
    got: list[int] = []

    def consume() -> None:
        for chunk in stream:
            got.extend(chunk.timestamps.tolist())

    reader = threading.Thread(target=consume)
    reader.start()
    for i in range(5):
        peer.send_binary(update([i], [0.0], [[0, 0]], [b""]))
    until(lambda: len(got) == 5)
    client.close()
    reader.join(TIMEOUT)
    assert not reader.is_alive() and got == [0, 1, 2, 3, 4]


def test_a_change_of_fields_ends_a_chunk_and_arrays_outlive_the_client(hub):
    client = Client(hub.url)
    peer = hub.accept()
    stream, _ = subscribed(client, peer)
    peer.send_binary(update([1, 2], [1.0, 2.0], [[1, 1], [2, 2]], [b"a", b"b"]))
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS[:1])]))  # now x only
    peer.send_binary(wire.data_update(AMP, wire.store([3], [wire.number_column(np.array([3.0], np.float32))])))
    until(lambda: stream.buffered == 3)
    first, second = stream.read(timeout=TIMEOUT), stream.read(timeout=TIMEOUT)
    assert list(first.columns) == [X, V, LOG] and first.timestamps.tolist() == [1, 2]
    assert list(second.columns) == [X] and second[X].tolist() == [3.0]
    client.close()
    del client, stream
    import gc
    gc.collect()
    assert first[V].tolist() == [[1, 1], [2, 2]] and first[LOG] == [b"a", b"b"] and second.timestamps.tolist() == [3]


@pytest.mark.parametrize("gap_s", [0.0, 0.002], ids=["back to back", "sparse"])
def test_sparse_data_commands_and_a_new_description_keep_their_order(link, gap_s):
    """Updates that come one at a time are read and handed on by the thread that delivers them,
    which then goes on reading: a command still goes out and gets its answer meanwhile, and a
    changed description takes effect exactly at the update that follows it."""
    client, peer = link
    stream, _ = subscribed(client, peer)
    for i in range(10):
        peer.send_binary(update([i], [float(i)], [[i, -i]], [bytes([i])]))
        time.sleep(gap_s)
    assert state_command(client, peer, "s") == "s"
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS[:1])]))  # now x only
    for i in range(10, 15):
        time.sleep(gap_s)
        peer.send_binary(wire.data_update(AMP, wire.store([i], [wire.number_column(np.array([i], np.float32))])))
    until(lambda: stream.buffered == 15)
    first, second = stream.read(timeout=TIMEOUT), stream.read(timeout=TIMEOUT)
    assert first.timestamps.tolist() == list(range(10)) and list(first.columns) == [X, V, LOG]
    assert first[X].tolist() == [float(i) for i in range(10)] and first[LOG] == [bytes([i]) for i in range(10)]
    assert first[V].tolist() == [[i, -i] for i in range(10)]
    assert second.timestamps.tolist() == list(range(10, 15)) and list(second.columns) == [X]
    assert second[X].tolist() == [float(i) for i in range(10, 15)] and stream.dropped == 0


def test_updates_of_modules_without_a_stream_are_counted(link):
    client, peer = link
    stream, _ = subscribed(client, peer)
    other = "urn:plovan.dev/module/dev01/other"
    peer.send_binary(wire.module_update(DEVICE, [wire.Module(other, 1000, FIELDS)]))
    peer.send_binary(update([1], [1.0], [[1, 1]], [b"x"], module=other))
    peer.send_binary(update([2], [2.0], [[2, 2]], [b"y"]))
    assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [2] and client.unrouted == 1


# -- lifecycle ----------------------------------------------------------------------------------------

def test_a_command_waits_the_clients_timeout_by_default(hub):
    with Client(hub.url, timeout=0.3) as client:
        hub.accept()
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="within 0.3 s"):
            client.command({"command": "slow"})
        assert time.monotonic() - start < 3.0


def test_a_pending_or_timed_out_id_is_refused_and_a_late_answer_never_reaches_a_later_caller(link):
    client, peer = link
    cid = str(uuid.uuid4())
    with pytest.raises(TimeoutError):
        client.command({"id": cid, "command": "slow"}, timeout=0.2)
    command_request(peer)
    with pytest.raises(ValueError, match="timed out"):
        client.command({"id": cid, "command": "again"})
    peer.send_text(json.dumps({"Response": {"id": cid, "response_data": {"Integer": 1}}}))  # the late answer
    until(lambda: client._session.late_answers == 1)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        first = pool.submit(client.command, {"id": cid, "command": "again"})
        assert command_request(peer)["command"] == "again"
        with pytest.raises(ValueError, match="already waiting"):
            client.command({"id": cid, "command": "twice"})
        peer.send_text(json.dumps({"Response": {"id": cid, "response_data": {"Integer": 2}}}))
        assert first.result(TIMEOUT) == 2


@pytest.mark.parametrize("answer, problem", [
    ({"Response": {"id": "00000000-0000-0000-0000-000000000000", "response_data": "TestConnection"}}, "no_id"),
    ({"Response": {"id": str(uuid.uuid4()), "response_data": "TestConnection"}}, "unknown_id"),
])
def test_answers_that_match_no_command_are_counted_and_logged(link, caplog, answer, problem):
    client, peer = link
    with caplog.at_level(logging.WARNING, logger="plovan.sdk"):
        peer.send_text(json.dumps(answer))
        until(lambda: client.answer_problems == {problem: 1})
    assert any(problem in r.getMessage() for r in caplog.records)


def test_a_client_dropped_without_close_is_closed_by_the_collector(hub):
    def threads() -> int:
        return len(os.listdir("/proc/self/task"))

    before = threads()
    client = Client(hub.url)
    peer = hub.accept()
    with pytest.warns(ResourceWarning, match="unclosed plovan.sdk client"):
        del client
        gc.collect()
    assert peer.wait_closed() == []
    until(lambda: threads() <= before)


def test_after_fork_the_childs_client_is_closed_and_the_parents_goes_on(sim_hub):
    analog = "urn:plovan.dev/module/simdev1/analog"
    with Client(sim_hub.url) as client:
        stream = client.subscribe(analog)
        stream.read(timeout=TIMEOUT)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # the child: everything ends at once
            code = 1
            try:
                start = time.monotonic()
                with pytest.raises(ConnectionClosed, match="forked"):
                    stream.read(timeout=TIMEOUT)
                with pytest.raises(ConnectionClosed, match="forked"):
                    client.command({"command": "digital_state"})
                client.close()
                code = 0 if time.monotonic() - start < 1.0 and client.closed else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WEXITSTATUS(status) == 0
        assert len(stream.read(timeout=TIMEOUT)) > 0
        assert client.command({"command": "digital_state"}).digital_mask == 255 and not client.closed


LOUD = """
import logging.config, sys, time
from plovan.sdk import Client, ConnectionClosed
from plovan.sdk.simhub import BackgroundHub
logging.config.dictConfig({"version": 1}) if sys.argv[1] == "dictconfig" else None
hub = BackgroundHub()
client = Client(hub.url)
stream = client.subscribe("urn:plovan.dev/module/simdev1/analog", buffer_samples=10)
time.sleep(0.3)
stream.read()
hub.stop()
try:
    for chunk in stream:
        pass
except ConnectionClosed as e:
    print("raised:", e)
client.close()
"""


@pytest.mark.parametrize("config", ["none", "dictconfig"])
def test_losses_reach_stderr_without_logging_configured_and_connecting_needs_no_logging(config):
    done = subprocess.run([sys.executable, "-c", LOUD, config], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "raised: the stream of" in done.stdout
    if config == "none":
        lines = done.stderr.splitlines()
        assert sum("dropped samples" in line for line in lines) == 1, lines
        assert sum("lost" in line for line in lines) == 1, lines
        assert not any("opened" in line or "closed" in line for line in lines), lines  # INFO stays silent


def test_descriptions_and_metadata_are_bounded(link, monkeypatch):
    from plovan.sdk import _session

    client, peer = link
    monkeypatch.setattr(_session, "MAX_MODULES", 2)
    for i in range(20):
        peer.send_binary(wire.metadata_update(AMP, "text/plain", b"%d" % i))
    for name in ("a", "b", "c"):
        peer.send_binary(wire.module_update(DEVICE, [wire.Module(f"urn:plovan.dev/module/dev01/{name}", 1000, FIELDS)]))
    until(lambda: client.modules_not_kept == 2)  # b's description and c's
    assert [bytes(m.msg) for m in client.metadata(AMP)] == [b"%d" % i for i in range(4, 20)]
    assert list(client.modules) == ["urn:plovan.dev/module/dev01/a"]


def test_descriptions_and_metadata_are_bounded_in_bytes_and_what_is_not_kept_is_counted(hub, caplog):
    limit = 40_000
    big = [wire.Field(f"urn:plovan.dev/field/dev01/big/f{i:03d}", "f", "V", ("number", "Float")) for i in range(300)]
    client = Client(hub.url, max_module_bytes=limit)
    try:
        peer = hub.accept()
        session = client._session
        with caplog.at_level(logging.WARNING, logger="plovan.sdk"):
            for i in range(16):  # 16 messages of 4 KB: the newest that fit are kept
                peer.send_binary(wire.metadata_update(AMP, "text/plain", b"%02d" % i + b"m" * 4000))
            peer.send_binary(wire.metadata_update(AMP, "text/plain", b"x" * 50_000))  # never fits
            peer.send_binary(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS)]))
            peer.send_binary(wire.module_update(DEVICE, [wire.Module("urn:plovan.dev/module/dev01/big", 1000, big)]))
            until(lambda: client.modules_not_kept == 2)  # the 50 KB message and the big description
            metadata = client.metadata(AMP)
            assert 1 < len(metadata) < 16
            assert [bytes(m.msg)[:2] for m in metadata] == [b"%02d" % i for i in range(16 - len(metadata), 16)]
            assert list(client.modules) == [AMP]
            assert session.kept_bytes <= limit
            assert session.kept_bytes >= sum(len(m.msg) for m in metadata)
            # the runtime keeps the big module's fields for decoding no more than the client does:
            # its data is dropped and counted, and the connection goes on
            until(lambda: client.losses.get("module_limit") == 1)
            peer.send_binary(wire.data_update("urn:plovan.dev/module/dev01/big", wire.store([1], [
                wire.number_column(np.array([1.0], np.float32)) for _ in big])))
            until(lambda: client.losses.get("module_limit") == 2)
            stream, _ = subscribed(client, peer)
            peer.send_binary(update([7], [7.0], [[7, 7]], [b"x"]))
            assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [7] and not client.closed
        warnings = [r.getMessage() for r in caplog.records if "max_module_bytes" in r.getMessage()]
        assert len(warnings) == 1, warnings
    finally:
        client.close()


@pytest.mark.parametrize("value", [0, -1, 2**32 + 1, 1.5, True])
def test_a_bad_byte_limit_of_descriptions_is_refused(hub, value):
    with pytest.raises(ValueError, match="max_module_bytes"):
        Client(hub.url, max_module_bytes=value)


@pytest.mark.parametrize("option, kind", [("max_frame_bytes", "frame_too_large"),
                                          ("max_message_bytes", "message_too_large")])
def test_a_frame_or_message_over_the_clients_limit_is_counted_and_the_connection_goes_on(hub, option, kind, capfd):
    limit = 1000
    with Client(hub.url, **{option: limit}) as client:
        peer = hub.accept()
        stream, _ = subscribed(client, peer)
        big = update(list(range(100)), [1.0] * 100, [[1, 1]] * 100, [b"x" * 20] * 100)
        assert len(big) > limit
        if option == "max_frame_bytes":
            peer.send_binary(big)
        else:
            peer.send_fragments(frames.BINARY, [big[:600], big[600:]])
        peer.send_binary(update([1000], [2.0], [[2, 2]], [b"y"]))
        assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [1000]
        until(lambda: client.losses.get(kind) == 1)
        assert not client.closed
    error = {"max_frame_bytes": "Overflow", "max_message_bytes": "MessageTooLarge"}[option]
    assert capfd.readouterr().err == f"Frame error! {error}\n"


LIMIT_OPTIONS = ["max_frame_bytes", "max_message_bytes", "max_buffered_bytes", "max_module_bytes"]


@pytest.mark.parametrize("option, value", [(option, value) for option in LIMIT_OPTIONS
                                           for value in (0, -1, 2**32 + 1, 1.5, True, "1000")]
                         + [("max_frame_bytes", 124)])
def test_a_limit_out_of_its_range_is_refused_by_both_clients(option, value):
    url = f"ws://127.0.0.1:{closed_port()}/"
    low = 125 if option == "max_frame_bytes" else 1
    why = f"{option} must be a whole number of bytes from {low} to 4294967296 .or None for the default., not "
    with pytest.raises(ValueError, match=why):
        Client(url, **{option: value})
    with pytest.raises(ValueError, match=why):
        aio.Client(url, **{option: value})  # at once, before open()


@pytest.mark.parametrize("policy, attempt, low, high", [
    (Reconnect(), 1, 0.05, 0.1),
    (Reconnect(), 4, 0.4, 0.8),
    (Reconnect(delay=1.0, max_delay=5.0), 10, 2.5, 5.0),
])
def test_reconnection_waits_grow_with_jitter_up_to_the_maximum(policy, attempt, low, high):
    import random

    rng = random.Random(1)
    waits = [policy.wait(attempt, rng) for _ in range(200)]
    assert low <= min(waits) and max(waits) <= high and len(set(waits)) > 100


@pytest.mark.parametrize("reconnect, error", [
    ("yes", TypeError), (Reconnect(max_attempts=0), ValueError), (Reconnect(delay=-1), ValueError),
])
def test_a_bad_reconnection_policy_is_refused(hub, reconnect, error):
    with pytest.raises(error):
        Client(hub.url, reconnect=reconnect)


def test_what_the_runtime_could_not_use_is_counted_and_logged_once_per_cause(link, caplog):
    client, peer = link
    with caplog.at_level(logging.WARNING, logger="plovan.sdk"):
        peer.send_text("no answer")
        peer.send_text(json.dumps({"Error": {"id": str(uuid.uuid4()), "msg": "no error_code"}}))
        until(lambda: client.losses == {"undecodable": 2})
        until(lambda: any("undecodable" in r.getMessage() for r in caplog.records))
        peer.send_text("still no answer")
        until(lambda: client.losses == {"undecodable": 3})
        time.sleep(0.6)  # one more look of the control thread
    assert sum("undecodable" in r.getMessage() for r in caplog.records) == 1


def test_a_subscription_refused_after_a_reconnect_ends_its_stream_with_the_hubs_reason(hub, caplog):
    other = "urn:plovan.dev/module/dev01/other"
    client = Client(hub.url, reconnect=Reconnect(delay=0.01, max_delay=0.05))
    try:
        peer = hub.accept()
        stream, _ = subscribed(client, peer)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            future = pool.submit(client.subscribe, other)
            answer(peer, body=wire.body_urn(other), before=(wire.module_update(DEVICE, [wire.Module(other, 1000, FIELDS)]),))
            kept = future.result(TIMEOUT)
        peer.send_binary(update([1], [1.0], [[1, 1]], [b"x"]))
        until(lambda: stream.buffered == 1)
        peer.close()
        again = hub.accept()
        with caplog.at_level(logging.WARNING, logger="plovan.sdk"):
            for _ in range(2):  # both subscriptions again: the hub refuses the amplifier's
                req = request(again)
                urn = req.body[1].urn
                ok = urn != AMP
                again.send_binary(wire.response_update(req.request_id, ok, wire.body_urn(urn) if ok else
                                                       wire.body_reason("no such module any more")))
            again.send_binary(wire.module_update(DEVICE, [wire.Module(other, 1000, FIELDS)]))
            again.send_binary(update([5], [5.0], [[5, 5]], [b"y"], module=other))
            assert kept.read(timeout=TIMEOUT).timestamps.tolist() == [5]  # the other stream goes on
            assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [1]  # what was buffered is read first
            with pytest.raises(HubError, match="no such module any more"):
                stream.read(timeout=TIMEOUT)
            with pytest.raises(HubError, match="no such module any more"):
                list(stream)
        assert stream.closed and not stream.subscribed and not kept.closed and kept.subscribed
        assert not client.closed and client.close_reason is None
        assert sum("no such module any more" in r.getMessage() for r in caplog.records) == 1
        again.send_binary(update([6], [6.0], [[6, 6]], [b"z"], module=other))
        assert kept.read(timeout=TIMEOUT).timestamps.tolist() == [6]
    finally:
        client.close()


def test_the_package_readers_wait_for_and_count_the_samples_of_an_earlier_connection_first(hub):
    # what lsl and record use of a stream: a wait for samples sees those of the connection that
    # was lost (still to drain) at once, and a chunk says which connection it came in on
    client = Client(hub.url, reconnect=Reconnect(delay=0.01, max_delay=0.05))
    try:
        peer = hub.accept()
        stream, _ = subscribed(client, peer)
        assert stream._wait(0.05) is False  # nothing there: the wait takes its timeout
        peer.send_binary(update([1, 2], [1.0, 2.0], [[1, 1], [2, 2]], [b"a", b"b"]))
        until(lambda: stream.buffered == 2)
        peer.close()
        again = hub.accept()
        answer(again, body=wire.body_urn(AMP), before=(wire.module_update(DEVICE, [wire.Module(AMP, 1000, FIELDS)]),))
        until(lambda: client.reconnects == 1)
        start = time.monotonic()
        assert stream._wait(TIMEOUT) and stream._wait(TIMEOUT, min_samples=2)  # at once: the old buffer holds them
        assert time.monotonic() - start < TIMEOUT / 2
        assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [1, 2] and stream._read_generation == 0
        again.send_binary(update([7], [7.0], [[7, 7]], [b"c"]))
        assert stream._wait(TIMEOUT)
        assert stream.read(timeout=TIMEOUT).timestamps.tolist() == [7] and stream._read_generation == 1
    finally:
        client.close()
