"""Client s: plovan.sdk.Client, one subscribed stream, read() in a loop."""
from __future__ import annotations

import time

from .common import SHAPES, TIMEOUT, TS_KEY, module_urn
from .jobs import Flood


def run_s(url: str, job, shape: str) -> None:
    """Client s: plovan.sdk.Client, one stream, read() in a loop. Each chunk holds every sample
    buffered since the last read (all updates of the same fields, concatenated); it touches one
    element per chunk. The runtime fills the stream's buffer on its own threads, ahead of the
    reads, so a flood is timed from the subscription request (its round trip included) to the
    last sample read, over all n updates. Samples per update are fixed here, so update k of a
    chunk starts at sample k * samples (where the paced sender wrote its send time)."""
    from plovan.sdk import Client

    samples = SHAPES[shape][1]
    flood = isinstance(job, Flood)
    with Client(url + "/sub", timeout=TIMEOUT) as client:
        if flood:
            job.cpu.start()
            t0 = time.perf_counter()
        # room for a few seconds of the flood: a reader that keeps up never drops
        stream = client.subscribe(module_urn(shape), buffer_samples=1 << 20)
        read = stream.read
        if flood:
            first = read(max_samples=samples, timeout=TIMEOUT)
            job.check({TS_KEY: first.timestamps, **first.columns})
            key = job.key
            got, total = len(first), job.n * samples
            while got < total:
                chunk = read(timeout=TIMEOUT)
                if not chunk:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                chunk[key][0]
                got += len(chunk)
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n)
        else:
            now = time.monotonic_ns
            lat, late = job.latencies, job.sender_late
            while len(lat) < job.n:
                chunk = read(timeout=TIMEOUT)
                if not chunk:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                t = now()
                ts = chunk.timestamps
                for k in range(0, len(ts), samples):
                    lat.append(t - int(ts[k]))
                    late.append(int(ts[k + 1]))
                if not job.cpu.started:
                    job.first()
            job.last()
        if stream.dropped:
            raise RuntimeError(f"the stream dropped {stream.dropped} samples")
