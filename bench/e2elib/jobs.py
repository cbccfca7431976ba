"""What a client measures: a flood (updates/s, each thread's CPU) or a paced run (latency per update,
the process's CPU), and the consumer loop of the clients that hand items over a queue."""
from __future__ import annotations

import time

import numpy as np

from .common import TIMEOUT, TS_KEY, Stream, field_urns
from .cpu import ProcessCpu, ThreadCpu


class Flood:
    """Receives `n` updates as fast as they come; `elapsed` runs from the first to the last."""

    def __init__(self, n: int, shape: str, stream: Stream, cpu: ThreadCpu) -> None:
        self.n = n
        self.key = field_urns(shape)[0]
        self.expected = {u: v for u, v in zip(field_urns(shape), stream.values)}
        self.cpu = cpu
        self.elapsed = 0.0

    def check(self, cols: dict) -> None:
        """The first update must hold what was sent, or the figures mean nothing."""
        if list(cols) != [TS_KEY, *self.expected]:
            raise ValueError(f"keys {list(cols)}")
        for urn, values in self.expected.items():
            if not np.array_equal(cols[urn], values):
                raise ValueError(f"{urn}: {cols[urn][:4]}... is not what was sent")


class Paced:
    """Receives `n` updates sent at a steady rate; per update one latency sample and how late the
    sender was on its schedule (ns). The client calls first() once the first update is in and
    last() after the last one: the CPU of this process between the two (every thread the client
    uses) is its cost per delivered update."""

    def __init__(self, n: int) -> None:
        self.n = n
        self.latencies: list[int] = []
        self.sender_late: list[int] = []
        self.cpu = ProcessCpu()
        self.counted_from = 0
        self.usage: dict | None = None

    def first(self) -> None:
        self.counted_from = len(self.latencies)
        self.cpu.begin()

    def last(self) -> None:
        if self.usage is None and self.cpu.started:
            self.usage = self.cpu.end()
            self.usage["updates"] = len(self.latencies) - self.counted_from


def consume(get, job) -> None:
    """The consumer loop shared by the clients that hand items over a queue (a_*, b2); an item
    None (the quit notice) ends it with EOFError."""
    try:
        _consume(get, job)
    except TypeError:  # None does not unpack
        raise EOFError("the connection ended early") from None


def _consume(get, job) -> None:
    if isinstance(job, Flood):
        key = job.key
        _, cols = get(timeout=TIMEOUT)
        job.check(cols)
        job.cpu.start()
        t0 = time.perf_counter()
        for _ in range(job.n - 1):
            _, cols = get(timeout=TIMEOUT)
            cols[key][0]
        job.elapsed = time.perf_counter() - t0
        job.cpu.stop(job.n - 1)
    else:
        now = time.monotonic_ns
        lat, late = job.latencies, job.sender_late
        for i in range(job.n):
            _, cols = get(timeout=TIMEOUT)
            ts = cols[TS_KEY]
            lat.append(now() - int(ts[0]))
            late.append(int(ts[1]))
            if i == 0:
                job.first()
        job.last()
