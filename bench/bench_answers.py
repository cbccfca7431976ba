"""Command answers from Python: decoding a text frame into a Response (`decode_answer` of the test
extension: the session's decoder, then the response thread's conversion), beside Python's json.loads
of the same texts in the same run.

Two answers: "TovaskLaserPattern" (27,648 numbers, about 100 KB; goal: at least 3x faster than
json.loads) and a small "Float". The test entry copies its text argument into a native buffer first
(the session reads the frame from the socket instead); that copy is timed on its own, with a text of
the same length that the decoder rejects at its first byte, and shown beside the whole call.
Timed bodies alternate round by round; each figure is the best round (the machine is shared).

Run: PYTHONPATH=build/dev/testmod .venv/bin/python bench/bench_answers.py
"""
from __future__ import annotations

import gc
import json
import platform
import random
import sys

import _sdk_testing as testing
from timing import ROOT, build_type, per_call

ID = "6f1c2a9e-0b7d-4e55-9a31-c4d2e8f07b16"
GOAL = 3.0


def laser_pattern_answer() -> bytes:
    rng = random.Random(7)
    pattern = ",".join(str(rng.randrange(256)) for _ in range(27648))
    return ('{"Response":{"id":"%s","response_data":{"TovaskLaserPattern":{"pattern_configuration":3,'
            '"pattern_length":27648,"laser_pattern":[%s]}}}}' % (ID, pattern)).encode()


def float_answer() -> bytes:
    return ('{"Response":{"id":"%s","response_data":{"Float":1.5}}}' % ID).encode()


def measure(name: str, data: bytes, expected) -> dict:
    text = data.decode()
    assert testing.decode_answer(data).response_data == expected
    assert json.loads(text)["Response"]["id"] == ID
    rejected = b"]" * len(data)  # same length, refused at the first byte
    assert testing.decode_answer(rejected) is None
    bodies = {
        "decode_answer": lambda: testing.decode_answer(data),
        "json_loads_str": lambda: json.loads(text),
        "json_loads_bytes": lambda: json.loads(data),
        "rejected_same_length": lambda: testing.decode_answer(rejected),
        "rejected_empty": lambda: testing.decode_answer(b"]"),
    }
    iterations = max(20, min(20000, 20_000_000 // len(data)))
    times = {k: [] for k in bodies}
    for _ in range(15):
        for k, body in bodies.items():
            times[k].append(per_call(body, iterations))
    best = {k: min(v) * 1e6 for k, v in times.items()}
    copy = best["rejected_same_length"] - best["rejected_empty"]
    r = {
        "answer": name,
        "text_bytes": len(data),
        "decode_answer_us": best["decode_answer"],
        "text_argument_copy_us": copy,
        "decode_without_argument_copy_us": best["decode_answer"] - copy,
        "json_loads_str_us": best["json_loads_str"],
        "json_loads_bytes_us": best["json_loads_bytes"],
    }
    r["speedup_over_json_loads"] = {
        "whole_call": r["json_loads_str_us"] / r["decode_answer_us"],
        "without_argument_copy": r["json_loads_str_us"] / r["decode_without_argument_copy_us"],
    }
    print(f"\n{name}: {len(data)} bytes")
    for label, key in [("decode_answer, whole call", "decode_answer_us"),
                       ("  of it: text argument copy", "text_argument_copy_us"),
                       ("  decode + Response (the rest)", "decode_without_argument_copy_us"),
                       ("json.loads(str)", "json_loads_str_us"), ("json.loads(bytes)", "json_loads_bytes_us")]:
        print(f"  {label:<31} {r[key]:10.2f} us {len(data) / r[key]:8.1f} MB/s")
    s = r["speedup_over_json_loads"]
    print(f"  faster than json.loads(str): {s['whole_call']:.2f}x whole call, "
          f"{s['without_argument_copy']:.2f}x without the argument copy")
    return r


def main() -> None:
    gc.disable()
    print(f"python {platform.python_version()}; dev build: {build_type()}")
    large = measure("TovaskLaserPattern", laser_pattern_answer(), "Success")
    small = measure("Float", float_answer(), 1.5)
    met = large["speedup_over_json_loads"]["whole_call"] >= GOAL
    print(f"\ngoal: TovaskLaserPattern >= {GOAL:.1f}x faster than json.loads: "
          f"{large['speedup_over_json_loads']['whole_call']:.2f}x ({'met' if met else 'NOT met'})")
    out = ROOT / "bench/results/answers.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({
        "python": platform.python_version(), "build": build_type(), "machine": platform.machine(),
        "goal_speedup_min": GOAL, "goal_met": met, "answers": [large, small],
    }, indent=2) + "\n")
    print(f"results: {out.relative_to(ROOT)}")


if __name__ == "__main__":
    sys.exit(main())
