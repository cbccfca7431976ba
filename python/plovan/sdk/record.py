"""Record modules of a hub to an HDF5 file.

    python -m plovan.sdk.record URL MODULE_URN... --seconds S --out FILE.h5

One group per module, at the module URN's path after "module/" (``simdev1/analog``), holding a
``timestamps`` dataset (uint64, as the hub stamps them) and one dataset per field, named by the
field's name: Number fields (n,), Tensor fields (n, *dims), Bytes fields variable-length uint8.
Attributes: on a group ``urn``, ``device_urn``, ``rate_us`` (as delivered), ``dropped`` and
``metadata`` (the module's metadata messages, as text); on a field dataset ``urn``, ``units``,
``dtype``. Needs h5py (``pip install plovan-sdk[record]``). Prints a progress line while
recording and a summary per module at the end: samples, effective rate, gaps, dropped samples.
"""
from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, TextIO

import numpy as np

from plovan.sdk import _sdk
from plovan.sdk._chunk import Chunk
from plovan.sdk.client import Client, Stream
from plovan.sdk.errors import ConnectionClosed, HubError


def group_path(module_urn: str) -> str:
    """Where a module's datasets go: the URN's path after "module/"."""
    _, sep, rest = module_urn.partition("/module/")
    return rest if sep and rest else module_urn.replace("/", "_")


@dataclass
class Recording:
    """What was written for one module, and what the summary says about it."""

    stream: Stream
    group: Any
    datasets: Dict[str, Any] = field(default_factory=dict)
    samples: int = 0
    first_us: Optional[int] = None
    last_us: Optional[int] = None
    gaps: int = 0
    period_us: int = 0

    def write(self, chunk: Chunk, h5py: Any) -> None:
        n = len(chunk)
        if n == 0:
            return
        if not self.datasets:
            self._create(chunk, h5py)
        ts = chunk.timestamps.astype(np.int64)
        if self.last_us is not None:
            ts_all = np.concatenate(([self.last_us], ts))
        else:
            ts_all = ts
            self.first_us = int(ts[0])
        if self.period_us > 0 and ts_all.size > 1:
            self.gaps += int(np.count_nonzero(np.diff(ts_all) > 1.5 * self.period_us))
        self.last_us = int(ts[-1])
        start = self.samples
        for name, data in [("timestamps", chunk.timestamps), *chunk.columns.items()]:
            ds = self.datasets[name]
            ds.resize(start + n, axis=0)
            if isinstance(data, list):  # one variable-length element at a time: no broadcasting
                for i, item in enumerate(data):
                    ds[start + i] = np.frombuffer(item, dtype=np.uint8)
            else:
                ds[start:start + n] = data
        self.samples += n

    def _create(self, chunk: Chunk, h5py: Any) -> None:
        module = self.stream.module
        fields = {f.urn: f for f in (module.fields if module is not None else [])}
        self.datasets["timestamps"] = self.group.create_dataset(
            "timestamps", shape=(0,), maxshape=(None,), dtype=np.uint64, chunks=(4096,))
        for urn, data in chunk.columns.items():
            described = fields.get(urn)
            name = described.name if described is not None and described.name else urn.rsplit("/", 1)[-1]
            if isinstance(data, list):
                ds = self.group.create_dataset(name, shape=(0,), maxshape=(None,),
                                               dtype=h5py.vlen_dtype(np.dtype(np.uint8)), chunks=(1024,))
            else:
                dims = data.shape[1:]
                ds = self.group.create_dataset(name, shape=(0, *dims), maxshape=(None, *dims), dtype=data.dtype,
                                               chunks=(max(1, 4096 // max(1, int(np.prod(dims)))), *dims))
            ds.attrs["urn"] = urn
            if described is not None:
                ds.attrs["units"] = described.units
                ds.attrs["dtype"] = described.dtype
            self.datasets[urn] = ds

    def summary(self) -> str:
        span_s = ((self.last_us or 0) - (self.first_us or 0)) / 1e6
        rate = (self.samples - 1) / span_s if self.samples > 1 and span_s > 0 else 0.0
        return (f"{self.stream.module_urn}: {self.samples} samples, effective rate {rate:.1f} Hz, "
                f"{self.gaps} gaps, {self.stream.dropped} dropped")


def progress(out: TextIO, elapsed: float, total: float, samples: int) -> None:
    width = 30
    done = min(1.0, elapsed / total) if total > 0 else 1.0
    bar = "#" * int(done * width)
    out.write(f"\r[{bar:<{width}}] {elapsed:5.1f}/{total:.1f} s  {samples} samples")
    out.flush()


def record(url: str, modules: List[str], seconds: float, out_path: str, *, rate_us: int = 0,
           timeout: float = 5.0, progress_to: Optional[TextIO] = sys.stderr) -> List[Recording]:
    """Records `modules` of the hub at `url` for `seconds` into the HDF5 file `out_path`."""
    try:
        import h5py  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        raise SystemExit("the recorder needs h5py: pip install h5py (or plovan-sdk[record])") from None
    recordings: List[Recording] = []
    with Client(url, timeout=timeout) as client, h5py.File(out_path, "w") as h5:
        h5.attrs["hub_url"] = url
        h5.attrs["timestamp_unit"] = "us"
        for urn in modules:
            client.subscribe_metadata(urn)
            stream = client.subscribe(urn, rate_us=rate_us)
            group = h5.require_group(group_path(urn))
            rec = Recording(stream, group)
            module = stream.module
            group.attrs["urn"] = urn
            if module is not None:
                group.attrs["device_urn"] = module.device_urn
                if isinstance(module, _sdk.Module):
                    group.attrs["rate_us"] = module.rate_us
                    rec.period_us = module.rate_us
            group.attrs["metadata"] = [bytes(m.msg).decode("utf-8", "replace") for m in client.metadata(urn)]
            recordings.append(rec)
        start = time.monotonic()
        last_shown = 0.0
        ended = False
        while not ended:
            elapsed = time.monotonic() - start
            if elapsed >= seconds:
                break
            wait = min(0.05, seconds - elapsed) / max(1, len(recordings))
            for rec in recordings:
                try:
                    rec.write(rec.stream.read(timeout=wait), h5py)
                except ConnectionClosed:
                    ended = True
            if progress_to is not None and elapsed - last_shown >= 0.1:
                last_shown = elapsed
                progress(progress_to, elapsed, seconds, sum(r.samples for r in recordings))
        for rec in recordings:
            if not rec.stream.closed:
                rec.write(rec.stream.read(timeout=0), h5py)
            rec.group.attrs["dropped"] = rec.stream.dropped
        if progress_to is not None:
            progress(progress_to, min(time.monotonic() - start, seconds), seconds, sum(r.samples for r in recordings))
            progress_to.write("\n")
        if ended:
            print("the connection ended before the time was up", file=sys.stderr)
    return recordings


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python -m plovan.sdk.record", description=__doc__.split("\n\n")[0])
    p.add_argument("url", help="the hub's URL, ws://host[:port][/path]")
    p.add_argument("modules", nargs="+", metavar="MODULE_URN", help="modules (or plugins) to record")
    p.add_argument("--seconds", type=float, required=True, help="how long to record")
    p.add_argument("--out", required=True, help="the HDF5 file to write (replaced if it exists)")
    p.add_argument("--rate-us", type=int, default=0, help="sample period to subscribe with (default: the module's)")
    p.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for the hub (default 5)")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    args = p.parse_args(argv)
    try:
        recordings = record(args.url, args.modules, args.seconds, args.out, rate_us=args.rate_us,
                            timeout=args.timeout, progress_to=None if args.quiet else sys.stderr)
    except (ConnectionError, TimeoutError, ValueError, HubError) as e:
        print(f"record: {e}", file=sys.stderr)
        return 1
    for rec in recordings:
        print(rec.summary())
    print(f"written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
