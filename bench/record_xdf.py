#!/usr/bin/env python3
"""What the recorder costs writing XDF against writing HDF5, in the same run: a module of C float32
channels at R Hz from the simulated hub (``python -m plovan.sdk.simhub --channels C --rate R``, one
process for the whole run), recorded for S seconds by ``python -m plovan.sdk.record ... --out
FILE.xdf`` and ``--out FILE.h5`` in turn (XDF first in odd rounds, HDF5 first in even ones).

Reported per recording: the recorder process's CPU (user + system of all its threads): over the
whole process (start-up and imports included, from wait4) and in the steady part (from two
seconds after its start to its last reading a few tenths of a second before it ended, from
/proc), as a fraction of one core; the samples in the file; samples lost (the summary's
``dropped`` plus the samples missing between consecutive timestamps in the file); the file's
size; the whole process's CPU per sample (the hub may not keep up with R Hz on a busy machine,
and the two formats then see different numbers of samples). Per format the median of the rounds,
and the ratio XDF / HDF5 of the medians (goal: XDF at most 1.0, 0 samples lost).

    .venv/bin/python bench/record_xdf.py [--seconds 15] [--channels 256] [--rate 10000]
                                         [--rounds 3] [--out PATH]

Results go to bench/results/record_xdf.json (or --out). Needs h5py and pyxdf (to count the
samples of the XDF files).
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "results", "record_xdf.json")
MODULE = "urn:plovan.dev/module/simdev1/analog"
TIMEOUT = 20.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def cpu_s(pid: int) -> Optional[float]:
    """User + system CPU seconds of process `pid` so far, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def start_hub(channels: int, rate: float) -> Tuple[subprocess.Popen, str]:
    port = free_port()
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([sys.executable, "-m", "plovan.sdk.simhub", "--port", str(port), "--channels",
                             str(channels), "--rate", str(rate)], stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + TIMEOUT
    while True:
        log.seek(0)
        if b"listening on" in log.read():
            return proc, f"ws://127.0.0.1:{port}/"
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the simulated hub did not start")
        time.sleep(0.05)


def samples_of(path: str) -> Tuple[int, int]:
    """(samples in the file, samples missing between its consecutive timestamps)."""
    if path.endswith(".xdf"):
        import pyxdf

        streams, _ = pyxdf.load_xdf(path, synchronize_clocks=False, dejitter_timestamps=False)
        ts = np.concatenate([s["time_stamps"] for s in streams if s["info"]["name"][0] == "analog"])
        steps = np.rint(np.diff(ts) * 1e6).astype(np.int64)  # hub time in seconds of microsecond ticks
    else:
        import h5py

        with h5py.File(path, "r") as f:
            ts = f["simdev1/analog/timestamps"][:].astype(np.int64)
        steps = np.diff(ts)
    period = int(np.median(steps)) if steps.size else 1
    missing = int(np.sum(np.maximum(0, np.rint(steps / period).astype(np.int64) - 1)))
    return int(ts.size), missing


def record_once(url: str, out: str, seconds: float) -> Dict[str, Any]:
    started = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "plovan.sdk.record", url, MODULE, "--seconds", str(seconds),
                             "--out", out, "--quiet", "--timestamp-unit", "us"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first: Optional[Tuple[float, float]] = None
    last: Optional[Tuple[float, float]] = None
    deadline = started + seconds + 60
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)  # the process's own rusage when it ends
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            break
        now = time.monotonic()
        if now > deadline:
            proc.kill()
        used = cpu_s(proc.pid)
        if used is not None:
            if first is None and now - started >= 2.0:
                first = (now, used)
            elif first is not None:
                last = (now, used)
        time.sleep(0.1)
    stdout, stderr = proc.communicate(timeout=TIMEOUT)
    total = usage.ru_utime + usage.ru_stime
    text = stdout.decode()
    if proc.returncode != 0:
        raise RuntimeError(f"the recorder exited with {proc.returncode}: {stderr.decode()[-2000:]}")
    dropped = int(re.search(r"(\d+) dropped", text).group(1))  # type: ignore[union-attr]
    samples, missing = samples_of(out)
    steady = (last[1] - first[1]) / (last[0] - first[0]) if first and last and last[0] > first[0] else float("nan")
    return {"cpu_s": total, "steady_core": steady, "whole_core": total / (time.monotonic() - started),
            "samples": samples, "us_per_sample": total / samples * 1e6 if samples else float("nan"),
            "lost": dropped + missing, "dropped": dropped, "missing": missing,
            "bytes": os.path.getsize(out)}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=15.0)
    p.add_argument("--channels", type=int, default=256)
    p.add_argument("--rate", type=float, default=10000.0)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--out", default=DEFAULT_OUT)
    args = p.parse_args()
    hub, url = start_hub(args.channels, args.rate)
    runs: Dict[str, List[Dict[str, Any]]] = {"xdf": [], "h5": []}
    try:
        with tempfile.TemporaryDirectory(prefix="record_xdf_") as tmp:
            for r in range(args.rounds):
                for fmt in (("xdf", "h5") if r % 2 == 0 else ("h5", "xdf")):
                    out = os.path.join(tmp, f"rec{r}.{fmt}")
                    got = record_once(url, out, args.seconds)
                    os.unlink(out)
                    runs[fmt].append(got)
                    print(f"round {r + 1} {fmt:>3}: steady {got['steady_core'] * 100:5.1f} % of a core, whole process "
                          f"{got['cpu_s']:.2f} s CPU ({got['whole_core'] * 100:.1f} %), {got['samples']} samples, "
                          f"{got['us_per_sample']:.2f} us/sample, {got['lost']} lost, {got['bytes'] / 1e6:.1f} MB",
                          flush=True)
    finally:
        hub.kill()
        hub.wait(TIMEOUT)
    keys = ("steady_core", "cpu_s", "us_per_sample", "samples", "lost", "bytes")
    med = {fmt: {k: statistics.median(r[k] for r in rs) for k in keys} for fmt, rs in runs.items()}
    ratio = {k: med["xdf"][k] / med["h5"][k] for k in ("steady_core", "cpu_s", "us_per_sample")}
    print(f"medians: XDF steady {med['xdf']['steady_core'] * 100:.1f} % vs HDF5 {med['h5']['steady_core'] * 100:.1f} % "
          f"of a core (XDF / HDF5 = {ratio['steady_core']:.2f}); whole process {med['xdf']['cpu_s']:.2f} s vs "
          f"{med['h5']['cpu_s']:.2f} s ({ratio['cpu_s']:.2f}), {med['xdf']['us_per_sample']:.2f} vs "
          f"{med['h5']['us_per_sample']:.2f} us per sample ({ratio['us_per_sample']:.2f}); "
          f"lost {med['xdf']['lost']:.0f} vs {med['h5']['lost']:.0f}")
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                   "machine": {"platform": platform.platform(), "cpus": os.cpu_count(),
                               "load": os.getloadavg()},
                   "config": vars(args), "runs": runs, "medians": med, "ratio_xdf_over_h5": ratio}, f, indent=1)
    return 0 if all(r["lost"] == 0 for rs in runs.values() for r in rs) else 1


if __name__ == "__main__":
    sys.exit(main())
