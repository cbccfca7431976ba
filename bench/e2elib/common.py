"""What every part of the end-to-end benchmark shares: the device and its shapes, the pre-encoded
frames of each shape, the limits on every wait, and how a part runs bench/e2e.py as a child
process of its own."""
from __future__ import annotations

import json
import os
import struct
import subprocess
import sys

import numpy as np

from plovan.sdk.sim import frames, wire

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The entry point: the sender, the idle and fan-out clients and the LSL outlet are this script run
# with an option of their own
ENTRY = os.path.join(BENCH_DIR, "e2e.py")
DEFAULT_OUT = os.path.join(BENCH_DIR, "results", "e2e.json")

NS = "plovan.dev"
DEVICE_URN = f"urn:{NS}/device/benchdev"
TS_KEY = f"urn:{NS}/field/timestamp"
SHAPES = {"bulk": (8, 256), "small": (1, 16),  # columns, samples per column
          "fan64": (64, 1)}  # the fan-out: a 64-channel device, one sample of each channel per update
DEFAULT_UPDATES = {"bulk": 50_000, "small": 200_000}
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


def child_json(cmd: list[str], limit: float) -> dict:
    """Runs bench/e2e.py as a child process and returns the JSON of its last output line."""
    proc = subprocess.run([sys.executable, ENTRY, *cmd], capture_output=True, text=True, timeout=limit)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        raise RuntimeError(f"{cmd[0]} exited with {proc.returncode}: {tail}")
    return json.loads(lines[-1])
