#!/usr/bin/env python3
"""Memory of a Client flooded with module descriptions or metadata.

A sender process (this file with --serve KIND) plays the hub: after the handshake it sends, as
fast as the connection takes them, either metadata messages of 1 KB for one module ("metadata")
or module descriptions, each for a module URN not seen before ("modules"). The Client keeps the
latest description per module, the last few metadata messages per module and at most 65,536
modules; its resident memory is sampled for --seconds and the growth over the value before
connecting is reported, with what the Client kept and counted. Goal: < 200 MB.

    .venv/bin/python bench/description_flood.py [--seconds 20] [--kind metadata|modules|both]
"""
from __future__ import annotations

import argparse
import gc
import os
import socket
import subprocess
import sys
import time

from plovan.sdk.sim import frames, wire

GOAL_MB = 200
DEVICE = "urn:plovan.dev/device/flood"


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def batches(kind: str):
    """Endless runs of pre-encoded frames."""
    field = [wire.Field("urn:plovan.dev/field/flood/m/x", "x", "V", ("number", "Float"))]
    if kind == "metadata":
        frame = frames.encode_frame(frames.BINARY, wire.metadata_update("urn:plovan.dev/module/flood/m",
                                                                        "application/json", b"x" * 1000))
        run = frame * 1000
        while True:
            yield run
    n = 0
    while True:
        out = []
        for _ in range(1000):
            urn = f"urn:plovan.dev/module/flood/m{n}"
            out.append(frames.encode_frame(frames.BINARY, wire.module_update(DEVICE, [wire.Module(urn, 1000, field)])))
            n += 1
        yield b"".join(out)


def serve(kind: str) -> None:
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    frames.accept_upgrade(conn)
    try:
        for run in batches(kind):
            conn.sendall(run)
    except OSError:
        pass


def measure(kind: str, seconds: float) -> bool:
    from plovan.sdk import Client

    sender = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind], stdout=subprocess.PIPE,
                              text=True)
    assert sender.stdout is not None
    port = int(sender.stdout.readline())
    gc.collect()
    before = rss_mb()
    client = Client(f"ws://127.0.0.1:{port}/", liveness=None)
    peak = before
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        time.sleep(0.25)
        peak = max(peak, rss_mb())
    session = client._session
    kept = sum(len(m) for m in list(session.metadata.values()))
    print(f"{kind}: {seconds:.0f} s, RSS {before:.0f} MB -> peak {peak:.0f} MB (+{peak - before:.0f} MB, goal < "
          f"{GOAL_MB}); modules kept {len(session.modules)}, metadata messages kept {kept}, modules not kept "
          f"{session.modules_not_kept}, losses {client.losses}")
    client.close()
    sender.kill()
    sender.wait(5)
    return peak - before < GOAL_MB


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--kind", default="both", choices=["metadata", "modules", "both"])
    p.add_argument("--serve", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.serve:
        serve(args.serve)
        return 0
    kinds = ["metadata", "modules"] if args.kind == "both" else [args.kind]
    ok = [measure(kind, args.seconds) for kind in kinds]
    return 0 if all(ok) else 1


if __name__ == "__main__":
    sys.exit(main())
