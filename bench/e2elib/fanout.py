"""The fan-out section: many connections in one client process (bench/e2e.py --fanout-client), fed
by one sender process (--serve-fanout), against one connection."""
from __future__ import annotations

import json
import select
import subprocess
import sys
import threading
import time

from .common import ENTRY, SHAPES, TIMEOUT, child_json, module_urn
from .cpu import ProcessCpu, name_thread
from .report import loadavg, ratio


def fanout_client_main(url: str, conns: int, n: int) -> None:
    """`e2e.py --fanout-client URL CONNS N`: CONNS Clients in this process, each subscribed to
    fan64 with a thread of its own blocked in read(); prints one JSON line with this process's CPU
    from the subscriptions to the last sample and what each stream received (every sample counted,
    each of the 64 channels in every chunk)."""
    from plovan.sdk import Client

    ncols = SHAPES["fan64"][0]
    clients: list = []
    streams: list = []
    try:
        for _ in range(conns):  # one after the other, as the sender takes them
            clients.append(Client(url + "/sub", timeout=TIMEOUT))
            streams.append(clients[-1].subscribe(module_urn("fan64")))
        got = [0] * conns
        errors: list[str] = []
        done = [threading.Event() for _ in range(conns)]
        release = threading.Event()

        def reader(i: int) -> None:
            name_thread(f"reader-{i}")
            read, count = streams[i].read, 0
            try:
                while count < n:
                    chunk = read(timeout=TIMEOUT)
                    if not chunk:
                        raise TimeoutError(f"no update for {TIMEOUT:g} s")
                    if len(chunk.columns) != ncols:
                        raise ValueError(f"{len(chunk.columns)} channels in a chunk")
                    count += len(chunk)
            except Exception as e:
                errors.append(f"connection {i}: {type(e).__name__}: {e}")
            got[i] = count
            done[i].set()
            release.wait(TIMEOUT)  # alive until its CPU is taken

        cpu = ProcessCpu()
        cpu.begin()
        threads = [threading.Thread(target=reader, args=(i,), name=f"reader-{i}", daemon=True) for i in range(conns)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + n / 100 + 4 * TIMEOUT
        for d in done:
            d.wait(max(0.0, deadline - time.monotonic()))
        result = cpu.end()
        release.set()
        for t in threads:
            t.join(TIMEOUT)
        result.update({"conns": conns, "updates": n, "channels": ncols, "samples_per_conn": got,
                       "dropped": [s.dropped for s in streams], "losses": [c.losses for c in clients],
                       "errors": errors})
    finally:
        for c in clients:
            c.close()
    print(json.dumps(result), flush=True)


def run_fanout(conns: int, rate: float, n: int) -> dict:
    """One fan-out run: a sender process and a client process of their own."""
    proc = subprocess.Popen([sys.executable, ENTRY, "--serve-fanout", str(conns), f"{rate:g}",
                             str(n)], stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        line = proc.stdout.readline() if ready else ""  # type: ignore[union-attr]
        if not line.strip().isdigit():
            raise RuntimeError("the fan-out sender did not start")
        url = f"ws://127.0.0.1:{int(line)}/fan64/{rate:g}/{n}"
        r = child_json(["--fanout-client", url, str(conns), str(n)], n / rate + 8 * TIMEOUT)
        out, _ = proc.communicate(timeout=TIMEOUT)
        lines = out.strip().splitlines()
        if lines:
            r.update(json.loads(lines[-1]))
        return r
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(TIMEOUT)


def bench_fanout(conns: int, seconds: float, rate: float, failures: list[str]) -> dict:
    n = int(seconds * rate)
    ncols = SHAPES["fan64"][0]
    print(f"\n== fan-out: {ncols} float32 channels x 1 sample per update (64 Number fields), {rate:g} Hz, {n} "
          f"updates per connection; 1 connection, then {conns} in one process (a Client and a reader thread "
          f"blocked in read() each); CPU of the client process   load {loadavg()}")
    out: dict = {"shape": "64 Number fields x 1 sample per update", "rate_hz": rate, "updates": n}
    for k in (1, conns):
        try:
            r = run_fanout(k, rate, n)
        except Exception as e:
            failures.append(f"fanout {k}: {type(e).__name__}: {e}")
            print(f"{k:3} conn(s) FAILED {type(e).__name__}: {e}")
            continue
        lost = sum(n - g for g in r["samples_per_conn"]) * ncols
        r["values_lost"] = lost
        if lost or any(r["dropped"]) or r["errors"]:
            failures.append(f"fanout {k}: {lost} values lost, dropped {r['dropped']}, {r['errors'][:2]}")
        out[f"conns_{k}"] = r
        per = ", ".join(f"{name} {t['cpu_s']:.2f}" for name, t in r["threads"].items() if t["cpu_s"] >= 0.005)
        print(f"{k:3} conn(s): CPU {r['cpu_s']:.2f} s in {r['wall_s']:.1f} s ({r['core_percent']:.1f} % of a core), "
              f"{sum(r['samples_per_conn']) * ncols:,} values received, {lost} lost; sender {r.get('sender_cpu_s')} s CPU, "
              f"{r.get('ticks_late')} ticks late   by thread (s): {per}")
    one, many = out.get("conns_1"), out.get(f"conns_{conns}")
    out["conns"] = conns
    out["cpu_ratio"] = ratio(many and many["cpu_s"], one and one["cpu_s"])
    if out["cpu_ratio"] is not None:
        print(f"{conns} connections cost {out['cpu_ratio']:.2f}x one")
    return out
