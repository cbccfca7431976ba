"""The simulated hub as a process of its own, for tests of real loss: it can be stopped (killed),
frozen (SIGSTOP), thawed and started again on the same port."""
from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import List, Optional

TIMEOUT = 10.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HubProcess:
    """``python -m plovan.sdk.simhub --port P`` with its standard error in a file."""

    def __init__(self, *args: str, port: Optional[int] = None) -> None:
        self.port = port or free_port()
        self.args: List[str] = list(args)
        self.proc: Optional[subprocess.Popen] = None
        self._log = tempfile.TemporaryFile()
        self.starts = 0

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/"

    def start(self) -> "HubProcess":
        """Starts the hub and waits (bounded) until it listens."""
        assert self.proc is None or self.proc.poll() is not None, "the hub is running"
        self.starts += 1
        mark = self._log.seek(0, os.SEEK_END)
        self.proc = subprocess.Popen([sys.executable, "-m", "plovan.sdk.simhub", "--port", str(self.port), *self.args],
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        deadline = time.monotonic() + TIMEOUT
        while True:
            self._log.seek(mark)
            if b"listening on" in self._log.read():
                return self
            if self.proc.poll() is not None:
                raise RuntimeError(f"the simulated hub exited with {self.proc.returncode}: {self.log()}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"the simulated hub did not start: {self.log()}")
            time.sleep(0.02)

    def log(self) -> str:
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def kill(self) -> None:
        """Ends the hub at once (SIGKILL, which ends a frozen hub too, without letting it run
        again): its connections are closed by the system."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)

    def stop(self) -> None:
        """Ends the hub as Ctrl-C would (it closes its connections)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)

    def freeze(self) -> None:
        assert self.proc is not None
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self) -> None:
        assert self.proc is not None
        self.proc.send_signal(signal.SIGCONT)

    def __enter__(self) -> "HubProcess":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.kill()
        self._log.close()
