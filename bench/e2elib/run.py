"""The command line and the whole run of the end-to-end benchmark (bench/e2e.py, whose docstring
describes it)."""
from __future__ import annotations

import argparse
import os
import platform
import sys
import time

import numpy as np

from .client_lsl import PYLSL
from .client_picows import PICOWS
from .client_websockets import WEBSOCKETS
from .clients import CLIENTS, PYTHON_CLIENTS
from .common import DEFAULT_OUT, DEFAULT_UPDATES
from .fanout import bench_fanout
from .idle import bench_idle
from .report import goals, loadavg, print_summary, write_results
from .sender import Sender
from .shape import bench_shape


def parse_args(argv: list[str] | None, description: str | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description=description,
        epilog="The default run (floods, paced latency runs, idle, fan-out) takes about 4.5 minutes on a "
               "2-core machine; --idle 0 and --fanout 0 leave those sections out (about 45 s less).")
    p.add_argument("--shape", choices=("bulk", "small", "both"), default="both")
    p.add_argument("--updates", type=int, default=0,
                   help=f"data updates per throughput run (default {DEFAULT_UPDATES['bulk']:,} bulk, "
                        f"{DEFAULT_UPDATES['small']:,} small)")
    p.add_argument("--repeat", type=int, default=3,
                   help="throughput and latency runs per client; the median is reported")
    p.add_argument("--latency-updates", type=int, default=3000, help="latency samples per client (0: no latency run)")
    p.add_argument("--warmup", type=int, default=200, help="paced updates before the latency samples")
    p.add_argument("--rate", type=float, default=1000.0, help="paced send rate in Hz")
    p.add_argument("--clients", default=",".join(CLIENTS), help="comma-separated subset of " + ",".join(CLIENTS))
    p.add_argument("--latency-only", action="store_true",
                   help="no floods, no idle or fan-out section: only the paced latency runs")
    p.add_argument("--idle", type=float, default=10.0, metavar="SECONDS",
                   help="the idle section: an open connection's CPU over SECONDS (0: none)")
    p.add_argument("--fanout", type=int, default=16, metavar="CONNS",
                   help="the fan-out section: CONNS connections at 64 channels x --rate in one process "
                        "against one connection (0: none)")
    p.add_argument("--fanout-seconds", type=float, default=10.0, help="the length of each fan-out run")
    p.add_argument("--quick", action="store_true", help="a short run for a smoke test")
    p.add_argument("--out", default=DEFAULT_OUT, help="the JSON results file")
    args = p.parse_args(argv)
    if args.quick:
        args.updates = args.updates or 2000
        args.repeat = 1
        args.latency_updates = min(args.latency_updates, 200)
        args.warmup = min(args.warmup, 20)
        args.idle = min(args.idle, 1.0)
        args.fanout = min(args.fanout, 4)
        args.fanout_seconds = min(args.fanout_seconds, 1.0)
    if args.latency_only:
        args.idle, args.fanout = 0, 0
    clients = [c for c in args.clients.split(",") if c]
    unknown = set(clients) - set(CLIENTS)
    if unknown:
        p.error(f"unknown client(s): {', '.join(sorted(unknown))}")
    args.client_list = clients
    return args


def main(argv: list[str] | None = None, description: str | None = None) -> int:
    """The whole run; `description` heads --help (the first paragraph of bench/e2e.py's docstring)."""
    args = parse_args(argv, description)
    clients = args.client_list
    skipped: list[str] = []
    if WEBSOCKETS is None:
        skipped = [c for c in clients if c in PYTHON_CLIENTS]
        clients = [c for c in clients if c not in PYTHON_CLIENTS]
        if skipped:
            print("websockets is not installed: clients b and b2 are skipped", file=sys.stderr)
    if PYLSL is None and "l" in clients:
        skipped.append("l")
        clients.remove("l")
        print("pylsl is not installed: client l is skipped", file=sys.stderr)
    if PICOWS is None and "p" in clients:
        skipped.append("p")
        clients.remove("p")
        print("picows is not installed (pip install '.[bench]'): client p is skipped", file=sys.stderr)
    shapes = ["bulk", "small"] if args.shape == "both" else [args.shape]
    load_before = loadavg()
    print(f"e2e: {os.cpu_count()} CPUs, Python {platform.python_version()}, NumPy {np.__version__}, "
          f"websockets {WEBSOCKETS}, picows {PICOWS}, pylsl {PYLSL}, load {load_before}")
    failures: list[str] = []
    sender = Sender()
    results = {}
    idle = fanout = None
    started = time.monotonic()
    try:
        for shape in shapes:
            results[shape] = bench_shape(sender, shape, args, clients, failures)
        if args.idle > 0:
            idle = bench_idle(sender, args.idle, failures)
    finally:
        sender.stop()
    if args.fanout > 0:
        fanout = bench_fanout(args.fanout, args.fanout_seconds, args.rate, failures)
    met = goals(results, idle, fanout)
    print_summary(met)
    print(f"(the whole run took {time.monotonic() - started:.0f} s)")
    write_results(args.out, args, shapes, clients, skipped,
                  {"websockets": WEBSOCKETS, "picows": PICOWS, "pylsl": PYLSL}, load_before, results, idle, fanout,
                  met, failures)
    print(f"results: {args.out}")
    for line in failures:
        print("FAILED: " + line, file=sys.stderr)
    return 1 if failures else 0
