"""Data update conversion from Python: decoding a data store and turning it into NumPy arrays
(`decode_store` of the test extension, the update handler's path), beside a plain copy of the same
number of bytes in the same run.

Part 1: 8 Number columns of 4,096 float32 values and 4,096 timestamps; goal <= 2x memcpy time.
The test entry copies its payload argument into a block of its own before decoding, as the session
copies each frame out of its read buffer (the one copy on the path); that copy is timed on its own
and taken out. Measured
with the allocator as it comes, then with a warm heap (glibc trimming and mmap off, as in a process
that keeps arrays alive), so that page faults on fresh memory show separately.
Part 2 (warm heap): Number columns are handed to NumPy without a copy, so converting them must not
cost more as they grow. A call with an empty key cache decodes the same store, copies the
timestamps and fails before the first column; (whole call - that call) for a length, minus the same
for empty columns, is what the conversion costs more for that length. Tensor columns (one copy each,
by design) are the control.

Timed bodies alternate round by round, so that all of them see the same load; each figure is the
best round (the machine is shared, and the best round is the one least disturbed), and the parts of
a call are differences of best rounds.

Run: PYTHONPATH=build/dev/testmod .venv/bin/python bench/bench_store.py
"""
from __future__ import annotations

import ctypes
import gc
import json
import platform
import sys

import numpy as np

import _sdk_testing as testing
from timing import ROOT, build_type, rounds_of
from plovan.sdk.sim import wire

COLUMNS = 8
GOAL = 2.0
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3


def fails(call):
    """A body for a call that is expected to raise KeyError or ValueError."""
    def body():
        try:
            call()
        except (KeyError, ValueError):
            pass
    return body


def iterations_for(nbytes: int) -> int:
    return max(20, min(2000, 40_000_000 // max(nbytes, 1)))


def make_store(samples: int, values: int, kind: str):
    urns = [f"urn:plovan.dev/field/dev01/amp/ch{c}" for c in range(COLUMNS)]
    columns = []
    for c in range(COLUMNS):
        data = (np.arange(values, dtype=np.float32) + c * values) * 0.5
        columns.append(wire.number_column(data) if kind == "number" else wire.tensor_column([1], data))
    payload = wire.store(np.arange(samples, dtype=np.uint64) * 1000 + 1_000_000, columns)
    fields = wire.seq([wire.Field(u).encode() for u in urns])
    cache = {u: u for u in urns}
    return payload, fields, cache


def memmove_body(payload: bytes):
    src = np.frombuffer(payload, dtype=np.uint8)
    dest = np.empty(len(payload), dtype=np.uint8)
    s, d, n = src.ctypes.data, dest.ctypes.data, len(payload)
    return lambda: ctypes.memmove(d, s, n), (src, dest)


def part1(heap: str) -> dict:
    samples = 4096
    payload, fields, cache = make_store(samples, samples, "number")
    check = testing.decode_store(payload, fields, cache)
    assert len(check) == COLUMNS + 1 and all(v.shape == (samples,) for v in check.values())
    del check
    memmove, keep = memmove_body(payload)
    src = keep[0]
    t = rounds_of({
        "memmove": memmove,
        "numpy_copy": lambda: src.copy(),
        "whole_call": lambda: testing.decode_store(payload, fields, cache),
        # A bad `fields` argument stops the call right after the arguments are copied; with an
        # empty payload the same call gives the rest of that path's fixed cost.
        "stop_after_args": fails(lambda: testing.decode_store(payload, b"\x01", {})),
        "stop_after_no_args": fails(lambda: testing.decode_store(b"", b"\x01", {})),
    }, iterations_for(len(payload)), rounds=15)
    best = {k: min(v) for k, v in t.items()}
    copy = best["stop_after_args"] - best["stop_after_no_args"]
    r = {
        "heap": heap,
        "payload_bytes": len(payload),
        "value_bytes": samples * 8 + COLUMNS * samples * 4,
        "memmove_us": best["memmove"] * 1e6,
        "numpy_copy_us": best["numpy_copy"] * 1e6,
        "whole_call_us": best["whole_call"] * 1e6,
        "payload_argument_copy_us": copy * 1e6,
        "decode_and_convert_us": (best["whole_call"] - copy) * 1e6,
    }
    r["ratio_to_memmove"] = {
        "decode_and_convert": r["decode_and_convert_us"] / r["memmove_us"],
        "whole_call": r["whole_call_us"] / r["memmove_us"],
    }
    r["goal_met"] = {k: v <= GOAL for k, v in r["ratio_to_memmove"].items()}
    print(f"\n{heap} heap: store of {len(payload)} bytes ({samples} timestamps, {COLUMNS} Number columns of "
          f"{samples} float32)")
    for label, key in [("ctypes.memmove, warm buffer", "memmove_us"), ("numpy copy, new buffer", "numpy_copy_us"),
                       ("decode_store, whole call", "whole_call_us"),
                       ("  of it: payload argument copy", "payload_argument_copy_us"),
                       ("  decode + conversion (the rest)", "decode_and_convert_us")]:
        us = r[key]
        print(f"  {label:<33} {us:9.2f} us {len(payload) / us:8.0f} MB/s {us / r['memmove_us']:6.2f}x memmove")
    ratios = r["ratio_to_memmove"]
    print(f"  goal <= {GOAL:.2f}x memcpy: decode + conversion {ratios['decode_and_convert']:.2f}x "
          f"({'met' if ratios['decode_and_convert'] <= GOAL else 'NOT met'}); whole test call "
          f"{ratios['whole_call']:.2f}x ({'met' if ratios['whole_call'] <= GOAL else 'NOT met'})")
    return r


def part2() -> list[dict]:
    print(f"\nwarm heap: {COLUMNS} columns, 16 timestamps; growth = conversion cost beyond that of empty columns")
    print(f"  {'kind':>6} {'values':>7} {'payload B':>10} {'whole us':>9} {'stopped us':>11} {'growth us':>10} "
          f"{'memmove us':>11}")
    rows = []
    for kind in ("number", "tensor"):
        base = None
        for values in (0, 256, 4096, 65536):
            p, f, c = make_store(16, values, kind)
            memmove, keep = memmove_body(p)
            t = rounds_of({
                "whole": lambda: testing.decode_store(p, f, c),
                "stopped": fails(lambda: testing.decode_store(p, f, {})),
                "memmove": memmove,
            }, iterations_for(len(p)), rounds=21)
            diff = min(t["whole"]) - min(t["stopped"])
            base = diff if base is None else base
            row = {"kind": kind, "values_per_column": values, "payload_bytes": len(p),
                   "whole_call_us": min(t["whole"]) * 1e6,
                   "stopped_before_columns_us": min(t["stopped"]) * 1e6,
                   "conversion_growth_us": (diff - base) * 1e6,
                   "memmove_us": min(t["memmove"]) * 1e6}
            rows.append(row)
            print(f"  {kind:>6} {values:>7} {len(p):>10} {row['whole_call_us']:>9.2f} "
                  f"{row['stopped_before_columns_us']:>11.2f} {row['conversion_growth_us']:>10.2f} "
                  f"{row['memmove_us']:>11.2f}")
    for kind in ("number", "tensor"):
        grow = [r["conversion_growth_us"] for r in rows if r["kind"] == kind][1:]
        print(f"  {kind} conversion growth at 256 / 4,096 / 65,536 values: "
              + " / ".join(f"{x:+.1f}" for x in grow) + " us")
    return rows


def main() -> None:
    gc.disable()  # the calls make no reference cycles; keep collections out of the timings
    print(f"python {platform.python_version()}, numpy {np.__version__}; dev build: {build_type()}")
    results = {"python": platform.python_version(), "numpy": np.__version__, "build": build_type(),
               "machine": platform.machine(), "goal_ratio_max": GOAL}
    results["default_heap"] = part1("default")
    libc = ctypes.CDLL(None)
    libc.mallopt(M_TRIM_THRESHOLD, 256 << 20)
    libc.mallopt(M_MMAP_THRESHOLD, 256 << 20)
    results["warm_heap"] = part1("warm")
    results["scaling_warm_heap"] = part2()

    out = ROOT / "bench/results/store.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=2) + "\n")
    print(f"results: {out.relative_to(ROOT)}")


if __name__ == "__main__":
    sys.exit(main())
