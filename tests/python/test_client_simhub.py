"""The Client against the simulated hub, as a user would use it."""
from __future__ import annotations

import time

import numpy as np
import pytest

from plovan.sdk import Client, CommandError, HubError

DEVICE = "urn:plovan.dev/device/simdev1"
ANALOG = "urn:plovan.dev/module/simdev1/analog"
IMU = "urn:plovan.dev/module/simdev1/imu"
EVENTS = "urn:plovan.dev/module/simdev1/events"
RMS = "urn:plovan.dev/module/simdev1/rms"
CH2 = "urn:plovan.dev/field/simdev1/analog/ch2"
TIMEOUT = 5.0


@pytest.fixture
def client(sim_hub):
    with Client(sim_hub.url) as c:
        yield c


def test_subscribing_describes_only_that_module_at_its_delivered_rate(client):
    assert client.devices() == {DEVICE: []}
    stream = client.subscribe(ANALOG, rate_us=2000, fields=[CH2])
    module = stream.module
    assert module is not None and module.rate_us == 2000 and [f.urn for f in module.fields] == [CH2]
    assert list(client.modules) == [ANALOG] and client.metadata(ANALOG) == []
    chunk = stream.read(timeout=TIMEOUT)
    assert list(chunk.columns) == [CH2] and chunk[CH2].dtype == np.float32
    assert [s.urn for s in client.subscriptions()[DEVICE]] == [ANALOG]
    stream.close()
    assert client.subscriptions() == {}


def test_metadata_comes_only_when_asked_for(client):
    client.subscribe(ANALOG)
    assert client.metadata(ANALOG) == []
    (meta,) = client.subscribe_metadata(ANALOG)
    assert meta.urn == ANALOG and meta.mime_type == "application/json" and b'"analog"' in bytes(meta.msg)


@pytest.mark.parametrize("rate_us", [1000, 2000])
def test_the_delivered_rate_is_the_announced_one_within_one_percent(client, rate_us):
    stream = client.subscribe(ANALOG, rate_us=rate_us)
    assert stream.module is not None and stream.module.rate_us == rate_us
    stream.read(timeout=TIMEOUT)
    start, samples, stamps = time.monotonic(), 0, []
    while (elapsed := time.monotonic() - start) < 4.0:
        chunk = stream.read(timeout=TIMEOUT)
        samples += len(chunk)
        stamps.append(chunk.timestamps)
    expected = 1e6 / rate_us
    assert abs(samples / elapsed - expected) <= 0.01 * expected, samples / elapsed
    assert np.all(np.diff(np.concatenate(stamps).astype(np.int64)) == rate_us)
    assert stream.dropped == 0


def test_every_kind_of_field_and_the_plugin(client):
    streams = {urn: client.subscribe(urn) for urn in (ANALOG, IMU, EVENTS, RMS)}
    chunks = {urn: s.read(timeout=TIMEOUT) for urn, s in streams.items()}
    assert chunks[IMU]["urn:plovan.dev/field/simdev1/imu/accel"].shape[1:] == (3,)
    assert all(isinstance(b, bytes) for b in chunks[EVENTS]["urn:plovan.dev/field/simdev1/events/log"])
    assert chunks[RMS]["urn:plovan.dev/field/simdev1/rms/rms1"].dtype == np.float32
    assert client.devices() == {DEVICE: [RMS]}


def test_hub_and_command_errors(client):
    with pytest.raises(HubError, match="no such module"):
        client.subscribe("urn:plovan.dev/module/simdev1/nothing")
    with pytest.raises(CommandError, match="the simulated device refused the command"):
        client.command({"command": "fail"})
    assert client.command({"command": "digital_state"}).digital_mask == 255
    assert client.command({"command": "laser_pattern"}) == "Success"  # about 100 KB, fragmented
