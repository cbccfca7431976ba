"""Send device commands as JSON texts and print the hub's decoded answers.

    python examples/command.py [--url ws://127.0.0.1:8765/] [command ...]

The simulated hub (python -m plovan.sdk.simhub) knows: test_connection, versions, tovask_version,
zandrel_version, serial_numbers, digital_state, disk_space, eeg_metadata, laser_pattern, fail.
"""
from __future__ import annotations

import argparse
import json
import queue
import sys
import uuid
from typing import Any

from plovan.sdk import _sdk

REPLY_TIMEOUT = 5.0


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    p.add_argument("--url", default="ws://127.0.0.1:8765/")
    p.add_argument("commands", nargs="*", default=["versions", "digital_state", "serial_numbers", "fail"])
    args = p.parse_args(argv)

    requests: queue.Queue[Any] = queue.Queue()
    responses: queue.Queue[Any] = queue.Queue()
    others: list[queue.Queue[Any]] = [queue.Queue() for _ in range(4)]
    connection = _sdk.Connection(args.url, requests, responses, others[0], others[1], others[2], others[3])
    _sdk.connect_websocket(connection)
    try:
        for name in args.commands:
            command_id = uuid.uuid4()
            requests.put(_sdk.text_message(json.dumps({"id": str(command_id), "command": name})))
            answer = responses.get(timeout=REPLY_TIMEOUT)
            if answer is None:
                print("the connection to the hub ended", file=sys.stderr)
                return 1
            assert bytes(answer.request_id) == command_id.bytes  # answers carry the command's UUID
            if answer.success:
                print(f"{name}: {answer.response_data!s}")
            else:
                print(f"{name}: failed: {answer.failure_reason}")
    finally:
        requests.put(None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
