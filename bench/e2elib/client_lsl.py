"""Client l: Lab Streaming Layer as a peer, a pylsl outlet in a process of its own
(bench/e2e.py --lsl-outlet) and a pylsl inlet here pulling chunks into a preallocated array."""
from __future__ import annotations

import os
import select
import subprocess
import sys
import time

import numpy as np

from .common import ENTRY, SHAPES, TIMEOUT, TS_KEY, Stream, field_urns
from .jobs import Flood


PYLSL: str | None  # its version; None: not installed, client l is skipped
try:
    import pylsl

    PYLSL = pylsl.__version__
except (ImportError, RuntimeError):  # RuntimeError: installed without liblsl (none for this platform)
    PYLSL = None


def lsl_outlet_main(shape: str, mode: str, n: int) -> None:
    """The LSL peer's outlet process (`e2e.py --lsl-outlet SHAPE MODE N`): prints its source_id,
    waits for a line on stdin (the inlet is connected), pushes n updates as chunks (as fast as it
    can, or at MODE Hz), then stays until stdin ends so that the inlet can take everything."""
    ncols, samples = SHAPES[shape]
    source_id = f"plovan-e2e-{os.getpid()}"
    info = pylsl.StreamInfo("e2e", "bench", ncols, pylsl.IRREGULAR_RATE, "float32", source_id)
    outlet = pylsl.StreamOutlet(info, max_buffered=100_000)  # x100 samples at an irregular rate
    block = np.ascontiguousarray(np.column_stack(Stream(shape).values), dtype=np.float32)
    print(source_id, flush=True)
    sys.stdin.readline()
    clock = pylsl.local_clock
    if mode == "flood":
        for _ in range(n):
            outlet.push_chunk(block, clock())
    else:
        period = 1.0 / float(mode)
        start = time.monotonic()
        for k in range(n):
            delay = start + k * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            outlet.push_chunk(block, clock())  # irregular rate: every sample gets this time
    sys.stdin.read()


def run_l(url: str, job, stream: Stream) -> None:
    """Client l: a pylsl inlet pulling chunks into one preallocated array. A flood is timed from
    the first update pulled to the last; at a steady rate, each update's latency is the pull that
    brought its samples minus their push time (local_clock() is CLOCK_MONOTONIC, shared by the
    processes)."""
    shape, mode, n_text = url.rsplit("/", 3)[-3:]
    ncols, samples = SHAPES[shape]
    proc = subprocess.Popen([sys.executable, ENTRY, "--lsl-outlet", shape, mode, n_text],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        source_id = proc.stdout.readline().strip() if ready else ""  # type: ignore[union-attr]
        infos = pylsl.resolve_byprop("source_id", source_id, timeout=TIMEOUT) if source_id else []
        if not infos:
            raise RuntimeError("the LSL outlet did not start")
        inlet = pylsl.StreamInlet(infos[0], max_buflen=100_000)
        inlet.open_stream(timeout=TIMEOUT)
        proc.stdin.write("go\n")  # type: ignore[union-attr]
        proc.stdin.flush()  # type: ignore[union-attr]
        total = job.n * samples
        dest = np.empty((max(8192, samples), ncols), dtype=np.float32)
        got = 0
        if isinstance(job, Flood):
            while got < samples:  # the first update, checked
                _, ts = inlet.pull_chunk(timeout=TIMEOUT, max_samples=samples - got, dest_obj=dest[got:])
                if not ts:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                got += len(ts)
            job.check({TS_KEY: None, **{u: dest[:samples, i] for i, u in enumerate(field_urns(shape))}})
            job.cpu.start()
            t0 = time.perf_counter()
            while got < total:
                sample, t = inlet.pull_sample(timeout=TIMEOUT)  # waits for data, then takes what is there
                if t is None:
                    raise TimeoutError(f"{total - got} samples lost or late")
                _, ts = inlet.pull_chunk(timeout=0.0, max_samples=dest.shape[0], dest_obj=dest)
                dest[0, 0]
                got += 1 + len(ts)
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n - 1)
        else:
            now = time.monotonic_ns
            seen = -1.0
            while len(job.latencies) < job.n:
                sample, t = inlet.pull_sample(timeout=TIMEOUT)  # waits for the next update
                if t is None:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                _, ts = inlet.pull_chunk(timeout=0.0, max_samples=dest.shape[0], dest_obj=dest)
                arrived = now()
                for stamp in (t, *ts):
                    if stamp != seen:  # the first sample of an update
                        seen = stamp
                        job.latencies.append(arrived - int(stamp * 1e9))
                        job.sender_late.append(0)
                if not job.cpu.started:
                    job.first()
            job.last()
    finally:
        if proc.stdin is not None:
            proc.stdin.close()
        try:
            proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(TIMEOUT)
