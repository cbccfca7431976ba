"""The recorder: a few seconds of the simulated hub written to HDF5 and read back."""
from __future__ import annotations

import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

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


@pytest.mark.native_speed("host times rising sample by sample: a refit on delays the emulated CPU stretches can step them back")
def test_samples_have_host_times_and_the_file_the_clock(tmp_path):
    with simhub.BackgroundHub(clock_offset=-50.0, clock_drift_ppm=100.0) as hub:
        run = record.record(hub.url, [ANALOG], 2.5, tmp_path / "clock.h5")
        made_at = hub.hub.clock.host_time
    with h5py.File(run.path, "r") as f:
        analog = f["simdev1/analog"]
        ts, host = analog["timestamps"][:], analog["host_timestamps"][:]
        assert host.shape == ts.shape and host.dtype == np.float64
        mapped = np.isfinite(host)
        assert mapped[-1000:].all() and np.all(np.diff(host[mapped][-1000:]) > 0)
        assert np.abs(host[mapped][-1000:] - made_at(ts[mapped][-1000:])).max() < 0.005
        attrs = analog.attrs
        assert attrs["clock_ready"] and attrs["clock_steps"] == 0
        assert attrs["clock_rate"] == pytest.approx(1e6 * (1 + 100e-6), rel=500e-6)
        remapped = attrs["clock_host0"] + (ts.astype(np.int64) - np.int64(attrs["clock_tick0"])) / attrs["clock_rate"]
        assert np.abs(remapped - made_at(ts)).max() < 0.005
        # the anchor turns host times into calendar times
        wall = f.attrs["anchor_wall_s"] + (host[-1] - f.attrs["anchor_monotonic_s"])
        assert abs(wall - time.time()) < 5.0


@pytest.mark.native_speed("the file's clock rate within 1,000 ppm after 2 s of updates whose delays the emulated CPU stretches")
@pytest.mark.parametrize("tick_hz, unit, written", [(1e9, None, "ticks"), (1e6, None, "ticks"), (1e6, "us", "us"),
                                                   (1e9, "ns", "ns")])
def test_the_unit_is_written_only_when_known_and_the_summary_counts_in_seconds(tmp_path, capsys, tick_hz, unit,
                                                                               written):
    out = tmp_path / "unit.h5"
    args = ["--timestamp-unit", unit] if unit else []
    with simhub.BackgroundHub(tick_hz=tick_hz, clock_drift_ppm=100.0) as hub:
        assert record.main([hub.url, ANALOG, "--seconds", "2", "--out", str(out), "--quiet", *args]) == 0
    with h5py.File(out, "r") as f:
        assert f.attrs["timestamp_unit"] == written
        analog = f["simdev1/analog"]
        assert analog.attrs["clock_rate"] == pytest.approx(tick_hz, rel=1e-3)
        n = analog["timestamps"].size
    (summary,) = [line for line in capsys.readouterr().out.splitlines() if line.startswith(ANALOG)]
    assert f"{n} samples" in summary and "0 gaps, 0 dropped" in summary, summary
    rate = float(summary.split("effective rate ")[1].split(" Hz")[0])
    assert abs(rate - 1000) < 10, summary


def test_an_unknown_timestamp_unit_is_refused(hub, tmp_path):
    with pytest.raises(ValueError, match="one of s, ms, us, ns"):
        record.record(hub.url, [ANALOG], 1.0, tmp_path / "x.h5", timestamp_unit="tick")
    assert not list(tmp_path.iterdir())
    run = subprocess.run([sys.executable, "-m", "plovan.sdk.record", hub.url, ANALOG, "--seconds", "1",
                          "--out", str(tmp_path / "y.h5"), "--timestamp-unit", "minutes"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "--timestamp-unit" in run.stderr


def test_the_command_line(hub, tmp_path):
    out = tmp_path / "cli.h5"
    run = subprocess.run([sys.executable, "-m", "plovan.sdk.record", hub.url, ANALOG, "--seconds", "0.5",
                          "--out", str(out), "--quiet"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert f"written to {out}" in run.stdout and out.stat().st_size > 0
    never = tmp_path / "never.h5"
    bad = subprocess.run([sys.executable, "-m", "plovan.sdk.record", "wss://x/", ANALOG, "--seconds", "1", "--out",
                          str(never)], capture_output=True, text=True, timeout=60)
    assert bad.returncode == 1 and "URL rejected" in bad.stderr
    assert not never.exists() and not record.partial_path(never).exists()
    helped = subprocess.run([sys.executable, "-m", "plovan.sdk.record", "--help"], capture_output=True, text=True,
                            timeout=60)
    assert "exit codes:" in helped.stdout and "143" in helped.stdout and "--force" in helped.stdout


# -- a recorder in its own process, and what it leaves behind whatever happens to it ---------------

PROGRESS = re.compile(rb"(\d+\.\d)/[\d.]+ s  (\d+) samples")


def start_recorder(url: str, out, *args: str, seconds: float = 60.0) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "plovan.sdk.record", url, *args, "--seconds", str(seconds),
                             "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_until_recorded(proc: subprocess.Popen, seconds: float, timeout: float = 30.0) -> bytes:
    """Reads the recorder's progress line until it shows `seconds` of recording with samples."""
    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            data = os.read(proc.stderr.fileno(), 65536)
            if not data:
                break
            seen += data
        shown = PROGRESS.findall(seen)
        if shown and float(shown[-1][0]) >= seconds and int(shown[-1][1]) > 0:
            return seen
    proc.kill()
    proc.wait(10)
    raise AssertionError(f"the recorder did not get {seconds} s in: {seen[-2000:]!r}")


def recorded_samples(path) -> int:
    """The samples of the analog module in a file, after checking that its datasets agree."""
    with h5py.File(path, "r") as f:
        group = f["simdev1/analog"]
        n = group["timestamps"].shape[0]
        assert {group[name].shape[0] for name in ("ch1", "ch2", "ch3", "ch4")} == {n}
        ts = group["timestamps"][:].astype(np.int64)
        assert np.all(np.diff(ts) == 1000)
        return n


def _signal(sig):
    return lambda proc, hub: proc.send_signal(sig)


def _hub_gone(proc, hub):
    hub.stop()


@pytest.mark.parametrize("end, code", [
    (_signal(signal.SIGINT), 128 + signal.SIGINT),
    (_signal(signal.SIGTERM), 128 + signal.SIGTERM),
    (_hub_gone, record.EXIT_HUB_ENDED),
], ids=["SIGINT", "SIGTERM", "hub gone"])
def test_a_run_ended_early_keeps_its_file_and_says_so(hub, tmp_path, end, code):
    out = tmp_path / "early.h5"
    proc = start_recorder(hub.url, out, ANALOG)
    seen = wait_until_recorded(proc, 1.2)
    end(proc, hub)
    stdout, stderr = proc.communicate(timeout=30)
    stderr = (seen + stderr).decode()
    assert proc.returncode == code, stderr
    assert "Traceback" not in stderr
    summary = [line for line in stdout.decode().splitlines() if line.startswith(ANALOG)]
    assert summary and f"written to {out}" in stdout.decode()
    assert not record.partial_path(out).exists()
    n = recorded_samples(out)
    assert n >= 1000 and f"{n} samples" in summary[0]


def test_a_killed_run_leaves_a_readable_partial_file(hub, tmp_path):
    out = tmp_path / "killed.h5"
    proc = start_recorder(hub.url, out, ANALOG)
    wait_until_recorded(proc, 1.6)
    proc.kill()
    proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGKILL and not out.exists()
    # Written and flushed every half second: at least the first second is there.
    assert recorded_samples(record.partial_path(out)) >= 1000


@pytest.mark.parametrize("force", [False, True], ids=["refused", "forced"])
def test_a_failed_run_leaves_an_existing_file_alone(hub, tmp_path, force):
    out = tmp_path / "keep.h5"
    assert record.main([hub.url, ANALOG, "--seconds", "0.3", "--out", str(out), "--quiet"]) == 0
    before = out.read_bytes()
    typo = ANALOG.replace("analog", "analgo")
    run = subprocess.run([sys.executable, "-m", "plovan.sdk.record", hub.url, typo, "--seconds", "1", "--out",
                          str(out), *(["--force"] if force else [])], capture_output=True, text=True, timeout=60)
    assert run.returncode == record.EXIT_FAILED
    assert ("no such module" if force else "exists") in run.stderr and "Traceback" not in run.stderr
    assert out.read_bytes() == before and not record.partial_path(out).exists()


def test_force_replaces_a_file_only_when_the_run_ends(hub, tmp_path):
    out = tmp_path / "again.h5"
    out.write_bytes(b"an older recording")
    proc = start_recorder(hub.url, out, ANALOG, "--force", seconds=1.0)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 0, stderr
    assert recorded_samples(out) >= 500 and not record.partial_path(out).exists()


def test_a_partial_file_of_an_earlier_run_is_never_overwritten(hub, tmp_path):
    out = tmp_path / "run.h5"
    leftover = record.partial_path(out)
    leftover.write_bytes(b"what a killed run left")
    assert record.main([hub.url, ANALOG, "--seconds", "0.3", "--out", str(out), "--force"]) == record.EXIT_FAILED
    assert leftover.read_bytes() == b"what a killed run left" and not out.exists()


def test_record_returns_how_the_run_ended(hub, tmp_path):
    stop = threading.Event()
    threading.Timer(0.5, stop.set).start()
    run = record.record(hub.url, [ANALOG], 30, tmp_path / "api.h5", stop=stop)
    assert run.ended == "interrupted" and run.signum is None and run.path == tmp_path / "api.h5"
    assert len(run.recordings) == 1 and run.recordings[0].samples == recorded_samples(run.path) > 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_before_recording_starts_leaves_nothing(tmp_path, sig):
    with socket.socket() as silent:  # accepts the connection and never answers the handshake
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        silent.settimeout(30)
        out = tmp_path / "never.h5"
        proc = start_recorder(f"ws://127.0.0.1:{silent.getsockname()[1]}/", out, ANALOG, "--timeout", "30")
        try:
            conn, _ = silent.accept()
        except BaseException:
            proc.kill()
            proc.wait(10)
            raise
        with conn:
            proc.send_signal(sig)
            stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 128 + sig, stderr
    assert b"nothing written" in stderr and b"Traceback" not in stderr
    assert not out.exists() and not record.partial_path(out).exists()


@pytest.mark.native_speed("the restarted hub process, started under emulation too, is not back with a clock before the 4 s run ends")
def test_with_reconnect_a_restarted_hub_leaves_a_gap_noted_in_the_group(tmp_path):
    from simhub_process import HubProcess

    out = tmp_path / "rec.h5"
    with HubProcess() as h:
        def restart() -> None:
            time.sleep(1.0)
            h.kill()
            h.start()

        restarting = threading.Thread(target=restart)
        restarting.start()
        run = record.record(h.url, [ANALOG], 4.0, out, reconnect=record.Reconnect(delay=0.05, max_delay=0.5))
        restarting.join(30)
    assert run.ended == "complete"
    with h5py.File(out, "r") as f:
        analog = f["simdev1/analog"]
        (gap,) = analog.attrs["gaps"]
        assert gap["start"] < gap["end"] and gap["cause"]
        ts = analog["timestamps"][:].astype(np.int64)
        after = ts[ts > int(gap["end"] * 1e6)]
        assert len(after) > 100 and len(ts) > len(after) > 0  # samples before the gap and after it
