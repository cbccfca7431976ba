"""Room on disk for a recording: a write that would fill the disk or pass the process's file size
limit is refused before it is made, so that the file stays whole."""
from __future__ import annotations

import os
import resource
import shutil
import signal
import threading
from pathlib import Path
from typing import Union

#: Bytes left free on the file system, whatever is written.
DEFAULT_MARGIN = 64 << 20


class DiskFull(OSError):
    """A write would leave less than the margin free on disk, or pass the file size limit."""


def ignore_sigxfsz() -> None:
    """A write past the file size limit fails with EFBIG instead of ending the process (main
    thread only: elsewhere Python cannot set handlers, and nothing is changed)."""
    if hasattr(signal, "SIGXFSZ") and threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


class SpaceGuard:
    """Checks, before a write of `more` bytes to `path`, that the disk keeps `margin` bytes free
    and that the file stays within the process's file size limit."""

    def __init__(self, path: Union[str, "os.PathLike[str]"], margin: int = DEFAULT_MARGIN) -> None:
        self.path = Path(path)
        self.margin = margin

    def check(self, more: int) -> None:
        free = shutil.disk_usage(self.path.parent).free
        if free - more < self.margin:
            raise DiskFull(f"the disk of {self.path} is full: {free} bytes free, {more} more would leave less "
                           f"than {self.margin}")
        limit, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
        if limit != resource.RLIM_INFINITY:
            size = self.path.stat().st_size if self.path.exists() else 0
            if size + more > limit:
                raise DiskFull(f"{self.path} would pass the file size limit of {limit} bytes")
