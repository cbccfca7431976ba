"""deserialize_usb_meta: USB metadata messages held as bytes, decoded into dicts."""
import struct

import pytest

from plovan.sdk._sdk import deserialize_usb_meta

STATE = struct.pack("<Q", 9) + b"connected"
NOT_BYTES = "argument 'msg' must be a byte sequence (bytes, bytearray or a sequence of ints 0..255)"


def text(s: bytes) -> bytes:
    return struct.pack("<Q", len(s)) + s


def additional(index: int, payload: bytes) -> bytes:
    return STATE + b"\x01" + struct.pack("<I", index) + payload


@pytest.mark.parametrize(
    "msg, expected",
    [
        (STATE + b"\x00", {"state": "connected"}),
        (additional(2, text(b"unplugged")), {"state": "connected", "additional": {"reason": "unplugged"}}),
        (additional(0, struct.pack("<d", 1.5)), {"state": "connected", "additional": {"value": "1.5"}}),
        (additional(0, struct.pack("<d", 3.0)), {"state": "connected", "additional": {"value": "3"}}),
        (additional(0, struct.pack("<d", 1e21)), {"state": "connected", "additional": {"value": "1" + "0" * 21}}),
        (additional(0, struct.pack("<d", 1e-7)), {"state": "connected", "additional": {"value": "0.0000001"}}),
        (additional(0, struct.pack("<d", float("-inf"))), {"state": "connected", "additional": {"value": "-inf"}}),
        (
            additional(1, struct.pack("<Q", 2**64 - 1) + text(b"reset")),
            {"state": "connected", "additional": {"source_id": "18446744073709551615", "cmd": "reset"}},
        ),
        (STATE + b"\x00" + b"trailing bytes", {"state": "connected"}),
    ],
)
def test_decodes(msg, expected):
    assert deserialize_usb_meta(msg) == expected
    assert deserialize_usb_meta(bytearray(msg)) == expected
    assert deserialize_usb_meta(list(msg)) == expected


def test_nan_value():
    assert deserialize_usb_meta(additional(0, struct.pack("<d", float("nan"))))["additional"] == {"value": "NaN"}


@pytest.mark.parametrize("msg", ["connected", 5, [256], [-1], None])
def test_not_bytes(msg):
    with pytest.raises(TypeError) as info:
        deserialize_usb_meta(msg)
    assert str(info.value) == NOT_BYTES


@pytest.mark.parametrize(
    "msg",
    [STATE, STATE + b"\x02", additional(3, b""), additional(2, text(b"\xff")), STATE[:-1], b""],
    ids=["no tag", "tag 2", "variant 3", "bad utf-8", "short state", "empty"],
)
def test_undecodable(msg, capfd):
    with pytest.raises(ValueError) as info:
        deserialize_usb_meta(msg)
    assert str(info.value) == "Failed to deserialize as UsbMetaMsg"
    out, err = capfd.readouterr()
    assert out == "Failed to deserialize as UsbMetaMsg\n" and err == ""
