"""The recorder: a few seconds of the simulated hub written to HDF5 and read back."""
from __future__ import annotations

import contextlib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

try:
    import resource
except ImportError:  # Windows
    resource = None  # type: ignore[assignment]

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
        assert record.gaps(analog) == [(gap["start"], gap["end"], gap["cause"].decode())]
        assert isinstance(record.gaps(analog)[0].cause, str)
        ts = analog["timestamps"][:].astype(np.int64)
        after = ts[ts > int(gap["end"] * 1e6)]
        assert len(after) > 100 and len(ts) > len(after) > 0  # samples before the gap and after it
    # The summary counts the gap once, and its rate leaves the gap out.
    summary = run.recordings[0].summary()
    assert ", 1 gap," in summary, summary
    rate = float(summary.split("effective rate ")[1].split(" Hz")[0])
    assert abs(rate - 1000) < 10, summary


def assert_rows_agree(path) -> int:
    """Every dataset of every group that holds samples has as many rows as its timestamps; returns
    the samples of the file."""
    total = 0
    with h5py.File(path, "r") as f:
        holders = []
        f.visititems(lambda name, obj: holders.append(obj) if isinstance(obj, h5py.Group) and "timestamps" in obj
                     else None)
        for group in holders:
            n = group["timestamps"].shape[0]
            rows = {name: ds.shape[0] for name, ds in group.items() if isinstance(ds, h5py.Dataset)}
            assert set(rows.values()) == {n}, (group.name, rows)
            total += n
    return total


# -- a change of a module's fields -------------------------------------------------------------------

AMP = "urn:plovan.dev/module/dev01/amp"
X = "urn:plovan.dev/field/dev01/amp/x"
V = "urn:plovan.dev/field/dev01/amp/v"
LOG = "urn:plovan.dev/field/dev01/amp/log"


def serve_changing_fields(hub, stop: threading.Event, layouts) -> None:
    """A hub's side: answers the recorder's requests, then sends 10 samples every 10 ms, 1000 ticks
    apart, with each of `layouts` ((fields, updates) in turn; the last until `stop`) described
    before its samples."""
    from plovan.sdk.sim import wire

    peer = hub.accept()
    device = "urn:plovan.dev/device/dev01"
    answered = 0
    while answered < 2:  # the metadata subscription, then the subscription
        req = wire.decode_client_message(peer.recv().payload)
        if req.body is not None and req.body[0] == "Sub":
            peer.send_binary(wire.module_update(device, [wire.Module(AMP, 1000, layouts[0][0])]))
            peer.send_binary(wire.response_update(req.request_id, True, wire.body_urn(AMP)))
        else:
            peer.send_binary(wire.response_update(req.request_id, True, wire.body_empty()))
        answered += 1
    tick = 1_000_000
    for k, (fields, updates) in enumerate(layouts):
        if k:
            peer.send_binary(wire.module_update(device, [wire.Module(AMP, 1000, fields)]))
        sent = 0
        while (sent < updates or k == len(layouts) - 1) and not stop.is_set():
            sent += 1
            ts = np.arange(tick, tick + 10_000, 1000, dtype=np.uint64)
            tick += 10_000
            columns = []
            for f in fields:
                if f.urn == X:
                    columns.append(wire.number_column(np.arange(10, dtype=np.float32)))
                elif f.urn == V:
                    columns.append(wire.tensor_column([2], np.ones(20)))
                else:
                    columns.append(wire.bytes_column([b"e%d" % i for i in range(10)]))
            peer.send_binary(wire.data_update(AMP, wire.store(ts, columns)))
            time.sleep(0.01)


def test_a_change_of_fields_goes_on_in_a_new_segment_of_the_group(tmp_path, caplog):
    from hub import Hub
    from plovan.sdk.sim import wire

    everything = [wire.Field(X, "x", "V", ("number", "Float")), wire.Field(V, "v", "m/s", ("tensor", "Double", [2])),
                  wire.Field(LOG, "log", "", ("bytes",))]
    x_only = [wire.Field(X, "x", "mV", ("number", "Float"))]
    in_uv = [wire.Field(X, "x", "uV", ("number", "Float"))]  # the same field in other units: no new segment
    stop = threading.Event()
    with Hub() as hub:
        server = threading.Thread(target=serve_changing_fields, args=(hub, stop, [(everything, 60), (x_only, 60),
                                                                                  (in_uv, 60), (everything, 0)]))
        server.start()
        try:
            # long enough for the three changes on a loaded machine (the hub sends them in about 2 s)
            run = record.record(hub.url, [AMP], 6.0, tmp_path / "changed.h5", timestamp_unit="us")
        finally:
            stop.set()
            server.join(10)
    assert run.ended == "complete"
    (rec,) = run.recordings
    assert assert_rows_agree(run.path) == rec.samples > 1500
    with h5py.File(run.path, "r") as f:
        group = f["dev01/amp"]
        assert group.attrs["segments"] == 3
        first, second, third = record.segments(group)
        assert first == group and [g.name for g in (second, third)] == ["/dev01/amp/segment_1", "/dev01/amp/segment_2"]
        assert sorted(first) == ["host_timestamps", "log", "segment_1", "segment_2", "timestamps", "v", "x"]
        assert sorted(second) == ["host_timestamps", "timestamps", "x"]
        assert sorted(third) == ["host_timestamps", "log", "timestamps", "v", "x"]
        assert [g["x"].attrs["units"] for g in (first, second, third)] == ["V", "mV", "V"]
        assert first["v"].shape[1:] == (2,) and bytes(third["log"][0]) == b"e0"
        rows = [g["timestamps"].shape[0] for g in (first, second, third)]
        assert rows[:2] == [600, 1200]  # the samples sent with each layout, to the last
        assert [g.attrs["first_sample"] for g in (second, third)] == [600, 1800]
        ts = np.concatenate([g["timestamps"][:] for g in (first, second, third)]).astype(np.int64)
        assert np.all(np.diff(ts) == 1000)  # nothing lost at the changes
    assert "0 gaps" in rec.summary() and "3 segments" in rec.summary()
    assert "described the same fields anew with other names or units (x in 'uV')" in caplog.text


def test_a_failed_write_cuts_every_dataset_of_the_segment_back(tmp_path):
    from plovan.sdk._chunk import Chunk

    columns = {X: np.arange(5, dtype=np.float32), V: np.ones((5, 2)), LOG: [b"a"] * 5}
    chunk = Chunk(AMP, np.arange(5, dtype=np.uint64), columns)
    with h5py.File(tmp_path / "cut.h5", "w") as f:
        segment = record.Segment(f, record.layout_of(chunk))
        segment.datasets = {"timestamps": f.create_dataset("timestamps", (0,), maxshape=(None,), dtype=np.uint64),
                            record.HOST_TIMESTAMPS: f.create_dataset("host", (0,), maxshape=(None,), dtype=np.float64),
                            X: f.create_dataset("x", (0,), maxshape=(None,), dtype=np.float32),
                            V: f.create_dataset("v", (0, 2), maxshape=(None, 2), dtype=np.float64),
                            LOG: f.create_dataset("log", (0,), maxshape=(None,), dtype=h5py.vlen_dtype(np.uint8))}
        segment.append(chunk)
        broken = Chunk(AMP, np.arange(5, 8, dtype=np.uint64), {X: np.zeros(3, np.float32), V: np.zeros((4, 2)),
                                                               LOG: [b"b"] * 3})  # v: one row too many
        with pytest.raises((TypeError, ValueError)):
            segment.append(broken)
        assert segment.rows == 5 and {ds.shape[0] for ds in segment.datasets.values()} == {5}


def test_dataset_names_are_never_paths_or_the_recorders_own():
    used: set = set()
    assert [record.dataset_name(n, used) for n in ["a/b", "timestamps", "segment_2", "x", "x", ".", ""]] == [
        "a_b", "timestamps_field", "segment_2_field", "x", "x_2", "._field", "field"]


# -- a full disk, and the file-size limit ------------------------------------------------------------

MiB = 1 << 20


@contextlib.contextmanager
def small_filesystem(where, size: int):
    """A tmpfs of `size` bytes mounted at `where` (needs root); skips the test where it cannot be."""
    where.mkdir()
    if not sys.platform.startswith("linux") or shutil.which("mount") is None:
        pytest.skip("a small file system needs Linux's mount")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)], capture_output=True,
                          text=True, timeout=30)
    if made.returncode != 0:
        pytest.skip(f"no tmpfs could be mounted (root needed): {made.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], capture_output=True, timeout=30)


def file_size_limit(limit: int):
    def preexec() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    if resource is None or not hasattr(resource, "RLIMIT_FSIZE"):
        pytest.skip("no RLIMIT_FSIZE here")
    return preexec


@pytest.fixture
def fast_hub():
    """A hub that fills a file fast: 32 channels at 5 kHz (about 0.7 MB/s), in its own process."""
    from simhub_process import HubProcess

    with HubProcess("--channels", "32", "--rate", "5000") as h:
        yield h


def run_recorder(url: str, out, seconds: float = 60.0, preexec_fn=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "plovan.sdk.record", url, ANALOG, EVENTS, "--seconds", str(seconds),
                           "--out", str(out), "--quiet"], capture_output=True, text=True, timeout=120,
                          preexec_fn=preexec_fn)


@pytest.mark.parametrize("limit", ["free space", "file size limit"])
def test_a_full_disk_stops_the_run_cleanly_and_keeps_what_was_written(fast_hub, tmp_path, limit):
    with contextlib.ExitStack() as stack:
        if limit == "free space":
            where, preexec = stack.enter_context(small_filesystem(tmp_path / "disk", 4 * MiB)), None
        else:
            where, preexec = tmp_path, file_size_limit(3 * MiB)
        out = where / "full.h5"
        done = run_recorder(fast_hub.url, out, preexec_fn=preexec)
        assert done.returncode == record.EXIT_FAILED, (done.returncode, done.stderr[-3000:])
        assert f"{limit} running out" in done.stderr and str(record.partial_path(out)) in done.stderr, done.stderr
        assert "Traceback" not in done.stderr and not out.exists()
        samples = assert_rows_agree(record.partial_path(out))
        assert samples > 1000
        (summary,) = [line for line in done.stdout.splitlines() if line.startswith(ANALOG)]
        with h5py.File(record.partial_path(out), "r") as f:
            assert f"{f['simdev1/analog/timestamps'].shape[0]} samples" in summary
            assert np.all(np.diff(f["simdev1/analog/timestamps"][:].astype(np.int64)) == 200)


@pytest.mark.parametrize("limit", ["free space", "file size limit"])
def test_no_room_at_the_start_leaves_no_file(hub, tmp_path, limit):
    with contextlib.ExitStack() as stack:
        if limit == "free space":
            where, preexec = stack.enter_context(small_filesystem(tmp_path / "disk", 2 * MiB)), None
            with open(where / "filler", "wb") as filler, contextlib.suppress(OSError):
                for _ in range(2 * MiB // 4096):
                    filler.write(b"\0" * 4096)
                    filler.flush()
        else:
            where, preexec = tmp_path, file_size_limit(16 * 1024)
        out = where / "none.h5"
        done = run_recorder(hub.url, out, seconds=2.0, preexec_fn=preexec)
        assert done.returncode == record.EXIT_FAILED, done.stderr
        assert f"{limit} running out" in done.stderr and "nothing was written" in done.stderr, done.stderr
        assert "Traceback" not in done.stderr
        assert not out.exists() and not record.partial_path(out).exists()


# -- a run ended during a reconnection, and what it prints ---------------------------------------------

def test_a_run_ended_during_a_gap_counts_it_and_warnings_start_their_own_line(tmp_path):
    from simhub_process import HubProcess

    out = tmp_path / "lost.h5"
    with HubProcess() as h:
        proc = start_recorder(h.url, out, ANALOG, "--reconnect", "--timestamp-unit", "us", seconds=3.0)
        seen = wait_until_recorded(proc, 1.0)
        h.kill()  # and never back: the run ends while reconnecting
        stdout, stderr = proc.communicate(timeout=60)
    stderr = (seen + stderr).decode()
    assert proc.returncode == 0, stderr
    warned = [line for line in stderr.split("\n") if "connection to ws://" in line]
    assert warned and all(re.match(r"[\w.]+: connection to ws://", line) for line in warned), warned  # never glued
    (summary,) = [line for line in stdout.decode().splitlines() if line.startswith(ANALOG)]
    assert ", 1 gap," in summary, summary
    with h5py.File(out, "r") as f:
        analog = f["simdev1/analog"]
        (gap,) = record.gaps(analog)
        assert gap.end is None and isinstance(gap.cause, str) and gap.cause
        assert len(analog.attrs["gaps"]) == 1 and np.isnan(analog.attrs["gaps"][0]["end"])
