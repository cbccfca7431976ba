#!/usr/bin/env python3
"""What the Client's stream costs over the raw data queue: data updates from a hub on loopback,
read (a) from a SimpleQueue data queue of plovan.sdk._sdk, one (urn, dict) item per update, and
(b) through plovan.sdk.Client, stream.read() returning chunks of whatever is buffered.

A sender process (this file with --serve) plays the hub: it answers the handshake, waits for the
subscription, answers it with a module update and a response, then sends a fixed number of
identical pre-encoded data updates with one sendall. Shapes as in e2e.py:

    bulk   8 float32 columns x 256 samples        small  1 float32 column x 16 samples

    .venv/bin/python bench/client_stream.py [--updates N] [--repeat 3]

Prints updates/s per reader (median of the runs; readers alternate) and the ratio client/raw.

With --soak SECONDS: one module of --channels float32 fields (64) sampled at --rate Hz (1000),
sent paced in updates of --block-ms (1 ms: one sample per update), read by a Client stream for
SECONDS; prints the samples received against those sent, gaps, dropped and rejected samples, and
the reader's resident memory (VmRSS) after a warm-up and at the end.
"""
from __future__ import annotations

import argparse
import queue
import socket
import statistics
import subprocess
import sys
import time

import numpy as np

from plovan.sdk.sim import frames, wire

DEVICE = "urn:plovan.dev/device/bench"
SHAPES = {"bulk": (8, 256), "small": (1, 16)}
TIMEOUT = 30.0


def _handshake_and_request(sock: socket.socket):
    """Answers a client's opening handshake on `sock`, then returns its first binary message (the
    subscription request), decoded."""
    frames.accept_upgrade(sock)
    reader = frames.FrameReader()
    while True:
        for frame in reader.feed(sock.recv(65536)):
            if frame.opcode == frames.BINARY:
                return wire.decode_client_message(frame.payload)


def module_urn(shape: str) -> str:
    return f"urn:plovan.dev/module/bench/{shape}"


def fields(shape: str) -> list[wire.Field]:
    return [wire.Field(f"urn:plovan.dev/field/bench/{shape}/c{i}") for i in range(SHAPES[shape][0])]


def data_frame(shape: str) -> bytes:
    cols, samples = SHAPES[shape]
    values = np.arange(samples, dtype=np.float32)
    store = wire.store(np.arange(samples, dtype=np.uint64), [wire.number_column(values) for _ in range(cols)])
    return frames.encode_frame(frames.BINARY, wire.data_update(module_urn(shape), store))


def serve(shape: str, updates: int) -> None:
    """One connection after another: handshake, subscription, flood, wait for the close."""
    flood = data_frame(shape) * updates
    module = frames.encode_frame(frames.BINARY, wire.module_update(DEVICE, [wire.Module(module_urn(shape), 1000,
                                                                                        fields(shape))]))
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        print(listener.getsockname()[1], flush=True)
        while True:
            sock, _ = listener.accept()
            with sock:
                request = _handshake_and_request(sock)
                answer = wire.response_update(request.request_id, True, wire.body_urn(module_urn(shape)))
                sock.sendall(module + frames.encode_frame(frames.BINARY, answer) + flood)
                while sock.recv(65536):
                    pass


def read_raw(url: str, shape: str, updates: int) -> float:
    from plovan.sdk import _sdk

    requests: queue.SimpleQueue = queue.SimpleQueue()
    responses: queue.SimpleQueue = queue.SimpleQueue()
    data: queue.SimpleQueue = queue.SimpleQueue()
    others = [queue.SimpleQueue() for _ in range(3)]
    _sdk.connect_websocket(_sdk.Connection(url, requests, responses, others[0], others[1], data, others[2]))
    sub = _sdk.Subscription(module_urn(shape), 0, [], False)
    requests.put(_sdk.request_message(_sdk.Request(b"1", "subscribe", sub=sub)))
    key = fields(shape)[0].urn
    _, cols = data.get(timeout=TIMEOUT)
    t0 = time.perf_counter()
    for _ in range(updates - 1):
        _, cols = data.get(timeout=TIMEOUT)
        cols[key][0]
    elapsed = time.perf_counter() - t0
    requests.put(None)
    while data.get(timeout=TIMEOUT) is not None:
        pass
    return (updates - 1) / elapsed


def read_client(url: str, shape: str, updates: int) -> float:
    from plovan.sdk import Client

    samples = SHAPES[shape][1]
    key = fields(shape)[0].urn
    with Client(url) as client:
        stream = client.subscribe(module_urn(shape), buffer_samples=updates * samples)
        got = len(stream.read(max_samples=samples, timeout=TIMEOUT))
        t0 = time.perf_counter()
        while got < updates * samples:
            chunk = stream.read(timeout=TIMEOUT)
            chunk[key][0]
            got += len(chunk)
        elapsed = time.perf_counter() - t0
        assert stream.dropped == 0
    return (updates - 1) / elapsed


def soak_module() -> str:
    return "urn:plovan.dev/module/bench/soak"


def soak_frames(channels: int) -> tuple[bytes, list[wire.Field]]:
    fields = [wire.Field(f"urn:plovan.dev/field/bench/soak/ch{i}", f"ch{i}", "V") for i in range(channels)]
    module = frames.encode_frame(frames.BINARY, wire.module_update(DEVICE, [wire.Module(soak_module(), 1000, fields)]))
    return module, fields


def serve_soak(channels: int, rate: float, block_ms: float, seconds: float) -> None:
    """One connection: handshake, subscription, then `seconds` of paced updates."""
    module, _ = soak_frames(channels)
    per_update = max(1, round(rate * block_ms / 1000))
    period = per_update / rate
    rng = np.random.default_rng(1)
    columns = [wire.number_column(rng.standard_normal(per_update).astype(np.float32)) for _ in range(channels)]
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        print(listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        with sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request = _handshake_and_request(sock)
            answer = wire.response_update(request.request_id, True, wire.body_urn(soak_module()))
            sock.sendall(module + frames.encode_frame(frames.BINARY, answer))
            start = time.monotonic()
            n_updates = int(seconds / period)
            for i in range(n_updates):
                wait = start + i * period - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                ts = np.arange(i * per_update, (i + 1) * per_update, dtype=np.uint64)
                sock.sendall(frames.encode_frame(frames.BINARY, wire.data_update(soak_module(), wire.store(ts, columns))))
            print(n_updates * per_update, flush=True)
            sock.settimeout(TIMEOUT)
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def soak(args: argparse.Namespace) -> int:
    from plovan.sdk import Client

    sender = subprocess.Popen([sys.executable, __file__, "--serve-soak", "--channels", str(args.channels),
                               "--rate", str(args.rate), "--block-ms", str(args.block_ms), "--soak", str(args.soak)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert sender.stdout is not None
        url = f"ws://127.0.0.1:{int(sender.stdout.readline())}/"
        with Client(url) as client:
            stream = client.subscribe(soak_module())
            got = gaps = 0
            expect = 0
            start = time.monotonic()
            warm = start + min(5.0, args.soak / 4)
            rss_start = None
            marks = []
            next_mark = start + 10
            while True:
                chunk = stream.read(timeout=2.0)
                if not chunk:
                    break  # the sender has stopped
                ts = chunk.timestamps
                if int(ts[0]) != expect:
                    gaps += 1
                if len(ts) > 1 and not np.array_equal(np.diff(ts), np.ones(len(ts) - 1, np.uint64)):
                    gaps += 1
                expect = int(ts[-1]) + 1
                got += len(chunk)
                now = time.monotonic()
                if rss_start is None and now >= warm:
                    rss_start = rss_mb()
                if now >= next_mark:
                    marks.append(f"{now - start:.0f} s {rss_mb():.1f} MB")
                    next_mark += 10
            elapsed = time.monotonic() - start - 2.0
            rss_end = rss_mb()
            sent = int(sender.stdout.readline() or 0)
            print(f"soak: {args.channels} channels x {args.rate:g} Hz in updates of {args.block_ms:g} ms for "
                  f"{args.soak:g} s: {got:,} samples of {sent:,} sent ({got / max(elapsed, 1e-9):,.0f}/s), "
                  f"{gaps} gaps, dropped {stream.dropped}, rejected {stream._state.rejected}, buffer "
                  f"{stream.buffer_samples} samples")
            print(f"soak: reader RSS {rss_start:.1f} MB after the warm-up, {rss_end:.1f} MB at the end "
                  f"({rss_end - (rss_start or rss_end):+.1f} MB); " + ", ".join(marks))
            return 0 if got == sent and stream.dropped == 0 and gaps == 0 else 1
    finally:
        sender.kill()
        sender.wait()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--updates", type=int, default=50_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--serve", choices=tuple(SHAPES))
    p.add_argument("--soak", type=float, default=0.0, help="seconds of the 64-channel soak run (0: the throughput runs)")
    p.add_argument("--channels", type=int, default=64)
    p.add_argument("--rate", type=float, default=1000.0)
    p.add_argument("--block-ms", type=float, default=1.0)
    p.add_argument("--serve-soak", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.serve_soak:
        serve_soak(args.channels, args.rate, args.block_ms, args.soak)
        return 0
    if args.soak:
        return soak(args)
    if args.serve:
        serve(args.serve, args.updates)
        return 0
    for shape in SHAPES:
        sender = subprocess.Popen([sys.executable, __file__, "--serve", shape, "--updates", str(args.updates)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert sender.stdout is not None
            url = f"ws://127.0.0.1:{int(sender.stdout.readline())}/"
            runs: dict[str, list[float]] = {"raw": [], "client": []}
            for _ in range(args.repeat):
                runs["raw"].append(read_raw(url, shape, args.updates))
                runs["client"].append(read_client(url, shape, args.updates))
        finally:
            sender.kill()
            sender.wait()
        med = {k: statistics.median(v) for k, v in runs.items()}
        print(f"{shape}: raw {med['raw']:,.0f} updates/s, client {med['client']:,.0f} updates/s, "
              f"client/raw {med['client'] / med['raw']:.2f}   runs: "
              + "; ".join(f"{k} " + ", ".join(f"{r:,.0f}" for r in v) for k, v in runs.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
