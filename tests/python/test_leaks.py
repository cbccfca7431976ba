"""Data updates through a live connection leave nothing behind: live Python objects, traced Python
memory and resident memory stay flat over many updates once the connection has warmed up. Connects
that are interrupted leave nothing behind either: threads, descriptors and TCP connections go back."""
from __future__ import annotations

import gc
import json
import queue
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

from plovan.sdk.sim import frames, wire
from plovan.sdk.sim.wire import Field, Module

from hub import Hub
from memory import ASAN_QUARANTINE, rss_bytes

TIMEOUT = 5.0
AMP = "urn:plovan.dev/module/dev01/amp"
UPDATES = 10_000
WARMUP = 2_000
BATCH = 100  # frames in flight at once: bounds the peak that the measurements would otherwise see
SAMPLES = 256

# Per update: 2 KiB of timestamps, a 2 KiB number column, a 4 KiB tensor column and 256 bytes
# objects, so that a column buffer or a dictionary left behind shows up in every figure.
FIELDS = [
    Field("urn:plovan.dev/field/dev01/amp/x", transport=("number", "Double")),
    Field("urn:plovan.dev/field/dev01/amp/img", transport=("tensor", "Float", [4])),
    Field("urn:plovan.dev/field/dev01/amp/raw", transport=("bytes",)),
]
STORE = wire.store(
    np.arange(SAMPLES, dtype=np.uint64),
    [
        wire.number_column(np.linspace(0.0, 1.0, SAMPLES)),
        wire.tensor_column([4], np.arange(SAMPLES * 4, dtype=np.float32)),
        wire.bytes_column([b"abcd"] * SAMPLES),
    ],
)
FRAME = frames.encode_frame(frames.BINARY, wire.data_update(AMP, STORE))

# Growth allowed from the end of the warm-up to after the quit notice, over all UPDATES: far below
# what one object, one small allocation or one column buffer per update would add.
MAX_OBJECTS = 500
MAX_TRACED = 256 * 1024
MAX_RSS = 8 * 1024 * 1024


def snapshot() -> tuple[int, int, int]:
    gc.collect()
    return len(gc.get_objects()), tracemalloc.get_traced_memory()[0], rss_bytes()


def stream(peer, data: queue.Queue, count: int) -> None:
    """Sends `count` data updates in batches and takes each one off the data queue."""
    for start in range(0, count, BATCH):
        n = min(BATCH, count - start)
        peer.send_raw(FRAME * n)
        for _ in range(n):
            urn, d = data.get(timeout=TIMEOUT)
            assert urn == AMP and len(d) == 4
    assert d[FIELDS[1].urn].shape == (SAMPLES, 4)


def test_data_updates_leave_nothing_behind(sdk):
    assert len(FRAME) < 65536  # one frame within the session's payload limit
    qs = [queue.Queue() for _ in range(6)]
    requests, responses, _, modules, data, _ = qs
    tracemalloc.start()
    try:
        with Hub() as hub:
            sdk.connect_websocket(sdk.Connection(hub.url, *qs))
            peer = hub.accept()
            peer.send_binary(wire.module_update("urn:plovan.dev/device/dev01", [Module(AMP, fields=FIELDS)]))
            assert modules.get(timeout=TIMEOUT).urn == AMP

            stream(peer, data, WARMUP)
            before = snapshot()
            stream(peer, data, UPDATES)
            requests.put(None)
            assert [q.get(timeout=TIMEOUT) for q in (responses, modules, data)] == [None, None, None]
            peer.wait_closed()
            after = snapshot()
    finally:
        tracemalloc.stop()

    objects, traced, rss = (b - a for a, b in zip(before, after))
    print(f"\n{UPDATES} data updates of {len(FRAME)} bytes: live objects {before[0]} -> {after[0]} ({objects:+d}), "
          f"traced {before[1]} -> {after[1]} bytes ({traced:+d}), "
          f"resident {before[2] // 1024} -> {after[2] // 1024} KiB ({rss // 1024:+d} KiB)")
    assert objects < MAX_OBJECTS
    assert traced < MAX_TRACED
    if not ASAN_QUARANTINE:  # the quarantine outweighs what a leak would add here
        assert rss < MAX_RSS


# A process that starts connects and interrupts them (without pings, which would end them after
# `liveness`), then waits (at most 15 s) until its threads,
# descriptors and TCP connections to the hub are back where they were before the first one, and
# prints what it counted.
INTERRUPTED_CONNECTS = r"""
import asyncio, json, os, signal, sys, threading, time
from plovan.sdk import Client, aio

url, how = sys.argv[1], sys.argv[2]
port = int(url.rstrip("/").rsplit(":", 1)[1])


def counts():
    tcp = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if int(cols[2].rsplit(":", 1)[1], 16) == port and cols[3] == "01":  # to the hub, ESTABLISHED
                tcp += 1
    return {"threads": len(os.listdir("/proc/self/task")), "fds": len(os.listdir("/proc/self/fd")), "tcp": tcp}


async def cancelled():
    for _ in range(5):
        try:
            await asyncio.wait_for(aio.Client(url, liveness=None).open(), 0.5)
        except asyncio.TimeoutError:
            pass
        else:
            raise SystemExit("a connect was not interrupted")


def interrupted():
    main = threading.main_thread().ident
    for _ in range(3):
        timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
        timer.start()
        try:
            Client(url, liveness=None)
        except KeyboardInterrupt:
            pass
        else:
            raise SystemExit("a connect was not interrupted")
        timer.join()


def timed_out():
    for _ in range(3):
        try:
            Client(url, timeout=0.5, liveness=None)
        except ConnectionError:
            pass
        else:
            raise SystemExit("a connect did not time out")


asyncio.run(asyncio.sleep(0))
before = counts()
{"cancelled": lambda: asyncio.run(cancelled()), "interrupted": interrupted, "timed_out": timed_out}[how]()
during = counts()
start = time.monotonic()
while time.monotonic() < start + 15.0 and counts() != before:
    time.sleep(0.05)
print(json.dumps({"before": before, "during": during, "after": counts(), "seconds": time.monotonic() - start}))
"""


@pytest.mark.parametrize("how", ["cancelled", "interrupted", "timed_out"])
def test_an_interrupted_connect_ends_its_connection_and_gives_its_threads_and_descriptors_back(how):
    """asyncio.wait_for(aio.Client(url).open(), 0.5), Ctrl-C inside Client(url) and a handshake
    time limit of 0.5 s, against a hub that answers the upgrade after 1 s: each connection started
    ends."""
    with Hub(answer_delay=1.0) as hub:
        done = subprocess.run([sys.executable, "-c", INTERRUPTED_CONNECTS, hub.url, how], capture_output=True,
                              text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    counted = json.loads(done.stdout)
    if how != "timed_out":  # (a handshake that timed out has ended by the time Client raises)
        assert counted["during"]["threads"] > counted["before"]["threads"]  # the connects were still going
    assert counted["after"] == counted["before"], counted
