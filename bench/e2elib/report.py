"""The report of the end-to-end benchmark: the tables it prints, the goals against their bounds, and
the JSON results."""
from __future__ import annotations

import datetime
import json
import os
import platform
import statistics

import numpy as np

from .common import DEFAULT_UPDATES, LATE_SEND_NS, SHAPES
from .jobs import Paced


def loadavg() -> list[float]:
    return [round(x, 2) for x in os.getloadavg()]


def percentile(sorted_values: list[int], q: float) -> float:
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, round(q / 100 * (len(sorted_values) - 1))))
    return sorted_values[i]


def ratio(x: float | None, y: float | None) -> float | None:
    return round(x / y, 3) if x and y else None


# -- a shape's tables ------------------------------------------------------------------------------

def throughput_header(shape: str, frame_bytes: int, n: int, repeat: int) -> None:
    print(f"\n== {shape}: {SHAPES[shape][0]} float32 column(s) x {SHAPES[shape][1]} samples, "
          f"{frame_bytes} bytes per frame, {n} updates, {repeat} run(s) each   load {loadavg()}")
    print(f"{'client':10} {'updates/s':>12} {'MB/s':>9}   runs (updates/s)")


def failed(client: str, e: BaseException) -> None:
    print(f"{client:10} FAILED {type(e).__name__}: {e}")


def throughput_row(client: str, rates: list[float], cpu: list[dict], rss: list[float], frame_bytes: int) -> dict:
    """One client's floods as one row (the median run; the CPU per update of that run), printed."""
    med = statistics.median(rates)
    row: dict = {"updates_per_s": round(med), "mb_per_s": round(med * frame_bytes / 1e6, 2),
                 "runs": [round(r) for r in rates],
                 "cpu_us_per_update": cpu[rates.index(statistics.median_low(rates))],
                 "peak_rss_mb": max(rss, default=None)}
    print(f"{client:10} {med:12,.0f} {med * frame_bytes / 1e6:9.1f}   {', '.join(f'{r:,.0f}' for r in rates)}"
          f"   peak RSS {max(rss, default=float('nan')):.1f} MB")
    used = row["cpu_us_per_update"]
    if used:
        print(f"{'':10} CPU us/update: " + ", ".join(f"{k} {v:.2f}" for k, v in used.items()))
    return row


def throughput_ratios(throughput: dict) -> dict:
    tp = {k: v["updates_per_s"] for k, v in throughput.items()}
    ratios: dict = {}
    for a in ("a_simple", "a_queue"):
        for other in ("p", "b", "b2", "c"):
            ratios[f"{a}/{other}"] = ratio(tp.get(a), tp.get(other))
    ratios["s/p"] = ratio(tp.get("s"), tp.get("p"))
    ratios["s/a_simple"] = ratio(tp.get("s"), tp.get("a_simple"))
    ratios["s/l"] = ratio(tp.get("s"), tp.get("l"))
    print("ratios: " + ", ".join(f"{k} {v:.2f}" for k, v in ratios.items() if v is not None))
    return ratios


def latency_header(args) -> None:
    print(f"latency at {args.rate:g} Hz, {args.latency_updates} updates after {args.warmup} warm-up, "
          f"{args.repeat} run(s) each, send to consumer (us), each figure the median of the runs; "
          f"CPU of this process from the first update to the last   load {loadavg()}")
    print(f"{'client':10} {'p50':>8} {'p90':>8} {'p99':>8} {'p99.9':>8} {'max':>8}   "
          f"{'p99 on time':>11} {'CPU s':>7} {'us/upd':>7}   p50 of each run")


def latency_table_row(client: str, runs: list[dict]) -> dict:
    """One client's paced runs as one row (median_row), printed."""
    row = median_row(runs)
    print(f"{client:10} {row['p50_us']:8.1f} {row['p90_us']:8.1f} {row['p99_us']:8.1f} "
          f"{row['p999_us']:8.1f} {row['max_us']:8.1f}   {row['p99_on_time_us']:11.1f} "
          f"{fmt(row['cpu_s'], 7, 3)} {fmt(row['cpu_us_per_update'], 7, 1)}   "
          f"{', '.join(f'{x:.1f}' for x in row['p50_runs_us'])}   "
          f"({row['sent_late']} of {row['samples']} sent late)")
    return row


def latency_ratios(latency: dict) -> tuple[dict, dict]:
    """The p50 and p99 ratios, and those of the CPU per update, printed."""
    lat = {k: v["p50_us"] for k, v in latency.items()}
    ratios = {f"{a}/p": ratio(lat.get(a), lat.get("p")) for a in ("a_simple", "a_queue")}
    ratios["s/p"] = ratio(lat.get("s"), lat.get("p"))
    ratios["s/c"] = ratio(lat.get("s"), lat.get("c"))
    p99 = {k: v["p99_us"] for k, v in latency.items()}
    ratios["p99 s/c"] = ratio(p99.get("s"), p99.get("c"))
    cpu = {k: v["cpu_us_per_update"] for k, v in latency.items()}
    cpu_ratios = {f"s/{other}": ratio(cpu.get("s"), cpu.get(other)) for other in ("p", "a_simple", "c", "l")}
    print("p50 ratios: " + ", ".join(f"{k} {v:.3f}" for k, v in ratios.items() if v is not None))
    print("CPU per update ratios: " + ", ".join(f"{k} {v:.3f}" for k, v in cpu_ratios.items() if v is not None))
    return ratios, cpu_ratios


# -- the rows --------------------------------------------------------------------------------------


def latency_row(paced: Paced, warmup: int) -> dict:
    """The percentiles of one paced run, past its warm-up."""
    samples = list(zip(paced.latencies, paced.sender_late))[warmup:]
    lat = sorted(x for x, _ in samples)
    on_time = sorted(x for x, late in samples if late < LATE_SEND_NS)
    row: dict = {name: round(percentile(lat, q) / 1000, 1)
                 for name, q in (("p50_us", 50), ("p90_us", 90), ("p99_us", 99), ("p999_us", 99.9), ("max_us", 100))}
    row["samples"] = len(lat)
    row["over_1ms"] = sum(x > 1_000_000 for x in lat)
    row["p99_on_time_us"] = round(percentile(on_time, 99) / 1000, 1)
    row["sent_late"] = len(lat) - len(on_time)
    usage = paced.usage
    if usage and usage["updates"]:
        row["cpu_s"] = usage["cpu_s"]
        row["cpu_us_per_update"] = round(usage["cpu_s"] * 1e6 / usage["updates"], 2)
        row["cpu_threads"] = usage["threads"]
    else:
        row["cpu_s"] = row["cpu_us_per_update"] = None
    return row


MEDIAN_KEYS = ("p50_us", "p90_us", "p99_us", "p999_us", "p99_on_time_us", "cpu_s", "cpu_us_per_update")


def median_row(runs: list[dict]) -> dict:
    """One client's latency runs as one row: each percentile and the CPU the median of the runs, the
    worst latency the worst of them; the counts summed; the run with the median p50 keeps its
    per-thread CPU."""
    p50s = [r["p50_us"] for r in runs]
    row: dict = {}
    for key in MEDIAN_KEYS:
        values = [r[key] for r in runs if r.get(key) is not None]
        row[key] = round(statistics.median(values), 4) if values else None
    row["max_us"] = max(r["max_us"] for r in runs)
    for key in ("samples", "over_1ms", "sent_late"):
        row[key] = sum(r[key] for r in runs)
    row["p50_runs_us"] = p50s
    row["cpu_us_per_update_runs"] = [r.get("cpu_us_per_update") for r in runs]
    row["cpu_threads"] = runs[p50s.index(statistics.median_low(p50s))].get("cpu_threads")
    return row


def fmt(value: float | None, width: int, digits: int) -> str:
    return f"{value:{width}.{digits}f}" if value is not None else f"{'-':>{width}}"


def goals(results: dict, idle: dict | None, fanout: dict | None) -> list[dict]:
    """The speed goals, each a measured figure (mostly a ratio within this run) against its bound;
    `met` is None when a figure was not measured. The module's own goals are judged on its
    SimpleQueue variant (a_simple)."""
    g: list[dict] = []

    def add(name: str, value: float | None, op: str, bound: float) -> None:
        met = None if value is None else (value <= bound if op == "<=" else value < bound if op == "<"
                                          else value >= bound)
        g.append({"goal": name, "value": value, "op": op, "bound": bound, "met": met})

    def lat(r: dict, client: str, key: str) -> float | None:
        row = r["latency"].get(client)
        return None if not row else row.get(key)

    picows_floor = {"bulk": 1.5, "small": 1.2}
    stream_floor = {"bulk": 2.5, "small": 3}
    for shape, r in results.items():
        if shape not in picows_floor:
            continue
        rt = r["ratios"]
        # the Client's stream reader
        add(f"{shape}: s p50 / c p50 at 1 kHz", ratio(lat(r, "s", "p50_us"), lat(r, "c", "p50_us")), "<=", 1.5)
        add(f"{shape}: s p50 / p p50 at 1 kHz", ratio(lat(r, "s", "p50_us"), lat(r, "p", "p50_us")), "<=", 1)
        add(f"{shape}: s p99 / c p99 at 1 kHz", ratio(lat(r, "s", "p99_us"), lat(r, "c", "p99_us")), "<=", 2)
        add(f"{shape}: s CPU/update / p's at 1 kHz",
            ratio(lat(r, "s", "cpu_us_per_update"), lat(r, "p", "cpu_us_per_update")), "<=", 0.5)
        add(f"{shape}: s/p updates/s (flood)", rt.get("s/p"), ">=", stream_floor[shape])
        # the module with a SimpleQueue
        add(f"{shape}: a_simple/p updates/s", rt.get("a_simple/p"), ">=", picows_floor[shape])
        add(f"{shape}: a_queue/p updates/s", rt.get("a_queue/p"), ">=", 1)
        add(f"{shape}: a_simple p50 / p p50 at 1 kHz",
            ratio(lat(r, "a_simple", "p50_us"), lat(r, "p", "p50_us")), "<=", 1)
        add(f"{shape}: a_simple/b updates/s", rt.get("a_simple/b"), ">=", 1)
        add(f"{shape}: a_simple/b2 updates/s", rt.get("a_simple/b2"), ">=", 3)
        if shape == "bulk":
            add("bulk: a_simple/c updates/s (bytes)", rt.get("a_simple/c"), ">=", 0.3)
        add(f"{shape}: a_simple p99 at 1 kHz (ms)", _ms(lat(r, "a_simple", "p99_us")), "<", 1)
        add(f"{shape}: a_simple p99 at 1 kHz, frames sent on time (ms)",
            _ms(lat(r, "a_simple", "p99_on_time_us")), "<", 1)
    if idle is not None:
        client = idle.get("client")
        add("idle Client: % of a core", client and client["core_percent"], "<", 0.1)
    if fanout is not None:
        add(f"{fanout['conns']} connections' CPU / one's", fanout.get("cpu_ratio"), "<=", fanout["conns"])
    return g


def _ms(us: float | None) -> float | None:
    return None if us is None else round(us / 1000, 3)


def print_summary(met: list[dict]) -> None:
    verdict = {True: "met", False: "MISSED", None: "not measured"}
    width = max((len(x["goal"]) for x in met), default=10)
    print(f"\n== summary: the goals in this run (reported, not enforced)\n{'goal':{width}}  {'value':>9}  "
          f"{'bound':>8}  verdict")
    for x in met:
        value = "-" if x["value"] is None else f"{x['value']:.3f}"
        print(f"{x['goal']:{width}}  {value:>9}  {x['op']:>2} {x['bound']:<5g}  {verdict[x['met']]}")


# -- the results file ------------------------------------------------------------------------------

def write_results(path: str, args, shapes: list[str], clients: list[str], skipped: list[str],
                  versions: dict[str, str | None], load_before: list[float], results: dict,
                  idle: dict | None, fanout: dict | None, met: list[dict], failures: list[str]) -> None:
    """The JSON results of the whole run."""
    report = {
        "bench": "e2e",
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "host": {"cpu_count": os.cpu_count(), "machine": platform.machine(), "python": platform.python_version(),
                 "numpy": np.__version__, **versions,
                 "load_before": load_before,
                 "load_after": loadavg()},
        "options": {"shapes": shapes, "updates": args.updates or {s: DEFAULT_UPDATES[s] for s in shapes},
                    "repeat": args.repeat, "latency_updates": args.latency_updates, "warmup": args.warmup,
                    "rate_hz": args.rate, "latency_only": args.latency_only, "clients": clients, "skipped": skipped,
                    "idle_s": args.idle, "fanout_conns": args.fanout, "fanout_s": args.fanout_seconds,
                    "quick": args.quick},
        "notes": {"a": "a_simple (SimpleQueue data queue) is the configuration the goals refer to",
                  "mb_per_s": "WebSocket frame bytes (header included) of the data updates"},
        "shapes": results,
        "idle": idle,
        "fanout": fanout,
        "goals": {x["goal"]: x["met"] for x in met},
        "summary": met,
        "failures": failures,
    }
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
