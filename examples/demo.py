"""The demo behind `make demo`: starts the simulated hub on loopback, runs the streaming example,
the command example and the asyncio example against it, and stops the hub again (no stray
processes)."""
from __future__ import annotations

import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main() -> int:
    hub = subprocess.Popen(
        [sys.executable, "-m", "plovan.sdk.simhub", "--port", "0", "--duration", "120"],
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert hub.stderr is not None
        first = hub.stderr.readline()
        match = re.search(r"ws://\S+", first)
        if match is None:
            print(f"the simulated hub did not start: {first}", file=sys.stderr)
            return 1
        url = match.group(0)
        print(f"simulated hub at {url}")
        # The hub logs one line per client; pass them on as they come.
        threading.Thread(target=lambda: [sys.stderr.write(line) for line in hub.stderr or []], daemon=True).start()
        for example in ("stream.py", "command.py", "aio_stream.py"):
            print(f"\n$ python examples/{example} --url {url}")
            done = subprocess.run([sys.executable, str(HERE / example), "--url", url], timeout=60)
            if done.returncode != 0:
                return done.returncode
        return 0
    finally:
        hub.send_signal(signal.SIGINT)
        try:
            hub.wait(timeout=10)
        except subprocess.TimeoutExpired:
            hub.kill()
            hub.wait()


if __name__ == "__main__":
    sys.exit(main())
