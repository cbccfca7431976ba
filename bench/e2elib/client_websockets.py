"""Clients b and b2: an asyncio client on the `websockets` library decoding in its receiving loop (b),
and the same client on a background thread handing items to the consumer through a queue.Queue
(b2)."""
from __future__ import annotations

import asyncio
import queue
import threading
import time

from .common import TIMEOUT, TS_KEY
from .decoder import RecordDecoder
from .jobs import Flood, consume


WEBSOCKETS: str | None  # its version; None: not installed, the pure-Python clients are skipped
try:
    from websockets.asyncio.client import connect as ws_connect
    import websockets

    WEBSOCKETS = websockets.version.version
except ImportError:
    WEBSOCKETS = None


def _ws_options() -> dict:
    return dict(max_size=None, compression=None, ping_interval=None, close_timeout=2, open_timeout=TIMEOUT)


class Progress:
    """Bounds an asyncio receiving loop without a per-message timeout (wait_for would wrap every
    recv in a task and dominate the cost): a watchdog cancels the loop when `count` has not moved
    for TIMEOUT seconds."""

    def __init__(self) -> None:
        self.count = 0

    async def guard(self, coro):
        task = asyncio.ensure_future(coro)
        seen = -1
        while not task.done():
            done, _ = await asyncio.wait([task], timeout=TIMEOUT)
            if done:
                break
            if self.count == seen:
                task.cancel()
                raise TimeoutError(f"no update for {TIMEOUT:g} s")
            seen = self.count
        return task.result()


async def _ws_single(url: str, job, progress: Progress) -> None:
    dec = RecordDecoder()
    async with ws_connect(url, **_ws_options()) as ws:
        if isinstance(job, Flood):
            key = job.key
            t0 = 0.0
            async for msg in ws:
                item = dec.decode(msg)
                if item is None:
                    continue
                progress.count += 1
                if progress.count == 1:
                    job.check(item[1])
                    job.cpu.start()
                    t0 = time.perf_counter()
                    continue
                item[1][key][0]
                if progress.count == job.n:
                    break
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n - 1)
        else:
            now = time.monotonic_ns
            async for msg in ws:
                item = dec.decode(msg)
                if item is None:
                    continue
                ts = item[1][TS_KEY]
                job.latencies.append(now() - int(ts[0]))
                job.sender_late.append(int(ts[1]))
                progress.count += 1
                if progress.count == 1:
                    job.first()
                if progress.count == job.n:
                    job.last()
                    break
        if progress.count < job.n:
            raise EOFError("the sender closed early")


def run_b(url: str, job) -> None:
    progress = Progress()
    asyncio.run(progress.guard(_ws_single(url, job, progress)))


async def _ws_feed(url: str, n: int, out: queue.Queue, progress: Progress) -> None:
    dec = RecordDecoder()
    async with ws_connect(url, **_ws_options()) as ws:
        async for msg in ws:
            item = dec.decode(msg)
            if item is not None:
                out.put(item)
                progress.count += 1
                if progress.count == n:
                    return
    raise EOFError("the sender closed early")


def run_b2(url: str, job) -> None:
    out: queue.Queue = queue.Queue()
    failure: list[BaseException] = []

    consumed = threading.Event()

    def receiver() -> None:
        try:
            progress = Progress()
            asyncio.run(progress.guard(_ws_feed(url, job.n, out, progress)))
        except BaseException as e:  # handed to the consumer's thread
            failure.append(e)
            out.put(None)
        consumed.wait(TIMEOUT)  # alive until the consumer is done, for its CPU account

    t = threading.Thread(target=receiver, name="b2-receiver", daemon=True)
    t.start()
    try:
        consume(out.get, job)
    finally:
        consumed.set()
        t.join(TIMEOUT)
    if failure:
        raise failure[0]
