"""Read a module's stream and send a command from asyncio, without blocking the event loop.

    python examples/aio_stream.py [--url ws://127.0.0.1:8765/] [--seconds 2]
"""
from __future__ import annotations

import argparse
import asyncio
import sys

from plovan.sdk import aio


async def run(url: str, seconds: float) -> None:
    async with aio.Client(url) as hub:
        device = next(iter(await hub.devices()))
        stream = await hub.subscribe(f"urn:plovan.dev/module/{device.rsplit('/', 1)[-1]}/analog")
        samples = 0
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        async for chunk in stream:
            samples += len(chunk)
            if loop.time() >= end:
                break
        print(f"{samples} samples in {seconds} s, {stream.dropped} dropped")
        print(f"digital_state: {await hub.command({'command': 'digital_state'})}")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    p.add_argument("--url", default="ws://127.0.0.1:8765/")
    p.add_argument("--seconds", type=float, default=2.0)
    args = p.parse_args(argv)
    asyncio.run(run(args.url, args.seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
