"""Send device commands and print the hub's decoded answers.

    python examples/command.py [--url ws://127.0.0.1:8765/] [command ...]

The simulated hub (python -m plovan.sdk.simhub) knows: test_connection, versions, tovask_version,
zandrel_version, serial_numbers, digital_state, disk_space, eeg_metadata, laser_pattern, fail.
"""
from __future__ import annotations

import argparse
import sys

from plovan.sdk import Client, CommandError


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    p.add_argument("--url", default="ws://127.0.0.1:8765/")
    p.add_argument("commands", nargs="*", default=["versions", "digital_state", "serial_numbers", "fail"])
    args = p.parse_args(argv)

    with Client(args.url) as hub:
        for name in args.commands:
            try:
                print(f"{name}: {hub.command({'command': name}, timeout=5.0)!s}")
            except CommandError as e:
                print(f"{name}: failed: {e.msg}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
