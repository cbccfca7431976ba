"""Client p: a single-threaded asyncio client on `picows`, decoding in its frame callback."""
from __future__ import annotations

import asyncio
import time

from .common import TIMEOUT, TS_KEY
from .decoder import RecordDecoder
from .jobs import Flood


PICOWS: str | None  # its version; None: not installed, client p is skipped
try:
    import picows

    PICOWS = picows.__version__
except ImportError:
    PICOWS = None


def run_p(url: str, job) -> None:
    """Client p: picows calls on_ws_frame for every frame, on the event loop's one thread."""
    dec = RecordDecoder()
    flood = isinstance(job, Flood)
    binary = picows.WSMsgType.BINARY

    class Listener(picows.WSListener):
        def __init__(self) -> None:
            self.count = 0
            self.error: BaseException | None = None
            self.t0 = 0.0

        def on_ws_frame(self, transport, frame) -> None:
            if frame.msg_type != binary:
                return
            try:
                item = dec.decode(frame.get_payload_as_bytes())
                if item is None:
                    return
                self.count += 1
                if flood:
                    if self.count == 1:
                        job.check(item[1])
                        job.cpu.start()
                        self.t0 = time.perf_counter()
                    else:
                        item[1][job.key][0]
                    if self.count == job.n:
                        job.elapsed = time.perf_counter() - self.t0
                        job.cpu.stop(job.n - 1)
                        transport.disconnect()
                else:
                    ts = item[1][TS_KEY]
                    job.latencies.append(time.monotonic_ns() - int(ts[0]))
                    job.sender_late.append(int(ts[1]))
                    if self.count == 1:
                        job.first()
                    if self.count == job.n:
                        job.last()
                        transport.disconnect()
            except BaseException as e:  # handed to the caller
                self.error = e
                transport.disconnect()

    async def run() -> Listener:
        transport, listener = await picows.ws_connect(Listener, url, websocket_handshake_timeout=TIMEOUT)
        done = asyncio.ensure_future(transport.wait_disconnected())
        seen = -1
        while True:  # bounded: no update for TIMEOUT seconds ends the run
            try:
                await asyncio.wait_for(asyncio.shield(done), TIMEOUT)
                return listener
            except asyncio.TimeoutError:
                if listener.count == seen:
                    transport.disconnect()
                    raise TimeoutError(f"no update for {TIMEOUT:g} s") from None
                seen = listener.count

    listener = asyncio.run(run())
    if listener.error is not None:
        raise listener.error
    if listener.count < job.n:
        raise EOFError("the sender closed early")
