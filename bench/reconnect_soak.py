"""Reconnection soak: a simulated hub (a process of its own) is stopped and started again every few
seconds while a Client with reconnect=True reads a 64-channel 1 kHz stream.

    python bench/reconnect_soak.py [--seconds 120] [--every 3] [--channels 64] [--rate 1000]

Reports the samples received against the samples the hub says it sent (from its per-client line,
for the cycles where the hub is stopped with SIGINT; the other cycles kill it with SIGKILL, which
leaves no count), whether every connection's samples are gapless (timestamps one period apart from
the first to the last received), the gaps, and the threads, descriptors and RSS of this process at
the start and at the end.
"""
from __future__ import annotations

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List, Optional

import numpy as np

from plovan.sdk import Client, Reconnect

ANALOG = "urn:plovan.dev/module/simdev1/analog"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Hub:
    def __init__(self, port: int, args: List[str]) -> None:
        self.port, self.args = port, args
        self.log = tempfile.TemporaryFile()
        self.proc: Optional[subprocess.Popen] = None
        self.hung = 0  # SIGINTs the hub did not end on within 5 s

    def start(self) -> None:
        self.mark = mark = self.log.seek(0, os.SEEK_END)
        self.proc = subprocess.Popen([sys.executable, "-m", "plovan.sdk.simhub", "--port", str(self.port), *self.args],
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.log.seek(mark)
            if b"listening on" in self.log.read():
                return
            time.sleep(0.01)
        raise RuntimeError("the simulated hub did not start")

    def stop(self, sig: int) -> Optional[int]:
        """Stops the hub; returns the samples it reported sending to its one client, if it did
        (SIGINT lets it report; SIGKILL, or a hub that does not end within 5 s, does not)."""
        assert self.proc is not None
        self.proc.send_signal(sig)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            self.hung += 1
            return None
        self.log.seek(self.mark)
        counts = re.findall(rb"data updates, (\d+) samples", self.log.read())
        return int(counts[-1]) if sig == signal.SIGINT and len(counts) == 1 else None


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=120.0)
    p.add_argument("--every", type=float, default=3.0, help="seconds between two restarts of the hub")
    p.add_argument("--channels", type=int, default=64)
    p.add_argument("--rate", type=float, default=1000.0)
    args = p.parse_args()
    # A program started in the background may have SIGINT ignored, which its children inherit:
    # the hub must take it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    period = int(round(1e6 / args.rate))
    hub = Hub(free_port(), ["--channels", str(args.channels), "--rate", str(args.rate)])
    hub.start()
    client = Client(f"ws://127.0.0.1:{hub.port}/", reconnect=Reconnect(delay=0.05, max_delay=0.5))
    stream = client.subscribe(ANALOG)
    stream.read(timeout=5)
    start_threads, start_fds, start_rss = threads(), fds(), rss_mb()

    received = [0]
    segments: List[List[int]] = []  # [first timestamp, last timestamp, samples] per gapless run
    stop = threading.Event()

    def read() -> None:
        while not stop.is_set():
            chunk = stream.read(timeout=0.2)
            if not len(chunk):
                continue
            ts = chunk.timestamps.astype(np.int64)
            received[0] += len(ts)
            if segments and ts[0] - segments[-1][1] == period:
                segments[-1][1] = int(ts[-1])
                segments[-1][2] += len(ts)
            else:
                segments.append([int(ts[0]), int(ts[-1]), len(ts)])

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    begin = time.monotonic()
    cycles = sigint_cycles = 0
    sent: Dict[int, int] = {}  # connection number -> samples the hub reported sending on it
    while time.monotonic() - begin < args.seconds:
        time.sleep(args.every)
        sig = signal.SIGINT if cycles % 2 == 0 else signal.SIGKILL
        sigint_cycles += sig == signal.SIGINT
        count = hub.stop(sig)
        if count is not None:
            sent[cycles] = count
        hub.start()
        cycles += 1
    deadline = time.monotonic() + 10
    while client.reconnects < cycles and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.0)
    stop.set()
    reader.join(10)
    end_threads, end_fds, end_rss = threads(), fds(), rss_mb()
    hub.stop(signal.SIGINT)
    client.close()

    gapless = all(seg[2] == (seg[1] - seg[0]) // period + 1 for seg in segments)
    print(f"{args.seconds:.0f} s, hub restarted {cycles} times ({sigint_cycles} SIGINT, {cycles - sigint_cycles} SIGKILL), "
          f"{args.channels} channels at {args.rate:.0f} Hz; {sigint_cycles - len(sent)} SIGINT stops gave no count "
          f"({hub.hung} of them because the hub did not end within 5 s and was killed)")
    print(f"client.reconnects {client.reconnects}, stream.reconnects {stream.reconnects}, gaps {len(stream.gaps)}, "
          f"gapless runs {len(segments)} (every run without a missing sample: {gapless}), dropped {stream.dropped}")
    # Connection i ended at cycle i; one gapless run of samples per connection.
    compared = [(n, segments[i][2]) for i, n in sent.items()] if len(segments) == cycles + 1 else []
    print(f"samples received {received[0]} in {len(segments)} connections; connections the hub closed itself "
          f"(SIGINT): {len(compared)}, samples the hub sent in them {sum(s for s, _ in compared)}, received "
          f"{sum(r for _, r in compared)}, missing {sum(s - r for s, r in compared)}")
    print(f"threads {start_threads} -> {end_threads}, fds {start_fds} -> {end_fds}, "
          f"RSS {start_rss:.1f} MB -> {end_rss:.1f} MB ({end_rss - start_rss:+.1f} MB)")
    gaps_s = [end - start for start, end, _ in stream.gaps if end is not None]
    if gaps_s:
        print(f"gap length: median {np.median(gaps_s) * 1000:.0f} ms, max {max(gaps_s) * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
