"""Data store payloads converted as a data update delivers them: NumPy arrays and byte lists keyed
by the cached field strings, the timestamps first."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from plovan.sdk.sim import wire

from memory import ASAN_QUARANTINE, rss_bytes

TIMESTAMP = "urn:plovan.dev/field/timestamp"
TYPES = [np.dtype(t) for _, t in wire.COLUMN_TYPES]


def urn(name):
    return f"urn:plovan.dev/field/dev01/amp/{name}"


def fresh(text):
    """An equal str that is a distinct object, so that key identity can be checked."""
    return "".join(list(text))


def fields_of(urns):
    return wire.seq([wire.Field(u).encode() for u in urns])


def convert(testing, columns, timestamps=(10, 20), urns=None, cache=None):
    urns = [urn(f"f{i}") for i in range(len(columns))] if urns is None else urns
    cache = {u: fresh(u) for u in urns} if cache is None else cache
    return testing.decode_store(wire.store(timestamps, columns), fields_of(urns), cache)


def only_column(testing, column):
    return convert(testing, [column])[urn("f0")]


def sample_values(dtype, n=6):
    if dtype.kind == "f":
        fi = np.finfo(dtype)
        base = [fi.min, fi.max, -0.0, np.inf, fi.tiny, 1.5]
    else:
        ii = np.iinfo(dtype)
        base = [ii.min, ii.max, 0, 1, ii.max - 1, ii.min + 1]
    return np.resize(np.array(base, dtype=dtype), n)


def assert_adopted(arr, dtype, shape):
    """A column array: the decoder's buffer, owned by a small non-array base object, writeable."""
    assert isinstance(arr, np.ndarray)
    assert arr.dtype == dtype and arr.dtype.isnative
    assert arr.shape == shape
    assert arr.strides == np.empty(shape, dtype).strides
    assert arr.flags.c_contiguous and arr.flags.writeable
    # An empty buffer has no memory to lend, and NumPy then allocates its own (empty) data.
    assert arr.flags.owndata == (arr.size == 0)
    assert arr.base is not None and not isinstance(arr.base, (np.ndarray, bytes, bytearray, memoryview))


@pytest.mark.parametrize("dtype", TYPES, ids=str)
def test_number_column_every_element_type(testing, dtype):
    values = sample_values(dtype)
    arr = only_column(testing, wire.number_column(values))
    assert_adopted(arr, dtype, (6,))
    np.testing.assert_array_equal(arr, values, strict=True)
    assert np.signbit(arr).tolist() == np.signbit(values).tolist()


@pytest.mark.parametrize("dtype", TYPES, ids=str)
def test_tensor_column_every_element_type(testing, dtype):
    values = sample_values(dtype)
    arr = only_column(testing, wire.tensor_column([3], values))
    assert_adopted(arr, dtype, (2, 3))
    np.testing.assert_array_equal(arr, values.reshape(2, 3), strict=True)


@pytest.mark.parametrize(
    "dims, count, shape",
    [
        ((3,), 6, (2, 3)),
        ((2, 2), 8, (2, 2, 2)),
        ((4,), 0, (0, 4)),
        ((0, 4), 8, (2, 4)),  # zero sizes are dropped
        ((1, 0, 2, 0, 3), 12, (2, 1, 2, 3)),
        ((2, 3), 6, (1, 2, 3)),
        ((2, 1, 3, 1, 2), 24, (2, 2, 1, 3, 1, 2)),  # five dimensions: a six-dimensional array
        ((2, 1, 3, 1, 2, 0, 0), 12, (1, 2, 1, 3, 1, 2)),
    ],
)
def test_tensor_shapes_row_major(testing, dims, count, shape):
    values = np.arange(count, dtype=np.int32)
    arr = only_column(testing, wire.tensor_column(dims, values))
    assert_adopted(arr, np.int32, shape)
    np.testing.assert_array_equal(arr, values.reshape(shape))


@pytest.mark.parametrize(
    "dims, count, message",
    [
        ((1,) * 6, 3, "Tensor of 3 elements has too many dimensions ([3, 1, 1, 1, 1, 1, 1])"),
        ((2, 1, 1, 1, 1, 1), 4, "Tensor of 4 elements has too many dimensions ([2, 2, 1, 1, 1, 1, 1])"),
        ((1,) * 7, 2, "Tensor of 2 elements has too many dimensions ([2, 1, 1, 1, 1, 1, 1, 1])"),
        ((1,) * 8, 2, 'PlovanTalkError { why: DeserializationFailed("Tensor cannot have more than 7 dimensions") }'),
    ],
    ids=["6 dims", "6 dims, 2 samples", "7 dims", "8 dims"],
)
def test_too_many_tensor_dimensions(testing, dims, count, message):
    column = wire.tensor_column(dims, np.ones(count, np.float32))
    with pytest.raises(ValueError) as info:
        convert(testing, [wire.number_column(np.ones(2, np.uint8)), column])
    assert str(info.value) == message


@pytest.mark.parametrize(
    "items",
    [[], [b""], [b"", b"ab"], [b"\x00\xff\x00", b"x" * 70000, b"\n"]],
    ids=["none", "one empty", "empty and ab", "binary and long"],
)
def test_bytes_column(testing, items):
    got = only_column(testing, wire.bytes_column(items))
    assert type(got) is list
    assert all(type(b) is bytes for b in got)
    assert got == items


def test_empty_store(testing):
    d = testing.decode_store(bytes(16), fields_of([]), {})
    assert list(d) == [TIMESTAMP]
    ts = d[TIMESTAMP]
    assert ts.dtype == np.uint64 and ts.shape == (0,)


def test_timestamps_own_their_memory(testing):
    stamps = [0, 1, 2**63, 2**64 - 1]
    ts = convert(testing, [], timestamps=stamps)[TIMESTAMP]
    assert ts.dtype == np.uint64 and ts.tolist() == stamps
    assert ts.flags.owndata and ts.base is None and ts.flags.writeable


def test_keys_in_column_order_after_timestamps_and_taken_from_the_cache(testing):
    urns = [urn("z"), urn("a"), urn("m")]
    cache = {u: fresh(u) for u in urns}
    cache[urn("unused")] = fresh(urn("unused"))
    columns = [
        wire.bytes_column([b"q"]),
        wire.number_column(np.array([1.5, 2.5, 3.5], np.float64)),
        wire.tensor_column([2], np.arange(4, dtype=np.uint16)),
    ]
    d = convert(testing, columns, urns=urns, cache=cache)
    assert list(d) == [TIMESTAMP, *urns]
    for key in list(d)[1:]:
        assert key is cache[key]
    # Each column keeps its own length, whatever the number of timestamps (2).
    assert d[urns[0]] == [b"q"]
    assert d[urns[1]].shape == (3,) and d[urns[2]].shape == (2, 2)


@pytest.mark.parametrize(
    "urns, expected",
    [
        ([urn("a"), urn("a")], {TIMESTAMP: [10, 20], urn("a"): [2, 2]}),
        ([urn("a"), TIMESTAMP], {TIMESTAMP: [2, 2], urn("a"): [1, 1]}),
        ([TIMESTAMP, urn("a"), TIMESTAMP], {TIMESTAMP: [3, 3], urn("a"): [2, 2]}),
    ],
    ids=["same urn twice", "timestamp urn", "timestamp urn twice"],
)
def test_repeated_keys_keep_the_later_column_in_the_first_position(testing, urns, expected):
    columns = [wire.number_column(np.full(2, i + 1, np.int16)) for i in range(len(urns))]
    cache = {u: fresh(u) for u in set(urns)}
    d = convert(testing, columns, urns=urns, cache=cache)
    assert list(d) == list(expected)
    assert {k: v.tolist() for k, v in d.items()} == expected


@pytest.mark.parametrize("cached", [[], [urn("a")], [urn("b")]], ids=["empty cache", "first cached", "second cached"])
def test_missing_cached_key(testing, cached):
    urns = [urn("a"), urn("b")]
    missing = next(u for u in urns if u not in cached)
    columns = [wire.number_column(np.ones(2, np.uint8)), wire.bytes_column([b"x"])]
    with pytest.raises(KeyError) as info:
        convert(testing, columns, urns=urns, cache={u: fresh(u) for u in cached})
    assert info.value.args == (f"Missing mapped string for {missing}",)


def test_arrays_own_separate_buffers(testing):
    values = np.arange(8, dtype=np.float32)
    columns = [wire.number_column(values), wire.number_column(values), wire.tensor_column([2], values)]
    payload = wire.store([1], columns)
    fields = fields_of([urn("a"), urn("b"), urn("t")])
    cache = {urn(n): urn(n) for n in "abt"}
    first = testing.decode_store(payload, fields, cache)
    a, b, t = first[urn("a")], first[urn("b")], first[urn("t")]
    # The Number columns view the update's one block through its one owner; the tensor is a copy
    # with an owner of its own.
    assert a.base is b.base and t.base is not a.base
    assert type(a.base) is type(b.base) is type(t.base)
    assert not np.shares_memory(a, b)

    a[:] = -1
    t[0, 0] = 99
    np.testing.assert_array_equal(b, values)
    np.testing.assert_array_equal(t, np.r_[99, values[1:]].reshape(4, 2))
    again = testing.decode_store(payload, fields, cache)
    for key in (urn("a"), urn("b")):
        np.testing.assert_array_equal(again[key], values)
        assert not np.shares_memory(again[key], a)

    # A view keeps the owner, and with it the buffer, alive after the array itself is gone.
    view = b[2:5]
    del first, a, b
    np.testing.assert_array_equal(view, values[2:5])


@pytest.mark.timeout(120)
def test_deleting_the_arrays_frees_the_buffers(testing):
    number = np.arange(16384, dtype=np.float64)  # 128 KiB a conversion
    tensor = np.arange(4096, dtype=np.int32)
    urns = [urn("n"), urn("t"), urn("b")]
    payload = wire.store(
        range(64), [wire.number_column(number), wire.tensor_column([4, 4], tensor), wire.bytes_column([b"y" * 512] * 8)]
    )
    fields = fields_of(urns)
    cache = {u: u for u in urns}

    def run(n):
        for _ in range(n):
            d = testing.decode_store(payload, fields, cache)
            d[urns[0]][0] += 1.0
            del d

    run(500)
    before = rss_bytes()
    run(10_000)
    grown = rss_bytes() - before
    # Kept buffers would add over 1.4 GB here.
    assert grown < (16 << 20) + ASAN_QUARANTINE, f"resident memory grew by {grown} bytes"


def test_no_deprecation_warning_under_warnings_as_errors(testing):
    code = textwrap.dedent(
        f"""
        import numpy as np
        import _sdk_testing
        from plovan.sdk.sim import wire
        u = {urn("a")!r}
        d = _sdk_testing.decode_store(
            wire.store([1], [wire.number_column(np.array([2.5], np.float32))]),
            wire.seq([wire.Field(u).encode()]), {{u: u}})
        assert d[u].tolist() == [2.5], d
        print("ok", np.__version__)
        """
    )
    # A fresh process: the NumPy table is looked up on the first conversion.
    path = [os.path.dirname(os.path.abspath(testing.__file__)), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p))
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=60, env=env
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok ") and done.stderr == ""
