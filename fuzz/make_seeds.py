"""Writes the seed corpora of the fuzz targets from the worked examples of the wire protocol."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def text(s): b = s.encode(); return u64(len(b)) + b
def seq(items): return u64(len(items)) + b"".join(items)


MODULE = "urn:plovan.dev/module/dev01/amp.raw"
FIELD = "urn:plovan.dev/field/dev01/amp.raw/ch_1"

# Two timestamps, a Number column of two f32 and a Tensor column of dims (0, 3) and six i16.
STORE = bytes.fromhex(
    "0200000000000000" "e803000000000000" "d007000000000000" "0200000000000000"
    "00000000" "05000000" "0200000000000000" "0000c03f" "000000c0"
    "01000000" "0200000000000000" "0000000000000000" "0300000000000000"
    "07000000" "0600000000000000" "010002000300fffffefffdff")
BYTES_COLUMN = u64(1) + u64(5) + u64(1) + u32(2) + seq([u64(0), u64(2) + b"ab"])


def field(urn, transport): return text(urn) + text("name") + text("V") + transport


def response(body): return u32(0) + u64(1) + b"\x31" + b"\x01" + body


SUB = text(MODULE) + u32(1000) + seq([text(FIELD)]) + b"\x00"
META = text(MODULE) + text("application/json; charset=utf-8") + u64(2) + b"\x00\xff"
FIELDS = seq([field(FIELD, u32(0)), field(FIELD, u32(1) + u32(8)), field(FIELD, u32(2) + u32(7) + seq([u64(2), u64(3)]))])

SEEDS = {
    "fuzz_update": {
        "response_urn": response(u32(0) + text(MODULE)),
        "response_subs": response(u32(1) + u64(1) + text("a") + seq([SUB])),
        "response_devices": response(u32(2) + seq([text("urn:plovan.dev/device/dev01")])),
        "response_metadata": response(u32(3) + seq([text(MODULE)])),
        "response_reason": response(u32(4) + text("no such module")),
        "response_empty": response(u32(5)),
        "module": u32(1) + text("urn:plovan.dev/device/dev01") + seq([text(MODULE) + u32(1000) + FIELDS]) + b"\x01" + seq([META]),
        "metadata": u32(2) + META,
        "data": u32(3) + text(MODULE) + u64(len(STORE)) + STORE,
        "plugin": u32(4) + text(MODULE) + text("{}") + FIELDS,
    },
    "fuzz_usb_meta": {
        "state": text("connected") + b"\x00",
        "value": text("s") + b"\x01" + u32(0) + struct.pack("<d", 1.5),
        "command": text("s") + b"\x01" + u32(1) + u64(2**64 - 1) + text("go"),
        "reason": text("connected") + b"\x01" + u32(2) + text("cable"),
    },
    # The first byte picks the field list (see fuzz_store.cpp).
    "fuzz_store": {
        "worked_example": b"\x02" + STORE,
        "empty": b"\x00" + bytes(16),
        "bytes_column": b"\x01" + BYTES_COLUMN,
        "tensor_7_dims": b"\x01" + u64(0) + u64(1) + u32(1) + seq([u64(1)] * 7) + u32(6) + seq([b"\x07"]),
    },
}

for target, seeds in SEEDS.items():
    d = os.path.join(HERE, "seeds", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
