"""The CPU and memory accounting of the end-to-end benchmark (Linux /proc): each thread's CPU over a
flood (schedstat), the whole process's CPU over a window with each thread's share and wake-ups,
and the peak resident memory."""
from __future__ import annotations

import os
import threading
import time


class ThreadCpu:
    """CPU time per update of each thread of this process over the timed part of a flood (Linux
    schedstat), to show where the time goes. The module's threads are found by their names
    (request, session, response); a pure-Python client's threads by start order."""

    def __init__(self, labels: tuple[str, ...]) -> None:
        self.labels = labels
        self.before = self._tids()
        self.threads: dict[str, int] = {}
        self.start_ns: dict[str, int | None] = {}
        self.per_update_us: dict[str, float] = {}

    @staticmethod
    def _tids() -> set[int]:
        try:
            return {int(t) for t in os.listdir("/proc/self/task")}
        except OSError:
            return set()

    @staticmethod
    def _cpu_ns(tid: int) -> int | None:
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    @staticmethod
    def _name(tid: int) -> str:
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                return f.read().strip()
        except OSError:
            return ""

    def start(self) -> None:
        # The module names its threads "sdk-<role>"; other new threads take the remaining labels
        # in start order.
        self.threads = {"consumer": threading.get_native_id()}
        unnamed = []
        for tid in sorted(self._tids() - self.before):
            name = self._name(tid)
            if name.startswith("sdk-") and name[4:] in self.labels:
                self.threads[name[4:]] = tid
            else:
                unnamed.append(tid)
        rest = [label for label in self.labels if label not in self.threads]
        self.threads.update(zip(rest, unnamed))
        self.start_ns = {name: self._cpu_ns(tid) for name, tid in self.threads.items()}

    def stop(self, updates: int) -> None:
        for name, tid in self.threads.items():
            end, begin = self._cpu_ns(tid), self.start_ns.get(name)
            if end is not None and begin is not None:
                self.per_update_us[name] = round((end - begin) / updates / 1000, 3)


def thread_cpu() -> dict[int, tuple[str, int, int]]:
    """Each thread of this process: (name, CPU ns, times it was scheduled), from Linux schedstat."""
    out = {}
    try:
        tids = os.listdir("/proc/self/task")
    except OSError:
        return out
    for t in tids:
        try:
            with open(f"/proc/self/task/{t}/schedstat") as f:
                cpu, _, runs = f.read().split()
            with open(f"/proc/self/task/{t}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError):
            continue  # ended meanwhile
        out[int(t)] = (name, int(cpu), int(runs))
    return out


def name_thread(name: str) -> None:
    """Gives the calling thread a name that /proc shows (Python before 3.14 does not set it)."""
    try:
        import ctypes

        ctypes.CDLL(None).prctl(15, name.encode()[:15], 0, 0, 0)  # PR_SET_NAME
    except (OSError, AttributeError):
        pass


def thread_label(tid: int, name: str) -> str:
    """Threads grouped by role: the main thread, the module's sdk-* threads, numbered ones as one."""
    if tid == os.getpid():
        return "main"
    return name.rstrip("0123456789").rstrip("-_") or name


class ProcessCpu:
    """The CPU time of this whole process over a window (CLOCK_PROCESS_CPUTIME_ID: every thread,
    those that ended within it included), with each thread's share by role and how often it was
    scheduled (its wake-ups). Only this process counts: the sender, and the LSL outlet, are
    processes of their own."""

    def __init__(self) -> None:
        self.started = False

    def begin(self) -> None:
        self.threads0 = thread_cpu()
        self.wall0 = time.monotonic_ns()
        self.cpu0 = time.clock_gettime_ns(time.CLOCK_PROCESS_CPUTIME_ID)
        self.started = True

    def end(self) -> dict:
        cpu = time.clock_gettime_ns(time.CLOCK_PROCESS_CPUTIME_ID) - self.cpu0
        wall = time.monotonic_ns() - self.wall0
        threads: dict[str, dict] = {}
        counted = 0
        for tid, (name, used, runs) in thread_cpu().items():
            _, used0, runs0 = self.threads0.get(tid, (name, 0, 0))
            t = threads.setdefault(thread_label(tid, name), {"count": 0, "cpu_s": 0.0, "wakeups": 0})
            t["count"] += 1
            t["cpu_s"] += (used - used0) / 1e9
            t["wakeups"] += runs - runs0
            counted += used - used0
        for t in threads.values():
            t["cpu_s"] = round(t["cpu_s"], 4)
        return {"cpu_s": round(cpu / 1e9, 4), "wall_s": round(wall / 1e9, 3),
                "core_percent": round(100 * cpu / wall, 3) if wall else None,
                "threads": threads, "ended_threads_cpu_s": round(max(0, cpu - counted) / 1e9, 4)}


def reset_peak_rss() -> None:
    """Starts a new peak of resident memory for this process (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_rss_mb() -> float | None:
    """The peak resident memory of this process since the last reset, in MB."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return round(int(line.split()[1]) * 1024 / 1e6, 1)
    except OSError:
        pass
    return None
