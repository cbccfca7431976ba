"""Client c: a raw socket reader that only receives the bytes after the handshake (the ceiling)."""
from __future__ import annotations

import base64
import os
import socket
import struct
import time

from plovan.sdk.sim import frames

from .common import TIMEOUT, Stream
from .jobs import Flood


def _raw_connect(url: str) -> tuple[socket.socket, bytes]:
    host, port_path = url[len("ws://"):].split(":", 1)
    port, path = port_path.split("/", 1)
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = frames.read_head(sock)
    end = head.index(b"\r\n\r\n") + 4
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"handshake refused: {head[:40]!r}")
    return sock, head[end:]


def _recv_exactly(sock: socket.socket, view: memoryview, have: int) -> None:
    while have < len(view):
        got = sock.recv_into(view[have:])
        if not got:
            raise EOFError("the sender closed early")
        have += got


def run_c(url: str, job, stream: Stream) -> None:
    sock, early = _raw_connect(url)
    with sock:
        if isinstance(job, Flood):
            job.cpu.start()
            t0 = time.perf_counter()
            total = len(stream.module_frame) + job.n * len(stream.data_frame)
            have = len(early)
            buf = memoryview(bytearray(1 << 20))
            while have < total:
                got = sock.recv_into(buf, min(len(buf), total - have))
                if not got:
                    raise EOFError("the sender closed early")
                have += got
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n)
        else:
            # The sender waits 2 ms before the first data frame, but on a busy machine the
            # handshake's read may already hold some of it: those bytes start the first frame.
            module = memoryview(bytearray(len(stream.module_frame)))
            head, rest = bytes(early[: len(module)]), bytes(early[len(module):])
            module[: len(head)] = head
            _recv_exactly(sock, module, len(head))
            frame = bytearray(len(stream.data_frame))
            view = memoryview(frame)
            now = time.monotonic_ns
            for i in range(job.n):
                start = min(len(rest), len(frame))
                view[:start], rest = rest[:start], rest[start:]
                _recv_exactly(sock, view, start)
                sent, late = struct.unpack_from("<QQ", frame, stream.ts_offset)
                job.latencies.append(now() - sent)
                job.sender_late.append(late)
                if i == 0:
                    job.first()
            job.last()
        sock.sendall(frames.encode_frame(frames.CLOSE, b"\x03\xe8", mask=True))
