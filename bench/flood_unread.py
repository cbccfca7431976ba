#!/usr/bin/env python3
"""Memory of a client whose bounded data queue is never read while the hub floods it.

The sender process of e2e.py streams bulk data updates (10 KB frames) as fast as the connection
takes them into connect_websocket with data_queue = queue.Queue(maxsize=10), which nobody reads.
The module must hold the hub back (it stops reading the socket once its incoming bound, 64 MiB
for a plain Connection, of frames wait inside it) instead of growing: resident memory is sampled for
--seconds and its growth over the value before connecting is reported; goal: < 200 MB. At the
end the queue is drained to the quit notice, checking that every update taken is whole.

    .venv/bin/python bench/flood_unread.py [--seconds 30] [--out PATH]
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import queue
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from e2elib.common import field_urns  # noqa: E402
from e2elib.report import loadavg  # noqa: E402
from e2elib.sender import Sender  # noqa: E402

GOAL_MB = 200
DEFAULT_OUT = os.path.join(HERE, "results", "flood_unread.json")


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--out", default=DEFAULT_OUT)
    args = p.parse_args(argv)

    from plovan.sdk import _sdk, _stream

    sender = Sender()
    requests, data = queue.Queue(), queue.Queue(maxsize=10)
    others = [queue.Queue() for _ in range(4)]
    gc.collect()
    before = rss_mb()
    samples = []
    try:
        _sdk.connect_websocket(_sdk.Connection(sender.url("bulk", "flood", 10**9), requests, others[0], others[1],
                                               others[2], data, others[3]))
        t0 = time.monotonic()
        while time.monotonic() - t0 < args.seconds:
            time.sleep(0.25)
            samples.append(round(rss_mb() - before, 1))
        # The end: the quit notice comes after everything that was let in.
        requests.put(None)
        key = field_urns("bulk")[0]
        taken = 0
        while True:
            item = data.get(timeout=30)
            if item is None:
                break
            assert item[1][key].shape == (256,)
            taken += 1
    finally:
        sender.stop()
    grown = max(samples)
    result = {"bench": "flood_unread", "seconds": args.seconds, "rss_before_mb": round(before, 1),
              "max_growth_mb": grown, "final_growth_mb": samples[-1], "updates_drained": taken,
              "max_buffered_bytes": _stream.LIMITS["max_buffered_bytes"][0],
              "goal_met": grown < GOAL_MB, "load": loadavg()}
    print(f"resident memory over {args.seconds:g} s of an unread bounded data queue: grew by at most {grown:.1f} MB "
          f"(goal < {GOAL_MB} MB: {'met' if grown < GOAL_MB else 'MISSED'}); {taken} updates drained after")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
