"""The idle section: the CPU of a client process (bench/e2e.py --idle-client) holding one open
connection to a sender that sends nothing."""
from __future__ import annotations

import json
import queue
import threading
import time

from .common import TIMEOUT, child_json, module_urn
from .cpu import ProcessCpu, name_thread
from .report import loadavg
from .sender import Sender


def idle_client_main(kind: str, url: str, seconds: float) -> None:
    """`e2e.py --idle-client client|plain URL SECONDS`: opens one connection to a sender that sends
    nothing and prints, as one JSON line, this whole process's CPU over SECONDS once it is open.
    client: a Client (default liveness pings) with one subscribed stream and a thread blocked in
    read(); plain: _sdk.connect_websocket with plain queues, nothing reading them."""
    from plovan.sdk import Client, _sdk

    result: dict = {"kind": kind}
    if kind == "client":
        woke: list[str] = []

        def reader() -> None:
            name_thread("reader")
            try:
                chunk = stream.read(timeout=seconds + TIMEOUT)
                if len(chunk):
                    woke.append(f"{len(chunk)} samples")
            except Exception as e:  # the close at the end
                woke.append(f"{type(e).__name__}: {e}")

        with Client(url + "/sub", timeout=TIMEOUT) as client:
            stream = client.subscribe(module_urn("bulk"))
            t = threading.Thread(target=reader, name="reader", daemon=True)
            t.start()
            time.sleep(0.5)  # the subscription's answer handled, the reader asleep
            cpu = ProcessCpu()
            cpu.begin()
            time.sleep(seconds)
            result.update(cpu.end())
            result["reader_woke"] = list(woke)  # nothing should have woken it
            result["closed"] = client.closed
        t.join(TIMEOUT)
    else:
        requests: queue.Queue = queue.Queue()
        modules: queue.Queue = queue.Queue()
        data: queue.Queue = queue.Queue()
        _sdk.connect_websocket(_sdk.Connection(url, requests, queue.Queue(), queue.Queue(), modules, data,
                                               queue.Queue()))
        modules.get(timeout=TIMEOUT)  # the sender's module update: the connection is open
        time.sleep(0.5)
        cpu = ProcessCpu()
        cpu.begin()
        time.sleep(seconds)
        result.update(cpu.end())
        result["closed"] = not data.empty()  # the quit notice came early
        requests.put(None)
        while data.get(timeout=TIMEOUT) is not None:
            pass
    # The main thread only sleeps and measures here: its CPU is the measurement's own (reading
    # every thread's counters), not the connection's, and is reported apart.
    measurer = result["threads"].get("main", {}).get("cpu_s", 0.0)
    result["measurer_cpu_s"] = measurer
    result["cpu_s"] = round(max(0.0, result["cpu_s"] - measurer), 4)
    result["core_percent"] = round(100 * result["cpu_s"] / result["wall_s"], 3) if result["wall_s"] else None
    print(json.dumps(result), flush=True)


def bench_idle(sender: Sender, seconds: float, failures: list[str]) -> dict:
    print(f"\n== idle: one connection to a sender that sends nothing, {seconds:g} s, CPU of the whole "
          f"client process (a process of its own)   load {loadavg()}")
    out: dict = {"seconds": seconds}
    for kind, what in (("client", "Client, one stream, reader blocked in read(), liveness pings on"),
                       ("plain", "_sdk.connect_websocket, nothing reading")):
        suffix = "/sub" if kind == "client" else ""
        try:
            r = child_json(["--idle-client", kind, sender.url("bulk", "idle", int(seconds) + 1) + suffix,
                             str(seconds)], seconds + 4 * TIMEOUT)
            if r.get("reader_woke") or r.get("closed"):
                raise RuntimeError(f"the idle connection did not stay idle: {r}")
        except Exception as e:
            failures.append(f"idle {kind}: {type(e).__name__}: {e}")
            print(f"{kind:7} FAILED {type(e).__name__}: {e}")
            continue
        out[kind] = r
        wakes = ", ".join(f"{k} {v['wakeups'] / r['wall_s']:.1f}/s" for k, v in r["threads"].items() if v["wakeups"])
        print(f"{kind:7} {r['core_percent']:7.3f} % of a core ({r['cpu_s'] * 1000:.1f} ms CPU in {r['wall_s']:.1f} s;"
              f" the measuring thread's {r['measurer_cpu_s'] * 1000:.1f} ms left out)"
              f"   {what}; wake-ups: {wakes or 'none'}")
    return out
