#!/usr/bin/env python3
"""What the LSL bridge costs: a module of float32 channels relayed from the simulated hub to an
LSL inlet by ``python -m plovan.sdk.lsl``, against a plain pylsl outlet pushing the same chunks.

Three processes per run: the simulated hub (this file with --hub: a module ``wide`` of C Number
fields at R Hz; channel 0 carries the sample's index, the others noise, sent every 10 ms), the
process under test, and this one reading the LSL stream with an inlet (pull_chunk into a
preallocated array). The process under test is either

    bridge   python -m plovan.sdk.lsl URL wide --seconds S (WebSocket, decoding, the stream's
             buffer, the clock, one LSL push per read)
    outlet   this file with --outlet: a pylsl outlet pushing pre-built chunks of the same shape
             every 10 ms, in the pieces the hub sends them in, each sample with its time on
             local_clock(), as the bridge pushes them (what the bridge costs beyond LSL itself)
    outlet1  the same, each chunk with one time (LSL deduces the others from the nominal rate:
             liblsl's cheaper call, which the bridge cannot use, its samples having their own times)

Reported per configuration: the CPU of the process under test in the steady part of the run (user
+ system of all its threads, from one second after the first sample to half a second before the
end, so that start-up is left out; the whole run's CPU seconds beside it) and its ratio to the
outlet's (goal: the bridge at most 1.3 times the bare outlet), samples lost at the inlet (indices
missing between the first and the last received; goal 0), and the latency from the hub's send of an update (or the outlet's push) to the inlet's
pull that delivered its last sample, p50 and p99. CLOCK_MONOTONIC is shared by the processes.

    .venv/bin/python bench/lsl_bridge.py [--seconds 30] [--configs 64x1000,256x10000] [--out PATH]

Results go to bench/results/lsl_bridge.json (or --out). Needs pylsl.
"""
from __future__ import annotations

import argparse
import ctypes
import datetime
import json
import os
import platform
import select
import subprocess
import sys
import time
from typing import Any, Dict, List, Optional, Tuple

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "results", "lsl_bridge.json")
MODULE = "urn:plovan.dev/module/simdev1/wide"
BLOCK_S = 0.01
TIMEOUT = 10.0


# -- the hub process ---------------------------------------------------------------------------

def hub_main(channels: int, rate: float, log_path: str) -> None:
    """A simulated hub with the module `wide`; logs (send time ns, last sample index) per update to
    `log_path` when its standard input ends."""
    import asyncio

    from plovan.sdk import simhub

    from plovan.sdk.sim import wire

    sent: List[Tuple[int, int]] = []
    noise = np.random.default_rng(1).standard_normal((channels, 4096)).astype(np.float32)

    class Wide(simhub.SimModule):
        def columns(self, t: np.ndarray, wanted: list) -> list:
            idx = np.rint(t * self.rate_hz).astype(np.int64)
            at = int(idx[0]) % 3072
            cols = [wire.number_column(idx.astype(np.float32))]
            cols += [wire.number_column(noise[c, at:at + idx.size]) for c in range(1, len(wanted))]
            sent.append((time.monotonic_ns(), int(idx[-1])))
            return cols

    async def run() -> None:
        hub = simhub.SimHub(quiet=True)
        fields = [wire.Field(f"urn:plovan.dev/field/simdev1/wide/c{i}", f"c{i}", "uV") for i in range(channels)]
        hub.modules[MODULE] = Wide("simdev1", "wide", rate, fields)
        port = await hub.start("127.0.0.1", 0)
        print(port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
        await hub.close()

    asyncio.run(run())
    with open(log_path, "w") as f:
        json.dump(sent, f)


# -- the bare outlet process -------------------------------------------------------------------

def outlet_main(channels: int, rate: float, seconds: float, log_path: str, stamps: str) -> None:
    """A pylsl outlet like the bridge's, pushing pre-built chunks of the hub's shape every 10 ms:
    `stamps` "each" gives every sample its time, as the bridge does (the newest now, the others
    at the nominal rate before it); "one" gives the chunk one time and lets LSL deduce the rest."""
    import pylsl

    info = pylsl.StreamInfo("wide", "wide", channels, rate, "float32", MODULE)
    outlet = pylsl.StreamOutlet(info)
    per_block = int(round(rate * BLOCK_S))
    per_push = (65536 - 1024) // (8 + 8 * channels)  # the samples of one of the hub's data updates
    noise = np.random.default_rng(1).standard_normal((4096, channels)).astype(np.float32)
    blocks = [np.ascontiguousarray(noise[i * per_block % 3072:][:per_block]) for i in range(16)]
    before = -np.arange(per_block, dtype=np.float64)[::-1] / rate  # each sample's time before the newest
    print("ready", flush=True)
    select.select([sys.stdin], [], [], TIMEOUT)  # the inlet is connected
    sys.stdin.readline()
    sent: List[Tuple[int, int]] = []
    start = time.monotonic()
    k = 0
    while time.monotonic() - start < seconds:
        block = blocks[k % len(blocks)]
        block[:, 0] = np.arange(k * per_block, (k + 1) * per_block, dtype=np.float32)
        for at in range(0, per_block, per_push):  # in the pieces the hub sends
            piece = block[at:at + per_push]
            if stamps == "each":  # liblsl's call with an array of times, as the bridge makes it (no list)
                times = pylsl.local_clock() + before[-len(piece):]
                code = outlet.do_push_chunk_n(outlet.obj, ctypes.c_void_p(piece.ctypes.data), ctypes.c_ulong(piece.size),
                                              ctypes.c_void_p(times.ctypes.data), ctypes.c_int(1))
                if code < 0:
                    raise RuntimeError(f"liblsl refused the push ({code})")
            else:
                outlet.push_chunk(piece, pylsl.local_clock())
            sent.append((time.monotonic_ns(), k * per_block + at + len(piece) - 1))
        k += 1
        time.sleep(max(0.0, start + k * BLOCK_S - time.monotonic()))
    time.sleep(0.5)  # the inlet takes the rest
    with open(log_path, "w") as f:
        json.dump(sent, f)


# -- this process: the inlet -------------------------------------------------------------------

def child_cpu_s(proc: subprocess.Popen) -> Tuple[float, int]:
    """Waits for `proc` and returns (its user + system CPU seconds, exit status)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, proc.returncode


def cpu_s(pid: int) -> float:
    """User + system CPU seconds of process `pid` so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SteadyCpu:
    """The CPU seconds a process uses in the steady part of a run: from one second after the
    first sample to half a second before the run's end (start-up and shut-down left out)."""

    def __init__(self, pid: int, seconds: float) -> None:
        self.pid, self.seconds = pid, seconds
        self.t0: Optional[float] = None
        self.first: Optional[Tuple[float, float]] = None
        self.last: Optional[Tuple[float, float]] = None

    def tick(self) -> None:
        now = time.monotonic()
        if self.t0 is None:
            self.t0 = now
        elapsed = now - self.t0
        if elapsed < 1.0 or elapsed > self.seconds - 0.5:
            return
        try:
            mark = (now, cpu_s(self.pid))
        except OSError:
            return
        if self.first is None:
            self.first = mark
        self.last = mark

    @property
    def fraction(self) -> Optional[float]:
        """CPU seconds per second of the steady part."""
        if self.first is None or self.last is None or self.last[0] - self.first[0] < 1.0:
            return None
        return (self.last[1] - self.first[1]) / (self.last[0] - self.first[0])


def pull(inlet: Any, channels: int, seconds: float, cpu: SteadyCpu) -> Tuple[np.ndarray, np.ndarray]:
    """(sample indices, pull time ns per sample) of what arrives within `seconds`, until nothing
    more comes for a second. A pull with a timeout waits for a full buffer, so this waits for one
    sample, then takes what is there without waiting."""
    dest = np.empty((8192, channels), dtype=np.float32)
    idx: List[np.ndarray] = []
    at: List[np.ndarray] = []
    end = time.monotonic() + seconds + TIMEOUT
    quiet_since = time.monotonic()
    while time.monotonic() < end:
        sample, t = inlet.pull_sample(timeout=0.05)
        if t is None:
            if idx and time.monotonic() - quiet_since > 1.0:
                break
            continue
        _, ts = inlet.pull_chunk(timeout=0.0, max_samples=8192, dest_obj=dest)
        now = time.monotonic_ns()
        cpu.tick()
        n = len(ts)
        idx.append(np.r_[int(sample[0]), dest[:n, 0].astype(np.int64)])
        at.append(np.full(n + 1, now, dtype=np.int64))
        quiet_since = time.monotonic()
    if not idx:
        return np.empty(0, np.int64), np.empty(0, np.int64)
    return np.concatenate(idx), np.concatenate(at)


def analyse(idx: np.ndarray, at: np.ndarray, sent: List[Tuple[int, int]]) -> Dict[str, Any]:
    out: Dict[str, Any] = {"received": int(idx.size)}
    if idx.size == 0:
        return out
    first, last = int(idx[0]), int(idx[-1])
    out["lost"] = int((last - first + 1) - np.unique(idx).size)
    out["duplicates"] = int(idx.size - np.unique(idx).size)
    out["out_of_order"] = int(np.count_nonzero(np.diff(idx) < 0))
    # per update: the pull that delivered its last sample
    newest = np.maximum.accumulate(idx)
    lat = []
    for send_ns, last_idx in sent:
        if last_idx < first or last_idx > last:
            continue
        k = int(np.searchsorted(newest, last_idx))
        if k < newest.size:
            lat.append(int(at[k]) - send_ns)
    if lat:
        lat_us = np.sort(np.asarray(lat)) / 1000
        out["latency_us"] = {"p50": round(float(np.percentile(lat_us, 50)), 1),
                             "p99": round(float(np.percentile(lat_us, 99)), 1), "updates": len(lat)}
    return out


def run_config(channels: int, rate: float, seconds: float, tmp: str,
               bridge_args: Optional[List[str]] = None) -> Dict[str, Any]:
    import pylsl

    result: Dict[str, Any] = {"channels": channels, "rate_hz": rate, "seconds": seconds}
    hub_log = os.path.join(tmp, f"hub-{channels}.json")
    hub = subprocess.Popen([sys.executable, __file__, "--hub", str(channels), str(rate), hub_log],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([hub.stdout], [], [], TIMEOUT)
        port = int(hub.stdout.readline()) if ready else 0  # type: ignore[union-attr]
        if not port:
            raise RuntimeError("the hub did not start")
        url = f"ws://127.0.0.1:{port}/"

        # the bridge
        bridge = subprocess.Popen([sys.executable, "-m", "plovan.sdk.lsl", url, MODULE, "--seconds", str(seconds),
                                   "--quiet", *(bridge_args or [])], stderr=subprocess.PIPE, text=True)
        infos = pylsl.resolve_byprop("source_id", MODULE, timeout=TIMEOUT)
        if not infos:
            bridge.kill()
            raise RuntimeError("no outlet from the bridge")
        inlet = pylsl.StreamInlet(infos[0], max_buflen=60)
        inlet.open_stream(timeout=TIMEOUT)
        steady = SteadyCpu(bridge.pid, seconds)
        idx, at = pull(inlet, channels, seconds, steady)
        err = bridge.stderr.read() if bridge.stderr else ""  # type: ignore[union-attr]
        cpu, code = child_cpu_s(bridge)
        del inlet
        hub.stdin.close()  # type: ignore[union-attr]
        hub.wait(TIMEOUT)
        with open(hub_log) as f:
            sent = [tuple(x) for x in json.load(f)]
        result["bridge"] = {"cpu_s": round(cpu, 3), "steady_cpu": steady.fraction, "exit": code,
                            **analyse(idx, at, sent),  # type: ignore[arg-type]
                            "summary": err.strip().splitlines()[-1:] if err else []}
    finally:
        if hub.poll() is None:
            hub.kill()
            hub.wait(TIMEOUT)

    # the bare outlet, the same shape: the same chunks with the samples' times, and with one time each
    for who, stamps in (("outlet", "each"), ("outlet1", "one")):
        result[who] = run_outlet(channels, rate, seconds, tmp, stamps)
    b, o = result["bridge"]["steady_cpu"], result["outlet"]["steady_cpu"]
    result["cpu_ratio"] = round(b / o, 2) if b and o else None
    o1 = result["outlet1"]["steady_cpu"]
    result["cpu_ratio_one_time"] = round(b / o1, 2) if b and o1 else None
    return result


def run_outlet(channels: int, rate: float, seconds: float, tmp: str, stamps: str) -> Dict[str, Any]:
    import pylsl

    out_log = os.path.join(tmp, f"outlet-{channels}-{stamps}.json")
    outlet = subprocess.Popen([sys.executable, __file__, "--outlet", str(channels), str(rate), str(seconds), out_log,
                               stamps], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        outlet.stdout.readline()  # type: ignore[union-attr]
        infos = pylsl.resolve_byprop("source_id", MODULE, timeout=TIMEOUT)
        inlet = pylsl.StreamInlet(infos[0], max_buflen=60)
        inlet.open_stream(timeout=TIMEOUT)
        outlet.stdin.write("go\n")  # type: ignore[union-attr]
        outlet.stdin.flush()  # type: ignore[union-attr]
        steady = SteadyCpu(outlet.pid, seconds)
        idx, at = pull(inlet, channels, seconds, steady)
        cpu, code = child_cpu_s(outlet)
        del inlet
        with open(out_log) as f:
            sent = [tuple(x) for x in json.load(f)]
        return {"cpu_s": round(cpu, 3), "steady_cpu": steady.fraction, "exit": code,
                **analyse(idx, at, sent)}  # type: ignore[arg-type]
    finally:
        if outlet.poll() is None:
            outlet.kill()


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=30.0, help="seconds per run (default 30)")
    p.add_argument("--configs", default="64x1000,256x10000", help="CHANNELSxRATE, comma-separated")
    p.add_argument("--coalesce-ms", type=float, default=None,
                   help="the bridge's --coalesce-ms (default: the bridge's own)")
    p.add_argument("--out", default=DEFAULT_OUT, help="the JSON results file")
    args = p.parse_args(argv)
    import tempfile

    configs = [tuple(float(x) for x in c.split("x")) for c in args.configs.split(",") if c]
    results = []
    print(f"lsl_bridge: {os.cpu_count()} CPUs, Python {platform.python_version()}, load {os.getloadavg()[0]:.2f}")
    print(f"{'config':>14} {'who':>7} {'CPU %':>7} {'ratio':>6} {'all s':>6} {'received':>9} {'lost':>5} "
          f"{'p50 us':>8} {'p99 us':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for channels, rate in configs:
            r = run_config(int(channels), rate, args.seconds, tmp,
                           [] if args.coalesce_ms is None else ["--coalesce-ms", str(args.coalesce_ms)])
            results.append(r)
            ratios = {"bridge": r["cpu_ratio"], "outlet": 1.0,
                      "outlet1": round(r["outlet1"]["steady_cpu"] / r["outlet"]["steady_cpu"], 2)
                      if r["outlet1"]["steady_cpu"] and r["outlet"]["steady_cpu"] else None}
            for who in ("bridge", "outlet", "outlet1"):
                x = r[who]
                lat = x.get("latency_us", {})
                print(f"{int(channels):>5} ch {rate:>6g} Hz {who:>7} {100 * (x['steady_cpu'] or float('nan')):7.2f} "
                      f"{ratios[who] or float('nan'):6.2f} {x['cpu_s']:6.2f} "
                      f"{x['received']:9d} "
                      f"{x.get('lost', -1):5d} {lat.get('p50', float('nan')):8.1f} {lat.get('p99', float('nan')):8.1f}")
    goals = {f"{r['channels']}x{r['rate_hz']:g}: bridge CPU <= 1.3x outlet": (r["cpu_ratio"] or 99) <= 1.3
             for r in results}
    goals.update({f"{r['channels']}x{r['rate_hz']:g}: no samples lost": r["bridge"].get("lost") == 0 for r in results})
    print("goals: " + ", ".join(f"{k}: {'met' if v else 'MISSED'}" for k, v in goals.items()))
    report = {"bench": "lsl_bridge", "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
              "host": {"cpu_count": os.cpu_count(), "python": platform.python_version(), "load": os.getloadavg()},
              "seconds": args.seconds, "results": results, "goals": goals}
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    print(f"results: {args.out}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--hub"]:
        hub_main(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif sys.argv[1:2] == ["--outlet"]:
        outlet_main(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6])
    else:
        sys.exit(main())
