#!/usr/bin/env python3
"""End-to-end benchmark: data updates from a hub on loopback to a Python consumer.

A sender process (this file with --serve) plays the hub: it answers the WebSocket handshake
itself and streams pre-encoded frames with sendall (no per-message Python work while flooding):
one module update, then a fixed number of identical data updates. Two shapes:

    bulk   8 float32 columns of 256 samples and 256 timestamps (a frame of 10,443 bytes)
    small  1 float32 column of 16 samples and 16 timestamps (284 bytes)

Clients, each on its own connection:

    a_queue    plovan.sdk._sdk.connect_websocket, consumer taking (urn, dict) from a queue.Queue
    a_simple   the same with a queue.SimpleQueue as data queue
    b          single-threaded asyncio client with `websockets`, decoding the records with struct
               and numpy.frombuffer in its receiving loop
    b2         the same client in a background thread handing (urn, dict) to the consumer through
               a queue.Queue (what a Python stand-in for _sdk would do)
    p          single-threaded asyncio client with `picows` (the fastest pure-Python WebSocket
               client we know), decoding in its frame callback like b
    s          plovan.sdk.Client: subscribe, then stream.read() in a loop; the runtime copies each
               update's columns into the stream's native buffer without the GIL, and every read
               returns what is buffered as one chunk (the sender answers the subscription first)
    c          raw socket reader that only receives the bytes after the handshake (the ceiling)
    l          Lab Streaming Layer as a peer (no hub protocol): a pylsl outlet in a process of its
               own pushes each update as one chunk (samples x columns float32, all its samples
               stamped with local_clock() at the push), and a pylsl inlet here pulls them with
               pull_chunk(dest_obj=...) into a preallocated array (needs pylsl)

Every consumer touches one element of one array per update (the first sample of the first data
column when flooding, the first timestamp when measuring latency). Throughput: updates/s and MB/s
of WebSocket frames, the median of --repeat runs, the CPU time per update of each thread of
the client (Linux schedstat) and the peak resident memory of the process during each client's runs
(VmHWM, reset before each run through /proc/self/clear_refs). The first update of every flood is checked against what was sent.
Latency: at a steady --rate (1 kHz) the sender stamps CLOCK_MONOTONIC (shared by all processes)
into the first timestamp just before sendall; the consumer subtracts it from its own reading. Each
client's paced run is repeated --repeat times; p50, p90 and p99 are each the median of the runs.
The paced runs also give each client's CPU: this whole process's (every thread the client uses,
the module's native threads included; the sender is a process of its own) from the first update
to the last, in seconds and per delivered update.

Idle (--idle SECONDS, default 10): the CPU of a whole client process, in a process of its own,
holding one open connection to the sender while it sends nothing: a Client with one subscribed
stream and a reader blocked in read(), default liveness pings on (the sender answers them); then
a plain _sdk.connect_websocket connection with nothing reading its queues.

Fan-out (--fanout CONNS, default 16): a 64-channel device at --rate, one sample of each channel per
update (64 Number fields, 1 sample each), for --fanout-seconds (default 10): one connection, then
CONNS connections in one client process (a Client each, each with a reader thread blocked in
read()), fed by one sender process; the client process's CPU, every sample counted (none may be
lost), and CONNS connections' CPU against one's.

At the end a summary table sets each goal's figure (mostly a ratio within this run) against its
bound. The default run takes about 4.5 minutes on a 2-core machine.

    .venv/bin/python bench/e2e.py [--shape bulk|small|both] [--updates N] [--repeat R]
                                  [--latency-updates N] [--rate HZ] [--clients a_queue,b,...]
                                  [--latency-only] [--idle SECONDS] [--fanout CONNS]
                                  [--fanout-seconds S] [--quick] [--out PATH]

Results go to bench/results/e2e.json (or --out). Exit status 0 when every measurement ran (the
speed goals are reported, not enforced), 1 when one failed.
"""
from __future__ import annotations

import argparse
import asyncio
import base64
import datetime
import gc
import json
import os
import platform
import queue
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

# No BLAS worker threads: they spin after start-up and would take CPU from the threads measured
# on a small machine; nothing here uses BLAS. Set before NumPy loads; the sender inherits it.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from plovan.sdk.sim import frames, wire  # noqa: E402

WEBSOCKETS: str | None  # its version; None: not installed, the pure-Python clients are skipped
try:
    from websockets.asyncio.client import connect as ws_connect
    import websockets

    WEBSOCKETS = websockets.version.version
except ImportError:
    WEBSOCKETS = None

PICOWS: str | None  # its version; None: not installed, client p is skipped
try:
    import picows

    PICOWS = picows.__version__
except ImportError:
    PICOWS = None

PYLSL: str | None  # its version; None: not installed, client l is skipped
try:
    import pylsl

    PYLSL = pylsl.__version__
except (ImportError, RuntimeError):  # RuntimeError: installed without liblsl (none for this platform)
    PYLSL = None

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "results", "e2e.json")

NS = "plovan.dev"
DEVICE_URN = f"urn:{NS}/device/benchdev"
TS_KEY = f"urn:{NS}/field/timestamp"
SHAPES = {"bulk": (8, 256), "small": (1, 16),  # columns, samples per column
          "fan64": (64, 1)}  # the fan-out: a 64-channel device, one sample of each channel per update
DEFAULT_UPDATES = {"bulk": 50_000, "small": 200_000}
CLIENTS = ("a_queue", "a_simple", "b", "b2", "p", "c", "s", "l")
# The threads each client starts, in start order (see ThreadCpu).
CLIENT_THREADS = {"a_queue": ("request", "session", "response"),
                  "a_simple": ("request", "session", "response"),
                  "b": (), "b2": ("receiver",), "p": (), "c": (),
                  "s": ("request", "session", "response", "control"), "l": ()}
PYTHON_CLIENTS = ("b", "b2")
TIMEOUT = 10.0  # longest wait for any single item, byte or handshake; nothing waits longer
FLOOD_CHUNK = 1 << 20  # bytes per sendall while flooding
TS_SENTINEL = 0x0123456789ABCDEF
# A paced frame sent later than this on its schedule comes from a stalled sender (or machine): its
# latency shows the stall's catch-up, not the client.
LATE_SEND_NS = 500_000


def module_urn(shape: str) -> str:
    return f"urn:{NS}/module/benchdev/{shape}"


def field_urns(shape: str) -> list[str]:
    return [f"urn:{NS}/field/benchdev/{shape}/ch{i}" for i in range(SHAPES[shape][0])]


class Stream:
    """The pre-encoded frames of one shape: the module update and one data update, plus the offset
    of the data update's first timestamp (where the paced sender writes its send time)."""

    def __init__(self, shape: str) -> None:
        self.shape = shape
        ncols, samples = SHAPES[shape]
        fields = [wire.Field(u, f"ch{i}", "V") for i, u in enumerate(field_urns(shape))]
        self.module_frame = frames.encode_frame(
            frames.BINARY, wire.module_update(DEVICE_URN, [wire.Module(module_urn(shape), 1000, fields)]))
        rng = np.random.default_rng(1)
        self.values = [rng.standard_normal(samples).astype(np.float32) for _ in range(ncols)]
        columns = [wire.number_column(v) for v in self.values]
        ts = np.arange(samples, dtype=np.uint64)
        ts[0] = TS_SENTINEL
        self.data_frame = frames.encode_frame(frames.BINARY, wire.data_update(module_urn(shape), wire.store(ts, columns)))
        self.ts_offset = self.data_frame.index(struct.pack("<Q", TS_SENTINEL))
        if len(self.data_frame) >= 65536:
            raise ValueError(f"{shape}: frame of {len(self.data_frame)} bytes is over the client's limit")


# -- the sender (hub side, its own process) ---------------------------------------------------------

def _wait_client_close(sock: socket.socket, timeout: float = TIMEOUT) -> None:
    """After the stream: waits for the client's close frame (answered) or its EOF, answering its
    pings meanwhile (no frame for `timeout` seconds ends the wait). The sender never closes first,
    so no unread byte can turn its close into a reset that loses data in flight."""
    reader = frames.FrameReader()
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for f in reader.feed(data):
                if f.opcode == frames.PING:
                    sock.sendall(frames.encode_frame(frames.PONG, f.payload))
                elif f.opcode == frames.CLOSE:
                    sock.sendall(frames.encode_frame(frames.CLOSE, f.payload[:2]))
                    return
    except OSError:
        return


def _answer_subscription(sock: socket.socket, shape: str) -> None:
    """Waits for the client's subscription request and answers it (client s)."""
    reader = frames.FrameReader()
    while True:
        data = sock.recv(65536)
        if not data:
            raise EOFError("client closed before subscribing")
        for f in reader.feed(data):
            if f.opcode == frames.BINARY:
                request = wire.decode_client_message(f.payload)
                answer = wire.response_update(request.request_id, True, wire.body_urn(module_urn(shape)))
                sock.sendall(frames.encode_frame(frames.BINARY, answer))
                return


def _serve(sock: socket.socket, streams: dict[str, Stream]) -> bool:
    """One connection; the request target /<shape>/<flood|RATE>/<count>[/sub] says what to stream
    (with /sub, only after answering a subscription), /<shape>/idle/<seconds>[/sub] sends no data
    and holds the connection open (answering pings) until the client closes it. Returns False for
    /quit."""
    sock.settimeout(TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    target, headers = frames.parse_upgrade_request(frames.read_head(sock))
    if target == "/quit":
        return False
    _, shape, mode, count, *options = target.split("/")
    n = int(count)
    stream = streams.setdefault(shape, Stream(shape))
    sock.sendall(frames.upgrade_response(headers["sec-websocket-key"]) + stream.module_frame)
    if "sub" in options:
        _answer_subscription(sock, shape)
    if mode == "idle":
        _wait_client_close(sock, n + TIMEOUT)
        return True
    if mode == "flood":
        per_block = max(1, FLOOD_CHUNK // len(stream.data_frame))
        block = stream.data_frame * per_block
        full, rest = divmod(n, per_block)
        for _ in range(full):
            sock.sendall(block)
        sock.sendall(stream.data_frame * rest)
    else:
        frame = bytearray(stream.data_frame)
        period = 1e9 / float(mode)
        start = time.monotonic_ns() + 2_000_000
        for i in range(n):
            wait = start + i * period - time.monotonic_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
            # the first timestamp: when the frame went out; the second: how late that was on the
            # schedule (a late sender means this process, or the machine, stalled)
            now = time.monotonic_ns()
            struct.pack_into("<QQ", frame, stream.ts_offset, now, max(0, int(now - start - i * period)))
            sock.sendall(frame)
    _wait_client_close(sock)
    return True


def sender_main() -> None:
    """The sender process (`e2e.py --serve`): prints its port, then serves one client at a time."""
    server = socket.create_server(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    streams: dict[str, Stream] = {}
    while True:
        # stdin is a pipe from the benchmark: its end means the benchmark is gone
        readable, _, _ = select.select([server, sys.stdin], [], [], 300.0)
        if server not in readable:
            return
        sock, _ = server.accept()
        with sock:
            try:
                if not _serve(sock, streams):
                    return
            except (OSError, EOFError) as e:
                print(f"sender: {type(e).__name__}: {e}", file=sys.stderr)


class Sender:
    """The sender process, started once; each client connects to `url(...)`."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        out = self.proc.stdout
        assert out is not None
        ready, _, _ = select.select([out], [], [], TIMEOUT)
        line = out.readline() if ready else ""
        if not line.strip().isdigit():
            self.proc.kill()
            self.proc.wait(5)
            raise RuntimeError("the sender process did not start")
        self.port = int(line)

    def url(self, shape: str, mode: str, n: int) -> str:
        return f"ws://127.0.0.1:{self.port}/{shape}/{mode}/{n}"

    def stop(self) -> None:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"GET /quit HTTP/1.1\r\nHost: x\r\n\r\n")
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe is not None:
                pipe.close()


# -- what each client measures ----------------------------------------------------------------------

class ThreadCpu:
    """CPU time per update of each thread of this process over the timed part of a flood (Linux
    schedstat), to show where the time goes. The module's threads are found by their names
    (request, session, response); a pure-Python client's threads by start order."""

    def __init__(self, labels: tuple[str, ...]) -> None:
        self.labels = labels
        self.before = self._tids()
        self.threads: dict[str, int] = {}
        self.start_ns: dict[str, int | None] = {}
        self.per_update_us: dict[str, float] = {}

    @staticmethod
    def _tids() -> set[int]:
        try:
            return {int(t) for t in os.listdir("/proc/self/task")}
        except OSError:
            return set()

    @staticmethod
    def _cpu_ns(tid: int) -> int | None:
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    @staticmethod
    def _name(tid: int) -> str:
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                return f.read().strip()
        except OSError:
            return ""

    def start(self) -> None:
        # The module names its threads "sdk-<role>"; other new threads take the remaining labels
        # in start order.
        self.threads = {"consumer": threading.get_native_id()}
        unnamed = []
        for tid in sorted(self._tids() - self.before):
            name = self._name(tid)
            if name.startswith("sdk-") and name[4:] in self.labels:
                self.threads[name[4:]] = tid
            else:
                unnamed.append(tid)
        rest = [label for label in self.labels if label not in self.threads]
        self.threads.update(zip(rest, unnamed))
        self.start_ns = {name: self._cpu_ns(tid) for name, tid in self.threads.items()}

    def stop(self, updates: int) -> None:
        for name, tid in self.threads.items():
            end, begin = self._cpu_ns(tid), self.start_ns.get(name)
            if end is not None and begin is not None:
                self.per_update_us[name] = round((end - begin) / updates / 1000, 3)


def thread_cpu() -> dict[int, tuple[str, int, int]]:
    """Each thread of this process: (name, CPU ns, times it was scheduled), from Linux schedstat."""
    out = {}
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return out
    for t in tids:
        try:
            with open(f"/proc/self/task/{t}/schedstat") as f:
                cpu, _, runs = f.read().split()
            with open(f"/proc/self/task/{t}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError):
            continue  # ended meanwhile
        out[int(t)] = (name, int(cpu), int(runs))
    return out


def name_thread(name: str) -> None:
    """Gives the calling thread a name that /proc shows (Python before 3.14 does not set it)."""
    try:
        import ctypes

        ctypes.CDLL(None).prctl(15, name.encode()[:15], 0, 0, 0)  # PR_SET_NAME
    except (OSError, AttributeError):
        pass


def thread_label(tid: int, name: str) -> str:
    """Threads grouped by role: the main thread, the module's sdk-* threads, numbered ones as one."""
    if tid == os.getpid():
        return "main"
    return name.rstrip("0123456789").rstrip("-_") or name


class ProcessCpu:
    """The CPU time of this whole process over a window (CLOCK_PROCESS_CPUTIME_ID: every thread,
    those that ended within it included), with each thread's share by role and how often it was
    scheduled (its wake-ups). Only this process counts: the sender, and the LSL outlet, are
    processes of their own."""

    def __init__(self) -> None:
        self.started = False

    def begin(self) -> None:
        self.threads0 = thread_cpu()
        self.wall0 = time.monotonic_ns()
        self.cpu0 = time.clock_gettime_ns(time.CLOCK_PROCESS_CPUTIME_ID)
        self.started = True

    def end(self) -> dict:
        cpu = time.clock_gettime_ns(time.CLOCK_PROCESS_CPUTIME_ID) - self.cpu0
        wall = time.monotonic_ns() - self.wall0
        threads: dict[str, dict] = {}
        counted = 0
        for tid, (name, used, runs) in thread_cpu().items():
            _, used0, runs0 = self.threads0.get(tid, (name, 0, 0))
            t = threads.setdefault(thread_label(tid, name), {"count": 0, "cpu_s": 0.0, "wakeups": 0})
            t["count"] += 1
            t["cpu_s"] += (used - used0) / 1e9
            t["wakeups"] += runs - runs0
            counted += used - used0
        for t in threads.values():
            t["cpu_s"] = round(t["cpu_s"], 4)
        return {"cpu_s": round(cpu / 1e9, 4), "wall_s": round(wall / 1e9, 3),
                "core_percent": round(100 * cpu / wall, 3) if wall else None,
                "threads": threads, "ended_threads_cpu_s": round(max(0, cpu - counted) / 1e9, 4)}


class Flood:
    """Receives `n` updates as fast as they come; `elapsed` runs from the first to the last."""

    def __init__(self, n: int, shape: str, stream: Stream, cpu: ThreadCpu) -> None:
        self.n = n
        self.key = field_urns(shape)[0]
        self.expected = {u: v for u, v in zip(field_urns(shape), stream.values)}
        self.cpu = cpu
        self.elapsed = 0.0

    def check(self, cols: dict) -> None:
        """The first update must hold what was sent, or the figures mean nothing."""
        if list(cols) != [TS_KEY, *self.expected]:
            raise ValueError(f"keys {list(cols)}")
        for urn, values in self.expected.items():
            if not np.array_equal(cols[urn], values):
                raise ValueError(f"{urn}: {cols[urn][:4]}... is not what was sent")


class Paced:
    """Receives `n` updates sent at a steady rate; per update one latency sample and how late the
    sender was on its schedule (ns). The client calls first() once the first update is in and
    last() after the last one: the CPU of this process between the two (every thread the client
    uses) is its cost per delivered update."""

    def __init__(self, n: int) -> None:
        self.n = n
        self.latencies: list[int] = []
        self.sender_late: list[int] = []
        self.cpu = ProcessCpu()
        self.counted_from = 0
        self.usage: dict | None = None

    def first(self) -> None:
        self.counted_from = len(self.latencies)
        self.cpu.begin()

    def last(self) -> None:
        if self.usage is None and self.cpu.started:
            self.usage = self.cpu.end()
            self.usage["updates"] = len(self.latencies) - self.counted_from


def consume(get, job) -> None:
    """The consumer loop shared by the clients that hand items over a queue (a_*, b2); an item
    None (the quit notice) ends it with EOFError."""
    try:
        _consume(get, job)
    except TypeError:  # None does not unpack
        raise EOFError("the connection ended early") from None


def _consume(get, job) -> None:
    if isinstance(job, Flood):
        key = job.key
        _, cols = get(timeout=TIMEOUT)
        job.check(cols)
        job.cpu.start()
        t0 = time.perf_counter()
        for _ in range(job.n - 1):
            _, cols = get(timeout=TIMEOUT)
            cols[key][0]
        job.elapsed = time.perf_counter() - t0
        job.cpu.stop(job.n - 1)
    else:
        now = time.monotonic_ns
        lat, late = job.latencies, job.sender_late
        for i in range(job.n):
            _, cols = get(timeout=TIMEOUT)
            ts = cols[TS_KEY]
            lat.append(now() - int(ts[0]))
            late.append(int(ts[1]))
            if i == 0:
                job.first()
        job.last()


def run_sdk(url: str, job, queue_type) -> None:
    from plovan.sdk import _sdk

    requests: queue.Queue = queue.Queue()
    responses: queue.Queue = queue.Queue()
    control: queue.Queue = queue.Queue()
    modules: queue.Queue = queue.Queue()
    metadata: queue.Queue = queue.Queue()
    data = queue_type()
    _sdk.connect_websocket(_sdk.Connection(url, requests, responses, control, modules, data, metadata))
    ended = False
    try:
        consume(data.get, job)
    except EOFError:
        ended = True
        raise
    finally:
        requests.put(None)
        while not ended:  # until the quit notice: the threads are done
            ended = data.get(timeout=TIMEOUT) is None


class RecordDecoder:
    """What a user writes to read the hub's records in Python: module updates give each module's
    field URNs, data updates become (module URN, {field URN: array}) with zero-copy frombuffer."""

    U32 = struct.Struct("<I")
    U64 = struct.Struct("<Q")
    COL = struct.Struct("<IIQ")  # column variant, element type, count
    DTYPES = [np.dtype(t).newbyteorder("<") for _, t in wire.COLUMN_TYPES]
    TS = np.dtype("<u8")

    def __init__(self) -> None:
        self.fields: dict[str, list[str]] = {}

    def _text(self, buf: bytes, pos: int) -> tuple[str, int]:
        n = self.U64.unpack_from(buf, pos)[0]
        return buf[pos + 8 : pos + 8 + n].decode(), pos + 8 + n

    def _module_update(self, buf: bytes) -> None:
        _, pos = self._text(buf, 4)  # the device URN
        nmodules = self.U64.unpack_from(buf, pos)[0]
        pos += 8
        for _ in range(nmodules):
            urn, pos = self._text(buf, pos)
            nfields = self.U64.unpack_from(buf, pos + 4)[0]  # past rate_us
            pos += 12
            names = []
            for _ in range(nfields):
                furn, pos = self._text(buf, pos)
                _, pos = self._text(buf, pos)  # name
                _, pos = self._text(buf, pos)  # units
                kind = self.U32.unpack_from(buf, pos)[0]  # Bytes, Number(dtype), Tensor(dtype, dims)
                pos += 4 if kind == 0 else 8
                if kind == 2:
                    pos += 8 + 8 * self.U64.unpack_from(buf, pos)[0]
                names.append(furn)
            self.fields[urn] = names

    def decode(self, msg: bytes | str) -> tuple[str, dict[str, np.ndarray]] | None:
        """(module URN, columns) for a data update, None for anything else (text frames too)."""
        if isinstance(msg, str):
            return None
        buf = msg
        kind = self.U32.unpack_from(buf, 0)[0]
        if kind != 3:
            if kind == 1:
                self._module_update(buf)
            return None
        urn, pos = self._text(buf, 4)
        nts = self.U64.unpack_from(buf, pos + 8)[0]  # past the store's length
        pos += 16
        cols: dict[str, np.ndarray] = {TS_KEY: np.frombuffer(buf, self.TS, nts, pos)}
        pos += 8 * nts + 8  # past the column count
        for f in self.fields[urn]:
            variant, type_index, count = self.COL.unpack_from(buf, pos)
            if variant != 0:
                raise ValueError("only number columns are streamed here")
            dt = self.DTYPES[type_index]
            cols[f] = np.frombuffer(buf, dt, count, pos + 16)
            pos += 16 + count * dt.itemsize
        return urn, cols


def _ws_options() -> dict:
    return dict(max_size=None, compression=None, ping_interval=None, close_timeout=2, open_timeout=TIMEOUT)


class Progress:
    """Bounds an asyncio receiving loop without a per-message timeout (wait_for would wrap every
    recv in a task and dominate the cost): a watchdog cancels the loop when `count` has not moved
    for TIMEOUT seconds."""

    def __init__(self) -> None:
        self.count = 0

    async def guard(self, coro):
        task = asyncio.ensure_future(coro)
        seen = -1
        while not task.done():
            done, _ = await asyncio.wait([task], timeout=TIMEOUT)
            if done:
                break
            if self.count == seen:
                task.cancel()
                raise TimeoutError(f"no update for {TIMEOUT:g} s")
            seen = self.count
        return task.result()


async def _ws_single(url: str, job, progress: Progress) -> None:
    dec = RecordDecoder()
    async with ws_connect(url, **_ws_options()) as ws:
        if isinstance(job, Flood):
            key = job.key
            t0 = 0.0
            async for msg in ws:
                item = dec.decode(msg)
                if item is None:
                    continue
                progress.count += 1
                if progress.count == 1:
                    job.check(item[1])
                    job.cpu.start()
                    t0 = time.perf_counter()
                    continue
                item[1][key][0]
                if progress.count == job.n:
                    break
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n - 1)
        else:
            now = time.monotonic_ns
            async for msg in ws:
                item = dec.decode(msg)
                if item is None:
                    continue
                ts = item[1][TS_KEY]
                job.latencies.append(now() - int(ts[0]))
                job.sender_late.append(int(ts[1]))
                progress.count += 1
                if progress.count == 1:
                    job.first()
                if progress.count == job.n:
                    job.last()
                    break
        if progress.count < job.n:
            raise EOFError("the sender closed early")


def run_b(url: str, job) -> None:
    progress = Progress()
    asyncio.run(progress.guard(_ws_single(url, job, progress)))


async def _ws_feed(url: str, n: int, out: queue.Queue, progress: Progress) -> None:
    dec = RecordDecoder()
    async with ws_connect(url, **_ws_options()) as ws:
        async for msg in ws:
            item = dec.decode(msg)
            if item is not None:
                out.put(item)
                progress.count += 1
                if progress.count == n:
                    return
    raise EOFError("the sender closed early")


def run_b2(url: str, job) -> None:
    out: queue.Queue = queue.Queue()
    failure: list[BaseException] = []

    consumed = threading.Event()

    def receiver() -> None:
        try:
            progress = Progress()
            asyncio.run(progress.guard(_ws_feed(url, job.n, out, progress)))
        except BaseException as e:  # handed to the consumer's thread
            failure.append(e)
            out.put(None)
        consumed.wait(TIMEOUT)  # alive until the consumer is done, for its CPU account

    t = threading.Thread(target=receiver, name="b2-receiver", daemon=True)
    t.start()
    try:
        consume(out.get, job)
    finally:
        consumed.set()
        t.join(TIMEOUT)
    if failure:
        raise failure[0]


def run_p(url: str, job) -> None:
    """Client p: picows calls on_ws_frame for every frame, on the event loop's one thread."""
    dec = RecordDecoder()
    flood = isinstance(job, Flood)
    binary = picows.WSMsgType.BINARY

    class Listener(picows.WSListener):
        def __init__(self) -> None:
            self.count = 0
            self.error: BaseException | None = None
            self.t0 = 0.0

        def on_ws_frame(self, transport, frame) -> None:
            if frame.msg_type != binary:
                return
            try:
                item = dec.decode(frame.get_payload_as_bytes())
                if item is None:
                    return
                self.count += 1
                if flood:
                    if self.count == 1:
                        job.check(item[1])
                        job.cpu.start()
                        self.t0 = time.perf_counter()
                    else:
                        item[1][job.key][0]
                    if self.count == job.n:
                        job.elapsed = time.perf_counter() - self.t0
                        job.cpu.stop(job.n - 1)
                        transport.disconnect()
                else:
                    ts = item[1][TS_KEY]
                    job.latencies.append(time.monotonic_ns() - int(ts[0]))
                    job.sender_late.append(int(ts[1]))
                    if self.count == 1:
                        job.first()
                    if self.count == job.n:
                        job.last()
                        transport.disconnect()
            except BaseException as e:  # handed to the caller
                self.error = e
                transport.disconnect()

    async def run() -> Listener:
        transport, listener = await picows.ws_connect(Listener, url, websocket_handshake_timeout=TIMEOUT)
        done = asyncio.ensure_future(transport.wait_disconnected())
        seen = -1
        while True:  # bounded: no update for TIMEOUT seconds ends the run
            try:
                await asyncio.wait_for(asyncio.shield(done), TIMEOUT)
                return listener
            except asyncio.TimeoutError:
                if listener.count == seen:
                    transport.disconnect()
                    raise TimeoutError(f"no update for {TIMEOUT:g} s") from None
                seen = listener.count

    listener = asyncio.run(run())
    if listener.error is not None:
        raise listener.error
    if listener.count < job.n:
        raise EOFError("the sender closed early")


def run_s(url: str, job, shape: str) -> None:
    """Client s: plovan.sdk.Client, one stream, read() in a loop. Each chunk holds every sample
    buffered since the last read (all updates of the same fields, concatenated); it touches one
    element per chunk. The runtime fills the stream's buffer on its own threads, ahead of the
    reads, so a flood is timed from the subscription request (its round trip included) to the
    last sample read, over all n updates. Samples per update are fixed here, so update k of a
    chunk starts at sample k * samples (where the paced sender wrote its send time)."""
    from plovan.sdk import Client

    samples = SHAPES[shape][1]
    flood = isinstance(job, Flood)
    with Client(url + "/sub", timeout=TIMEOUT) as client:
        if flood:
            job.cpu.start()
            t0 = time.perf_counter()
        # room for a few seconds of the flood: a reader that keeps up never drops
        stream = client.subscribe(module_urn(shape), buffer_samples=1 << 20)
        read = stream.read
        if flood:
            first = read(max_samples=samples, timeout=TIMEOUT)
            job.check({TS_KEY: first.timestamps, **first.columns})
            key = job.key
            got, total = len(first), job.n * samples
            while got < total:
                chunk = read(timeout=TIMEOUT)
                if not chunk:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                chunk[key][0]
                got += len(chunk)
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n)
        else:
            now = time.monotonic_ns
            lat, late = job.latencies, job.sender_late
            while len(lat) < job.n:
                chunk = read(timeout=TIMEOUT)
                if not chunk:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                t = now()
                ts = chunk.timestamps
                for k in range(0, len(ts), samples):
                    lat.append(t - int(ts[k]))
                    late.append(int(ts[k + 1]))
                if not job.cpu.started:
                    job.first()
            job.last()
        if stream.dropped:
            raise RuntimeError(f"the stream dropped {stream.dropped} samples")


def _raw_connect(url: str) -> tuple[socket.socket, bytes]:
    host, port_path = url[len("ws://"):].split(":", 1)
    port, path = port_path.split("/", 1)
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = frames.read_head(sock)
    end = head.index(b"\r\n\r\n") + 4
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"handshake refused: {head[:40]!r}")
    return sock, head[end:]


def _recv_exactly(sock: socket.socket, view: memoryview, have: int) -> None:
    while have < len(view):
        got = sock.recv_into(view[have:])
        if not got:
            raise EOFError("the sender closed early")
        have += got


def run_c(url: str, job, stream: Stream) -> None:
    sock, early = _raw_connect(url)
    with sock:
        if isinstance(job, Flood):
            job.cpu.start()
            t0 = time.perf_counter()
            total = len(stream.module_frame) + job.n * len(stream.data_frame)
            have = len(early)
            buf = memoryview(bytearray(1 << 20))
            while have < total:
                got = sock.recv_into(buf, min(len(buf), total - have))
                if not got:
                    raise EOFError("the sender closed early")
                have += got
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n)
        else:
            # The sender waits 2 ms before the first data frame, but on a busy machine the
            # handshake's read may already hold some of it: those bytes start the first frame.
            module = memoryview(bytearray(len(stream.module_frame)))
            head, rest = bytes(early[: len(module)]), bytes(early[len(module):])
            module[: len(head)] = head
            _recv_exactly(sock, module, len(head))
            frame = bytearray(len(stream.data_frame))
            view = memoryview(frame)
            now = time.monotonic_ns
            for i in range(job.n):
                start = min(len(rest), len(frame))
                view[:start], rest = rest[:start], rest[start:]
                _recv_exactly(sock, view, start)
                sent, late = struct.unpack_from("<QQ", frame, stream.ts_offset)
                job.latencies.append(now() - sent)
                job.sender_late.append(late)
                if i == 0:
                    job.first()
            job.last()
        sock.sendall(frames.encode_frame(frames.CLOSE, b"\x03\xe8", mask=True))


def lsl_outlet_main(shape: str, mode: str, n: int) -> None:
    """The LSL peer's outlet process (`e2e.py --lsl-outlet SHAPE MODE N`): prints its source_id,
    waits for a line on stdin (the inlet is connected), pushes n updates as chunks (as fast as it
    can, or at MODE Hz), then stays until stdin ends so that the inlet can take everything."""
    ncols, samples = SHAPES[shape]
    source_id = f"plovan-e2e-{os.getpid()}"
    info = pylsl.StreamInfo("e2e", "bench", ncols, pylsl.IRREGULAR_RATE, "float32", source_id)
    outlet = pylsl.StreamOutlet(info, max_buffered=100_000)  # x100 samples at an irregular rate
    block = np.ascontiguousarray(np.column_stack(Stream(shape).values), dtype=np.float32)
    print(source_id, flush=True)
    sys.stdin.readline()
    clock = pylsl.local_clock
    if mode == "flood":
        for _ in range(n):
            outlet.push_chunk(block, clock())
    else:
        period = 1.0 / float(mode)
        start = time.monotonic()
        for k in range(n):
            delay = start + k * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            outlet.push_chunk(block, clock())  # irregular rate: every sample gets this time
    sys.stdin.read()


def run_l(url: str, job, stream: Stream) -> None:
    """Client l: a pylsl inlet pulling chunks into one preallocated array. A flood is timed from
    the first update pulled to the last; at a steady rate, each update's latency is the pull that
    brought its samples minus their push time (local_clock() is CLOCK_MONOTONIC, shared by the
    processes)."""
    shape, mode, n_text = url.rsplit("/", 3)[-3:]
    ncols, samples = SHAPES[shape]
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--lsl-outlet", shape, mode, n_text],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        source_id = proc.stdout.readline().strip() if ready else ""  # type: ignore[union-attr]
        infos = pylsl.resolve_byprop("source_id", source_id, timeout=TIMEOUT) if source_id else []
        if not infos:
            raise RuntimeError("the LSL outlet did not start")
        inlet = pylsl.StreamInlet(infos[0], max_buflen=100_000)
        inlet.open_stream(timeout=TIMEOUT)
        proc.stdin.write("go\n")  # type: ignore[union-attr]
        proc.stdin.flush()  # type: ignore[union-attr]
        total = job.n * samples
        dest = np.empty((max(8192, samples), ncols), dtype=np.float32)
        got = 0
        if isinstance(job, Flood):
            while got < samples:  # the first update, checked
                _, ts = inlet.pull_chunk(timeout=TIMEOUT, max_samples=samples - got, dest_obj=dest[got:])
                if not ts:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                got += len(ts)
            job.check({TS_KEY: None, **{u: dest[:samples, i] for i, u in enumerate(field_urns(shape))}})
            job.cpu.start()
            t0 = time.perf_counter()
            while got < total:
                sample, t = inlet.pull_sample(timeout=TIMEOUT)  # waits for data, then takes what is there
                if t is None:
                    raise TimeoutError(f"{total - got} samples lost or late")
                _, ts = inlet.pull_chunk(timeout=0.0, max_samples=dest.shape[0], dest_obj=dest)
                dest[0, 0]
                got += 1 + len(ts)
            job.elapsed = time.perf_counter() - t0
            job.cpu.stop(job.n - 1)
        else:
            now = time.monotonic_ns
            seen = -1.0
            while len(job.latencies) < job.n:
                sample, t = inlet.pull_sample(timeout=TIMEOUT)  # waits for the next update
                if t is None:
                    raise TimeoutError(f"no update for {TIMEOUT:g} s")
                _, ts = inlet.pull_chunk(timeout=0.0, max_samples=dest.shape[0], dest_obj=dest)
                arrived = now()
                for stamp in (t, *ts):
                    if stamp != seen:  # the first sample of an update
                        seen = stamp
                        job.latencies.append(arrived - int(stamp * 1e9))
                        job.sender_late.append(0)
                if not job.cpu.started:
                    job.first()
            job.last()
    finally:
        if proc.stdin is not None:
            proc.stdin.close()
        try:
            proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(TIMEOUT)


def run_client(client: str, url: str, job, stream: Stream) -> None:
    if client == "a_queue":
        run_sdk(url, job, queue.Queue)
    elif client == "a_simple":
        run_sdk(url, job, queue.SimpleQueue)
    elif client == "b":
        run_b(url, job)
    elif client == "b2":
        run_b2(url, job)
    elif client == "p":
        run_p(url, job)
    elif client == "s":
        run_s(url, job, stream.shape)
    elif client == "l":
        run_l(url, job, stream)
    else:
        run_c(url, job, stream)


# -- an idle connection (its own process) -----------------------------------------------------------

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


def _child_json(cmd: list[str], limit: float) -> dict:
    """Runs this file as a child process and returns the JSON of its last output line."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), *cmd], capture_output=True, text=True,
                          timeout=limit)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        raise RuntimeError(f"{cmd[0]} exited with {proc.returncode}: {tail}")
    return json.loads(lines[-1])


def bench_idle(sender: "Sender", seconds: float, failures: list[str]) -> dict:
    print(f"\n== idle: one connection to a sender that sends nothing, {seconds:g} s, CPU of the whole "
          f"client process (a process of its own)   load {loadavg()}")
    out: dict = {"seconds": seconds}
    for kind, what in (("client", "Client, one stream, reader blocked in read(), liveness pings on"),
                       ("plain", "_sdk.connect_websocket, nothing reading")):
        suffix = "/sub" if kind == "client" else ""
        try:
            r = _child_json(["--idle-client", kind, sender.url("bulk", "idle", int(seconds) + 1) + suffix,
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


# -- many connections in one process -----------------------------------------------------------------

def fanout_sender_main(conns: int, rate: float, n: int) -> None:
    """`e2e.py --serve-fanout CONNS RATE N`: prints its port, takes CONNS connections (each: the
    handshake, the module update, the subscription's answer, one after the other), then sends N
    fan64 updates at RATE Hz to each of them (one stamp per tick: CLOCK_MONOTONIC in the first
    timestamp), waits for every client to close and prints one JSON line: its own CPU and how many
    ticks went out late."""
    shape = "fan64"
    stream = Stream(shape)
    server = socket.create_server(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    server.settimeout(4 * TIMEOUT)
    socks = []
    try:
        for _ in range(conns):
            sock, _ = server.accept()
            socks.append(sock)
            sock.settimeout(TIMEOUT)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            _, headers = frames.parse_upgrade_request(frames.read_head(sock))
            sock.sendall(frames.upgrade_response(headers["sec-websocket-key"]) + stream.module_frame)
            _answer_subscription(sock, shape)
        frame = bytearray(stream.data_frame)
        period = 1e9 / rate
        cpu0 = time.process_time()
        start = time.monotonic_ns() + 50_000_000  # the client process starts its readers meanwhile
        late = 0
        for i in range(n):
            wait = start + i * period - time.monotonic_ns()
            if wait > 0:
                time.sleep(wait / 1e9)
            now = time.monotonic_ns()
            late += now - start - i * period > LATE_SEND_NS
            struct.pack_into("<Q", frame, stream.ts_offset, now)
            for sock in socks:
                sock.sendall(frame)
        cpu = time.process_time() - cpu0
        for sock in socks:
            _wait_client_close(sock)
        print(json.dumps({"sender_cpu_s": round(cpu, 3), "ticks_late": late}), flush=True)
    finally:
        for sock in socks:
            sock.close()
        server.close()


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
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-fanout", str(conns), f"{rate:g}",
                             str(n)], stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        line = proc.stdout.readline() if ready else ""  # type: ignore[union-attr]
        if not line.strip().isdigit():
            raise RuntimeError("the fan-out sender did not start")
        url = f"ws://127.0.0.1:{int(line)}/fan64/{rate:g}/{n}"
        r = _child_json(["--fanout-client", url, str(conns), str(n)], n / rate + 8 * TIMEOUT)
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


# -- the run -----------------------------------------------------------------------------------------

def loadavg() -> list[float]:
    return [round(x, 2) for x in os.getloadavg()]


def percentile(sorted_values: list[int], q: float) -> float:
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, round(q / 100 * (len(sorted_values) - 1))))
    return sorted_values[i]


def reset_peak_rss() -> None:
    """Starts a new peak of resident memory for this process (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_rss_mb() -> float | None:
    """The peak resident memory of this process since the last reset, in MB."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return round(int(line.split()[1]) * 1024 / 1e6, 1)
    except OSError:
        pass
    return None


def ratio(x: float | None, y: float | None) -> float | None:
    return round(x / y, 3) if x and y else None


def bench_shape(sender: Sender, shape: str, args, clients: list[str], failures: list[str]) -> dict:
    stream = Stream(shape)
    frame_bytes = len(stream.data_frame)
    n = args.updates or DEFAULT_UPDATES[shape]
    out: dict = {"columns": SHAPES[shape][0], "samples": SHAPES[shape][1], "frame_bytes": frame_bytes,
                 "updates": n, "throughput": {}, "latency": {}}
    print(f"\n== {shape}: {SHAPES[shape][0]} float32 column(s) x {SHAPES[shape][1]} samples, "
          f"{frame_bytes} bytes per frame, {n} updates, {args.repeat} run(s) each   load {loadavg()}")
    print(f"{'client':10} {'updates/s':>12} {'MB/s':>9}   runs (updates/s)")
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
                print(f"{client:10} FAILED {type(e).__name__}: {e}")
                broken.add(client)
                continue
            # c and s count all n updates from the handshake (c) or the subscription (s), the
            # others (l too) n-1 from the first update
            all_rates[client].append((n if client in ("c", "s") else n - 1) / job.elapsed)
            all_cpu[client].append(job.cpu.per_update_us)
    for client in clients:
        rates, cpu = all_rates[client], all_cpu[client]
        if client not in broken and rates:
            med = statistics.median(rates)
            out["throughput"][client] = {"updates_per_s": round(med), "mb_per_s": round(med * frame_bytes / 1e6, 2),
                                         "runs": [round(r) for r in rates],
                                         "cpu_us_per_update": cpu[rates.index(statistics.median_low(rates))],
                                         "peak_rss_mb": max(all_rss[client], default=None)}
            print(f"{client:10} {med:12,.0f} {med * frame_bytes / 1e6:9.1f}   {', '.join(f'{r:,.0f}' for r in rates)}"
                  f"   peak RSS {max(all_rss[client], default=float('nan')):.1f} MB")
            used = out["throughput"][client]["cpu_us_per_update"]
            if used:
                print(f"{'':10} CPU us/update: " + ", ".join(f"{k} {v:.2f}" for k, v in used.items()))
    tp = {k: v["updates_per_s"] for k, v in out["throughput"].items()}
    out["ratios"] = {}
    for a in ("a_simple", "a_queue"):
        for other in ("p", "b", "b2", "c"):
            out["ratios"][f"{a}/{other}"] = ratio(tp.get(a), tp.get(other))
    out["ratios"]["s/p"] = ratio(tp.get("s"), tp.get("p"))
    out["ratios"]["s/a_simple"] = ratio(tp.get("s"), tp.get("a_simple"))
    out["ratios"]["s/l"] = ratio(tp.get("s"), tp.get("l"))
    print("ratios: " + ", ".join(f"{k} {v:.2f}" for k, v in out["ratios"].items() if v is not None))

    if args.latency_updates:
        n_lat = args.latency_updates + args.warmup
        print(f"latency at {args.rate:g} Hz, {args.latency_updates} updates after {args.warmup} warm-up, "
              f"{args.repeat} run(s) each, send to consumer (us), each figure the median of the runs; "
              f"CPU of this process from the first update to the last   load {loadavg()}")
        print(f"{'client':10} {'p50':>8} {'p90':>8} {'p99':>8} {'p99.9':>8} {'max':>8}   "
              f"{'p99 on time':>11} {'CPU s':>7} {'us/upd':>7}   p50 of each run")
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
                    print(f"{client:10} FAILED {type(e).__name__}: {e}")
                    rows[client] = None
                    continue
                rows[client].append(latency_row(paced, args.warmup))
        for client, runs in rows.items():
            if not runs:
                continue
            row = median_row(runs)
            out["latency"][client] = row
            print(f"{client:10} {row['p50_us']:8.1f} {row['p90_us']:8.1f} {row['p99_us']:8.1f} "
                  f"{row['p999_us']:8.1f} {row['max_us']:8.1f}   {row['p99_on_time_us']:11.1f} "
                  f"{fmt(row['cpu_s'], 7, 3)} {fmt(row['cpu_us_per_update'], 7, 1)}   "
                  f"{', '.join(f'{x:.1f}' for x in row['p50_runs_us'])}   "
                  f"({row['sent_late']} of {row['samples']} sent late)")
        lat = {k: v["p50_us"] for k, v in out["latency"].items()}
        out["latency_ratios"] = {f"{a}/p": ratio(lat.get(a), lat.get("p")) for a in ("a_simple", "a_queue")}
        out["latency_ratios"]["s/p"] = ratio(lat.get("s"), lat.get("p"))
        out["latency_ratios"]["s/c"] = ratio(lat.get("s"), lat.get("c"))
        p99 = {k: v["p99_us"] for k, v in out["latency"].items()}
        out["latency_ratios"]["p99 s/c"] = ratio(p99.get("s"), p99.get("c"))
        cpu = {k: v["cpu_us_per_update"] for k, v in out["latency"].items()}
        out["cpu_ratios"] = {f"s/{other}": ratio(cpu.get("s"), cpu.get(other)) for other in ("p", "a_simple", "c", "l")}
        print("p50 ratios: " + ", ".join(f"{k} {v:.3f}" for k, v in out["latency_ratios"].items() if v is not None))
        print("CPU per update ratios: " + ", ".join(f"{k} {v:.3f}" for k, v in out["cpu_ratios"].items() if v is not None))
    return out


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


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="The default run (floods, paced latency runs, idle, fan-out) takes about 4.5 minutes on a "
               "2-core machine; --idle 0 and --fanout 0 leave those sections out (about 45 s less).")
    p.add_argument("--shape", choices=("bulk", "small", "both"), default="both")
    p.add_argument("--updates", type=int, default=0,
                   help=f"data updates per throughput run (default {DEFAULT_UPDATES['bulk']:,} bulk, "
                        f"{DEFAULT_UPDATES['small']:,} small)")
    p.add_argument("--repeat", type=int, default=3,
                   help="throughput and latency runs per client; the median is reported")
    p.add_argument("--latency-updates", type=int, default=3000, help="latency samples per client (0: no latency run)")
    p.add_argument("--warmup", type=int, default=200, help="paced updates before the latency samples")
    p.add_argument("--rate", type=float, default=1000.0, help="paced send rate in Hz")
    p.add_argument("--clients", default=",".join(CLIENTS), help="comma-separated subset of " + ",".join(CLIENTS))
    p.add_argument("--latency-only", action="store_true",
                   help="no floods, no idle or fan-out section: only the paced latency runs")
    p.add_argument("--idle", type=float, default=10.0, metavar="SECONDS",
                   help="the idle section: an open connection's CPU over SECONDS (0: none)")
    p.add_argument("--fanout", type=int, default=16, metavar="CONNS",
                   help="the fan-out section: CONNS connections at 64 channels x --rate in one process "
                        "against one connection (0: none)")
    p.add_argument("--fanout-seconds", type=float, default=10.0, help="the length of each fan-out run")
    p.add_argument("--quick", action="store_true", help="a short run for a smoke test")
    p.add_argument("--out", default=DEFAULT_OUT, help="the JSON results file")
    args = p.parse_args(argv)
    if args.quick:
        args.updates = args.updates or 2000
        args.repeat = 1
        args.latency_updates = min(args.latency_updates, 200)
        args.warmup = min(args.warmup, 20)
        args.idle = min(args.idle, 1.0)
        args.fanout = min(args.fanout, 4)
        args.fanout_seconds = min(args.fanout_seconds, 1.0)
    if args.latency_only:
        args.idle, args.fanout = 0, 0
    clients = [c for c in args.clients.split(",") if c]
    unknown = set(clients) - set(CLIENTS)
    if unknown:
        p.error(f"unknown client(s): {', '.join(sorted(unknown))}")
    args.client_list = clients
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    clients = args.client_list
    skipped: list[str] = []
    if WEBSOCKETS is None:
        skipped = [c for c in clients if c in PYTHON_CLIENTS]
        clients = [c for c in clients if c not in PYTHON_CLIENTS]
        if skipped:
            print("websockets is not installed: clients b and b2 are skipped", file=sys.stderr)
    if PYLSL is None and "l" in clients:
        skipped.append("l")
        clients.remove("l")
        print("pylsl is not installed: client l is skipped", file=sys.stderr)
    if PICOWS is None and "p" in clients:
        skipped.append("p")
        clients.remove("p")
        print("picows is not installed (pip install '.[bench]'): client p is skipped", file=sys.stderr)
    shapes = ["bulk", "small"] if args.shape == "both" else [args.shape]
    load_before = loadavg()
    print(f"e2e: {os.cpu_count()} CPUs, Python {platform.python_version()}, NumPy {np.__version__}, "
          f"websockets {WEBSOCKETS}, picows {PICOWS}, pylsl {PYLSL}, load {load_before}")
    failures: list[str] = []
    sender = Sender()
    results = {}
    idle = fanout = None
    started = time.monotonic()
    try:
        for shape in shapes:
            results[shape] = bench_shape(sender, shape, args, clients, failures)
        if args.idle > 0:
            idle = bench_idle(sender, args.idle, failures)
    finally:
        sender.stop()
    if args.fanout > 0:
        fanout = bench_fanout(args.fanout, args.fanout_seconds, args.rate, failures)
    met = goals(results, idle, fanout)
    print_summary(met)
    print(f"(the whole run took {time.monotonic() - started:.0f} s)")
    report = {
        "bench": "e2e",
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "host": {"cpu_count": os.cpu_count(), "machine": platform.machine(), "python": platform.python_version(),
                 "numpy": np.__version__, "websockets": WEBSOCKETS, "picows": PICOWS, "pylsl": PYLSL,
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
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    print(f"results: {args.out}")
    for line in failures:
        print("FAILED: " + line, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        sender_main()
    elif sys.argv[1:2] == ["--idle-client"]:
        idle_client_main(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif sys.argv[1:2] == ["--serve-fanout"]:
        fanout_sender_main(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--fanout-client"]:
        fanout_client_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--lsl-outlet"]:
        lsl_outlet_main(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(main())
