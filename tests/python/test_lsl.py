"""The LSL bridge against the simulated hub, read by real LSL inlets on loopback."""
from __future__ import annotations

import subprocess
import sys
import threading
import time
from typing import Any, List, Tuple

import numpy as np
import pytest

from plovan.sdk import Client, _session, simhub
from plovan.sdk.lsl import Bridge, Layout, channel_format

try:
    import pylsl
except ImportError:
    pytest.skip("pylsl is not installed", allow_module_level=True)
except RuntimeError as e:  # pylsl without liblsl: its wheel for aarch64 Linux, for one, has none in it
    pytest.skip(f"pylsl cannot load liblsl: {str(e).splitlines()[0]}", allow_module_level=True)

ANALOG = "urn:plovan.dev/module/simdev1/analog"
IMU = "urn:plovan.dev/module/simdev1/imu"
EVENTS = "urn:plovan.dev/module/simdev1/events"
CH2 = "urn:plovan.dev/field/simdev1/analog/ch2"
TIMEOUT = 5.0


def resolve(source_id: str, channels: int | None = None, timeout: float = TIMEOUT) -> Any:
    """The stream info of the outlet with `source_id` (and `channels`), within `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for info in pylsl.resolve_byprop("source_id", source_id, timeout=0.5):
            if channels is None or info.channel_count() == channels:
                return info
    raise AssertionError(f"no LSL outlet with source_id {source_id!r}")


def channels_of(info: Any) -> List[Tuple[str, str, str]]:
    out = []
    ch = info.desc().child("channels").child("channel")
    while not ch.empty():
        out.append((ch.child_value("label"), ch.child_value("unit"), ch.child_value("type")))
        ch = ch.next_sibling()
    return out


class Tap:
    """Records what a bridge relays for one module: the rows of every push, whether it read a
    chunk of its stream or rows straight from the stream's buffer."""

    def __init__(self, bridge: Bridge, urn: str, fields: List[str]) -> None:
        self.blocks: List[np.ndarray] = []
        relay = bridge._relays[urn]
        push, push_rows, pushed_natively = relay.push, relay._push_rows, relay._pushed_natively

        def tapped(chunk: Any) -> None:
            self.blocks.append(np.column_stack([chunk.columns[f] for f in fields]))
            push(chunk)

        def tapped_rows(rows: Any, n: int, clock: Any) -> None:
            self.blocks.append(rows.block[:n].copy())
            push_rows(rows, n, clock)

        def tapped_native(rows: Any, n: int, code: int, *rest: Any) -> None:  # after the rows went to LSL natively
            self.blocks.append(rows.block[:n].copy())
            pushed_natively(rows, n, code, *rest)

        relay.push = tapped  # type: ignore[method-assign]
        relay._push_rows = tapped_rows  # type: ignore[method-assign]
        relay._pushed_natively = tapped_native  # type: ignore[method-assign]


def pull_until(inlet: Any, samples: int, channels: int, dtype: Any = np.float32) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(values, timestamps, local_clock() at each pull) of `samples` samples, within TIMEOUT. A
    pull with a timeout waits for a full buffer: this waits for one sample, then takes what is
    there."""
    dest = np.empty((1024, channels), dtype=dtype)
    values, stamps, arrived = [], [], []
    got = 0
    deadline = time.monotonic() + TIMEOUT
    while got < samples and time.monotonic() < deadline:
        sample, t = inlet.pull_sample(timeout=0.2)
        if t is None:
            continue
        _, ts = inlet.pull_chunk(timeout=0.0, max_samples=1024, dest_obj=dest)
        now = pylsl.local_clock()
        values.append(np.vstack([np.asarray(sample, dtype=dtype), dest[:len(ts)]]))
        stamps.append(np.r_[t, ts])
        arrived.append(np.full(len(ts) + 1, now))
        got += len(ts) + 1
    assert got >= samples, f"only {got} of {samples} samples within {TIMEOUT} s"
    return np.concatenate(values), np.concatenate(stamps), np.concatenate(arrived)


def wait_ready(client: Client, urn: str) -> None:
    """Until the stream's clock has its mapping (the bridge reads the stream)."""
    deadline = time.monotonic() + TIMEOUT
    while not client.stream(urn).clock.ready:
        assert time.monotonic() < deadline, "the stream's clock did not get ready"
        time.sleep(0.05)


@pytest.fixture
def hub():
    with simhub.BackgroundHub() as h:
        yield h


def test_the_outlet_describes_the_module_and_relays_every_sample_on_time(hub):
    with Client(hub.url) as client, Bridge(client, [ANALOG, IMU, EVENTS]) as bridge:
        tap = Tap(bridge, ANALOG, [f"urn:plovan.dev/field/simdev1/analog/ch{i}" for i in range(1, 5)])
        info = resolve(ANALOG)
        inlet = pylsl.StreamInlet(info, max_buflen=10)
        full = inlet.info(timeout=TIMEOUT)
        assert (full.name(), full.type(), full.channel_count(), full.nominal_srate(), full.channel_format()) == \
            ("analog", "analog", 4, 1000.0, pylsl.cf_float32)
        assert channels_of(full) == [(f"ch{i}", "V", "analog") for i in range(1, 5)]
        desc = full.desc()
        assert (desc.child_value("module_urn"), desc.child_value("device_urn"), desc.child_value("manufacturer")) == \
            (ANALOG, "urn:plovan.dev/device/simdev1", "Plovan")
        wait_ready(client, ANALOG)
        inlet.open_stream(timeout=TIMEOUT)
        values, stamps, arrived = pull_until(inlet, 1500, 4)
        # every sample the bridge read, once, in order: find the first pulled sample in the tap (which
        # records a native push after it returns, so the inlet may have the last one first)
        relayed = np.concatenate(tap.blocks)
        start = int(np.flatnonzero((relayed == values[0]).all(axis=1))[0])
        deadline = time.monotonic() + TIMEOUT
        while len(relayed) < start + len(values) and time.monotonic() < deadline:
            time.sleep(0.01)
            relayed = np.concatenate(tap.blocks)
        assert np.array_equal(relayed[start:start + len(values)], values)
        assert np.all(np.diff(stamps) >= 0)
        lag = (arrived - stamps)[np.r_[np.diff(arrived) != 0, True]]  # of the newest sample of each pull
        assert np.median(lag) < 0.010 and lag.min() > -0.002, (np.median(lag), lag.min())
        assert bridge.dropped == 0 and client.stream(ANALOG).dropped == 0

        imu = pylsl.StreamInlet(resolve(IMU)).info(timeout=TIMEOUT)
        assert imu.channel_count() == 4 and imu.channel_format() == pylsl.cf_double64 and imu.nominal_srate() == 100
        assert channels_of(imu) == [("accel[0]", "m/s^2", "imu"), ("accel[1]", "m/s^2", "imu"),
                                    ("accel[2]", "m/s^2", "imu"), ("temperature", "degC", "imu")]
        markers = pylsl.StreamInlet(resolve(f"{EVENTS}#markers"))
        assert markers.info(timeout=TIMEOUT).channel_format() == pylsl.cf_string
        sample, ts = markers.pull_sample(timeout=TIMEOUT)
        assert sample[0].startswith('{"event": "tick"') and abs(pylsl.local_clock() - ts) < 1.0


def test_a_change_of_fields_opens_a_new_outlet(hub, caplog):
    with Client(hub.url) as client, Bridge(client, [ANALOG]) as bridge:
        resolve(ANALOG, 4)
        client.subscribe(ANALOG, fields=[CH2])
        info = resolve(ANALOG, 1)
        assert channels_of(pylsl.StreamInlet(info).info(timeout=TIMEOUT)) == [("ch2", "V", "analog")]
        assert bridge.outlets_opened(ANALOG) == 2
        assert f"{ANALOG}: its fields changed: new LSL outlets (1 channels)" in caplog.text


def test_samples_dropped_before_the_bridge_read_them_are_counted_and_logged(hub, caplog):
    with Client(hub.url) as client:
        client.subscribe(ANALOG, buffer_samples=50)  # 50 ms at 1 kHz
        with Bridge(client, [ANALOG]) as bridge:
            relay = bridge._relays[ANALOG]
            push = relay.push
            slow = threading.Event()

            def held_up(chunk: Any) -> None:
                if not slow.is_set():
                    slow.set()
                    time.sleep(0.3)  # an inlet's host stalls the relay: the buffer overflows
                push(chunk)

            relay.push = held_up  # type: ignore[method-assign]
            # the relay counts what the stream dropped when it next reads: the two agree once the
            # relay has caught up after the stall
            stream = client.stream(ANALOG)
            deadline = time.monotonic() + TIMEOUT
            while not (bridge.dropped > 0 and bridge.dropped == stream.dropped) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert bridge.dropped > 0 and bridge.dropped == stream.dropped
    assert f"{ANALOG}: " in caplog.text and "samples dropped before they reached LSL" in caplog.text


def test_without_coalescing_the_relay_pushes_each_read_and_waits_for_data(hub, monkeypatch):
    reads: List[int] = []
    read_rows = _session.StreamState.read_rows

    def counted(self: Any, *args: Any) -> Any:
        got = read_rows(self, *args)
        reads.append(0 if got is None else got[0])
        return got

    monkeypatch.setattr(_session.StreamState, "read_rows", counted)
    with Client(hub.url) as client, Bridge(client, [ANALOG], coalesce_s=0) as bridge:
        inlet = pylsl.StreamInlet(resolve(ANALOG))
        inlet.open_stream(timeout=TIMEOUT)
        values, _, _ = pull_until(inlet, 500, 4)
        assert np.all(np.diff(values, axis=0) != 0)  # samples, not one repeated
        time.sleep(0.5)
        # about one read per update of the hub (every 10 ms), not a loop that spins while it
        # waits for data
        samples, count = bridge.samples, len(reads)
        assert samples > 500 and 0 < count < samples, (samples, count)


def test_an_inlet_recovers_when_the_bridge_restarts(hub):
    with Client(hub.url) as client:
        bridge = Bridge(client, [ANALOG])
        inlet = pylsl.StreamInlet(resolve(ANALOG), recover=True)
        inlet.open_stream(timeout=TIMEOUT)
        pull_until(inlet, 100, 4)
        bridge.close()
        with Bridge(client, [ANALOG]):
            values, stamps, _ = pull_until(inlet, 500, 4)
            assert len(values) >= 500


def test_the_command_line_bridge_reconnects_and_keeps_its_outlet():
    hub = simhub.BackgroundHub()
    port = hub.port
    proc = subprocess.Popen([sys.executable, "-m", "plovan.sdk.lsl", hub.url, ANALOG, "--reconnect", "--seconds", "45"],
                            stderr=subprocess.PIPE, text=True)
    try:
        # A new process imports NumPy and liblsl and connects first: slow on a loaded machine.
        inlet = pylsl.StreamInlet(resolve(ANALOG, timeout=30.0), recover=True)
        inlet.open_stream(timeout=TIMEOUT)
        pull_until(inlet, 100, 4)
        hub.stop()
        hub = simhub.BackgroundHub(port=port)
        pull_until(inlet, 500, 4)
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=TIMEOUT)
        hub.stop()
    assert "re-established" in err and err.count("LSL outlet 'analog'") == 1, err
    assert "relayed" in err


@pytest.mark.parametrize("dtypes, expected", [
    (["float32"], "float32"),
    (["float32", "float64"], "double64"),
    (["float32", "uint16"], "float32"),
    (["float32", "int32"], "double64"),
    (["uint8"], "int16"),
    (["int16", "uint8"], "int16"),
    (["uint16"], "int32"),
    (["int32"], "int32"),
    (["uint32"], "int64"),
    (["int64"], "int64"),
    (["uint64"], "double64"),
])
def test_the_channel_format_holds_every_field_exactly(dtypes, expected):
    assert channel_format([np.dtype(d) for d in dtypes]) == expected


def test_a_layout_counts_tensor_channels():
    from plovan.sdk._chunk import Chunk

    chunk = Chunk(IMU, np.zeros(2, np.uint64), {"a": np.zeros((2, 2, 3), np.float32), "b": np.zeros(2, np.float64),
                                                "c": [b"x", b"y"]})
    layout = Layout.of(chunk)
    assert layout.channel_count == 7 and layout.channel_format == "double64" and layout.markers == ("c",)


# -- stream and channel types ---------------------------------------------------------------------

def _imu_module() -> Any:
    from plovan.sdk import _sdk

    f = "urn:plovan.dev/field/simdev1/imu/"
    return _sdk.Module(IMU, "urn:plovan.dev/device/simdev1", 10000, [
        _sdk.Field(f + "accel", "accel", "m/s^2", "Tensor"),
        _sdk.Field(f + "temperature", "temperature", "degC", "Double"), _sdk.Field(f + "log", "log", "", "Bytes")])


IMU_LAYOUT = Layout((("urn:plovan.dev/field/simdev1/imu/accel", "<f4", (2,)),
                     ("urn:plovan.dev/field/simdev1/imu/temperature", "<f8", ())),
                    ("urn:plovan.dev/field/simdev1/imu/log",))


@pytest.mark.parametrize("stream_type, channel_types, meta, expected_stream, expected_channels", [
    (None, None, {}, "imu", ["imu", "imu", "imu"]),
    (None, None, {"type": "MOTION"}, "MOTION", ["MOTION"] * 3),
    ("EEG", None, {"type": "MOTION"}, "EEG", ["EEG"] * 3),
    ({IMU: "EEG"}, None, {}, "EEG", ["EEG"] * 3),
    ({"imu": "EEG", "other": "EMG"}, None, {}, "EEG", ["EEG"] * 3),
    ({"other": "EMG"}, None, {}, "imu", ["imu"] * 3),
    (None, "EMG", {}, "imu", ["EMG"] * 3),
    (None, {"accel": "ACC"}, {}, "imu", ["ACC", "ACC", "imu"]),
    (None, {"accel[1]": "GYRO", "urn:plovan.dev/field/simdev1/imu/temperature": "TEMP"}, {}, "imu",
     ["imu", "GYRO", "TEMP"]),
    (None, None, {"channel_types": {"temperature": "TEMP"}}, "imu", ["imu", "imu", "TEMP"]),
    (None, None, {"channel_types": ["A", "B", "C", "D"]}, "imu", ["A", "B", "C"]),
    (None, None, {"channel_types": ["A", 7]}, "imu", ["A", "imu", "imu"]),
    (None, {"temperature": "T2"}, {"channel_types": {"temperature": "TEMP"}}, "imu", ["imu", "imu", "T2"]),
    ("EEG", None, {"channel_types": {"accel": "ACC"}}, "EEG", ["ACC", "ACC", "EEG"]),
], ids=["module name", "metadata type", "given over metadata", "by URN", "by name", "other module",
        "every channel", "by field", "by label and URN", "metadata by field", "metadata list", "metadata bad",
        "given over metadata channel", "stream given, channels from metadata"])
def test_stream_and_channel_types(stream_type, channel_types, meta, expected_stream, expected_channels):
    from plovan.sdk._streaminfo import check_types, describe

    given_stream, given_channels = check_types(stream_type, channel_types)
    numeric, markers = describe(IMU, _imu_module(), IMU_LAYOUT, meta, stream_type=given_stream,
                                channel_types=given_channels)
    assert numeric is not None and markers is not None
    assert numeric.type == expected_stream and [c.type for c in numeric.channels] == expected_channels
    assert [(c.label, c.unit) for c in numeric.channels] == [("accel[0]", "m/s^2"), ("accel[1]", "m/s^2"),
                                                              ("temperature", "degC")]
    assert markers.type == "Markers" and [c.type for c in markers.channels] == ["Markers"]


@pytest.mark.parametrize("given", [{"": "EEG"}, {"ch1": ""}, {"ch1": 3}])
def test_malformed_types_are_refused(given):
    from plovan.sdk._streaminfo import check_types

    with pytest.raises(ValueError):
        check_types(None, given)


def test_an_inlet_sees_the_channel_types_and_units_where_mne_lsl_reads_them(hub):
    import xml.etree.ElementTree as ET

    with Client(hub.url) as client, Bridge(client, [ANALOG, IMU], stream_type={"analog": "EEG"},
                                           channel_types={"ch2": "EOG", "accel": "ACC"}):
        infos = {urn: pylsl.StreamInlet(resolve(urn)).info(timeout=TIMEOUT) for urn in (ANALOG, IMU)}
    # what an inlet receives, as XML: info/type and info/desc/channels/channel/{label, type, unit}
    got = {}
    for urn, info in infos.items():
        root = ET.fromstring(info.as_xml())
        got[urn] = (root.findtext("type"), [(c.findtext("label"), c.findtext("type"), c.findtext("unit"))
                                            for c in root.findall("desc/channels/channel")])
    assert got[ANALOG] == ("EEG", [("ch1", "EEG", "V"), ("ch2", "EOG", "V"), ("ch3", "EEG", "V"),
                                   ("ch4", "EEG", "V")])
    assert got[IMU] == ("imu", [("accel[0]", "ACC", "m/s^2"), ("accel[1]", "ACC", "m/s^2"),
                                ("accel[2]", "ACC", "m/s^2"),
                                ("temperature", "imu", "degC")])


def test_the_command_line_takes_types_and_refuses_malformed_ones(hub):
    bad = subprocess.run([sys.executable, "-m", "plovan.sdk.lsl", hub.url, ANALOG, "--channel-type", "ch1="],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and "TYPE or KEY=TYPE" in bad.stderr
    helped = subprocess.run([sys.executable, "-m", "plovan.sdk.lsl", "--help"], capture_output=True, text=True,
                            timeout=60)
    assert "--type [MODULE=]TYPE" in helped.stdout and "--channel-type [KEY=]TYPE" in helped.stdout


def longest_run_of_one_time(stamps: np.ndarray) -> int:
    """The most consecutive samples with one identical time."""
    same = np.r_[False, np.diff(stamps) == 0]
    run = best = 0
    for s in same:
        run = run + 1 if s else 0
        best = max(best, run)
    return best + 1


@pytest.mark.timeout(90)
@pytest.mark.parametrize("step_s", [60.0, -5.0])
def test_a_step_of_the_hub_clock_is_followed_at_once(step_s, caplog):
    """The hub's clock steps: the samples after it go out at the times the stream's new mapping
    gives them (the host times they were made at), none in the future, none held at one time,
    none lost."""
    with simhub.BackgroundHub() as hub, Client(hub.url) as client, Bridge(client, [ANALOG]) as bridge:
        inlet = pylsl.StreamInlet(resolve(ANALOG), max_buflen=30)
        inlet.open_stream(timeout=TIMEOUT)
        wait_ready(client, ANALOG)
        pull_until(inlet, 500, 4)
        hub.hub.clock.step(step_s)
        values, stamps, arrived = pull_until(inlet, 3000, 4)
        stream = client.stream(ANALOG)
        assert stream.clock.steps == 1, caplog.text
        # every sample at most a tolerance after its pull (no time in the future), and within the
        # time the samples after a step wait for the clock to make sure of it (no time 5 or 60 s off)
        lag = arrived - stamps
        assert lag.min() > -0.005 and lag.max() < 1.5, (lag.min(), lag.max())
        assert longest_run_of_one_time(stamps) < 5
        # one sample a millisecond: the times follow the samples through the step
        assert np.median(np.diff(stamps)) == pytest.approx(1e-3, abs=1e-4)
        assert bridge.unmapped == 0 and bridge.dropped == 0
        assert abs(stamps[-1] - pylsl.local_clock()) < 1.0


@pytest.mark.timeout(90)
def test_after_a_reconnect_to_a_hub_whose_clock_moved_the_times_follow_it():
    """The hub comes back with its clock an hour ahead: the Client reconnects (same stream, same
    outlet) and the samples go out at the host times they were made at, not an hour ahead."""
    hub = simhub.BackgroundHub()
    port = hub.port
    try:
        with Client(hub.url, reconnect=True) as client, Bridge(client, [ANALOG]) as bridge:
            inlet = pylsl.StreamInlet(resolve(ANALOG), max_buflen=30, recover=True)
            inlet.open_stream(timeout=TIMEOUT)
            wait_ready(client, ANALOG)
            pull_until(inlet, 500, 4)
            hub.stop()
            hub = simhub.BackgroundHub(port=port, clock_offset=3600.0)
            pull_until(inlet, 200, 4)  # the samples of before the loss, then the first of after
            values, stamps, arrived = pull_until(inlet, 2000, 4)
            lag = arrived - stamps
            assert lag.min() > -0.005 and lag.max() < 1.5, (lag.min(), lag.max())
            assert longest_run_of_one_time(stamps) < 5
            assert client.stream(ANALOG).clock.steps == 1 and bridge.unmapped == 0
    finally:
        hub.stop()


@pytest.mark.timeout(90)
def test_the_samples_of_a_stopped_hub_clock_wait_until_it_runs_again(caplog):
    """The hub's clock stops for a second: once the stream's clock has told (a quarter of a second
    of updates), its samples wait; when it runs again, those stamped while it stood still are
    counted and not relayed (one time for all of them is none of theirs), and the samples after
    it go out at their own times."""
    with simhub.BackgroundHub() as hub, Client(hub.url) as client, Bridge(client, [ANALOG]) as bridge:
        inlet = pylsl.StreamInlet(resolve(ANALOG), max_buflen=30)
        inlet.open_stream(timeout=TIMEOUT)
        wait_ready(client, ANALOG)
        pull_until(inlet, 500, 4)
        hub.hub.clock.stop()
        time.sleep(1.0)
        hub.hub.clock.run()
        values, stamps, arrived = pull_until(inlet, 3000, 4)
        assert "hub clock stopped" in caplog.text
        # what went out before the stop was told: at most the quarter second and a little
        assert longest_run_of_one_time(stamps) < 400
        lag = arrived - stamps
        assert lag.min() > -0.005, lag.min()
        assert abs(stamps[-1] - pylsl.local_clock()) < 0.5 and bridge.dropped == 0
        # the samples stamped while it stood still have no time of their own: not relayed, counted
        assert bridge.unmapped > 0 and "stamped while the hub's clock stood still" in caplog.text


@pytest.mark.timeout(90)
def test_markers_read_as_chunks_follow_a_step_too():
    """Bytes fields go out as markers from chunks (not rows): across a step of the hub's clock
    they too go out at the times the new mapping gives them."""
    with simhub.BackgroundHub() as hub, Client(hub.url) as client, Bridge(client, [EVENTS]) as bridge:
        inlet = pylsl.StreamInlet(resolve(f"{EVENTS}#markers"), max_buflen=30)
        inlet.open_stream(timeout=TIMEOUT)
        wait_ready(client, EVENTS)
        hub.hub.clock.step(60.0)
        stepped_at = time.monotonic()
        lags = []
        while time.monotonic() - stepped_at < 4.0:
            sample, t = inlet.pull_sample(timeout=0.5)
            if t is not None:
                lags.append(pylsl.local_clock() - t)
        assert client.stream(EVENTS).clock.steps == 1
        assert len(lags) >= 10 and min(lags) > -0.005 and max(lags) < 2.5, lags
        assert bridge.unmapped == 0
