"""The LSL bridge's string markers read by a real pylsl inlet, whatever bytes the hub's Bytes fields
hold, and its warning when the source_id it publishes is on the network already. The hub is the
raw-frame test hub, serving a device of a name of its own (no other bridge on this machine
publishes its source_ids)."""
from __future__ import annotations

import concurrent.futures
import logging
import time
import uuid
from typing import Iterator, List, Tuple

import numpy as np
import pytest

from hub import Hub, Peer
from plovan.sdk import Client
from plovan.sdk.sim import frames, wire

pylsl = pytest.importorskip("pylsl")
from plovan.sdk.lsl import Bridge, marker_bytes, marker_text  # noqa: E402  (needs pylsl)

TIMEOUT = 5.0


class Names:
    def __init__(self) -> None:
        dev = "markers_" + uuid.uuid4().hex[:12]
        self.device = f"urn:plovan.dev/device/{dev}"
        self.module = f"urn:plovan.dev/module/{dev}/events"
        self.log = f"urn:plovan.dev/field/{dev}/events/log"
        self.markers = f"{self.module}#markers"


def answer(peer: Peer, body: bytes, before: Tuple[bytes, ...] = ()) -> None:
    frame = peer.recv()
    assert frame.opcode == frames.BINARY
    req = wire.decode_client_message(frame.payload)
    for update in before:
        peer.send_binary(update)
    peer.send_binary(wire.response_update(req.request_id, True, body))


@pytest.fixture
def bridged() -> Iterator[Tuple[Names, Peer, Bridge]]:
    """A Bridge of one module with a Bytes field, its hub answering the bridge's requests."""
    names = Names()
    with Hub() as hub, Client(hub.url) as client:
        peer = hub.accept()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            made = pool.submit(Bridge, client, [names.module], coalesce_s=0.0)
            answer(peer, wire.body_empty())  # the metadata subscription
            module = wire.Module(names.module, 0, [wire.Field(names.log, "log", "", ("bytes",))])
            answer(peer, wire.body_urn(names.module), before=(wire.module_update(names.device, [module]),))
            bridge = made.result(TIMEOUT)
        with bridge:
            yield names, peer, bridge


def send(peer: Peer, names: Names, first: int, items: List[bytes]) -> None:
    ts = np.arange(first, first + len(items), dtype=np.uint64)
    peer.send_binary(wire.data_update(names.module, wire.store(ts, [wire.bytes_column(items)])))


def resolve(source_id: str) -> object:
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        found = pylsl.resolve_byprop("source_id", source_id, timeout=0.5)
        if found:
            return found[0]
    raise AssertionError(f"no LSL outlet with source_id {source_id!r}")


ITEMS = [b"stimulus on", "r\u00e9ponse \u2713".encode(), b"\xff\xfe\x00raw", b"base64:looks encoded", b"a\x00b",
         b"", b"\x80"]


@pytest.mark.parametrize("item, pushed", [
    (b"stimulus on", "stimulus on"),
    ("r\u00e9ponse \u2713".encode(), "r\u00e9ponse \u2713"),
    (b"", ""),
    (b"\xff\xfe\x00raw", "base64://4AcmF3"),
    (b"a\x00b", "base64:YQBi"),
    (b"base64:x", "base64:YmFzZTY0Ong="),
])
def test_a_marker_is_its_text_or_its_bytes_in_base64(item, pushed):
    assert marker_text(item) == pushed and marker_bytes(pushed) == item


def test_every_marker_reaches_a_pylsl_inlet_and_decodes_to_its_bytes(bridged, caplog):
    names, peer, bridge = bridged
    with caplog.at_level(logging.WARNING, logger="plovan.sdk.lsl"):
        send(peer, names, 1, [b"first"])
        inlet = pylsl.StreamInlet(resolve(names.markers))
        inlet.open_stream(timeout=TIMEOUT)
        time.sleep(0.2)  # the inlet's connection is up before the items are pushed
        for k in range(5):
            send(peer, names, 100 + 10 * k, ITEMS)
        got: List[str] = []
        deadline = time.monotonic() + TIMEOUT
        while len(got) < 5 * len(ITEMS) and time.monotonic() < deadline:
            samples, _ = inlet.pull_chunk(timeout=0.2)  # raised UnicodeDecodeError when raw bytes went out
            got += [s[0] for s in samples if s[0] != "first"]
    assert [marker_bytes(m) for m in got] == ITEMS * 5
    assert not [r for r in caplog.records if "source_id" in r.getMessage()]


def test_a_source_id_already_on_the_network_is_warned_about(caplog):
    names = Names()
    info = pylsl.StreamInfo("events-markers", "Markers", 1, pylsl.IRREGULAR_RATE, "string", names.markers)
    other = pylsl.StreamOutlet(info)  # as another bridge of the same module would publish
    try:
        resolve(names.markers)
        with caplog.at_level(logging.WARNING, logger="plovan.sdk.lsl"), Hub() as hub, Client(hub.url) as client:
            peer = hub.accept()
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                made = pool.submit(Bridge, client, [names.module], coalesce_s=0.0)
                answer(peer, wire.body_empty())
                module = wire.Module(names.module, 0, [wire.Field(names.log, "log", "", ("bytes",))])
                answer(peer, wire.body_urn(names.module), before=(wire.module_update(names.device, [module]),))
                with made.result(TIMEOUT) as bridge:
                    send(peer, names, 1, [b"first"])
                    deadline = time.monotonic() + TIMEOUT
                    while bridge.marker_outlet(names.module) is None and time.monotonic() < deadline:
                        time.sleep(0.02)
                    assert bridge.marker_outlet(names.module) is not None
    finally:
        del other
    warned = [r for r in caplog.records if r.levelno == logging.WARNING and "source_id" in r.getMessage()]
    assert len(warned) == 1 and repr(names.markers) in warned[0].getMessage()
