"""What the hub sends, end to end: binary updates and command answers over one live connection,
through response dispatch and the update handler, onto the Python queues."""
from __future__ import annotations

import gc
import json
import os
import queue
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest

from plovan.sdk import _sdk

from plovan.sdk.sim import wire
from plovan.sdk.sim.wire import Field, Module, Subscription

from hub import Hub

TIMEOUT = 5.0
QUIET = 0.3  # how long a queue is watched to show that nothing more arrives
TIMESTAMP = "urn:plovan.dev/field/timestamp"
DEVICE = "urn:plovan.dev/device/dev01"
AMP = "urn:plovan.dev/module/dev01/amp"
AUX = "urn:plovan.dev/module/dev01/aux"


def field_urn(name: str, module: str = "amp") -> str:
    return f"urn:plovan.dev/field/dev01/{module}/{name}"


ONE_F32 = [Field(field_urn("x"))]  # one field of 32-bit floats


def sub_repr(urn: str, rate_us: int, field_urns: list[str], pre_subscribe: bool) -> str:
    fields = ", ".join(json.dumps(f) for f in field_urns)
    return (f'Subscription {{ urn: "{urn}", rate_us: {rate_us}, field_urns: [{fields}], '
            f"pre_subscribe: {str(pre_subscribe).lower()} }}")


def get(q: queue.Queue):
    return q.get(timeout=TIMEOUT)


def assert_nothing_in(*queues: queue.Queue) -> None:
    for q in queues:
        with pytest.raises(queue.Empty):
            q.get_nowait()


class Link:
    """One connection to the test hub: the six queues and the hub's end of the socket."""

    NAMES = ("requests", "responses", "control", "modules", "data", "metadata")

    def __init__(self, sdk, hub: Hub, **replaced) -> None:
        """`replaced`: queue name -> the object the connection gets in place of a queue."""
        self.queues = [replaced[name] if name in replaced else queue.Queue() for name in self.NAMES]
        self.requests, self.responses, self.control, self.modules, self.data, self.metadata = self.queues
        sdk.connect_websocket(sdk.Connection(hub.url, *self.queues))
        self.peer = hub.accept()
        self.quit = False
        self._sync_id = 0

    def send(self, *frames: bytes | str) -> None:
        for f in frames:
            if isinstance(f, str):
                self.peer.send_text(f)
            else:
                self.peer.send_binary(f)

    def sync(self) -> None:
        """Sends an Empty response and waits for it: everything sent before has been handled."""
        self._sync_id += 1
        rid = b"sync" + self._sync_id.to_bytes(4, "little")
        self.send(wire.response_update(rid, True, wire.body_empty()))
        response = get(self.responses)
        assert response is not None and bytes(response.request_id) == rid

    def expect_quit(self) -> None:
        """The quit notice: one None in the response, module and data queues."""
        for q in (self.responses, self.modules, self.data):
            assert get(q) is None
        self.quit = True

    def close(self) -> None:
        self.requests.put(None)
        if not self.quit:
            while get(self.responses) is not None:
                pass


@pytest.fixture
def link(sdk):
    with Hub() as hub:
        link = Link(sdk, hub)
        try:
            yield link
        finally:
            link.close()


# -- responses to requests ----------------------------------------------------------------------

RESPONSES = [
    # (request id, status, body, expected urn, failure_reason, subs as {key: [Subscription repr]})
    (b"\x01", True, wire.body_urn(AMP), AMP, None, None),
    (b"\x02", True,
     wire.body_list_subscriptions({
         AMP: [Subscription(AMP, 1000, [field_urn("x"), field_urn("y")], True), Subscription(AMP, 7, [], False)],
         AUX: [],
     }),
     None, None,
     {AMP: [sub_repr(AMP, 1000, [field_urn("x"), field_urn("y")], True), sub_repr(AMP, 7, [], False)], AUX: []}),
    # A repeated key keeps the later entry.
    (b"\x03", True,
     wire.variant(1, wire.seq([wire.text(AMP) + wire.seq([Subscription(AMP, 1).encode()]),
                               wire.text(AMP) + wire.seq([Subscription(AMP, 2).encode()])])),
     None, None, {AMP: [sub_repr(AMP, 2, [], False)]}),
    # A repeated device gives one key.
    (b"\x04", True, wire.body_list_devices([DEVICE, "urn:plovan.dev/device/dev02", DEVICE]),
     None, None, {DEVICE: [], "urn:plovan.dev/device/dev02": []}),
    (b"\x05", True, wire.body_list_metadata([AMP, AUX]), None, None, {"": [sub_repr("", 0, [AMP, AUX], False)]}),
    (b"\x06", True, wire.body_list_metadata([]), None, None, {"": [sub_repr("", 0, [], False)]}),
    (b"\x07", False, wire.body_reason("no such module \"x\"\n"), None, "no such module \"x\"\n", None),
    (b"", False, wire.body_empty(), None, None, None),
    (bytes(range(256)), True, wire.body_empty(), None, None, None),
]


def test_response_bodies_in_order(link):
    link.send(*(wire.response_update(rid, status, body) for rid, status, body, *_ in RESPONSES))
    for rid, status, _, urn, reason, subs in RESPONSES:
        r = get(link.responses)
        assert isinstance(r, _sdk.Response)
        assert (r.request_id, r.success, r.urn, r.failure_reason) == (list(rid), status, urn, reason)
        assert r.response_data is None
        if subs is None:
            assert r.subs is None
        else:
            assert {k: [repr(s) for s in v] for k, v in r.subs.items()} == subs
    link.sync()
    assert_nothing_in(link.modules, link.data, link.metadata, link.control)


# -- module and metadata updates ----------------------------------------------------------------

def test_module_update_with_two_modules_and_two_metadata(link):
    amp_fields = [
        Field(field_urn("x"), "X", "uV", ("number", "Double")),
        Field(field_urn("raw"), "Raw \"bytes\"", "", ("bytes",)),
        Field(field_urn("img"), "Image", "px", ("tensor", "Float", [2, 3])),
        Field(field_urn("flat"), "", "", ("tensor", "Uint8", [])),
    ]
    meta = [(AMP, "application/json", b'{"a": 1}'), (AUX, "text/plain; charset=utf-8", b"\x00\xff")]
    link.send(wire.module_update(DEVICE, [Module(AMP, 4000, amp_fields), Module(AUX, 0xFFFFFFFF, [])], meta))

    amp, aux = get(link.modules), get(link.modules)
    assert isinstance(amp, _sdk.Module) and isinstance(aux, _sdk.Module)
    assert (amp.urn, amp.device_urn, amp.rate_us) == (AMP, DEVICE, 4000)
    assert [(f.urn, f.name, f.units, f.dtype) for f in amp.fields] == [
        (field_urn("x"), "X", "uV", "Number(Double)"),
        (field_urn("raw"), "Raw \"bytes\"", "", "Bytes"),
        (field_urn("img"), "Image", "px", "Tensor(Float, [2, 3])"),
        (field_urn("flat"), "", "", "Tensor(Uint8, [])"),
    ]
    assert (aux.urn, aux.device_urn, aux.rate_us, aux.fields) == (AUX, DEVICE, 0xFFFFFFFF, [])
    for (urn, mime, msg) in meta:
        m = get(link.metadata)
        assert isinstance(m, _sdk.Metadata)
        assert (m.urn, m.mime_type, m.msg) == (urn, mime, list(msg))
    link.sync()
    assert_nothing_in(link.modules, link.data, link.metadata)


@pytest.mark.parametrize("metadata", [None, []], ids=["absent", "empty"])
def test_module_update_without_metadata(link, metadata):
    link.send(wire.module_update(DEVICE, [Module(AMP)], metadata))
    assert get(link.modules).urn == AMP
    link.sync()
    assert_nothing_in(link.metadata)


@pytest.mark.parametrize("mime", ["application/json", "text/plain; charset=\"utf-8\"", "application/x.plovan+cbor"])
def test_metadata_update(link, mime):
    link.send(wire.metadata_update(AMP, mime, b"\x00\x7f\xff"))
    m = get(link.metadata)
    assert isinstance(m, _sdk.Metadata)
    assert (m.urn, m.mime_type, m.msg) == (AMP, mime, [0, 127, 255])
    link.sync()
    assert_nothing_in(link.modules, link.data, link.metadata)


class NoPut:
    """An output queue without a put method."""


def test_queue_without_put_loses_the_update_silently(sdk, capfd):
    store = wire.store([1], [wire.number_column(np.array([1.5], np.float32))])
    with Hub() as hub:
        link = Link(sdk, hub, modules=NoPut(), metadata=NoPut())
        try:
            link.send(wire.metadata_update(AMP, "text/plain", b"lost"),
                      wire.module_update(DEVICE, [Module(AMP, fields=ONE_F32)], [(AMP, "text/plain", b"")]),
                      wire.data_update(AMP, store))
            # The module's fields were recorded although its Module object found no queue.
            urn, d = get(link.data)
            assert urn == AMP and d[field_urn("x")].tolist() == [1.5]
            link.sync()
        finally:
            link.close()
    assert capfd.readouterr().err == ""


# -- data updates -------------------------------------------------------------------------------

NUMBERS = [
    (np.int64, [-(2**63), 0, 2**63 - 1]),
    (np.uint64, [0, 2**64 - 1, 5]),
    (np.float64, [1.5, -0.0, np.inf]),
    (np.int32, [-(2**31), 1, 2**31 - 1]),
    (np.uint32, [0, 2**32 - 1, 7]),
    (np.float32, [0.25, -2.0, 3.5]),
    (np.uint8, [0, 128, 255]),
    (np.int16, [-(2**15), -1, 2**15 - 1]),
    (np.uint16, [0, 2**16 - 1, 9]),
]
TIMESTAMPS = [1000, 2000, 2**64 - 1]
IMG = np.arange(12, dtype=np.float32).reshape(2, 2, 3)  # two samples of 2 x 3
VEC = np.array([[1, 2, 3], [-1, -2, -3]], dtype=np.int16)  # dimensions (0, 3): the zero is dropped
RAW = [b"", b"ab", b"\x00\xff"]
NUMBER_FIELDS = [Field(field_urn(f"n{np.dtype(t).name}")) for t, _ in NUMBERS]
TENSOR_FIELDS = [Field(field_urn("img"), transport=("tensor", "Float", [2, 3])),
                 Field(field_urn("vec"), transport=("tensor", "Int16", [0, 3]))]
ALL_FIELDS = NUMBER_FIELDS + TENSOR_FIELDS + [Field(field_urn("raw"), transport=("bytes",))]
ALL_STORE = wire.store(
    TIMESTAMPS,
    [wire.number_column(np.array(v, dtype=t)) for t, v in NUMBERS]
    + [wire.tensor_column([2, 3], IMG.ravel()), wire.tensor_column([0, 3], VEC.ravel()), wire.bytes_column(RAW)],
)


def check_array(a, expected: np.ndarray) -> None:
    assert type(a) is np.ndarray
    assert a.dtype == expected.dtype and a.shape == expected.shape
    np.testing.assert_array_equal(a, expected)
    assert a.flags.c_contiguous and a.flags.writeable


def test_data_update_after_module_update(link):
    link.send(wire.module_update(DEVICE, [Module(AMP, fields=ALL_FIELDS)]), wire.data_update(AMP, ALL_STORE))
    get(link.modules)
    urn, d = get(link.data)
    assert urn == AMP and type(d) is dict
    assert list(d) == [TIMESTAMP] + [f.urn for f in ALL_FIELDS]

    ts = d[TIMESTAMP]
    check_array(ts, np.array(TIMESTAMPS, dtype=np.uint64))
    assert ts.base is None and ts.flags.owndata  # NumPy's own copy
    for f, (t, values) in zip(NUMBER_FIELDS, NUMBERS):
        check_array(d[f.urn], np.array(values, dtype=t))
    check_array(d[field_urn("img")], IMG)
    check_array(d[field_urn("vec")], VEC)
    assert d[field_urn("raw")] == RAW and all(type(b) is bytes for b in d[field_urn("raw")])

    # The Number columns view the frame's block through the update's one owner object (or own a
    # copy where a column is not aligned for its type); each tensor is a copy with an owner of its
    # own; all owners are of one native type.
    arrays = [d[f.urn] for f in NUMBER_FIELDS + TENSOR_FIELDS]
    owners = [a.base for a in arrays]
    assert all(o is not None and not isinstance(o, np.ndarray) for o in owners)
    assert len({type(o) for o in owners}) == 1
    assert all(o is owners[0] for o in owners[:3])  # the 8-byte columns come first: all aligned
    assert len({id(o) for o in owners[-len(TENSOR_FIELDS):]} | {id(owners[0])}) == 3
    assert not any(np.shares_memory(x, y) for i, x in enumerate(arrays) for y in arrays[i + 1:])
    # The owner keeps the memory alive after everything else is gone; writes stay in the array.
    kept = d[field_urn("nint64")]
    kept[0] = 42
    del d, arrays, owners
    gc.collect()
    np.testing.assert_array_equal(kept, [42, 0, 2**63 - 1])
    link.sync()
    assert_nothing_in(link.data, link.modules, link.metadata)


def test_cached_keys_and_a_changed_field_list(link, capfd):
    x, y, z = field_urn("x"), field_urn("y"), field_urn("z")
    two = wire.store([1], [wire.number_column(np.array([1.0])), wire.number_column(np.array([2.0]))])
    link.send(wire.module_update(DEVICE, [Module(AMP, fields=[Field(x), Field(y)])]),
              wire.data_update(AMP, two), wire.data_update(AMP, two))
    get(link.modules)
    (_, first), (_, second) = get(link.data), get(link.data)
    keys = list(first)
    assert keys == [TIMESTAMP, x, y]
    # The field keys are the cached strings: the same objects in every update.
    assert all(a is b for a, b in zip(keys[1:], list(second)[1:]))

    # A new field list for the module: data decode against it, with new cached strings; a payload
    # that fits the old list no longer decodes.
    three = wire.store([2], [wire.bytes_column([b"z"]), wire.number_column(np.array([3], np.uint8)),
                             wire.number_column(np.array([4.0]))])
    link.send(wire.module_update(DEVICE, [Module(AMP, fields=[Field(z, transport=("bytes",)), Field(y), Field(x)])]),
              wire.data_update(AMP, two), wire.data_update(AMP, three))
    assert [f.urn for f in get(link.modules).fields] == [z, y, x]
    _, third = get(link.data)
    assert list(third) == [TIMESTAMP, z, y, x]
    assert third[z] == [b"z"] and third[y].dtype == np.uint8 and third[x][0] == 4.0
    new_keys = {k: k for k in third}
    assert new_keys[x] is not keys[1] and new_keys[y] is not keys[2]
    link.sync()
    assert capfd.readouterr().err == (
        "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed("
        "\"Tried to deserialize for 3 fields but found 2 columns\") }\n")
    assert_nothing_in(link.data)


@pytest.mark.parametrize("known", [[], [AMP, AUX]], ids=["no-module-yet", "other-modules"])
def test_data_of_unknown_module_ends_the_loop(link, capfd, known):
    unknown = "urn:plovan.dev/module/dev01/gone"
    if known:
        link.send(wire.module_update(DEVICE, [Module(u) for u in known]))
        assert [get(link.modules).urn for _ in known] == known
    link.send(wire.data_update(unknown, wire.store([1], [])), wire.response_update(b"late", True, wire.body_empty()))
    link.expect_quit()
    err = capfd.readouterr().err
    renderings = {"[]"} if not known else {'["%s", "%s"]' % (a, b) for a, b in (known, known[::-1])}
    assert err in {f"Could not find field {unknown} in {keys}\n" for keys in renderings}
    # Nothing after the stop is handled.
    with pytest.raises(queue.Empty):
        link.responses.get(timeout=QUIET)
    assert_nothing_in(link.modules, link.data, link.metadata, link.control)


def too_many(dims: int) -> bytes:
    return wire.store([1], [wire.tensor_column([1] * dims, np.zeros(3, np.float32))])


UNDELIVERED = [
    # (frame the hub sends, the line on standard error)
    ("truncated-store", wire.data_update(AMP, wire.store([1, 2], [wire.number_column(np.zeros(2, np.float32))])[:-3]),
     "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed(\"UnexpectedEnd\") }"),
    ("column-count", wire.data_update(AMP, wire.store([1], [])),
     "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed("
     "\"Tried to deserialize for 1 fields but found 0 columns\") }"),
    ("column-kind", wire.data_update(AMP, wire.store([1], [wire.variant(3)])),
     "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed("
     "\"InvalidValue(\\\"invalid value: integer `3`, expected variant index 0 <= i < 3\\\")\") }"),
    ("element-type", wire.data_update(AMP, wire.store([1], [wire.variant(0, wire.u32(9) + wire.u64(0))])),
     "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed("
     "\"InvalidValue(\\\"invalid value: integer `9`, expected variant index 0 <= i < 9\\\")\") }"),
    ("tensor-no-dims", wire.data_update(AMP, wire.store([1], [wire.tensor_column([0], np.zeros(2, np.float32))])),
     "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed("
     "\"Tensor cannot have 0 dimensions\") }"),
    ("tensor-8-dims", wire.data_update(AMP, too_many(8)),
     "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed("
     "\"Tensor cannot have more than 7 dimensions\") }"),
    ("tensor-length", wire.data_update(AMP, wire.store([1], [wire.tensor_column([2], np.zeros(7, np.float32))])),
     "Failed to decode datastore message. PlovanTalkError { why: DeserializationFailed("
     "\"Length is not a multiple of expected entries per element: 7 % 2\") }"),
    ("tensor-6-dims", wire.data_update(AMP, too_many(6)),
     f"We couldn't make a python annotated datastore for \"{AMP}\": PyErr {{ type: <class 'ValueError'>, "
     "value: ValueError('Tensor of 3 elements has too many dimensions ([3, 1, 1, 1, 1, 1, 1])'), traceback: None }"),
    ("update-index", wire.variant(5), "Could not decode incoming packet in StreamHandler!"),
    ("bad-mime", wire.metadata_update(AMP, "textplain", b""), "Could not decode incoming packet in StreamHandler!"),
]


@pytest.mark.parametrize("frame, line", [r[1:] for r in UNDELIVERED], ids=[r[0] for r in UNDELIVERED])
def test_undelivered_update_prints_one_line_and_the_next_goes_through(link, capfd, frame, line):
    good = wire.data_update(AMP, wire.store([5], [wire.number_column(np.array([0.5], np.float32))]))
    link.send(wire.module_update(DEVICE, [Module(AMP, fields=ONE_F32)]), frame, good)
    get(link.modules)
    urn, d = get(link.data)
    assert urn == AMP and d[field_urn("x")].tolist() == [0.5]
    link.sync()
    assert capfd.readouterr().err == line + "\n"
    assert_nothing_in(link.data, link.modules, link.metadata)


# NumPy's table is fetched once per process, so a NumPy that cannot be loaded is shown in a fresh
# interpreter: the data update is dropped with its line, and once NumPy loads, data flow again.
NUMPY_SCRIPT = r"""
import queue, sys, types
import numpy as np
from plovan.sdk import _sdk
from plovan.sdk.sim import wire
from hub import Hub

AMP = "urn:plovan.dev/module/dev01/amp"
X = "urn:plovan.dev/field/dev01/amp/x"
NAMES = ("numpy._core.multiarray", "numpy.core.multiarray")
saved = {n: sys.modules[n] for n in NAMES if n in sys.modules}
for n in NAMES:
    sys.modules[n] = None if sys.argv[1] == "import" else types.ModuleType(n)
with Hub() as hub:
    qs = [queue.Queue() for _ in range(6)]
    _sdk.connect_websocket(_sdk.Connection(hub.url, *qs))
    peer = hub.accept()
    data = wire.data_update(AMP, wire.store([1], [wire.number_column(np.array([7], np.int32))]))
    peer.send_binary(wire.module_update("urn:plovan.dev/device/dev01", [wire.Module(AMP, fields=[wire.Field(X)])]))
    peer.send_binary(data)
    peer.send_binary(wire.response_update(b"s", True, wire.body_empty()))
    assert qs[1].get(timeout=5).request_id == [115]
    for n in NAMES:
        sys.modules.pop(n)
    sys.modules.update(saved)
    peer.send_binary(data)
    urn, d = qs[4].get(timeout=5)
    assert qs[4].empty() and urn == AMP and d[X].tolist() == [7], d
    qs[0].put(None)
    assert qs[1].get(timeout=5) is None
    peer.wait_closed()
print("delivered")
"""


@pytest.mark.parametrize("mode, why", [("import", "Failed to import NumPy module"),
                                       ("capsule", "Failed to get NumPy API capsule")])
def test_numpy_unavailable_drops_the_update(mode, why):
    here = Path(__file__).resolve().parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", NUMPY_SCRIPT, mode], cwd=here, env=env, capture_output=True,
                         text=True, timeout=30)
    assert (run.returncode, run.stdout) == (0, "delivered\n"), run.stderr
    assert run.stderr == (f"We couldn't make a python annotated datastore for \"{AMP}\": PyErr {{ type: "
                          f"<class 'ImportError'>, value: ImportError('{why}'), traceback: None }}\n")


# -- plugins ------------------------------------------------------------------------------------

LONG_ID = "d" * (127 - len("urn:plovan.dev/device/"))  # a device URN of exactly 127 bytes
UUID_ID = "3F2A9C1E-0b4d-4e8f-9a6b-1c2d3e4f5a6b"


@pytest.mark.parametrize("plugin, device", [
    ("urn:plovan.dev/module/dev01/filter", "urn:plovan.dev/device/dev01"),
    ("urn:plovan.dev/v1/module/dev01/filter.v2", "urn:plovan.dev/device/dev01"),
    (f"urn:plovan.dev/module/{UUID_ID}/.", f"urn:plovan.dev/device/{UUID_ID}"),
    (f"urn:plovan.dev/module/{LONG_ID}/p", f"urn:plovan.dev/device/{LONG_ID}"),
], ids=["current", "legacy", "uuid", "127-bytes"])
def test_plugin_update_and_its_data(link, capfd, plugin, device):
    f = field_urn("out", "filter")
    config = '{"cutoff": 50, "name": "näive \\"x\\""}'
    link.send(wire.plugin_update(plugin, config, [Field(f, "Out", "V", ("number", "Float"))]))
    p = get(link.modules)
    assert isinstance(p, _sdk.Plugin)
    assert (p.urn, p.config, p.device_urn) == (plugin, config, device)
    assert [(x.urn, x.name, x.units, x.dtype) for x in p.fields] == [(f, "Out", "V", "Number(Float)")]

    # Its data decode, but no module update has cached the field's string yet.
    payload = wire.data_update(plugin, wire.store([1], [wire.number_column(np.array([2.5], np.float32))]))
    link.send(payload)
    link.sync()
    assert capfd.readouterr().err == (
        f"We couldn't make a python annotated datastore for \"{plugin}\": PyErr {{ type: <class 'KeyError'>, "
        f"value: KeyError('Missing mapped string for {f}'), traceback: None }}\n")
    assert_nothing_in(link.data)
    # A module update with that field caches the string; then the plugin's data arrive.
    link.send(wire.module_update(DEVICE, [Module(AUX, fields=[Field(f)])]), payload)
    get(link.modules)
    urn, d = get(link.data)
    assert urn == plugin and list(d) == [TIMESTAMP, f] and d[f].tolist() == [2.5]


@pytest.mark.parametrize("plugin, why", [
    ("urn:plovan.dev/module/dev-01/p", "Invalid module urn urn:plovan.dev/module/dev-01/p!"),
    ("urn:other.dev/module/dev01/p", "Invalid module urn urn:other.dev/module/dev01/p!"),
    ("urn:plovan.dev/module/dev01/p/q", "Invalid module urn urn:plovan.dev/module/dev01/p/q!"),
    (f"urn:plovan.dev/module/{LONG_ID}d/p", "assertion failed: urn.len() <= MAX_URN"),
], ids=["hyphen", "namespace", "extra-segment", "128-bytes"])
def test_plugin_without_device_urn_is_dropped(link, capfd, plugin, why):
    link.send(wire.plugin_update(plugin, "", [Field(field_urn("x"))]))
    link.sync()
    assert capfd.readouterr().err == f"Could not derive the device URN of plugin \"{plugin}\": {why}\n"
    # The handler goes on.
    link.send(wire.module_update(DEVICE, [Module(AMP)]))
    assert get(link.modules).urn == AMP
    link.sync()
    assert_nothing_in(link.modules)


# -- command answers between updates ------------------------------------------------------------

def answer(uid: uuid.UUID, data=None, *, error: tuple[int, str] | None = None) -> str:
    """A command answer as the hub writes it: a Response (with `data` unless None) or an Error."""
    if error is not None:
        return json.dumps({"Error": {"id": str(uid), "error_code": error[0], "msg": error[1]}})
    body = {"id": str(uid)}
    if data is not None:
        body["response_data"] = data
    return json.dumps({"Response": body})


def test_command_answers_keep_order_with_binary_updates(link):
    ids = [uuid.UUID(bytes=bytes(range(16 * i, 16 * i + 16))) for i in range(7)]
    eeg = ('{"Response": {"id": "%s", "response_data": {"EegMetadata": {"fw_version": "1.2", "config": '
           '{"b": 18446744073709551615, "a": [-5, 1e0, -0, 1.5, null, true, "x"], "c": 9223372036854775808}}}}}'
           % ids[2])
    store = wire.store([1], [wire.number_column(np.array([1.5], np.float32))])
    link.send(
        wire.response_update(b"\x01", True, wire.body_empty()),
        answer(ids[0], {"Float": 1.5}),
        wire.module_update(DEVICE, [Module(AMP, fields=ONE_F32)]),
        answer(ids[1], error=(-3, "no such command")),
        wire.data_update(AMP, store),
        eeg,
        answer(ids[3], "TestConnection"),
        wire.metadata_update(AMP, "text/plain", b"m"),
        answer(ids[4], {"DigitalState": {"digital_data": 5, "digital_mask": 255}}),
        answer(ids[5], {"Configuration": {"k": 1}}),
        wire.response_update(b"\x02", False, wire.body_reason("busy")),
        answer(ids[6]),
    )
    got = [get(link.responses) for _ in range(9)]
    assert [r.request_id for r in got] == [[1]] + [list(u.bytes) for u in ids[:6]] + [[2], list(ids[6].bytes)]
    assert [r.success for r in got] == [True, True, False, True, True, True, True, False, True]
    assert [r.failure_reason for r in got] == [None, None, "no such command"] + [None] * 4 + ["busy", None]
    assert all(r.urn is None and r.subs is None for r in got)

    data = [r.response_data for r in got]
    assert data[0] is None and data[2] is None and data[7] is None and data[8] is None
    assert type(data[1]) is float and data[1] == 1.5
    meta = data[3]
    assert list(meta) == ["fw_version", "config"] and meta["fw_version"] == "1.2"
    config = meta["config"]
    assert list(config) == ["a", "b", "c"]  # keys in ascending byte order
    # Integers stay exact ints, also beyond 2**63 - 1.
    assert config["b"] == 2**64 - 1 and type(config["b"]) is int
    assert config["c"] == 2**63 and type(config["c"]) is int
    a = config["a"]
    assert a[:2] == [-5, 1.0] and [type(v) for v in a] == [int, float, float, float, type(None), bool, str]
    assert str(a[2]) == "-0.0" and a[3:] == [1.5, None, True, "x"]
    assert data[4] == "test"
    assert (type(data[5]).__name__, data[5].digital_data, data[5].digital_mask) == ("DigitalState", 5, 255)
    assert type(data[6]) is ValueError and str(data[6]) == "Unhandled Python response"
    assert got[3].response_data is data[3]  # the stored object itself

    assert get(link.modules).urn == AMP
    urn, d = get(link.data)
    assert urn == AMP and d[field_urn("x")].tolist() == [1.5]
    assert get(link.metadata).msg == [ord("m")]
    link.sync()
    assert_nothing_in(link.modules, link.data, link.metadata)
