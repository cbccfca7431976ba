"""Room to write: a guard that stops a writer cleanly before the disk is full or a file reaches
the process's file-size limit.

A library writing a file (HDF5 among them) may not survive a write that fails half-way: it can
leave the file unreadable or crash the process later. A writer asks :class:`SpaceGuard` before
each write (or flush) how much it is about to add; the guard raises :class:`DiskFull` while there
is still a margin left, so the writer can stop, close the file and keep what it wrote. A
file-size limit (``ulimit -f``, ``RLIMIT_FSIZE``) kills a process that crosses it with SIGXFSZ
unless the signal is ignored: :func:`ignore_sigxfsz` makes such a write fail with EFBIG instead.
"""
from __future__ import annotations

import errno
import os
import shutil
import signal
import threading
from pathlib import Path
from typing import Optional

try:
    import resource
except ImportError:  # Windows: no file-size limit to watch
    resource = None  # type: ignore[assignment]

#: Bytes kept free (on the file system, and under the file-size limit) for what the writer still
#: has to write when it stops: closing an HDF5 file writes its metadata.
DEFAULT_MARGIN = 1 << 20

FREE_SPACE = "free space"
FILE_SIZE_LIMIT = "file size limit"


def _mib(n: float) -> str:
    """Bytes as MiB, or KiB below one MiB."""
    return f"{n / (1 << 20):.1f} MiB" if n >= 1 << 20 else f"{n / 1024:.0f} KiB"


class DiskFull(OSError):
    """Writing more to ``path`` would leave less than the margin free on its file system
    (``limit`` "free space", errno ENOSPC) or bring the file within the margin of the process's
    file-size limit (``limit`` "file size limit", errno EFBIG). Nothing of it was written: what
    was written before is kept. ``available``: bytes that could still be written before the
    margin; ``needed``: the bytes asked for; ``kept``: what of the file is kept, in words."""

    def __init__(self, limit: str, path: "os.PathLike[str] | str", needed: int, available: int, margin: int,
                 kept: str = "what was written before is kept") -> None:
        self.limit = limit
        self.needed = needed
        self.available = available
        self.margin = margin
        self.kept = kept
        if limit == FREE_SPACE:
            detail = (f"the file system has {_mib(max(0, available + margin))} free, and writing "
                      f"{_mib(needed)} more would leave less than {_mib(margin)}")
        else:
            detail = (f"the file size limit (ulimit -f) leaves room for {_mib(max(0, available + margin))} more, "
                      f"and writing {_mib(needed)} more would leave less than {_mib(margin)}")
        self.message = f"{path}: {limit} running out: {detail}; stopped writing, {kept}"
        super().__init__(errno.ENOSPC if limit == FREE_SPACE else errno.EFBIG, self.message, os.fspath(path))

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.limit, self.filename, self.needed, self.available, self.margin, self.kept))


def ignore_sigxfsz() -> None:
    """Ignores SIGXFSZ, so that a write past the file-size limit fails with EFBIG instead of
    ending the process. A no-op where there is no SIGXFSZ (Windows), and off the main thread
    (only it may set a handler; Python ignores SIGXFSZ from its start anyway)."""
    sig = getattr(signal, "SIGXFSZ", None)
    if sig is None or threading.current_thread() is not threading.main_thread():
        return
    signal.signal(sig, signal.SIG_IGN)


def _file_size_limit() -> Optional[int]:
    """The soft RLIMIT_FSIZE in bytes; None when unlimited or unknown."""
    if resource is None or not hasattr(resource, "RLIMIT_FSIZE"):
        return None
    soft, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    return None if soft == resource.RLIM_INFINITY or soft < 0 else int(soft)


def _free_bytes(directory: Path) -> int:
    """The bytes an unprivileged user may still write on the file system of `directory`."""
    statvfs = getattr(os, "statvfs", None)
    if statvfs is None:  # Windows
        return shutil.disk_usage(directory).free
    st = statvfs(directory)
    return int(st.f_bavail * st.f_frsize)


class SpaceGuard:
    """Watches the room left for the file at `path` (which need not exist yet): the free space of
    its file system (``os.statvfs``, the space an unprivileged user may take) and the process's
    file-size limit (``RLIMIT_FSIZE``), each less `margin` bytes."""

    def __init__(self, path: "os.PathLike[str] | str", margin: int = DEFAULT_MARGIN) -> None:
        if margin < 0:
            raise ValueError(f"the margin is a number of bytes, at least 0, not {margin}")
        self.path = Path(path)
        self.margin = int(margin)

    def check(self, more: int) -> None:
        """Raises DiskFull if writing `more` bytes to the file would leave less than the margin
        free on its file system or bring it within the margin of the file-size limit."""
        more = max(0, int(more))
        free = _free_bytes(self.path.parent)
        if free - more < self.margin:
            raise DiskFull(FREE_SPACE, self.path, more, free - self.margin, self.margin)
        limit = _file_size_limit()
        if limit is not None:
            try:
                size = os.stat(self.path).st_size
            except FileNotFoundError:
                size = 0
            if size + more > limit - self.margin:
                raise DiskFull(FILE_SIZE_LIMIT, self.path, more, limit - self.margin - size, self.margin)
