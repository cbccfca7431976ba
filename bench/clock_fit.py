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

Then the cost of one refit, as a stream's reader pays it while it waits for data: a full window
(30 s) of updates every 10 ms and every 1 ms, ten more observations per refit.

    .venv/bin/python bench/clock_fit.py [--runs 200] [--at 5,10] [--jitter-ms 2] [--wander-ms 0,0.2]
                                        [--tick-hz 1e6] [--refits 300]
"""
from __future__ import annotations

import argparse
import time
from typing import Tuple

import numpy as np

from plovan.sdk.clock import Clock

TICK_HZ = 1e6
DRIFT = 200e-6
EVERY_S = 0.01
PATH_S = 0.0003


def arrivals(rng: np.random.Generator, seconds: float, jitter_s: float, wander_s: float,
             every_s: float = EVERY_S, tick_hz: float = TICK_HZ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(received, newest ticks, when the newest sample was made) of `seconds` of updates."""
    n = int(seconds / every_s)
    wait = rng.uniform(0, jitter_s, n)
    wake = 5000.0 + np.r_[0.0, np.cumsum(wait[:-1] + every_s + 50e-6)]
    made = 5000.0 + np.floor((wake - 5000.0) * 1000) / 1000
    floor = np.zeros(n)
    if wander_s > 0:
        floor = np.clip(np.cumsum(rng.normal(0, wander_s / np.sqrt(n / 4), n)), -wander_s, wander_s)
    received = np.maximum.accumulate(wake + wait + PATH_S + floor)
    ticks = (round(2.7e9 * tick_hz) + np.floor((made - 5000.0) * tick_hz * (1 + DRIFT))).astype(np.uint64)
    return received, ticks, made


def refit_cost(every_s: float, refits: int) -> Tuple[np.ndarray, np.ndarray]:
    """(wall seconds, thread CPU seconds) per refit of a clock whose window is full, ten new
    observations each."""
    received, ticks, _ = arrivals(np.random.default_rng(1), 30.0 + refits * 10 * every_s + 1, 0.002, 0.0, every_s)
    clock = Clock()
    full = int(30.0 / every_s)
    for i in range(0, full, 1000):
        clock.observe(received[i:min(i + 1000, full)], ticks[i:min(i + 1000, full)])
    took, cpu = [], []
    for i in range(full, full + refits * 10, 10):
        t, c = time.perf_counter(), time.thread_time()
        clock.observe(received[i:i + 10], ticks[i:i + 10])
        took.append(time.perf_counter() - t)
        cpu.append(time.thread_time() - c)
    return np.array(took), np.array(cpu)


def main() -> None:
    p = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--at", default="5,10", help="seconds after the first update, comma-separated")
    p.add_argument("--jitter-ms", type=float, default=2.0)
    p.add_argument("--wander-ms", default="0,0.2", help="comma-separated")
    p.add_argument("--tick-hz", type=float, default=TICK_HZ)
    p.add_argument("--refits", type=int, default=300, help="refits timed per update rate (0: none)")
    args = p.parse_args()
    true_rate = args.tick_hz * (1 + DRIFT)
    print(f"{'wander':>8} {'at':>5}  rate error ppm: p50   p90   p99   max  >50 ppm   newest ms: p50  max"
          f"   ({args.runs} runs, {args.tick_hz:g} ticks/s, jitter {args.jitter_ms:g} ms)")
    for wander_ms in (float(w) for w in args.wander_ms.split(",") if args.runs > 0):
        for at in (float(a) for a in args.at.split(",")):
            rates, lates = [], []
            for seed in range(args.runs):
                received, ticks, made = arrivals(np.random.default_rng(seed), at, args.jitter_ms / 1e3, wander_ms / 1e3,
                                                 tick_hz=args.tick_hz)
                clock = Clock()
                for i in range(0, received.size, 10):  # a stream's refreshes hand over a few at a time
                    clock.observe(received[i:i + 10], ticks[i:i + 10])
                m = clock.snapshot
                rates.append(abs(m.rate / true_rate - 1) * 1e6)
                lates.append(abs(float(m.to_host(ticks[-1:])[0] - made[-1])) * 1e3)
            r, lt = np.array(rates), np.array(lates)
            print(f"{wander_ms:6.2f}ms {at:4.0f}s  {np.percentile(r, 50):20.1f} {np.percentile(r, 90):5.1f} "
                  f"{np.percentile(r, 99):5.1f} {r.max():5.1f} {np.count_nonzero(r > 50):4d}/{r.size:<4d}"
                  f"{np.percentile(lt, 50):12.2f} {lt.max():4.2f}")
    if args.refits > 0:
        print(f"{'updates':>10}  {'window':>6}  refit wall us: p50   p99   max   thread CPU us: p50   p99")
        for every_s in (0.01, 0.001):
            took, cpu = (a * 1e6 for a in refit_cost(every_s, args.refits))
            print(f"{1 / every_s:6.0f}/s  {min(int(30 / every_s), 16384):8d}  {np.percentile(took, 50):19.0f} "
                  f"{np.percentile(took, 99):5.0f} {took.max():5.0f} {np.percentile(cpu, 50):20.0f} "
                  f"{np.percentile(cpu, 99):5.0f}")


if __name__ == "__main__":
    main()
