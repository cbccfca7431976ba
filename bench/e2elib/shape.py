"""One shape's runs: the floods (throughput) and the paced runs (latency and CPU) of every client,
taking turns; report.py prints their tables."""
from __future__ import annotations

import gc

from . import report
from .clients import CLIENT_THREADS, run_client
from .common import DEFAULT_UPDATES, SHAPES, Stream
from .cpu import ThreadCpu, peak_rss_mb, reset_peak_rss
from .jobs import Flood, Paced
from .sender import Sender


def bench_shape(sender: Sender, shape: str, args, clients: list[str], failures: list[str]) -> dict:
    stream = Stream(shape)
    frame_bytes = len(stream.data_frame)
    n = args.updates or DEFAULT_UPDATES[shape]
    out: dict = {"columns": SHAPES[shape][0], "samples": SHAPES[shape][1], "frame_bytes": frame_bytes,
                 "updates": n, "throughput": {}, "latency": {}}
    report.throughput_header(shape, frame_bytes, n, args.repeat)
    all_rates: dict[str, list[float]] = {c: [] for c in clients}
    all_cpu: dict[str, list[dict]] = {c: [] for c in clients}
    all_rss: dict[str, list[float]] = {c: [] for c in clients}
    broken: set[str] = set()
    for _ in range(0 if args.latency_only else args.repeat):  # clients take turns: a slow spell hits all alike
        for client in clients:
            if client in broken:
                continue
            job = Flood(n, shape, stream, ThreadCpu(CLIENT_THREADS[client]))
            gc.collect()
            reset_peak_rss()
            try:
                run_client(client, sender.url(shape, "flood", n), job, stream)
                rss = peak_rss_mb()
                if rss is not None:
                    all_rss[client].append(rss)
            except Exception as e:  # reported, the others still run
                failures.append(f"{shape} {client} flood: {type(e).__name__}: {e}")
                report.failed(client, e)
                broken.add(client)
                continue
            # c and s count all n updates from the handshake (c) or the subscription (s), the
            # others (l too) n-1 from the first update
            all_rates[client].append((n if client in ("c", "s") else n - 1) / job.elapsed)
            all_cpu[client].append(job.cpu.per_update_us)
    for client in clients:
        rates = all_rates[client]
        if client not in broken and rates:
            out["throughput"][client] = report.throughput_row(client, rates, all_cpu[client], all_rss[client],
                                                              frame_bytes)
    out["ratios"] = report.throughput_ratios(out["throughput"])

    if args.latency_updates:
        n_lat = args.latency_updates + args.warmup
        report.latency_header(args)
        rows: dict[str, list[dict]] = {c: [] for c in clients}
        for _ in range(args.repeat):  # clients take turns, as in the floods
            for client in clients:
                if rows[client] is None:
                    continue
                paced = Paced(n_lat)
                try:
                    run_client(client, sender.url(shape, f"{args.rate:g}", n_lat), paced, stream)
                except Exception as e:
                    failures.append(f"{shape} {client} latency: {type(e).__name__}: {e}")
                    report.failed(client, e)
                    rows[client] = None
                    continue
                rows[client].append(report.latency_row(paced, args.warmup))
        for client, runs in rows.items():
            if not runs:
                continue
            out["latency"][client] = report.latency_table_row(client, runs)
        out["latency_ratios"], out["cpu_ratios"] = report.latency_ratios(out["latency"])
    return out
