"""RFC 6455 framing for the hub side of the WebSocket, in pure Python.

The test hub and the simulated hub use this to speak to `plovan.sdk._sdk` frame by frame: the
opening handshake's accept key, server frames (unmasked, any opcode, fragments, even deliberately
broken ones) and an incremental reader of the masked frames a client sends.
"""
from __future__ import annotations

import base64
import hashlib
import os
import socket
import struct
from dataclasses import dataclass

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

CONTINUATION = 0x0
TEXT = 0x1
BINARY = 0x2
CLOSE = 0x8
PING = 0x9
PONG = 0xA


def accept_key(key: str | bytes) -> str:
    """The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key."""
    if isinstance(key, str):
        key = key.encode("ascii")
    return base64.b64encode(hashlib.sha1(key.strip() + GUID).digest()).decode("ascii")


def encode_frame(opcode: int, payload: bytes = b"", *, fin: bool = True, mask: bool = False, rsv: int = 0) -> bytes:
    """One frame. Hubs send unmasked frames; `mask=True` makes the frame a client would send."""
    head = bytearray([(0x80 if fin else 0) | (rsv & 0x7) << 4 | (opcode & 0x0F)])
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head.append(mask_bit | n)
    elif n < 1 << 16:
        head.append(mask_bit | 126)
        head += struct.pack(">H", n)
    else:
        head.append(mask_bit | 127)
        head += struct.pack(">Q", n)
    if not mask:
        return bytes(head) + payload
    key = os.urandom(4)
    return bytes(head) + key + apply_mask(payload, key)


def apply_mask(payload: bytes, key: bytes) -> bytes:
    """XORs the payload with the 4-byte masking key (masking and unmasking are the same)."""
    if not payload:
        return b""
    n = len(payload)
    repeated = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(repeated, "little")).to_bytes(n, "little")


@dataclass
class Frame:
    """One frame as read from the wire, payload already unmasked."""

    fin: bool
    opcode: int
    payload: bytes
    masked: bool
    rsv: int = 0


class FrameReader:
    """Splits a byte stream into frames; feed bytes, take complete frames."""

    def __init__(self) -> None:
        self._buf = bytearray()

    def feed(self, data: bytes) -> list[Frame]:
        self._buf += data
        frames: list[Frame] = []
        while True:
            frame = self._next()
            if frame is None:
                return frames
            frames.append(frame)

    def _next(self) -> Frame | None:
        buf = self._buf
        if len(buf) < 2:
            return None
        b0, b1 = buf[0], buf[1]
        n = b1 & 0x7F
        pos = 2
        if n == 126:
            if len(buf) < 4:
                return None
            n = struct.unpack_from(">H", buf, 2)[0]
            pos = 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n = struct.unpack_from(">Q", buf, 2)[0]
            pos = 10
        masked = bool(b1 & 0x80)
        key = b""
        if masked:
            if len(buf) < pos + 4:
                return None
            key = bytes(buf[pos : pos + 4])
            pos += 4
        if len(buf) < pos + n:
            return None
        payload = bytes(buf[pos : pos + n])
        del buf[: pos + n]
        if masked:
            payload = apply_mask(payload, key)
        return Frame(fin=bool(b0 & 0x80), opcode=b0 & 0x0F, payload=payload, masked=masked, rsv=(b0 >> 4) & 0x7)


def parse_upgrade_request(head: bytes) -> tuple[str, dict[str, str]]:
    """The request target and the headers (lower-case names) of an HTTP upgrade request."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    headers: dict[str, str] = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return target, headers


def upgrade_response(key: str) -> bytes:
    """The 101 Switching Protocols answer to a client's upgrade request."""
    return (
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        f"Sec-WebSocket-Accept: {accept_key(key)}\r\n\r\n"
    ).encode("ascii")


def read_head(sock: "socket.socket") -> bytes:
    """Reads from `sock` until the end of an HTTP head (a blank line); returns all that was read,
    which may go on past the head. ConnectionError when the peer closes first."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("the peer closed the connection before the end of its HTTP head")
        head += chunk
    return head


def accept_upgrade(sock: "socket.socket") -> tuple[str, dict[str, str]]:
    """Reads a client's upgrade request from the connected `sock` and answers it (101); returns
    its target and headers. What the client sent after the request is not read."""
    target, headers = parse_upgrade_request(read_head(sock))
    sock.sendall(upgrade_response(headers["sec-websocket-key"]))
    return target, headers
