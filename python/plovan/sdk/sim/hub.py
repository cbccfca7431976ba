"""A simulated hub: serves a few simulated devices over WebSocket, so plovan.sdk can be used
without hardware.

    python -m plovan.sdk.simhub [--host 127.0.0.1] [--port 8765] [--devices 1] [--rate 1000]
                                [--channels 4] [--duration 0] [--block-ms 10] [--clock-offset 0]
                                [--clock-drift-ppm 0] [--tick-hz 1e6] [--jitter-ms 0]

Every device `simdevN` (device URN urn:plovan.dev/device/simdevN) has these modules:

    analog   --channels fields ch1..chN (4 by default), Number(Float): sines of 1, 2.5, 5 and 10 Hz
             (channel k > 4: k Hz) plus noise, at --rate Hz
    imu      accel Tensor(Float, [3]) (gravity plus jitter) and temperature Number(Double), 100 Hz
    events   log Bytes: a short JSON text per event, 5 Hz
    rms      a plugin: rms1..rms4 Number(Float), the RMS of the analog channels over 100 ms, 10 Hz

and metadata (application/json) for each module, sent only on MetadataSubscribe.

Binary requests (the hub protocol):
    ListDevices            -> Response ListDevices with the device URNs
    Subscribe (Sub body)   -> a module update describing the subscribed module only: the fields
                              asked for (all when none are named) and the rate_us they are
                              delivered at (the subscription's rate_us, the sample period; 0 means
                              the module's own rate); for a plugin also a plugin update. Then
                              Response Urn, then data updates with those fields at that rate.
                              No metadata is sent unless asked for with MetadataSubscribe.
    Unsubscribe (Sub/Urn)  -> stops that module's data; Response Empty
    ListSubscriptions      -> Response ListSubscriptions: device URN -> its subscriptions
    MetadataSubscribe      -> a metadata update for the module, Response Empty
    ListMetadata           -> Response ListMetadata with the metadata subscriptions
    Join, VirtualSubscribe -> Response with status false and a Reason
Unknown modules and missing bodies are answered with status false and a Reason.

JSON commands (text frames): {"id": "<uuid>", "command": "<name>"} is answered with
{"Response": {"id": ..., "response_data": ...}} or {"Error": {"id": ..., "error_code": ..., "msg": ...}}.
Commands: test_connection, versions, tovask_version, zandrel_version, serial_numbers,
digital_state, disk_space, eeg_metadata, laser_pattern (an answer of about 100 KB, sent as a
fragmented text message), state (with "state": text), fail (an Error answer).

Timestamps are ticks of the hub's own clock: by default microseconds since the Unix epoch on this
computer's wall clock. --tick-hz sets its ticks per second, --clock-offset puts it that many
seconds ahead, --clock-drift-ppm makes it run that much fast against this computer's clock
(samples are still made on this computer's schedule: only their ticks drift), and --jitter-ms
delays each data update by a random time up to that many milliseconds, as a busy network would.
From a program, the clock (``SimHub.clock``) can be stepped (``step(seconds)``, as setting it
would), stopped (``stop()``, every sample stamped with one tick) and started again (``run()``).

Messages larger than 65,536 bytes are sent fragmented. One log line per client on standard error;
Ctrl-C stops the hub cleanly.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import math
import random
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

from plovan.sdk.sim import frames, wire

NS = "plovan.dev"
FRAME_LIMIT = 65536
NIL_UUID = "00000000-0000-0000-0000-000000000000"


def device_urn(dev: str) -> str:
    return f"urn:{NS}/device/{dev}"


def module_urn(dev: str, mod: str) -> str:
    return f"urn:{NS}/module/{dev}/{mod}"


def field_urn(dev: str, mod: str, name: str) -> str:
    return f"urn:{NS}/field/{dev}/{mod}/{name}"


# -- simulated signals --------------------------------------------------------------------------

@dataclass
class SimModule:
    """A module (or plugin) of a simulated device and how its samples are made."""

    device: str
    name: str
    rate_hz: float
    fields: list[wire.Field]
    plugin_config: str | None = None
    rng: np.random.Generator = field(default_factory=lambda: np.random.default_rng(7))

    @property
    def urn(self) -> str:
        return module_urn(self.device, self.name)

    @property
    def rate_us(self) -> int:
        return int(round(1e6 / self.rate_hz))

    def metadata(self) -> tuple[str, str, bytes]:
        info = {"module": self.name, "rate_hz": self.rate_hz, "fields": [f.name for f in self.fields], "simulated": True}
        return (self.urn, "application/json", json.dumps(info).encode())

    def columns(self, t: np.ndarray, wanted: list[wire.Field]) -> list[bytes]:
        """The encoded columns of samples at times `t` (seconds) for the fields in `wanted`."""
        out = []
        for f in wanted:
            out.append(self._column(f, t))
        return out

    def _column(self, f: wire.Field, t: np.ndarray) -> bytes:
        n = t.size
        key = f.urn.rsplit("/", 1)[-1]
        if self.name == "analog":
            freq = {"ch1": 1.0, "ch2": 2.5, "ch3": 5.0, "ch4": 10.0}.get(key) or float(key[2:])
            values = np.sin(2 * np.pi * freq * t) + 0.05 * self.rng.standard_normal(n)
            return wire.number_column(values.astype(np.float32))
        if self.name == "imu":
            if key == "accel":
                accel = np.tile(np.array([0.0, 0.0, 9.81], dtype=np.float32), (n, 1))
                accel += 0.02 * self.rng.standard_normal((n, 3)).astype(np.float32)
                return wire.tensor_column([3], accel.ravel())
            return wire.number_column(21.5 + 0.1 * np.sin(2 * np.pi * 0.01 * t))
        if self.name == "events":
            items = [json.dumps({"event": "tick", "t": round(float(x), 3)}).encode() for x in t]
            return wire.bytes_column(items)
        # rms plugin: the RMS of a noisy unit sine is close to 1/sqrt(2)
        ch = int(key[-1])
        values = np.full(n, 1 / math.sqrt(2), dtype=np.float32) + 0.01 * ch * self.rng.standard_normal(n).astype(np.float32)
        return wire.number_column(values.astype(np.float32))


def make_device(dev: str, analog_rate: float, channels: int = 4) -> list[SimModule]:
    def number(mod: str, name: str, dtype: str, units: str) -> wire.Field:
        return wire.Field(field_urn(dev, mod, name), name, units, ("number", dtype))

    return [
        SimModule(dev, "analog", analog_rate, [number("analog", f"ch{i}", "Float", "V") for i in range(1, channels + 1)]),
        SimModule(dev, "imu", 100.0, [
            wire.Field(field_urn(dev, "imu", "accel"), "accel", "m/s^2", ("tensor", "Float", [3])),
            number("imu", "temperature", "Double", "degC"),
        ]),
        SimModule(dev, "events", 5.0, [wire.Field(field_urn(dev, "events", "log"), "log", "", ("bytes",))]),
        SimModule(dev, "rms", 10.0, [number("rms", f"rms{i}", "Float", "V") for i in range(1, 5)],
                  plugin_config=json.dumps({"window_ms": 100, "source": module_urn(dev, "analog")})),
    ]


class HubClock:
    """The simulated hub's clock: `tick_hz` ticks per second, reading calendar time plus
    `offset_s` when it starts, then running `drift_ppm` parts per million fast against this
    computer's ``time.monotonic()``."""

    def __init__(self, offset_s: float = 0.0, drift_ppm: float = 0.0, tick_hz: float = 1e6) -> None:
        if not tick_hz > 0 or not math.isfinite(tick_hz):
            raise ValueError("the hub's clock has a positive number of ticks per second")
        if not -1e5 < drift_ppm < 1e5:
            raise ValueError("the hub's clock drifts by less than 100,000 ppm")
        self.offset_s = offset_s
        self.drift_ppm = drift_ppm
        self.tick_hz = tick_hz
        self.mono0 = time.monotonic()
        wall_ns = time.time_ns()
        self.base = round((wall_ns / 1e9 + offset_s) * tick_hz)  # the ticks at mono0
        if not 0 <= self.base < 2**63:
            raise ValueError("the hub's clock would not fit its 64-bit ticks")
        self.exact_us = drift_ppm == 0 and tick_hz == 1e6
        self.shift = 0  # ticks added to every stamp from now on (step())
        self.frozen: Optional[int] = None  # the one tick every stamp reads while stopped (stop())

    def step(self, seconds: float) -> None:
        """Sets the clock `seconds` ahead (back, when negative) from now on, as setting a hub's
        clock (or a restart) does: the samples made after it are stamped so."""
        self.shift += round(seconds * self.tick_hz)

    def stop(self, ticks: Optional[int] = None) -> None:
        """Stops the clock: every sample is stamped with `ticks` (default: what it reads now)
        until run()."""
        self.frozen = self.ticks_at(time.monotonic()) + self.shift if ticks is None else int(ticks)

    def run(self) -> None:
        """Starts a stopped clock again (where it would be had it never stopped)."""
        self.frozen = None

    def stamp(self, ticks: np.ndarray) -> np.ndarray:
        """The stamps of samples whose ticks on the clock as it started are `ticks`."""
        if self.frozen is not None:
            return np.full(ticks.shape, self.frozen, dtype=np.int64)
        return ticks + self.shift if self.shift else ticks

    @property
    def rate(self) -> float:
        """Ticks per second of this computer's monotonic clock."""
        return self.tick_hz * (1 + self.drift_ppm * 1e-6)

    def ticks_at(self, mono: float) -> int:
        """The ticks the hub's clock reads at `mono` (seconds on ``time.monotonic()``)."""
        return self.base + round((mono - self.mono0) * self.rate)

    def ticks_after(self, start_ticks: int, seconds: np.ndarray) -> np.ndarray:
        """The ticks `seconds` (host seconds, an array) after the hub's clock read `start_ticks`."""
        return start_ticks + np.rint(seconds * self.rate).astype(np.int64)

    def host_time(self, ticks: Any) -> np.ndarray:
        """When (seconds on ``time.monotonic()``) the hub's clock read `ticks`."""
        t = np.asarray(ticks, dtype=np.uint64).astype(np.int64) - self.base
        return self.mono0 + t.astype(np.float64) / self.rate


# -- JSON commands ------------------------------------------------------------------------------

def version(i: int) -> dict[str, object]:
    return {"id": i, "version": f"1.{i}.0", "commit_hash": f"{0xabc0 + i:x}", "serial_number": f"SN-{1000 + i}"}


COMMANDS: dict[str, Callable[[dict[str, Any]], object]] = {
    "test_connection": lambda cmd: "TestConnection",
    "versions": lambda cmd: {"VexalVersion": {
        "hub_version": version(0),
        "follower_versions": {"1": version(1), "2": version(2)},
        "module_versions": {"7": version(7)},
    }},
    "tovask_version": lambda cmd: {"TovaskVersion": {
        "major": 2, "minor": 4, "patch": 1, "commit_hash": list(b"abc123\0\0\0"), "is_manufacturing": 0, "is_modified": 0,
    }},
    "zandrel_version": lambda cmd: {"ZandrelVersion": version(3)},
    "serial_numbers": lambda cmd: {"TovaskSerialNumbers": {
        "hub_serial_number": "HUB-0001", "follower_serial_numbers": ["F-1", "F-2"],
        "module_serial_numbers": ["M-1"], "asic_serial_numbers": [[1, 2], [3]],
    }},
    "digital_state": lambda cmd: {"DigitalState": {"digital_data": 5, "digital_mask": 255}},
    "disk_space": lambda cmd: {"AvailableDiskSpace": 1.25e11},
    "eeg_metadata": lambda cmd: {"EegMetadata": {"fw_version": "3.1.4", "config": {"channels": 8, "gain": 24}}},
    "laser_pattern": lambda cmd: {"TovaskLaserPattern": {
        "pattern_configuration": 1, "pattern_length": 27648, "laser_pattern": [i % 256 for i in range(27648)],
    }},
    "state": lambda cmd: {"SetStateResponse": {"state_response": str(cmd.get("state", ""))}},
}


def answer_command(payload: str) -> str:
    """The JSON answer to one command text."""
    try:
        cmd = json.loads(payload)
        cid = str(uuid.UUID(str(cmd["id"])))
        name = cmd["command"]
    except (ValueError, KeyError, TypeError):
        return json.dumps({"Error": {"id": NIL_UUID, "error_code": -1, "msg": "not a command: expected {\"id\", \"command\"}"}})
    if name == "fail":
        return json.dumps({"Error": {"id": cid, "error_code": -3, "msg": "the simulated device refused the command"}})
    make = COMMANDS.get(name)
    if make is None:
        return json.dumps({"Error": {"id": cid, "error_code": -2, "msg": f"unknown command {name!r}"}})
    return json.dumps({"Response": {"id": cid, "response_data": make(cmd)}})


# -- one client ---------------------------------------------------------------------------------

class ClientSession:
    def __init__(self, hub: "SimHub", reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.hub = hub
        self.reader = reader
        self.writer = writer
        self.peer = writer.get_extra_info("peername")
        self.streams: dict[str, tuple[wire.Subscription, asyncio.Task[None]]] = {}
        self.metadata_subs: list[str] = []
        self.updates_sent = 0
        self.samples_sent = 0

    async def send(self, opcode: int, payload: bytes) -> None:
        if len(payload) <= FRAME_LIMIT:
            self.writer.write(frames.encode_frame(opcode, payload))
        else:
            parts = [payload[i : i + FRAME_LIMIT] for i in range(0, len(payload), FRAME_LIMIT)]
            for i, part in enumerate(parts):
                self.writer.write(frames.encode_frame(opcode if i == 0 else frames.CONTINUATION, part, fin=i == len(parts) - 1))
        await self.writer.drain()

    async def send_update(self, update: bytes) -> None:
        await self.send(frames.BINARY, update)

    async def respond(self, request_id: bytes, ok: bool, body: bytes) -> None:
        await self.send_update(wire.response_update(request_id, ok, body))

    async def run(self) -> None:
        parser = frames.FrameReader()
        message = bytearray()
        opcode = 0
        while True:
            data = await self.reader.read(65536)
            if not data:
                return
            for frame in parser.feed(data):
                if frame.opcode == frames.CLOSE:
                    await self.send(frames.CLOSE, frame.payload[:2])
                    return
                if frame.opcode == frames.PING:
                    await self.send(frames.PONG, frame.payload)
                    continue
                if frame.opcode == frames.PONG:
                    continue
                if frame.opcode != frames.CONTINUATION:
                    opcode = frame.opcode
                    message = bytearray()
                message += frame.payload
                if not frame.fin:
                    continue
                if opcode == frames.TEXT:
                    await self.send(frames.TEXT, answer_command(message.decode("utf-8", "replace")).encode())
                elif opcode == frames.BINARY:
                    await self.handle_request(bytes(message))

    async def handle_request(self, data: bytes) -> None:
        try:
            req = wire.decode_client_message(data)
        except ValueError as e:
            self.hub.log(f"{self.peer}: undecodable request ({e})")
            return
        rid = req.request_id
        if req.method == "ListDevices":
            await self.respond(rid, True, wire.body_list_devices(device_urn(d) for d in self.hub.devices))
        elif req.method == "Subscribe":
            await self.subscribe(rid, req.body)
        elif req.method == "Unsubscribe":
            urn = self.body_urn(req.body)
            entry = self.streams.pop(urn, None) if urn else None
            if entry is None:
                await self.respond(rid, False, wire.body_reason(f"not subscribed: {urn}"))
            else:
                entry[1].cancel()
                await self.respond(rid, True, wire.body_empty())
        elif req.method == "ListSubscriptions":
            subs: dict[str, list[wire.Subscription]] = {}
            for urn, (sub, _) in self.streams.items():
                subs.setdefault(device_urn(self.hub.modules[urn].device), []).append(sub)
            await self.respond(rid, True, wire.body_list_subscriptions(subs))
        elif req.method == "MetadataSubscribe":
            urn = self.body_urn(req.body)
            mod = self.hub.modules.get(urn or "")
            if mod is None:
                await self.respond(rid, False, wire.body_reason(f"no such module: {urn}"))
                return
            if mod.urn not in self.metadata_subs:
                self.metadata_subs.append(mod.urn)
            await self.send_update(wire.metadata_update(*mod.metadata()))
            await self.respond(rid, True, wire.body_empty())
        elif req.method == "ListMetadata":
            await self.respond(rid, True, wire.body_list_metadata(self.metadata_subs))
        else:
            await self.respond(rid, False, wire.body_reason(f"{req.method} is not supported by the simulated hub"))

    @staticmethod
    def body_urn(body: wire.RequestBody | None) -> str | None:
        if body is None:
            return None
        value = body[1]
        return value.urn if isinstance(value, wire.Subscription) else value

    async def subscribe(self, rid: bytes, body: wire.RequestBody | None) -> None:
        if body is None or body[0] != "Sub":
            await self.respond(rid, False, wire.body_reason("Subscribe needs a subscription body"))
            return
        sub = body[1]
        if not isinstance(sub, wire.Subscription):
            await self.respond(rid, False, wire.body_reason("Subscribe needs a subscription body"))
            return
        mod = self.hub.modules.get(sub.urn)
        if mod is None:
            await self.respond(rid, False, wire.body_reason(f"no such module: {sub.urn}"))
            return
        known = {f.urn: f for f in mod.fields}
        unknown = [u for u in sub.field_urns if u not in known]
        if unknown:
            await self.respond(rid, False, wire.body_reason(f"no such field: {unknown[0]}"))
            return
        wanted = [known[u] for u in sub.field_urns] or list(mod.fields)
        rate_us = sub.rate_us or mod.rate_us
        # The subscribed view: its fields and the rate it is delivered at. A plugin's outputs are
        # described as a module too, so that their field URNs are known to the client.
        await self.send_update(wire.module_update(device_urn(mod.device), [wire.Module(mod.urn, rate_us, wanted)]))
        if mod.plugin_config is not None:
            await self.send_update(wire.plugin_update(mod.urn, mod.plugin_config, wanted))
        old = self.streams.pop(mod.urn, None)
        if old:
            old[1].cancel()
        task = asyncio.create_task(self.stream(mod, wanted, rate_us))
        self.streams[mod.urn] = (wire.Subscription(sub.urn, sub.rate_us, sub.field_urns, sub.pre_subscribe), task)
        await self.respond(rid, True, wire.body_urn(mod.urn))

    async def stream(self, mod: SimModule, wanted: list[wire.Field], rate_us: int) -> None:
        """Data updates with every sample due by now: sample n belongs to start + n * period,
        so the delivered rate never drifts, whatever the scheduling jitter."""
        loop = asyncio.get_running_loop()
        period = rate_us / 1e6
        start = loop.time()  # time.monotonic()
        clock = self.hub.clock
        t0 = clock.ticks_at(start)
        jitter = self.hub.jitter_s
        block = self.hub.block_s
        max_samples = max(1, self.max_samples(mod, wanted))
        sent = 0
        try:
            while True:
                due = int((loop.time() - start) / period) + 1
                while sent < due:
                    n = min(due - sent, max_samples)
                    idx = np.arange(sent, sent + n)
                    ts = clock.stamp(t0 + idx * rate_us if clock.exact_us else clock.ticks_after(t0, idx * period))
                    store = wire.store(ts, mod.columns(idx * period, wanted))
                    if jitter > 0:
                        await asyncio.sleep(self.hub.random.uniform(0, jitter))
                    await self.send_update(wire.data_update(mod.urn, store))
                    sent += n
                    self.updates_sent += 1
                    self.samples_sent += n
                next_due = start + sent * period
                await asyncio.sleep(max(block, next_due - loop.time()))
        except (ConnectionError, asyncio.CancelledError):
            return

    @staticmethod
    def max_samples(mod: SimModule, wanted: list[wire.Field]) -> int:
        """Samples per data update that keep it inside one frame."""
        per_sample = 8
        for f in wanted:
            kind = f.transport[0]
            if kind == "bytes":
                per_sample += 64
            elif kind == "number":
                per_sample += 8
            else:
                per_sample += 8 * math.prod(f.transport[2])
        return (FRAME_LIMIT - 1024) // per_sample

    def close(self) -> None:
        for _, task in self.streams.values():
            task.cancel()


class SimHub:
    def __init__(self, devices: int = 1, rate_hz: float = 1000.0, block_ms: float = 10.0, quiet: bool = False,
                 channels: int = 4, *, clock_offset: float = 0.0, clock_drift_ppm: float = 0.0, tick_hz: float = 1e6,
                 jitter_ms: float = 0.0) -> None:
        if not 0 <= jitter_ms < 60_000:
            raise ValueError("the jitter is between 0 and 60,000 ms")
        self.clock = HubClock(clock_offset, clock_drift_ppm, tick_hz)
        self.jitter_s = jitter_ms / 1000.0
        self.random = random.Random(11)
        self.devices = [f"simdev{i}" for i in range(1, devices + 1)]
        self.modules: dict[str, SimModule] = {}
        for dev in self.devices:
            for mod in make_device(dev, rate_hz, channels):
                self.modules[mod.urn] = mod
        self.block_s = block_ms / 1000.0
        self.quiet = quiet
        self.server: asyncio.base_events.Server | None = None
        self.clients: set[asyncio.Task[None]] = set()

    def log(self, line: str) -> None:
        if not self.quiet:
            print(f"simhub: {line}", file=sys.stderr, flush=True)

    async def start(self, host: str, port: int) -> int:
        self.server = await asyncio.start_server(self.serve, host, port)
        port = self.server.sockets[0].getsockname()[1]
        self.log(f"listening on ws://{host}:{port}/ with {', '.join(self.devices)}")
        return port

    async def close(self) -> None:
        """Stops listening and ends every client session."""
        if self.server is not None:
            self.server.close()
        for task in list(self.clients):
            task.cancel()
        await asyncio.gather(*self.clients, return_exceptions=True)

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        if task is not None:
            self.clients.add(task)
            task.add_done_callback(self.clients.discard)
        peer = writer.get_extra_info("peername")
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ConnectionError):
            writer.close()
            return
        _, headers = frames.parse_upgrade_request(head)
        key = headers.get("sec-websocket-key")
        if headers.get("upgrade", "").lower() != "websocket" or not key:
            writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            writer.close()
            return
        writer.write(frames.upgrade_response(key))
        session = ClientSession(self, reader, writer)
        self.log(f"client {peer[0]}:{peer[1]} connected")
        started = time.monotonic()
        try:
            await session.run()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            session.close()
            writer.close()
            self.log(f"client {peer[0]}:{peer[1]} left after {time.monotonic() - started:.1f} s: "
                     f"{session.updates_sent} data updates, {session.samples_sent} samples")


class BackgroundHub:
    """A simulated hub on an event loop thread of its own, for programs and tests that want one
    beside them: ``with BackgroundHub() as hub: Client(hub.url)``. Listens on a free port of
    127.0.0.1 unless `port` is given; `options` go to SimHub."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, **options: Any) -> None:
        options.setdefault("quiet", True)
        self.hub = SimHub(**options)
        self.host = host
        self.loop = asyncio.new_event_loop()
        self.port = self.loop.run_until_complete(self.hub.start(host, port))
        self.thread = threading.Thread(target=self.loop.run_forever, name="simhub", daemon=True)
        self.thread.start()

    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}/"

    def stop(self, timeout: float = 5.0) -> None:
        """Ends every client session and stops listening."""
        if self.loop.is_closed():
            return
        asyncio.run_coroutine_threadsafe(self.hub.close(), self.loop).result(timeout)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout)
        self.loop.close()

    def __enter__(self) -> "BackgroundHub":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


async def main_async(args: argparse.Namespace) -> None:
    hub = SimHub(args.devices, args.rate, args.block_ms, channels=args.channels, clock_offset=args.clock_offset,
                 clock_drift_ppm=args.clock_drift_ppm, tick_hz=args.tick_hz, jitter_ms=args.jitter_ms)
    await hub.start(args.host, args.port)
    try:
        if args.duration > 0:
            await asyncio.sleep(args.duration)
        else:
            await asyncio.Event().wait()
    finally:
        await hub.close()
        hub.log("stopped")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python -m plovan.sdk.simhub", description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8765, help="port to listen on, 0 for any free one (default 8765)")
    p.add_argument("--devices", type=int, default=1, help="number of simulated devices (default 1)")
    p.add_argument("--rate", type=float, default=1000.0, help="sample rate of the analog modules in Hz (default 1000)")
    p.add_argument("--channels", type=int, default=4, help="number of channels of the analog modules (default 4)")
    p.add_argument("--duration", type=float, default=0.0, help="stop after this many seconds (default: run until Ctrl-C)")
    p.add_argument("--block-ms", type=float, default=10.0, help="how often data updates go out, in ms (default 10)")
    p.add_argument("--clock-offset", type=float, default=0.0, metavar="SECONDS",
                   help="the hub's clock reads this many seconds ahead of this computer's (default 0)")
    p.add_argument("--clock-drift-ppm", type=float, default=0.0, metavar="PPM",
                   help="the hub's clock runs this many parts per million fast (default 0)")
    p.add_argument("--tick-hz", type=float, default=1e6, metavar="HZ",
                   help="ticks per second of the hub's timestamps (default 1e6: microseconds)")
    p.add_argument("--jitter-ms", type=float, default=0.0, metavar="MS",
                   help="delay each data update by a random time up to this many ms (default 0)")
    args = p.parse_args(argv)
    try:
        HubClock(args.clock_offset, args.clock_drift_ppm, args.tick_hz)
        if not 0 <= args.jitter_ms < 60_000:
            raise ValueError("the jitter is between 0 and 60,000 ms")
    except ValueError as e:
        p.error(str(e))
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
