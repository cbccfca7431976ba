"""Stream data from a hub: list its devices, subscribe to a module, receive for a few seconds with
a live progress line, then plot what arrived.

    python examples/stream.py [--url ws://127.0.0.1:8765/] [--seconds 3] [--png build/demo/stream.png]

Against the simulated hub: python -m plovan.sdk.simhub (or `make demo`, which runs both).
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

from plovan.sdk import Chunk, Client, Stream, _sdk


def receive(stream: Stream, seconds: float) -> list[Chunk]:
    """Reads chunks for `seconds`, printing a progress line twice a second."""
    chunks: list[Chunk] = []
    samples = 0
    start = last = time.monotonic()
    while (now := time.monotonic()) - start < seconds:
        chunk = stream.read(timeout=0.5)
        chunks.append(chunk)
        samples += len(chunk)
        if now - last >= 0.5:
            last = now
            print(f"\r{samples / (now - start):10.0f} samples/s, {stream.dropped} dropped", end="", flush=True)
    print()
    return chunks


def plot(chunks: list[Chunk], png: Path, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t: npt.NDArray[np.float64] = np.concatenate([c.timestamps for c in chunks]).astype(np.float64)
    t = (t - t[0]) / 1e6
    fig, ax = plt.subplots(figsize=(10, 4))
    for urn in chunks[0].columns:
        ax.plot(t, np.concatenate([c[urn] for c in chunks]), linewidth=0.7, label=urn.rsplit("/", 1)[-1])
    ax.set_xlabel("time [s]")
    ax.set_title(title)
    ax.legend(loc="upper right")
    png.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(png, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    p.add_argument("--url", default="ws://127.0.0.1:8765/")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--png", type=Path, default=Path("build/demo/stream.png"))
    args = p.parse_args(argv)

    with Client(args.url) as hub:
        devices = hub.devices()
        if not devices:
            print("the hub has no devices", file=sys.stderr)
            return 1
        device = next(iter(devices))
        print(f"devices: {', '.join(devices)}")
        analog = f"urn:plovan.dev/module/{device.rsplit('/', 1)[-1]}/analog"
        stream = hub.subscribe(analog, rate_us=1000)
        module = stream.module
        assert isinstance(module, _sdk.Module)  # described by the hub before it answers
        print(f"subscribed to {module.urn}: {', '.join(f.name for f in module.fields)} every {module.rate_us} us")
        chunks = receive(stream, args.seconds)
        plot(chunks, args.png, module.urn)
        print(f"plot written to {args.png.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
