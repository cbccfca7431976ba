"""The recorder: a few seconds of the simulated hub written to HDF5 and read back."""
from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

from plovan.sdk import record, simhub

h5py = pytest.importorskip("h5py")

ANALOG = "urn:plovan.dev/module/simdev1/analog"
EVENTS = "urn:plovan.dev/module/simdev1/events"
IMU = "urn:plovan.dev/module/simdev1/imu"


@pytest.fixture
def hub():
    with simhub.BackgroundHub() as h:
        yield h


def test_the_file_holds_what_was_recorded(hub, tmp_path, capsys):
    out = tmp_path / "rec.h5"
    assert record.main([hub.url, ANALOG, IMU, EVENTS, "--seconds", "1.5", "--out", str(out)]) == 0
    printed = capsys.readouterr()
    assert "/1.5 s" in printed.err  # the progress line
    with h5py.File(out, "r") as f:
        analog = f["simdev1/analog"]
        assert analog.attrs["urn"] == ANALOG and analog.attrs["rate_us"] == 1000 and analog.attrs["dropped"] == 0
        assert '"analog"' in analog.attrs["metadata"][0]
        ts = analog["timestamps"][:]
        assert 1000 <= ts.size <= 2000 and np.all(np.diff(ts.astype(np.int64)) == 1000)
        ch1 = analog["ch1"]
        assert ch1.shape == ts.shape and ch1.dtype == np.float32 and ch1.attrs["units"] == "V"
        assert ch1.attrs["urn"] == "urn:plovan.dev/field/simdev1/analog/ch1"
        assert f["simdev1/imu/accel"].shape[1:] == (3,)
        logs = f["simdev1/events/log"]
        assert logs.shape == f["simdev1/events/timestamps"].shape and b"tick" in bytes(logs[0])
    summary = [line for line in printed.out.splitlines() if line.startswith(ANALOG)]
    assert summary and f"{ts.size} samples" in summary[0] and "0 gaps, 0 dropped" in summary[0]
    rate = float(summary[0].split("effective rate ")[1].split(" Hz")[0])
    assert abs(rate - 1000) < 10


def test_the_command_line(hub, tmp_path):
    out = tmp_path / "cli.h5"
    run = subprocess.run([sys.executable, "-m", "plovan.sdk.record", hub.url, ANALOG, "--seconds", "0.5",
                          "--out", str(out), "--quiet"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert f"written to {out}" in run.stdout and out.stat().st_size > 0
    bad = subprocess.run([sys.executable, "-m", "plovan.sdk.record", "wss://x/", ANALOG, "--seconds", "1", "--out",
                          str(out)], capture_output=True, text=True, timeout=60)
    assert bad.returncode == 1 and "URL rejected" in bad.stderr
