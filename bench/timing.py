"""Shared helpers of the Python benchmarks: timed rounds and a description of the build timed."""
from __future__ import annotations

import re
import time
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parent.parent


def per_call(body: Callable[[], object], iterations: int) -> float:
    t0 = time.perf_counter()
    for _ in range(iterations):
        body()
    return (time.perf_counter() - t0) / iterations


def rounds_of(bodies: dict[str, Callable[[], object]], iterations: int, rounds: int) -> dict[str, list[float]]:
    """Seconds per call of each body, one list entry per round; the bodies alternate."""
    out: dict[str, list[float]] = {name: [] for name in bodies}
    for _ in range(rounds):
        for name, body in bodies.items():
            out[name].append(per_call(body, iterations))
    return out


def build_type() -> str:
    """The build type and optimisation level of the dev tree that holds the test extension."""
    cache = ROOT / "build/dev/CMakeCache.txt"
    cached = re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", cache.read_text(), re.M) if cache.exists() else None
    ninja = ROOT / "build/dev/build.ninja"
    opt = re.search(r"^\s*FLAGS = (-O\S*)", ninja.read_text(), re.M) if ninja.exists() else None
    return f"CMAKE_BUILD_TYPE '{cached.group(1) if cached else '?'}', compiled with {opt.group(1) if opt else '?'}"
