"""record.host_times: a recorded group's hub ticks put on this computer's clock with the mapping the
file holds, against a real recording of the simulated hub."""
from __future__ import annotations

import numpy as np
import pytest

from plovan.sdk import record, simhub

h5py = pytest.importorskip("h5py")

ANALOG = "urn:plovan.dev/module/simdev1/analog"


@pytest.mark.parametrize("tick_hz", [1e6, 1e9])
def test_host_times_remap_every_recorded_sample(tmp_path, tick_hz):
    with simhub.BackgroundHub(clock_offset=-50.0, clock_drift_ppm=100.0, tick_hz=tick_hz) as hub:
        run = record.record(hub.url, [ANALOG], 2.0, tmp_path / "run.h5")
        made_at = hub.hub.clock.host_time
    with h5py.File(run.path, "r") as f:
        group = f["simdev1/analog"]
        ts, attrs = group["timestamps"][:], group.attrs
        host = record.host_times(group)
        assert host.dtype == np.float64 and host.shape == ts.shape
        assert np.abs(host - made_at(ts)).max() < 0.005
        # the samples before the mapping's tick0 (if any) are those a subtraction of the uint64 tick0 wraps
        before = ts < attrs["clock_tick0"]
        wrapped = attrs["clock_host0"] + (ts - attrs["clock_tick0"]) / attrs["clock_rate"]
        assert not before.any() or np.abs(wrapped[before] - made_at(ts[before])).min() > 1e3


def test_ticks_before_tick0_map_before_host0(tmp_path):
    with h5py.File(tmp_path / "some.h5", "w") as f:
        g = f.create_group("dev/mod")
        g["timestamps"] = np.array([0, 10**6, 3 * 10**6, 2**63 + 10**6], dtype=np.uint64)
        g.attrs.update(clock_tick0=np.uint64(2**63), clock_host0=100.0, clock_rate=1e6)
        assert record.host_times(g).tolist() == [100.0 - 2**63 / 1e6, 100.0 - (2**63 - 10**6) / 1e6,
                                                 100.0 - (2**63 - 3 * 10**6) / 1e6, 101.0]
        g.attrs["clock_tick0"] = np.uint64(10**6)
        assert record.host_times(g)[:3].tolist() == [99.0, 100.0, 102.0]


def test_without_a_mapping_every_time_is_nan(tmp_path):
    with h5py.File(tmp_path / "none.h5", "w") as f:
        g = f.create_group("dev/mod")
        g["timestamps"] = np.array([1, 2, 3], dtype=np.uint64)
        g.attrs.update(clock_tick0=np.uint64(0), clock_host0=np.nan, clock_rate=np.nan)
        assert np.isnan(record.host_times(g)).all() and record.host_times(g).shape == (3,)
