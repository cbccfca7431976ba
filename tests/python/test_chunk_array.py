"""Chunks as arrays: fields by short name, the Number and Tensor fields as one (samples, channels)
array with the names of its columns, and reads that wait for a number of samples."""
from __future__ import annotations

import asyncio
import time

import numpy as np
import pytest

from plovan.sdk import Chunk, Client, aio

ANALOG = "urn:plovan.dev/module/simdev1/analog"
IMU = "urn:plovan.dev/module/simdev1/imu"
F = "urn:plovan.dev/field/dev01/amp/"
TIMEOUT = 5.0


def chunk(n: int = 3) -> Chunk:
    return Chunk("urn:plovan.dev/module/dev01/amp", np.arange(n, dtype=np.uint64), {
        F + "x": np.arange(n, dtype=np.float32),
        F + "log": [b"%d" % i for i in range(n)],
        F + "v": np.arange(n * 6, dtype=np.float64).reshape(n, 2, 3),
        F + "k": np.arange(n, dtype=np.int16) - 1,
    })


def test_a_field_is_found_by_its_short_name():
    c = chunk()
    assert c["x"] is c[F + "x"] and c["log"] == [b"0", b"1", b"2"]
    assert "x" in c and F + "x" in c and "y" not in c


def test_a_missing_field_raises_a_key_error_listing_the_names_there_are():
    with pytest.raises(KeyError, match=r"no field 'y' in this chunk; its fields: x, log, v, k \(or their URNs\)"):
        chunk()["y"]


def test_a_short_name_of_several_fields_is_refused_with_their_urns():
    other = "urn:plovan.dev/field/dev02/amp/x"
    c = Chunk("m", np.arange(2, dtype=np.uint64), {F + "x": np.zeros(2), other: np.ones(2)})
    with pytest.raises(KeyError, match="short name of several fields") as e:
        c["x"]
    assert F + "x" in str(e.value) and other in str(e.value)
    assert "x" not in c and c[other][0] == 1.0
    assert c.channel_names() == [F + "x", other]  # the URNs where a short name is not enough


def test_the_array_holds_every_number_and_tensor_field_in_field_order():
    c = chunk()
    a = c.array()
    assert a.shape == (3, 1 + 6 + 1) and a.dtype == np.float64
    assert c.channel_names() == ["x", "v[0,0]", "v[0,1]", "v[0,2]", "v[1,0]", "v[1,1]", "v[1,2]", "k"]
    np.testing.assert_array_equal(a[:, 0], c["x"])
    np.testing.assert_array_equal(a[:, 1:7], c["v"].reshape(3, 6))  # a tensor's elements in C order
    np.testing.assert_array_equal(a[:, 7], c["k"])
    a[0, 0] = 99.0
    assert c["x"][0] == 0.0  # a new array


@pytest.mark.parametrize("fields, dtype, names, expected_dtype", [
    (["k", "x"], None, ["k", "x"], np.float32),
    ("k", None, ["k"], np.int16),
    ([F + "x"], np.float64, ["x"], np.float64),
    (["v"], np.float32, [f"v[{i},{j}]" for i in range(2) for j in range(3)], np.float32),
    ([], None, [], np.float64),
])
def test_fields_and_dtype_choose_the_columns_and_their_type(fields, dtype, names, expected_dtype):
    c = chunk()
    a = c.array(fields, dtype=dtype)
    assert c.channel_names(fields) == names and a.dtype == expected_dtype and a.shape == (3, len(names))
    if names[:2] == ["k", "x"]:
        np.testing.assert_array_equal(a, np.column_stack([c["k"], c["x"]]))


def test_an_empty_chunk_gives_no_rows_of_its_channels():
    a = chunk(0).array()
    assert a.shape == (0, 8)


@pytest.mark.parametrize("fields, error, match", [
    (["log"], TypeError, "holds bytes, not numbers"),
    (["nope"], KeyError, "no field 'nope'"),
])
def test_fields_that_cannot_be_arrays_are_refused(fields, error, match):
    with pytest.raises(error, match=match):
        chunk().array(fields)


def test_an_array_of_a_stream_from_the_simulated_hub(sim_hub):
    with Client(sim_hub.url) as client:
        stream = client.subscribe(IMU)
        c = stream.read(timeout=TIMEOUT, min_samples=3)
        assert c.channel_names() == ["accel[0]", "accel[1]", "accel[2]", "temperature"]
        a = c.array()
        assert a.shape == (len(c), 4) and a.dtype == np.float64
        np.testing.assert_array_equal(a[:, :3], c["accel"])


# -- reads that wait for a number of samples -------------------------------------------------------

def read_sync(url: str, **kw) -> tuple:
    with Client(url) as client:
        stream = client.subscribe(ANALOG, rate_us=1000)
        start = time.monotonic()
        c = stream.read(**kw)
        return len(c), time.monotonic() - start, c


def read_async(url: str, **kw) -> tuple:
    async def main():
        async with aio.Client(url) as client:
            stream = await client.subscribe(ANALOG, rate_us=1000)
            start = time.monotonic()
            c = await stream.read(**kw)
            return len(c), time.monotonic() - start, c
    return asyncio.run(asyncio.wait_for(main(), 30))


@pytest.mark.parametrize("read", [read_sync, read_async], ids=["sync", "asyncio"])
def test_a_read_right_after_subscribing_waits_for_min_samples(sim_hub, read):
    n, took, c = read(sim_hub.url, max_samples=1000, timeout=TIMEOUT, min_samples=1000)
    assert n == 1000 and took < TIMEOUT
    assert np.all(np.diff(c.timestamps.astype(np.int64)) == 1000)
    # without it, the first read returns what the first update brought
    n, _, _ = read(sim_hub.url, max_samples=1000, timeout=TIMEOUT)
    assert 1 <= n < 1000


@pytest.mark.parametrize("read", [read_sync, read_async], ids=["sync", "asyncio"])
def test_a_read_for_more_than_come_returns_what_came_at_its_timeout(sim_hub, read):
    n, took, _ = read(sim_hub.url, timeout=0.3, min_samples=100_000)
    assert 0 < n < 100_000 and 0.25 < took < 0.3 + 2.0


def test_a_read_for_more_than_the_buffer_holds_returns_once_it_is_full(sim_hub):
    with Client(sim_hub.url) as client:
        stream = client.subscribe(ANALOG, rate_us=1000, buffer_samples=300)
        start = time.monotonic()
        c = stream.read(min_samples=100_000, timeout=TIMEOUT)
        assert len(c) == 300 and time.monotonic() - start < TIMEOUT


@pytest.mark.parametrize("kw, match", [
    ({"min_samples": 0}, "min_samples must be at least 1"),
    ({"max_samples": 10, "min_samples": 11}, r"min_samples \(11\) must not be more than max_samples \(10\)"),
])
def test_counts_out_of_range_are_refused(sim_hub, kw, match):
    with Client(sim_hub.url) as client:
        stream = client.stream(ANALOG)
        with pytest.raises(ValueError, match=match):
            stream.read(timeout=0, **kw)

        async def main():
            async with aio.Client(sim_hub.url) as ac:
                await ac.stream(ANALOG).read(timeout=0, **kw)
        with pytest.raises(ValueError, match=match):
            asyncio.run(asyncio.wait_for(main(), 30))
