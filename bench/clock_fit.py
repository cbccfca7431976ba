#!/usr/bin/env python3
"""How well a stream's clock learns the hub's rate, on synthetic arrivals with the simulated hub's
schedule: its loop wakes, takes the samples due (the newest on the 1 ms grid of a 1 kHz stream),
waits a random 0 to J ms (``--jitter-ms``), sends, and sleeps 10 ms; the update arrives 0.3 ms
later plus a floor that may wander (a random walk kept within +-W ms, ``--wander-ms``). The hub
clock runs 200 ppm fast with 1 MHz ticks, 1000 s ahead.

For each of many runs (seeds) the mapping after T seconds (``--at``) is compared with the truth:
the rate's relative error (ppm) and how far the newest sample's mapped time is from when it was
made (ms). Percentiles over the runs show what the estimator reaches on such delays; the delays
themselves set the limit (a floor that moves 0.1 ms over 5 s looks like 20 ppm of drift).

    .venv/bin/python bench/clock_fit.py [--runs 100] [--at 5,10] [--jitter-ms 2] [--wander-ms 0,0.2]
"""
from __future__ import annotations

import argparse
from typing import Tuple

import numpy as np

from plovan.sdk.clock import Clock

TICK_HZ = 1e6
DRIFT = 200e-6
EVERY_S = 0.01
PATH_S = 0.0003


def arrivals(rng: np.random.Generator, seconds: float, jitter_s: float,
             wander_s: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(received, newest ticks, when the newest sample was made) of `seconds` of updates."""
    n = int(seconds / EVERY_S)
    wait = rng.uniform(0, jitter_s, n)
    wake = 5000.0 + np.r_[0.0, np.cumsum(wait[:-1] + EVERY_S + 50e-6)]
    made = 5000.0 + np.floor((wake - 5000.0) * 1000) / 1000
    floor = np.zeros(n)
    if wander_s > 0:
        floor = np.clip(np.cumsum(rng.normal(0, wander_s / np.sqrt(n / 4), n)), -wander_s, wander_s)
    received = np.maximum.accumulate(wake + wait + PATH_S + floor)
    ticks = (round(2.7e9 * TICK_HZ) + np.floor((made - 5000.0) * TICK_HZ * (1 + DRIFT))).astype(np.uint64)
    return received, ticks, made


def main() -> None:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--runs", type=int, default=100)
    p.add_argument("--at", default="5,10", help="seconds after the first update, comma-separated")
    p.add_argument("--jitter-ms", type=float, default=2.0)
    p.add_argument("--wander-ms", default="0,0.2", help="comma-separated")
    args = p.parse_args()
    print(f"{'wander':>8} {'at':>5}  rate error ppm: p50   p90   p99   max  >50 ppm   newest ms: p50  max")
    for wander_ms in (float(w) for w in args.wander_ms.split(",")):
        for at in (float(a) for a in args.at.split(",")):
            rates, lates = [], []
            for seed in range(args.runs):
                received, ticks, made = arrivals(np.random.default_rng(seed), at, args.jitter_ms / 1e3, wander_ms / 1e3)
                clock = Clock()
                for i in range(0, received.size, 10):  # a stream's refreshes hand over a few at a time
                    clock.observe(received[i:i + 10], ticks[i:i + 10])
                m = clock.snapshot
                rates.append(abs(m.rate / (TICK_HZ * (1 + DRIFT)) - 1) * 1e6)
                lates.append(abs(float(m.to_host(ticks[-1:])[0] - made[-1])) * 1e3)
            r, lt = np.array(rates), np.array(lates)
            print(f"{wander_ms:6.2f}ms {at:4.0f}s  {np.percentile(r, 50):20.1f} {np.percentile(r, 90):5.1f} "
                  f"{np.percentile(r, 99):5.1f} {r.max():5.1f} {np.mean(r > 50) * 100:6.0f}%   "
                  f"{np.percentile(lt, 50):14.2f} {lt.max():4.2f}")


if __name__ == "__main__":
    main()
