"""What the package needs of the operating system beyond what Python makes the same everywhere,
in one place: the rest of the package asks here instead of testing for the system itself.

- Fork: on POSIX a child made by ``os.fork()`` holds copies of the parent's sessions without
  their threads; they are marked as ended there (:func:`at_fork_in_child`). Windows has no fork:
  a child process there starts afresh (``multiprocessing``'s spawn) and holds no copy of anything.
- Stop signals: SIGINT (Ctrl-C) and SIGTERM everywhere; on Windows also SIGBREAK (Ctrl-Break),
  the console's other way to stop a program. SIGTERM on Windows is only ever raised by the
  process itself: ``taskkill /F`` and ``os.kill`` end a process at once, with no handler run.
- Replacing files: ``os.replace`` is atomic on both. On Windows it fails while another program
  (a viewer, an indexer or a virus scanner) holds the target open; :func:`replace_file` retries
  for a short while before giving up. Renaming without replacing: :func:`rename_no_replace`.
- Clock: the native side stamps data on the C++ steady clock, which is ``time.monotonic()`` on
  Linux, macOS and Windows with Python 3.13 or later. Windows' ``time.monotonic()`` before 3.13 is
  a coarser clock (GetTickCount64, about 16 ms); there :func:`monotonic` is
  ``time.perf_counter()``, the same QueryPerformanceCounter the native side reads.
- Event-loop wake-ups: a stream buffer's ``fileno()`` is an eventfd (Linux), a pipe (macOS) or a
  loopback socket (Windows, whose select() watches sockets only). :func:`watch_readable` gives it
  to an asyncio loop that can watch descriptors; Windows' default loop (Proactor) cannot, and the
  caller then waits on a worker thread.
"""
from __future__ import annotations

import asyncio
import os
import signal
import sys
import time
from typing import Callable, Tuple

WINDOWS = sys.platform == "win32"

# Python's time.monotonic() is the native steady clock everywhere but on Windows before 3.13.
monotonic: Callable[[], float] = (
    time.perf_counter if WINDOWS and sys.version_info < (3, 13) else time.monotonic)

# How long replace_file keeps trying while Windows refuses to replace a file held open.
REPLACE_RETRY_S = 2.0


def at_fork_in_child(callback: Callable[[], None]) -> None:
    """Calls `callback` in a child process right after ``os.fork()``; nothing where there is no
    fork (Windows)."""
    if hasattr(os, "register_at_fork"):
        os.register_at_fork(after_in_child=callback)


def signals_named(*names: str) -> Tuple[signal.Signals, ...]:
    """The signals of `names` that this system has, in that order."""
    return tuple(getattr(signal, name) for name in names if hasattr(signal, name))


def stop_signals() -> Tuple[signal.Signals, ...]:
    """The signals that ask a command-line program to stop: SIGINT and SIGTERM, and on Windows
    SIGBREAK (Ctrl-Break)."""
    return signals_named("SIGINT", "SIGTERM", "SIGBREAK") if WINDOWS else signals_named("SIGINT", "SIGTERM")


def replace_file(src: "os.PathLike[str] | str", dst: "os.PathLike[str] | str") -> None:
    """Gives `src` the name `dst` in one step, replacing a file of that name (``os.replace``). On
    Windows a target held open by another program is retried for up to REPLACE_RETRY_S seconds,
    then a PermissionError saying so is raised (`src` is left as it is)."""
    if not WINDOWS:
        os.replace(src, dst)
        return
    deadline = time.monotonic() + REPLACE_RETRY_S
    delay = 0.01
    while True:
        try:
            os.replace(src, dst)
            return
        except PermissionError as e:
            if time.monotonic() + delay > deadline:
                raise PermissionError(e.errno, f"cannot replace {os.fspath(dst)!r}: another program holds it open "
                                      f"(tried for {REPLACE_RETRY_S:g} s); {os.fspath(src)!r} is left as it is") from e
            time.sleep(delay)
            delay = min(delay * 2, 0.25)


def rename_no_replace(src: "os.PathLike[str] | str", dst: "os.PathLike[str] | str") -> bool:
    """Gives `src` the name `dst` unless a file of that name exists (also one that appears
    meanwhile); True when it did. POSIX: a hard link then the old name removed (a rename would
    replace), or a checked rename on a file system without hard links. Windows: a rename, which
    never replaces there."""
    if WINDOWS:
        try:
            os.rename(src, dst)
        except FileExistsError:
            return False
        return True
    try:
        os.link(src, dst)  # fails if `dst` exists, unlike a rename
    except FileExistsError:
        return False
    except OSError:  # a file system without hard links
        if os.path.lexists(dst):
            return False
        os.rename(src, dst)
        return True
    os.unlink(src)
    return True


def watch_readable(loop: asyncio.AbstractEventLoop, fd: int, callback: Callable[[], None]) -> bool:
    """Has `loop` call `callback` when `fd` is readable; False when the loop cannot watch
    descriptors (Windows' Proactor loop), and the caller waits another way."""
    try:
        loop.add_reader(fd, callback)
    except NotImplementedError:
        return False
    return True


def unwatch_readable(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    """Undoes :func:`watch_readable`."""
    loop.remove_reader(fd)
