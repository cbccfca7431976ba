"""Stream data from a hub: list its devices, subscribe to a module, receive for a few seconds with
a live progress line, then plot what arrived.

    python examples/stream.py [--url ws://127.0.0.1:8765/] [--seconds 3] [--png build/demo/stream.png]

Against the simulated hub: python -m plovan.sdk.simhub (or `make demo`, which runs both).
"""
from __future__ import annotations

import argparse
import queue
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from plovan.sdk import _sdk

TIMESTAMP = "urn:plovan.dev/field/timestamp"
REPLY_TIMEOUT = 5.0


class Hub:
    """One connection: the six queues, and the requests this example sends."""

    def __init__(self, url: str) -> None:
        self.requests: queue.Queue[Any] = queue.Queue()
        self.responses: queue.Queue[Any] = queue.Queue()
        self.control: queue.Queue[Any] = queue.Queue()
        self.modules: queue.Queue[Any] = queue.Queue()
        self.data: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self.metadata: queue.Queue[Any] = queue.Queue()
        self.connection = _sdk.Connection(
            url, self.requests, self.responses, self.control, self.modules, self.data, self.metadata
        )
        self._next_id = 0
        _sdk.connect_websocket(self.connection)

    def ask(self, method: str, **body: Any) -> _sdk.Response:
        """Sends one request and waits for its response (the hub echoes the request id)."""
        self._next_id += 1
        request_id = self._next_id.to_bytes(4, "little")
        self.requests.put(_sdk.request_message(_sdk.Request(request_id, method, **body)))
        while True:
            response = self.responses.get(timeout=REPLY_TIMEOUT)
            if response is None:
                raise ConnectionError("the connection to the hub ended")
            if bytes(response.request_id) == request_id:
                return response  # type: ignore[no-any-return]

    def close(self) -> None:
        """Ends the connection and waits for the quit notice."""
        self.requests.put(None)
        while self.responses.get(timeout=REPLY_TIMEOUT) is not None:
            pass


def pick_module(hub: Hub, device: str) -> _sdk.Module:
    """The first module described for `device` that has only numeric fields."""
    deadline = time.monotonic() + REPLY_TIMEOUT
    while time.monotonic() < deadline:
        item = hub.modules.get(timeout=REPLY_TIMEOUT)
        if isinstance(item, _sdk.Module) and item.device_urn == device:
            if item.fields and all(f.dtype.startswith("Number") for f in item.fields):
                return item
    raise LookupError(f"no numeric module described for {device}")


def receive(hub: Hub, seconds: float) -> dict[str, list[npt.NDArray[Any]]]:
    """Collects data updates for `seconds`, printing a progress line twice a second."""
    columns: dict[str, list[npt.NDArray[Any]]] = {}
    updates = samples = nbytes = 0
    start = last = time.monotonic()
    while (now := time.monotonic()) - start < seconds:
        try:
            item = hub.data.get(timeout=0.5)
        except queue.Empty:
            continue
        if item is None:
            raise ConnectionError("the connection to the hub ended")
        _, update = item
        for key, value in update.items():
            if isinstance(value, np.ndarray):
                columns.setdefault(key, []).append(value)
                nbytes += value.nbytes
        updates += 1
        samples += len(update[TIMESTAMP])
        if now - last >= 0.5:
            last = now
            elapsed = now - start
            print(
                f"\r{updates / elapsed:8.0f} updates/s {samples / elapsed:10.0f} samples/s "
                f"{nbytes / elapsed / 1e6:7.2f} MB/s",
                end="",
                flush=True,
            )
    print()
    return columns


def plot(columns: dict[str, list[npt.NDArray[Any]]], png: Path, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.concatenate(columns.pop(TIMESTAMP)).astype(np.float64)
    t = (t - t[0]) / 1e6
    fig, ax = plt.subplots(figsize=(10, 4))
    for key, parts in sorted(columns.items()):
        ax.plot(t, np.concatenate(parts), linewidth=0.7, label=key.rsplit("/", 1)[-1])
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

    hub = Hub(args.url)
    try:
        devices = hub.ask("listdevices").subs or {}
        if not devices:
            print("the hub has no devices", file=sys.stderr)
            return 1
        device = next(iter(devices))
        print(f"devices: {', '.join(devices)}")
        # Subscribing first makes the hub describe the device's modules.
        analog = f"urn:plovan.dev/module/{device.rsplit('/', 1)[-1]}/analog"
        answer = hub.ask("subscribe", sub=_sdk.Subscription(analog, 1000, [], False))
        if not answer.success:
            print(f"subscribe failed: {answer.failure_reason}", file=sys.stderr)
            return 1
        module = pick_module(hub, device)
        print(f"subscribed to {module.urn}: {', '.join(f.name for f in module.fields)} every {module.rate_us} us")
        columns = receive(hub, args.seconds)
        plot(columns, args.png, module.urn)
        print(f"plot written to {args.png.resolve()}")
    finally:
        hub.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
