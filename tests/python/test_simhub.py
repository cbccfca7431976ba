"""The simulated hub, driven through the module as a user would, and the examples built on it."""
from __future__ import annotations

import asyncio
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import numpy as np
import pytest

from plovan.sdk import _sdk, simhub

ROOT = Path(__file__).resolve().parents[2]
TIMESTAMP = "urn:plovan.dev/field/timestamp"
ANALOG = "urn:plovan.dev/module/simdev1/analog"
TIMEOUT = 5.0


class RunningHub:
    """A simulated hub on its own event loop thread."""

    def __init__(self, **options) -> None:
        self.hub = simhub.SimHub(quiet=True, **options)
        self.loop = asyncio.new_event_loop()
        self.port = self.loop.run_until_complete(self.hub.start("127.0.0.1", 0))
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/"

    def stop(self) -> None:
        asyncio.run_coroutine_threadsafe(self.hub.close(), self.loop).result(TIMEOUT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)
        self.loop.close()


class Client:
    """A connection to the hub with its six queues."""

    def __init__(self, url: str) -> None:
        self.queues = [queue.Queue() for _ in range(6)]
        self.requests, self.responses, _, self.modules, self.data, self.metadata = self.queues
        _sdk.connect_websocket(_sdk.Connection(url, *self.queues))
        self.ids = 0

    def ask(self, method: str, **body) -> _sdk.Response:
        self.ids += 1
        rid = bytes([self.ids])
        self.requests.put(_sdk.request_message(_sdk.Request(rid, method, **body)))
        response = self.responses.get(timeout=TIMEOUT)
        assert response is not None and bytes(response.request_id) == rid
        return response

    def command(self, name: str, **extra) -> _sdk.Response:
        cid = uuid.uuid4()
        self.requests.put(_sdk.text_message(json.dumps({"id": str(cid), "command": name, **extra})))
        answer = self.responses.get(timeout=TIMEOUT)
        assert answer is not None and bytes(answer.request_id) == cid.bytes
        return answer

    def close(self) -> None:
        self.requests.put(None)
        while self.responses.get(timeout=TIMEOUT) is not None:
            pass


@pytest.fixture
def hub():
    running = RunningHub()
    yield running
    running.stop()


@pytest.fixture
def client(hub):
    c = Client(hub.url)
    yield c
    c.close()


def test_devices_modules_and_subscriptions(client):
    assert client.ask("listdevices").subs == {"urn:plovan.dev/device/simdev1": []}
    sub = _sdk.Subscription(ANALOG, 2000, [], False)
    assert client.ask("subscribe", sub=sub).urn == ANALOG
    # only the module subscribed to is described, with the rate it is delivered at; no metadata
    described = client.modules.get(timeout=TIMEOUT)
    assert (described.urn, described.rate_us, len(described.fields)) == (ANALOG, 2000, 4)
    imu = "urn:plovan.dev/module/simdev1/imu"
    assert client.ask("subscribe", sub=_sdk.Subscription(imu, 0, [], False)).success
    described = client.modules.get(timeout=TIMEOUT)
    assert (described.urn, described.rate_us) == (imu, 10_000)
    assert [f.dtype for f in described.fields] == ["Tensor(Float, [3])", "Number(Double)"]
    assert client.modules.empty() and client.metadata.empty()
    assert client.ask("unsubscribe", urn=imu).success
    listed = client.ask("listsubscriptions").subs
    assert [s.urn for s in listed["urn:plovan.dev/device/simdev1"]] == [ANALOG]
    assert client.ask("unsubscribe", urn=ANALOG).success
    assert client.ask("listsubscriptions").subs == {}
    refused = client.ask("join")
    assert not refused.success and "not supported" in refused.failure_reason
    unknown = client.ask("subscribe", sub=_sdk.Subscription("urn:plovan.dev/module/simdev1/nothing", 0, [], False))
    assert not unknown.success and unknown.failure_reason.startswith("no such module")


def test_every_kind_of_column_arrives(client):
    for name in ("analog", "imu", "events", "rms"):
        urn = f"urn:plovan.dev/module/simdev1/{name}"
        assert client.ask("subscribe", sub=_sdk.Subscription(urn, 0, [], False)).success
    seen = {}
    deadline = time.monotonic() + 10
    while len(seen) < 4 and time.monotonic() < deadline:
        urn, data = client.data.get(timeout=TIMEOUT)
        seen[urn.rsplit("/", 1)[-1]] = data
    assert set(seen) == {"analog", "imu", "events", "rms"}
    assert seen["imu"]["urn:plovan.dev/field/simdev1/imu/accel"].shape[1:] == (3,)
    assert isinstance(seen["events"]["urn:plovan.dev/field/simdev1/events/log"][0], bytes)
    assert seen["rms"]["urn:plovan.dev/field/simdev1/rms/rms1"].dtype == np.float32


def test_subscribing_to_some_fields_describes_that_view(client):
    field = f"urn:plovan.dev/field/simdev1/analog/ch2"
    assert client.ask("subscribe", sub=_sdk.Subscription(ANALOG, 2000, [field], False)).success
    urn, data = client.data.get(timeout=TIMEOUT)
    assert list(data) == [TIMESTAMP, field]
    assert np.all(np.diff(data[TIMESTAMP].astype(np.int64)) == 2000)


def test_metadata(client):
    assert client.ask("metadatasubscribe", meta=_sdk.MetadataSubscription(ANALOG)).success
    meta = client.metadata.get(timeout=TIMEOUT)
    assert meta.urn == ANALOG and meta.mime_type == "application/json"
    assert json.loads(bytes(meta.msg))["module"] == "analog"
    assert client.ask("listmetadata").subs[""][0].field_urns == [ANALOG]


@pytest.mark.parametrize(
    "name, check",
    [
        ("test_connection", lambda d: d == "test"),
        ("versions", lambda d: d.hub_version.version == "1.0.0" and set(d.follower_versions) == {1, 2}),
        ("tovask_version", lambda d: str(d).startswith("TovaskVersion { major: 2, minor: 4, patch: 1")),
        ("zandrel_version", lambda d: d.id == 3),
        ("serial_numbers", lambda d: d.asic_serial_numbers == [[1, 2], [3]]),
        ("digital_state", lambda d: (d.digital_data, d.digital_mask) == (5, 255)),
        ("disk_space", lambda d: d == 1.25e11),
        ("eeg_metadata", lambda d: d == {"fw_version": "3.1.4", "config": {"channels": 8, "gain": 24}}),
        ("laser_pattern", lambda d: d == "Success"),  # about 100 KB, arrives fragmented
    ],
)
def test_commands(client, name, check):
    answer = client.command(name)
    assert answer.success and check(answer.response_data)


def test_command_errors(client):
    assert client.command("fail").failure_reason == "the simulated device refused the command"
    assert client.command("no_such_thing").failure_reason == "unknown command 'no_such_thing'"


def test_delivered_rate_matches_the_subscription(client):
    """Users of simulators notice a wrong rate: 1 kHz for 10 s must deliver 10,000 samples +-1%."""
    assert client.ask("subscribe", sub=_sdk.Subscription(ANALOG, 1000, [], False)).success
    client.data.get(timeout=TIMEOUT)
    start = time.monotonic()
    samples = 0
    stamps = []
    while (elapsed := time.monotonic() - start) < 10.0:
        _, data = client.data.get(timeout=TIMEOUT)
        samples += len(data[TIMESTAMP])
        stamps.append(data[TIMESTAMP])
    rate = samples / elapsed
    assert 990 <= rate <= 1010, rate
    assert np.all(np.diff(np.concatenate(stamps).astype(np.int64)) == 1000)


@pytest.mark.timeout(300)  # mypy on a busy machine takes longer than the default limit
def test_examples_type_check():
    mypy = shutil.which("mypy", path=os.path.dirname(sys.executable))
    if mypy is None:
        pytest.skip("mypy is not installed")
    out = subprocess.run([mypy, "--strict", "examples/"], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


def test_demo_runs_and_leaves_nothing_behind(tmp_path):
    pytest.importorskip("matplotlib")
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "plot written to" in out.stdout and (tmp_path / "build" / "demo" / "stream.png").stat().st_size > 10_000
    assert "versions: Versions {" in out.stdout and "fail: failed:" in out.stdout
    assert "client 127.0.0.1" in out.stderr
