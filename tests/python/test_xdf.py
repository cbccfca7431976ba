"""XDF: the chunks byte by byte, files read back by pyxdf, and the recorder's XDF files (streams,
hub time and clock offsets, new streams, gaps, a killed run, a full disk)."""
from __future__ import annotations

import io
import json
import signal
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from typing import Any, List

import numpy as np
import pytest

from plovan.sdk import _record_xdf, _sdk, record, simhub, xdf
from plovan.sdk._chunk import Chunk
from plovan.sdk._disk import FREE_SPACE, DiskFull, SpaceGuard
from plovan.sdk.clock import ClockMapping

pyxdf = pytest.importorskip("pyxdf")

ANALOG = "urn:plovan.dev/module/simdev1/analog"
EVENTS = "urn:plovan.dev/module/simdev1/events"
IMU = "urn:plovan.dev/module/simdev1/imu"


def load(path: Any, **options: Any) -> List[dict]:
    streams, _ = pyxdf.load_xdf(str(path), **options)
    return streams


def by_name(streams: List[dict], name: str) -> List[dict]:
    return [s for s in streams if s["info"]["name"][0] == name]


def channels(stream: dict) -> List[tuple]:
    chans = stream["info"]["desc"][0]["channels"][0]["channel"]
    return [(c["label"][0], (c.get("unit") or [""])[0] or "", c["type"][0]) for c in chans]


def chunk_tags(path: Any) -> List[int]:
    """The tags of a file's chunks, walking their lengths from the magic bytes to the very end."""
    data = open(path, "rb").read()
    assert data[:4] == xdf.MAGIC
    at, tags = 4, []
    while at < len(data):
        width = data[at]
        assert width in (1, 4, 8)
        length = int.from_bytes(data[at + 1:at + 1 + width], "little")
        at += 1 + width
        tags.append(struct.unpack_from("<H", data, at)[0])
        if tags[-1] == xdf.TAG_BOUNDARY:
            assert data[at + 2:at + length] == xdf.BOUNDARY
        at += length
    assert at == len(data)
    return tags


# -- the chunks, byte by byte -------------------------------------------------------------------

@pytest.mark.parametrize("n, encoded", [
    (0, "0100"), (255, "01ff"), (256, "0400010000"), (0xFFFFFFFF, "04ffffffff"),
    (1 << 32, "080000000001000000"),
])
def test_lengths_take_one_four_or_eight_bytes(n, encoded):
    assert xdf.varlen(n) == bytes.fromhex(encoded)


def test_the_fixed_chunks():
    assert xdf.boundary() == bytes.fromhex("01120500") + bytes.fromhex("43A546DCCBF5410FB30ED5467383CBE4")
    assert xdf.clock_offset(3, 1.5, -2.0) == bytes.fromhex("01160400" "03000000") + struct.pack("<dd", 1.5, -2.0)
    header = xdf.file_header()
    assert header == bytes.fromhex("01") + bytes((len(header) - 2,)) + b"\x01\x00" + \
        b'<?xml version="1.0"?>\n<info><version>1.0</version></info>'


def test_numeric_samples_carry_a_time_each_and_little_endian_values():
    times = np.array([1.0, 2.5])
    parts = xdf.numeric_samples(7, times, np.array([[1, -2], [3, 4]], dtype=np.int16), "int16")
    content = b"\x07\x00\x00\x00" + b"\x01\x02" + \
        b"\x08" + struct.pack("<d", 1.0) + struct.pack("<hh", 1, -2) + \
        b"\x08" + struct.pack("<d", 2.5) + struct.pack("<hh", 3, 4)
    assert b"".join(bytes(p) for p in parts) == xdf.chunk_head(3, len(content)) + content
    # columns side by side (a Number field, a Tensor field of 2) make the same bytes as one block
    cols = [np.array([1, 3], dtype=np.int16), np.array([[-2, 7], [4, 8]], dtype=np.int16)]
    by_cols = xdf.numeric_samples(7, times, None, "double64", columns=cols)
    block = np.array([[1, -2, 7], [3, 4, 8]], dtype=np.float64)
    assert b"".join(bytes(p) for p in by_cols) == b"".join(bytes(p) for p in xdf.numeric_samples(7, times, block,
                                                                                                   "double64"))


def test_string_samples_are_length_prefixed_bytes():
    got = xdf.string_samples(2, np.array([0.5]), [[b"ab", b""]])
    content = b"\x02\x00\x00\x00" + b"\x01\x01" + b"\x08" + struct.pack("<d", 0.5) + b"\x01\x02ab" + b"\x01\x00"
    assert got == xdf.chunk_head(3, len(content)) + content
    long = xdf.string_samples(2, np.array([0.5]), [[b"x" * 300]])
    assert b"\x04\x2c\x01\x00\x00" + b"x" * 300 in long


def test_xml_text_from_a_hub_is_escaped_and_made_legal():
    hostile = "a<b>&c\"]]>\x00\x1b\ud800</info><x>"
    root = ET.fromstring(xdf.info_xml([("name", hostile), ("desc", [("x", 1.25), ("y", True)])]))
    assert root.find("name").text == "a<b>&c\"]]>\ufffd\ufffd\ufffd</info><x>"
    assert root.find("desc/x").text == "1.25" and root.find("desc/y").text == "true"


def test_a_writer_asks_its_guard_first_and_writes_nothing_when_refused():
    asked = []

    def guard(n):
        asked.append(n)
        if len(asked) > 1:
            raise DiskFull(FREE_SPACE, "full.xdf", n, 0, 0)

    out = io.BytesIO()
    w = xdf.Writer(out, guard)
    w.start()
    w.add(xdf.boundary())
    assert w.flush() == len(out.getvalue()) == asked[0]
    w.add(xdf.boundary())
    with pytest.raises(DiskFull):
        w.flush()
    assert w.written == asked[0] == len(out.getvalue())


@pytest.mark.parametrize("fmt", ["int8", "int16", "int32", "int64", "float32", "double64"])
def test_pyxdf_reads_every_numeric_format_and_applies_the_offsets(tmp_path, fmt):
    path = tmp_path / "f.xdf"
    values = (np.arange(600).reshape(300, 2) % 100).astype(xdf.FORMAT_DTYPES[fmt])
    times = 1000.0 + np.arange(300) / 100
    with open(path, "wb") as f:
        w = xdf.Writer(f)
        w.start()
        w.add_first(xdf.stream_header(1, [("name", "s"), ("type", "t"), ("channel_count", 2),
                                          ("nominal_srate", 100.0), ("channel_format", fmt)]))
        w.add(*xdf.numeric_samples(1, times[:100], values[:100], fmt))
        w.add(*xdf.numeric_samples(1, times[100:], values[100:], fmt))
        # the host clock is 5 s behind the stream's and runs 1e-4 faster
        for t in (1000.0, 1001.0, 1002.0, 1003.0):
            w.add(xdf.clock_offset(1, t, -5.0 + 1e-4 * (t - 1000.0)))
        w.add(xdf.boundary())
        w.add(xdf.stream_footer(1, xdf.footer_items(times[0], times[-1], 300, [])))
        w.flush()
    (raw,) = load(path, synchronize_clocks=False, dejitter_timestamps=False)
    assert raw["time_series"].dtype == values.dtype and np.array_equal(raw["time_series"], values)
    assert np.array_equal(raw["time_stamps"], times)
    (synced,) = load(path, synchronize_clocks=True, dejitter_timestamps=False)
    assert np.allclose(synced["time_stamps"], times - 5.0 + 1e-4 * (times - 1000.0), rtol=0, atol=1e-6)


# -- the recorder's streams, fed chunks of a module whose fields change and whose clock steps ----

T0 = 1_700_000_000_000_000  # hub ticks (us)


class FakeClock:
    def __init__(self) -> None:
        self.snapshot = ClockMapping(0, float("nan"), float("nan"), float("nan"), False)

    def refresh(self) -> ClockMapping:
        return self.snapshot


class FakeStream:
    def __init__(self, module: Any) -> None:
        self.module = module
        self.module_urn = module.urn
        self.clock = FakeClock()
        self.gaps: List[tuple] = []
        self.dropped = 0


def mapping(tick0: int, host0: float, steps: int, rate: float = 1e6) -> ClockMapping:
    return ClockMapping(tick0=tick0, host0=host0, rate=rate, uncertainty=1e-5, ready=True, observations=100,
                        span_s=10.0, steps=steps)


HOSTILE = "ch<1>&\x00]]>"


def make_chunk(urn: str, ticks: np.ndarray, m: ClockMapping, with_log: bool) -> Chunk:
    cols: dict = {f"{urn}/f1": (ticks % 1000).astype(np.float32)}
    if with_log:
        cols[f"{urn}/f2"] = np.ones((ticks.size, 2), dtype=np.float32)
        cols[f"{urn}/log"] = [b"<event %d>" % t for t in ticks]
    return Chunk(urn, ticks.astype(np.uint64), cols, m)


def test_a_module_gets_new_streams_when_its_fields_change_and_its_clock_steps(tmp_path, monkeypatch):
    monkeypatch.setattr(_record_xdf, "OFFSET_EVERY_S", 0.0)
    urn = "urn:plovan.dev/module/dev/m"
    fields = [_sdk.Field(f"{urn}/f1", HOSTILE, "\u00b5V", "Float"), _sdk.Field(f"{urn}/f2", "f2", "", "Float"),
              _sdk.Field(f"{urn}/log", "log", "", "Bytes")]
    module = _sdk.Module(urn, "urn:plovan.dev/device/dev", 1000, fields)
    stream = FakeStream(module)
    path = tmp_path / "m.xdf"
    with open(path, "wb") as handle:
        f = _record_xdf.XdfFile(handle, SpaceGuard(path), "ws://hub/", None)
        f.start()
        rec = _record_xdf.XdfRecording(stream, None, file=f, meta={"type": "EEG", "channel_types": {"f2": "EOG"}},
                                       channel_types={HOSTILE: "EMG"})
        rec.period_us = 1000
        m0 = mapping(T0, 100.0, 0)
        ticks = T0 + 1000 * np.arange(50)
        rec.write(make_chunk(urn, ticks, m0, True))                      # stream 1 (and markers 2)
        ticks = T0 + 1000 * np.arange(50, 100)
        rec.write(make_chunk(urn, ticks, m0, False))                     # fields changed: stream 3
        # the hub's clock steps 10 s forward after 20 samples; the clock has seen it
        ticks = T0 + 1000 * np.arange(100, 150) + np.where(np.arange(50) >= 20, 10_000_000, 0)
        m1 = mapping(T0 + 10_000_000, 100.0, 1)
        rec.write(make_chunk(urn, ticks, m1, False))                     # stream 4 from the 21st sample
        # it goes back 100 s; the clock sees it only at the next read
        ticks_back = T0 - 100_000_000 + 1000 * np.arange(150, 200)
        rec.write(make_chunk(urn, ticks_back, m1, False))                # stream 5, no offset yet
        m2 = mapping(T0 - 100_000_000, 100.0, 2)
        rec.write(make_chunk(urn, T0 - 100_000_000 + 1000 * np.arange(200, 250), m2, False))
        rec.finish()
        f.write_events()
        f.footer(f.events)
        f.writer.flush()
    streams = load(path, synchronize_clocks=False)
    assert sorted(s["info"]["name"][0] for s in streams) == ["m"] * 4 + ["m-markers", "recorder-events"]
    first, fewer, stepped, back = by_name(streams, "m")
    (markers,) = by_name(streams, "m-markers")
    (events,) = by_name(streams, "recorder-events")
    assert first["info"]["type"] == ["EEG"] and first["info"]["source_id"] == [urn]
    assert channels(first) == [("ch<1>&\ufffd]]>", "\u00b5V", "EMG"), ("f2[0]", "", "EOG"), ("f2[1]", "", "EOG")]
    assert markers["info"]["type"] == ["Markers"] and markers["time_series"][0] == [f"<event {T0}>"]
    assert [len(s["time_stamps"]) for s in (first, fewer, stepped, back)] == [50, 50 + 20, 30, 100]
    assert np.array_equal(first["time_stamps"], (T0 + 1000 * np.arange(50)) / 1e6)  # hub time
    assert [json.loads(e[0])["reason"] for e in events["time_series"]] == \
        ["fields changed", "clock stepped", "ticks went back"]
    synced = load(path, synchronize_clocks=True)
    for s, m in [(first, m0), (fewer, m0), (stepped, m1), (back, m2)]:
        (same,) = [x for x in synced if x["info"]["stream_id"] == s["info"]["stream_id"]]
        expected = m.to_host(np.rint(s["time_stamps"] * 1e6).astype(np.uint64))
        assert np.allclose(same["time_stamps"], expected, rtol=0, atol=1e-5)
        footer = same["footer"]["info"]
        assert footer["sample_count"] == [str(len(s["time_stamps"]))] and footer["clock_offsets"][0]
    # no offset before the read at which the clock had seen the step: then the new mapping's
    assert back["clock_values"] == pytest.approx([100.0 - (T0 - 100_000_000) / 1e6], abs=1e-6)


# -- the recorder against the simulated hub ----------------------------------------------------

@pytest.fixture
def hub():
    with simhub.BackgroundHub(clock_offset=-50.0, clock_drift_ppm=100.0) as h:
        yield h


def test_the_file_holds_every_sample_in_hub_time_and_on_the_host_clock_within_a_millisecond(hub, tmp_path,
                                                                                            monkeypatch):
    read: dict = {}
    write = _record_xdf.XdfRecording.write

    def tapped(self, chunk, h5py=None):
        if len(chunk):
            c = chunk.clock
            read.setdefault(chunk.module_urn, []).append(
                (chunk.timestamps.copy(), chunk.host_timestamps, np.full(len(chunk), bool(c and c.ready)),
                 chunk.columns.get("urn:plovan.dev/field/simdev1/analog/ch3")))
        write(self, chunk, h5py)

    monkeypatch.setattr(_record_xdf.XdfRecording, "write", tapped)
    out = tmp_path / "rec.xdf"
    run = record.record(hub.url, [ANALOG, IMU, EVENTS], 4.0, out)
    assert run.ended == "complete" and run.path == out and not record.partial_path(out).exists()
    hub_time = load(out, synchronize_clocks=False)
    on_host = load(out)  # pyxdf's defaults: synchronised (and the streams say not to dejitter)
    assert [s["info"]["name"][0] for s in hub_time] == ["analog", "imu", "events-markers"]
    analog, imu, events = hub_time
    assert analog["info"]["source_id"] == [ANALOG] and analog["info"]["nominal_srate"] == ["1000.0"]
    assert channels(analog) == [(f"ch{i}", "V", "analog") for i in range(1, 5)]
    assert channels(imu)[0] == ("accel[0]", "m/s^2", "imu") and imu["info"]["channel_format"] == ["double64"]
    desc = analog["info"]["desc"][0]
    assert desc["module_urn"] == [ANALOG] and desc["hub_clock"][0]["ticks_per_second"] == ["1000000.0"]
    assert json.loads(events["time_series"][0][0])["event"] == "tick"
    for stream, synced, urn in [(analog, on_host[0], ANALOG), (imu, on_host[1], IMU), (events, on_host[2], EVENTS)]:
        ticks, host, ready, ch3 = (np.concatenate(x) if x[0] is not None else None for x in zip(*read[urn]))
        assert len(stream["time_stamps"]) == len(ticks) == run.recordings[[ANALOG, IMU, EVENTS].index(urn)].samples
        assert np.allclose(stream["time_stamps"], ticks / 1e6, rtol=0, atol=1e-6)
        # on the host clock, where the recorder mapped them with a ready clock: within 1 ms of its
        # host times for the module of many samples an update; one of a sample or two an update
        # (imu, events) has a mapping that still moves by milliseconds in its first seconds on a
        # busy machine, which one line per stream (as pyxdf fits the offsets) cannot follow: most
        # of its samples within 1 ms, all within 5
        late = ready & ~np.isnan(host)
        assert late.sum() > 0.5 * len(ticks)
        off = np.abs(synced["time_stamps"][late] - host[late])
        if urn == ANALOG:
            assert off.max() < 1e-3, off.max()
        else:
            assert np.median(off) < 1e-3 and off.max() < 5e-3, (urn, np.median(off), off.max())
        if urn == ANALOG:
            assert np.array_equal(stream["time_series"][:, 2], ch3) and stream["time_series"].dtype == np.float32
            assert len(stream["clock_times"]) >= 2 and stream["footer"]["info"]["sample_count"] == [str(len(ticks))]


def test_the_command_line_writes_xdf_with_the_types_given(tmp_path):
    out = tmp_path / "cli.xdf"
    with simhub.BackgroundHub() as hub:
        run = subprocess.run([sys.executable, "-m", "plovan.sdk.record", hub.url, ANALOG, "--seconds", "1", "--out",
                              str(out), "--quiet", "--type", "EEG", "--channel-type", "ch4=EOG"],
                             capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert f"written to {out}" in run.stdout and "0 dropped" in run.stdout
    (analog,) = load(out)
    assert analog["info"]["type"] == ["EEG"]
    assert channels(analog) == [("ch1", "V", "EEG"), ("ch2", "V", "EEG"), ("ch3", "V", "EEG"), ("ch4", "V", "EOG")]


def test_types_are_refused_for_hdf5(tmp_path):
    with pytest.raises(ValueError, match="XDF"):
        record.record("ws://127.0.0.1:9/", [ANALOG], 1, tmp_path / "x.h5", stream_type="EEG")


def test_a_killed_run_leaves_a_partial_file_that_pyxdf_reads(tmp_path):
    from test_record import start_recorder, wait_until_recorded

    out = tmp_path / "killed.xdf"
    with simhub.BackgroundHub() as hub:
        proc = start_recorder(hub.url, out, ANALOG, EVENTS)
        wait_until_recorded(proc, 2.6)
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGKILL and not out.exists()
    analog = by_name(load(record.partial_path(out), synchronize_clocks=True), "analog")[0]
    ts = analog["time_stamps"]
    # flushed twice a second: at least the first two seconds are there, every sample, in order
    assert len(ts) >= 1800 and np.allclose(np.diff(ts), 1e-3, atol=1e-5)
    assert "footer" not in analog and len(analog["clock_times"]) >= 1


def test_sigterm_ends_the_run_with_every_footer(tmp_path):
    from test_record import start_recorder, wait_until_recorded

    out = tmp_path / "ended.xdf"
    with simhub.BackgroundHub() as hub:
        proc = start_recorder(hub.url, out, ANALOG, EVENTS)
        wait_until_recorded(proc, 1.2)
        proc.send_signal(signal.SIGTERM)
        stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == 128 + signal.SIGTERM, stderr
    assert f"written to {out}".encode() in stdout and not record.partial_path(out).exists()
    streams = load(out)
    assert sorted(s["info"]["name"][0] for s in streams) == ["analog", "events-markers"]
    for s in streams:
        footer = s["footer"]["info"]
        assert int(footer["sample_count"][0]) == len(s["time_stamps"]) > 0
    (analog,) = by_name(streams, "analog")
    assert f"{len(analog['time_stamps'])} samples".encode() in stdout


def _m(rate, ready, uncertainty=1e-4, span=0.5):
    return ClockMapping(0, 0.0, rate, uncertainty, ready, 10, span)


@pytest.mark.parametrize("m, final, expected", [
    (_m(1.0001e6, True), False, 1e6),                     # drift: still microseconds
    (_m(1.0001e6, False), False, 1e6),
    (_m(1.009e3, False), False, 1e3),
    (_m(32768 * 1.002, True), False, 32768.0),
    (_m(1.025e6, False, uncertainty=5e-3, span=0.4), False, None),  # 1e6 or 2**20: not yet sure
    (_m(1.025e6, False, uncertainty=5e-3, span=0.4), True, 1048576.0),
    (_m(1.025e6, True), False, 1.025e6),                  # a rate of its own, once the clock is ready
    (_m(1.025e6, False), False, None),
    (_m(float("nan"), False), True, None),
])
def test_the_ticks_per_second_of_hub_time(m, final, expected):
    assert _record_xdf.ticks_per_second(m, final) == expected


def test_samples_wait_for_the_ticks_per_second_bounded(tmp_path, monkeypatch):
    monkeypatch.setattr(_record_xdf, "MAX_PENDING_BYTES", 1000)
    urn = "urn:plovan.dev/module/dev/m"
    module = _sdk.Module(urn, "urn:plovan.dev/device/dev", 1000, [_sdk.Field(f"{urn}/f1", "f1", "", "Float")])
    path = tmp_path / "w.xdf"
    no_mapping = FakeClock().snapshot
    with open(path, "wb") as handle:
        f = _record_xdf.XdfFile(handle, SpaceGuard(path), "ws://hub/", None)
        f.start()
        rec = _record_xdf.XdfRecording(FakeStream(module), None, file=f)
        rec.write(make_chunk(urn, T0 + 1000 * np.arange(100), no_mapping, False))  # 1,200 bytes: they wait
        assert rec.tps is None and len(rec.waiting) == 1
        rec.write(make_chunk(urn, T0 + 1000 * np.arange(100, 110), no_mapping, False))  # past the bound
        assert rec.tps == 1e6 and rec.tps_source == "assumed" and not rec.waiting
        rec.finish()
        f.writer.flush()
    (m,) = load(path, synchronize_clocks=False)
    assert np.array_equal(m["time_stamps"], (T0 + 1000 * np.arange(110)) / 1e6)
    assert m["info"]["desc"][0]["hub_clock"][0]["ticks_per_second_from"] == ["assumed"]


def test_a_full_disk_ends_the_run_with_its_file_readable(tmp_path, monkeypatch, capsys):
    checks = []

    def check(self, more):
        checks.append(more)
        if len(checks) > 4:  # the check before connecting, then three writes
            raise DiskFull(FREE_SPACE, self.path, more, 0, self.margin)

    monkeypatch.setattr(_record_xdf.SpaceGuard, "check", check)
    out = tmp_path / "full.xdf"
    with simhub.BackgroundHub() as hub:
        code = record.main([hub.url, ANALOG, "--seconds", "10", "--out", str(out), "--quiet"])
    assert code == record.EXIT_FAILED
    err = capsys.readouterr().err
    assert "free space running out" in err and str(record.partial_path(out)) in err
    (analog,) = load(record.partial_path(out))
    assert len(analog["time_stamps"]) > 500 and len(checks) == 5
    assert record.partial_path(out).stat().st_size == sum(checks[1:4])


def test_with_reconnect_the_gap_is_an_event_and_in_the_footer(tmp_path):
    from simhub_process import HubProcess

    out = tmp_path / "gap.xdf"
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
    streams = load(out)
    (analog,) = by_name(streams, "analog")
    (events,) = by_name(streams, "recorder-events")
    happened = [json.loads(e[0]) for e in events["time_series"]]
    assert [e["event"] for e in happened] == ["connection_lost", "reconnected"]
    assert happened[0]["module"] == ANALOG and happened[0]["cause"]
    lost, back = events["time_stamps"]
    ts = analog["time_stamps"]
    assert (ts < lost).sum() > 100 and (ts > back).sum() > 100 and not ((ts > lost + 0.01) & (ts < back)).any()
    (gap,) = analog["footer"]["info"]["desc"][0]["gaps"][0]["gap"]
    assert float(gap["start"][0]) < float(gap["end"][0]) and gap["cause"][0] == happened[0]["cause"]


def test_a_hub_restarted_with_another_clock_gets_a_new_stream_that_pyxdf_synchronises(tmp_path, monkeypatch):
    from simhub_process import HubProcess

    read: List[tuple] = []
    write = _record_xdf.XdfRecording.write

    def tapped(self, chunk, h5py=None):
        if len(chunk):
            c = chunk.clock
            read.append((chunk.timestamps.copy(), chunk.host_timestamps,
                         np.full(len(chunk), bool(c and c.ready)), np.full(len(chunk), c.steps if c else -1)))
        write(self, chunk, h5py)

    monkeypatch.setattr(_record_xdf.XdfRecording, "write", tapped)
    out = tmp_path / "stepped.xdf"
    with HubProcess() as h:
        def restart() -> None:
            time.sleep(2.5)  # the stream's clock is ready by then
            h.kill()
            h.args = ["--clock-offset", "-100"]  # the hub comes back with its clock 100 s behind
            h.start()

        restarting = threading.Thread(target=restart)
        restarting.start()
        run = record.record(h.url, [ANALOG], 7.0, out, reconnect=record.Reconnect(delay=0.05, max_delay=0.5))
        restarting.join(30)
    assert run.ended == "complete" and run.recordings[0].stream.clock.steps == 1
    tags = chunk_tags(out)
    assert tags[0] == xdf.TAG_FILE_HEADER and tags.count(xdf.TAG_BOUNDARY) >= 1  # every 5 s
    assert tags.count(xdf.TAG_STREAM_HEADER) == tags.count(xdf.TAG_STREAM_FOOTER) == 3
    streams = load(out)
    before, after = by_name(streams, "analog")
    (events,) = by_name(streams, "recorder-events")
    happened = [json.loads(e[0]) for e in events["time_series"]]
    assert [e["event"] for e in happened] == ["connection_lost", "reconnected", "new_stream"]
    assert happened[2]["reason"] == "ticks went back" and happened[2]["stream_ids"] == [after["info"]["stream_id"]]
    assert after["info"]["desc"][0]["begins"] == ["after a stream of the module: ticks went back"]
    hub_time = {s["info"]["stream_id"]: s for s in load(out, synchronize_clocks=False)}
    raw_before, raw_after = hub_time[before["info"]["stream_id"]], hub_time[after["info"]["stream_id"]]
    assert raw_after["time_stamps"][0] < raw_before["time_stamps"][-1] - 90  # hub time went back 100 s
    # on the host clock the two follow each other, each within 1 ms of the recorder's host times
    # (read with the mapping of its own clock, ready)
    ticks, host, ready, steps = (np.concatenate(x) for x in zip(*read))
    assert len(before["time_stamps"]) + len(after["time_stamps"]) == len(ticks)
    assert before["time_stamps"][-1] < events["time_stamps"][1] < after["time_stamps"][0]
    synced = np.concatenate((before["time_stamps"], after["time_stamps"]))
    first_after = len(before["time_stamps"])
    own = ready & (steps == (np.arange(len(ticks)) >= first_after))
    assert own[:first_after].sum() > 200 and own[first_after:].sum() > 500
    assert np.abs(synced[own] - host[own]).max() < 1e-3
