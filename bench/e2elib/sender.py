"""The hub side of the end-to-end benchmark: the sender process (bench/e2e.py --serve) that answers
the WebSocket handshake itself and streams pre-encoded frames, flooding or paced, and the fan-out's
sender (--serve-fanout) that feeds many connections at once."""
from __future__ import annotations

import json
import select
import socket
import struct
import subprocess
import sys
import time

from plovan.sdk.sim import frames, wire

from .common import ENTRY, FLOOD_CHUNK, LATE_SEND_NS, TIMEOUT, Stream, module_urn


def _wait_client_close(sock: socket.socket, timeout: float = TIMEOUT) -> None:
    """After the stream: waits for the client's close frame (answered) or its EOF, answering its
    pings meanwhile (no frame for `timeout` seconds ends the wait). The sender never closes first,
    so no unread byte can turn its close into a reset that loses data in flight."""
    reader = frames.FrameReader()
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for f in reader.feed(data):
                if f.opcode == frames.PING:
                    sock.sendall(frames.encode_frame(frames.PONG, f.payload))
                elif f.opcode == frames.CLOSE:
                    sock.sendall(frames.encode_frame(frames.CLOSE, f.payload[:2]))
                    return
    except OSError:
        return


def _answer_subscription(sock: socket.socket, shape: str) -> None:
    """Waits for the client's subscription request and answers it (client s)."""
    reader = frames.FrameReader()
    while True:
        data = sock.recv(65536)
        if not data:
            raise EOFError("client closed before subscribing")
        for f in reader.feed(data):
            if f.opcode == frames.BINARY:
                request = wire.decode_client_message(f.payload)
                answer = wire.response_update(request.request_id, True, wire.body_urn(module_urn(shape)))
                sock.sendall(frames.encode_frame(frames.BINARY, answer))
                return


def _serve(sock: socket.socket, streams: dict[str, Stream]) -> bool:
    """One connection; the request target /<shape>/<flood|RATE>/<count>[/sub] says what to stream
    (with /sub, only after answering a subscription), /<shape>/idle/<seconds>[/sub] sends no data
    and holds the connection open (answering pings) until the client closes it. Returns False for
    /quit."""
    sock.settimeout(TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    target, headers = frames.parse_upgrade_request(frames.read_head(sock))
    if target == "/quit":
        return False
    _, shape, mode, count, *options = target.split("/")
    n = int(count)
    stream = streams.setdefault(shape, Stream(shape))
    sock.sendall(frames.upgrade_response(headers["sec-websocket-key"]) + stream.module_frame)
    if "sub" in options:
        _answer_subscription(sock, shape)
    if mode == "idle":
        _wait_client_close(sock, n + TIMEOUT)
        return True
    if mode == "flood":
        per_block = max(1, FLOOD_CHUNK // len(stream.data_frame))
        block = stream.data_frame * per_block
        full, rest = divmod(n, per_block)
        for _ in range(full):
            sock.sendall(block)
        sock.sendall(stream.data_frame * rest)
    else:
        frame = bytearray(stream.data_frame)
        period = 1e9 / float(mode)
        start = time.monotonic_ns() + 2_000_000
        for i in range(n):
            wait = start + i * period - time.monotonic_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
            # the first timestamp: when the frame went out; the second: how late that was on the
            # schedule (a late sender means this process, or the machine, stalled)
            now = time.monotonic_ns()
            struct.pack_into("<QQ", frame, stream.ts_offset, now, max(0, int(now - start - i * period)))
            sock.sendall(frame)
    _wait_client_close(sock)
    return True


def sender_main() -> None:
    """The sender process (`e2e.py --serve`): prints its port, then serves one client at a time."""
    server = socket.create_server(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    streams: dict[str, Stream] = {}
    while True:
        # stdin is a pipe from the benchmark: its end means the benchmark is gone
        readable, _, _ = select.select([server, sys.stdin], [], [], 300.0)
        if server not in readable:
            return
        sock, _ = server.accept()
        with sock:
            try:
                if not _serve(sock, streams):
                    return
            except (OSError, EOFError) as e:
                print(f"sender: {type(e).__name__}: {e}", file=sys.stderr)


class Sender:
    """The sender process, started once; each client connects to `url(...)`."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, ENTRY, "--serve"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        out = self.proc.stdout
        assert out is not None
        ready, _, _ = select.select([out], [], [], TIMEOUT)
        line = out.readline() if ready else ""
        if not line.strip().isdigit():
            self.proc.kill()
            self.proc.wait(5)
            raise RuntimeError("the sender process did not start")
        self.port = int(line)

    def url(self, shape: str, mode: str, n: int) -> str:
        return f"ws://127.0.0.1:{self.port}/{shape}/{mode}/{n}"

    def stop(self) -> None:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"GET /quit HTTP/1.1\r\nHost: x\r\n\r\n")
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe is not None:
                pipe.close()


def fanout_sender_main(conns: int, rate: float, n: int) -> None:
    """`e2e.py --serve-fanout CONNS RATE N`: prints its port, takes CONNS connections (each: the
    handshake, the module update, the subscription's answer, one after the other), then sends N
    fan64 updates at RATE Hz to each of them (one stamp per tick: CLOCK_MONOTONIC in the first
    timestamp), waits for every client to close and prints one JSON line: its own CPU and how many
    ticks went out late."""
    shape = "fan64"
    stream = Stream(shape)
    server = socket.create_server(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    server.settimeout(4 * TIMEOUT)
    socks = []
    try:
        for _ in range(conns):
            sock, _ = server.accept()
            socks.append(sock)
            sock.settimeout(TIMEOUT)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            _, headers = frames.parse_upgrade_request(frames.read_head(sock))
            sock.sendall(frames.upgrade_response(headers["sec-websocket-key"]) + stream.module_frame)
            _answer_subscription(sock, shape)
        frame = bytearray(stream.data_frame)
        period = 1e9 / rate
        cpu0 = time.process_time()
        start = time.monotonic_ns() + 50_000_000  # the client process starts its readers meanwhile
        late = 0
        for i in range(n):
            wait = start + i * period - time.monotonic_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
            now = time.monotonic_ns()
            late += now - start - i * period > LATE_SEND_NS
            struct.pack_into("<Q", frame, stream.ts_offset, now)
            for sock in socks:
                sock.sendall(frame)
        cpu = time.process_time() - cpu0
        for sock in socks:
            _wait_client_close(sock)
        print(json.dumps({"sender_cpu_s": round(cpu, 3), "ticks_late": late}), flush=True)
    finally:
        for sock in socks:
            sock.close()
        server.close()
