#!/usr/bin/env python3
"""Memory of a client whose hub describes a new module in every update, as fast as it is taken.

A hub process (this script with --serve) answers the WebSocket upgrade, then sends module
descriptions without end, each naming a module never named before (with one field of its own).
The client is connect_websocket with a Router as data queue (max_modules as given, 0 = the default
limit of 65,536) and a module queue that lets every item go. Without a limit the update handler
would keep every description (and a str per field) for the connection's life; with it, resident
memory stays flat once the limit is reached. Resident memory is sampled for --seconds and its
growth over the value before connecting is reported; goal: < 200 MB.

    .venv/bin/python bench/flood_modules.py [--seconds 20] [--max-modules 0] [--out PATH]
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import queue
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL_MB = 200
DEFAULT_OUT = os.path.join(HERE, "results", "flood_modules.json")


def serve() -> None:
    """The hub: one client, a new module in every frame until the client goes."""
    from plovan.sdk.sim import frames, wire

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    frames.accept_upgrade(conn)
    n = 0
    try:
        while True:
            batch = []
            for _ in range(256):
                urn = f"urn:plovan.dev/module/flood/m{n}"
                field = wire.Field(f"urn:plovan.dev/field/flood/m{n}/x")
                batch.append(frames.encode_frame(frames.BINARY, wire.module_update(
                    "urn:plovan.dev/device/flood", [wire.Module(urn, 1000, [field])])))
                n += 1
            conn.sendall(b"".join(batch))
    except OSError:
        pass


class Discard:
    """A module queue that lets every item go, counting them."""

    def __init__(self) -> None:
        self.count = 0

    def put(self, item: object) -> None:
        self.count += 1


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--max-modules", type=int, default=0)
    p.add_argument("--out", default=DEFAULT_OUT)
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.serve:
        serve()
        return 0

    from plovan.sdk import _sdk, _stream

    hub = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(hub.stdout.readline())
        router = _stream.Router(max_modules=args.max_modules)
        requests, responses, other = queue.SimpleQueue(), queue.SimpleQueue(), queue.SimpleQueue()
        modules = Discard()
        gc.collect()
        before = rss_mb()
        _sdk.connect_websocket(_sdk.Connection(f"ws://127.0.0.1:{port}/", requests, responses, other, modules,
                                               router, other))
        assert router.wait_opened(10) and router.opened
        samples = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < args.seconds:
            time.sleep(0.25)
            samples.append(round(rss_mb() - before, 1))
        described = modules.count
        requests.put(None)
        assert responses.get(timeout=30) is None
    finally:
        hub.kill()
        hub.wait(10)
    result = {
        "seconds": args.seconds,
        "max_modules": args.max_modules or 65536,
        "descriptions": described,
        "not_kept": router.losses["module_limit"],
        "rss_growth_mb_peak": max(samples),
        "rss_growth_mb_end": samples[-1],
        "goal_mb": GOAL_MB,
    }
    print(json.dumps(result, indent=1))
    if args.out:
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)
    return 0 if result["rss_growth_mb_peak"] < GOAL_MB else 1


if __name__ == "__main__":
    sys.exit(main())
