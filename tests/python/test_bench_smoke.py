"""The end-to-end benchmark still runs: a short run exits 0 and writes its results as JSON.

Speed is not judged here (bench/e2e.py reports it); only that every client completed its runs."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench" / "e2e.py"


@pytest.mark.native_speed("the quick run of every client with its sender process takes over its 60 s emulated")
@pytest.mark.timeout(90)  # the run's own limit (60 s) fires first
def test_quick_run_writes_results(tmp_path):
    out = tmp_path / "e2e.json"
    proc = subprocess.run([sys.executable, str(BENCH), "--quick", "--out", str(out)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]

    report = json.loads(out.read_text())
    assert report["failures"] == []
    host = report["host"]
    assert host["cpu_count"] >= 1 and host["python"] and host["numpy"] and report["date"]
    ran = set(report["options"]["clients"])
    assert {"a_queue", "a_simple", "c"} <= ran
    assert ran | set(report["options"]["skipped"]) == {"a_queue", "a_simple", "b", "b2", "p", "c", "s", "l"}
    for shape in ("bulk", "small"):
        result = report["shapes"][shape]
        assert set(result["throughput"]) == ran
        assert all(t["updates_per_s"] > 0 and t["mb_per_s"] > 0 for t in result["throughput"].values())
        assert all(t["peak_rss_mb"] is None or t["peak_rss_mb"] > 0 for t in result["throughput"].values())
        assert set(result["latency"]) == ran
        assert all(0 < lat["p50_us"] <= lat["p99_us"] for lat in result["latency"].values())
        assert all(lat["cpu_s"] > 0 and lat["cpu_us_per_update"] > 0 for lat in result["latency"].values())
        assert result["ratios"]["a_simple/c"] > 0

    # an idle connection's CPU, of a Client and of a plain connection
    assert {"client", "plain"} <= set(report["idle"])
    assert all(report["idle"][k]["core_percent"] >= 0 for k in ("client", "plain"))
    # the fan-out: every sample of every connection arrived
    fanout = report["fanout"]
    for k in (1, fanout["conns"]):
        run = fanout[f"conns_{k}"]
        assert run["values_lost"] == 0 and run["samples_per_conn"] == [fanout["updates"]] * k
    assert fanout["cpu_ratio"] > 0
    goals = {x["goal"]: x for x in report["summary"]}
    assert goals["idle Client: % of a core"]["value"] is not None
    assert goals["bulk: s p50 / c p50 at 1 kHz"]["value"] is not None


@pytest.mark.parametrize("script", ["e2e.py", "flood_unread.py"])
def test_the_scripts_on_its_parts_start(script):
    """bench/e2e.py and the benchmarks that borrow its sender import its parts (bench/e2elib/)."""
    proc = subprocess.run([sys.executable, str(BENCH.parent / script), "--help"], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("usage: "), proc.stdout


def test_the_clock_fit_study_runs():
    proc = subprocess.run([sys.executable, str(BENCH.parent / "clock_fit.py"), "--runs", "3", "--at", "5",
                           "--wander-ms", "0,0.2", "--refits", "5"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    rows = [line for line in lines[1:] if line.split()[1:2] == ["5s"]]
    refits = [line for line in lines if line.split()[0].endswith("/s")]  # the cost of a refit, per update rate
    assert len(rows) == 2 and len(refits) == 2 and len(lines) == 6, proc.stdout


@pytest.mark.timeout(120)
def test_the_recorder_bench_runs(tmp_path):
    pytest.importorskip("pyxdf")
    pytest.importorskip("h5py")
    out = tmp_path / "record_xdf.json"
    proc = subprocess.run([sys.executable, str(BENCH.parent / "record_xdf.py"), "--seconds", "3", "--rounds", "1",
                           "--channels", "8", "--rate", "1000", "--out", str(out)],
                          capture_output=True, text=True, timeout=110)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    report = json.loads(out.read_text())
    assert set(report["runs"]) == {"xdf", "h5"}
    assert all(r["samples"] > 1000 and r["lost"] == 0 and r["cpu_s"] > 0 for rs in report["runs"].values() for r in rs)
    assert report["ratio_xdf_over_h5"]["cpu_s"] > 0
