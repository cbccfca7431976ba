"""A hub for the tests: an asyncio server on 127.0.0.1 that does the server side of the WebSocket
handshake and raw frame I/O itself, so that a test controls every byte the client sees (fragments,
pings, masked and oversized frames, garbage, abrupt closes, a wrong or missing handshake answer) and
reads back exactly what the client sent, frame by frame.

The server runs on its own thread; tests drive it synchronously, every wait bounded by a timeout.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import queue
import socket
import struct
import threading
from typing import Iterable

from plovan.sdk.sim import frames
from plovan.sdk.sim.frames import Frame

TIMEOUT = 5.0


def fragments(opcode: int, parts: list[bytes]) -> bytes:
    """The frames of one message sent in pieces: the first with `opcode`, the rest continuations."""
    return b"".join(
        frames.encode_frame(opcode if i == 0 else frames.CONTINUATION, part, fin=i == len(parts) - 1)
        for i, part in enumerate(parts)
    )


class Peer:
    """One client connection as the hub sees it."""

    def __init__(self, loop: asyncio.AbstractEventLoop, writer: asyncio.StreamWriter) -> None:
        self._loop = loop
        self._writer = writer
        self.frames: queue.Queue[Frame | None] = queue.Queue()  # None: the client closed
        self.request_head = b""
        self.raw = bytearray()  # every byte the client sent after its upgrade request, as sent

    # -- sending -----------------------------------------------------------------------------
    def send_raw(self, data: bytes) -> None:
        self._loop.call_soon_threadsafe(self._write, data)

    def _write(self, data: bytes) -> None:
        if not self._writer.is_closing():
            self._writer.write(data)

    def stream(self, chunks: Iterable[bytes]) -> "concurrent.futures.Future[None]":
        """Writes the chunks one after another, each once the client has read enough of the one
        before (the writer drains), so that the hub itself never buffers more than a chunk or
        two; the future is done when the last chunk is written."""

        async def write_all() -> None:
            for chunk in chunks:
                if self._writer.is_closing():
                    return
                self._writer.write(chunk)
                await self._writer.drain()

        return asyncio.run_coroutine_threadsafe(write_all(), self._loop)

    def send_frame(self, opcode: int, payload: bytes = b"", **kw) -> None:
        self.send_raw(frames.encode_frame(opcode, payload, **kw))

    def send_binary(self, payload: bytes) -> None:
        self.send_frame(frames.BINARY, payload)

    def send_text(self, text: str | bytes) -> None:
        self.send_frame(frames.TEXT, text.encode() if isinstance(text, str) else text)

    def send_fragments(self, opcode: int, parts: list[bytes]) -> None:
        """One message in several frames: the first with `opcode`, the rest continuations."""
        self.send_raw(fragments(opcode, parts))

    def close(self) -> None:
        """Closes the TCP connection without a close frame."""
        self._loop.call_soon_threadsafe(self._writer.close)

    def reset(self) -> None:
        """Drops the TCP connection with a reset (RST), as a crashed hub or a broken network would."""
        self._loop.call_soon_threadsafe(self._reset)

    def _reset(self) -> None:
        sock = self._writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._writer.transport.abort()

    # -- receiving ---------------------------------------------------------------------------
    def recv(self, timeout: float = TIMEOUT) -> Frame:
        frame = self.frames.get(timeout=timeout)
        if frame is None:
            raise EOFError("the client closed the connection")
        return frame

    def recv_or_none(self, timeout: float) -> Frame | None:
        """The next frame, or None when nothing arrives in `timeout` or the client closed."""
        try:
            return self.frames.get(timeout=timeout)
        except queue.Empty:
            return None

    def wait_closed(self, timeout: float = TIMEOUT) -> list[Frame]:
        """Waits until the client closes; returns the frames that arrived meanwhile."""
        got: list[Frame] = []
        while True:
            frame = self.frames.get(timeout=timeout)
            if frame is None:
                return got
            got.append(frame)


class Hub:
    """`handshake`: "ok", "wrong-accept" (a 101 with a bad accept key), "silent" (never answers)
    or "refuse" (answers 403). `answer_delay`: seconds to wait before answering the handshake;
    `greeting`: bytes (frames) written in the same write as the handshake answer."""

    def __init__(self, handshake: str = "ok", answer_delay: float = 0.0, greeting: bytes = b"") -> None:
        self.handshake = handshake
        self.answer_delay = answer_delay
        self.greeting = greeting
        self.peers: queue.Queue[Peer] = queue.Queue()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._server: asyncio.base_events.Server | None = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/"

    def __enter__(self) -> "Hub":
        self._thread.start()
        if not self._ready.wait(TIMEOUT):
            raise RuntimeError("test hub did not start")
        return self

    def __exit__(self, *exc) -> None:
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(TIMEOUT)

    def accept(self, timeout: float = TIMEOUT) -> Peer:
        """The next client that completed (or, for the failing modes, attempted) the handshake."""
        return self.peers.get(timeout=timeout)

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        try:
            self._loop.run_forever()
        finally:
            self._server.close()
            for task in asyncio.all_tasks(self._loop):
                task.cancel()
            self._loop.run_until_complete(asyncio.sleep(0))
            self._loop.close()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        peer = Peer(self._loop, writer)
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()
            return
        peer.request_head = head
        _, headers = frames.parse_upgrade_request(head)
        key = headers.get("sec-websocket-key", "")
        if self.answer_delay:
            await asyncio.sleep(self.answer_delay)
        if self.handshake == "silent":
            self.peers.put(peer)
            await reader.read()  # hold the connection open, say nothing
            return
        if self.handshake == "refuse":
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        elif self.handshake == "wrong-accept":
            writer.write(frames.upgrade_response(key + "x"))
        else:
            writer.write(frames.upgrade_response(key) + self.greeting)
        self.peers.put(peer)
        parser = frames.FrameReader()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                peer.raw += data
                for frame in parser.feed(data):
                    peer.frames.put(frame)
        except ConnectionError:
            pass
        finally:
            peer.frames.put(None)
            writer.close()
