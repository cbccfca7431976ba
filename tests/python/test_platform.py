"""The package's platform layer (plovan.sdk._platform): the POSIX behaviour as it is, and the
Windows choices checked on Linux by switching the layer to them."""
import asyncio
import os
import signal
import threading

import pytest

from plovan.sdk import _platform


@pytest.fixture
def windows(monkeypatch):
    """The layer as on Windows (its Windows-only signal included)."""
    monkeypatch.setattr(_platform, "WINDOWS", True)
    if not hasattr(signal, "SIGBREAK"):
        monkeypatch.setattr(signal, "SIGBREAK", 21, raising=False)


def test_stop_signals_are_sigint_and_sigterm_on_posix():
    if _platform.WINDOWS:
        pytest.skip("POSIX only")
    assert _platform.stop_signals() == (signal.SIGINT, signal.SIGTERM)


def test_stop_signals_add_ctrl_break_on_windows(windows):
    assert _platform.stop_signals() == (signal.SIGINT, signal.SIGTERM, signal.SIGBREAK)


def test_signals_named_leaves_out_what_the_system_lacks():
    assert _platform.signals_named("SIGINT", "SIGNOSUCHTHING") == (signal.SIGINT,)


@pytest.mark.parametrize("on_windows", [False, True])
def test_replace_file_replaces_in_one_step(tmp_path, monkeypatch, on_windows):
    monkeypatch.setattr(_platform, "WINDOWS", on_windows)
    src, dst = tmp_path / "new", tmp_path / "old"
    src.write_text("new")
    dst.write_text("old")
    _platform.replace_file(src, dst)
    assert dst.read_text() == "new" and not src.exists()


def test_replace_file_retries_a_target_held_open_on_windows(tmp_path, monkeypatch, windows):
    calls = []
    real = os.replace

    def held_twice(a, b):
        calls.append(1)
        if len(calls) <= 2:
            raise PermissionError(13, "The process cannot access the file because it is being used by another process")
        real(a, b)

    monkeypatch.setattr(os, "replace", held_twice)
    src, dst = tmp_path / "new", tmp_path / "old"
    src.write_text("new")
    dst.write_text("old")
    _platform.replace_file(src, dst)
    assert len(calls) == 3 and dst.read_text() == "new"


def test_replace_file_gives_up_on_windows_after_its_time(tmp_path, monkeypatch, windows):
    def held(a, b):
        raise PermissionError(13, "held open")

    monkeypatch.setattr(os, "replace", held)
    monkeypatch.setattr(_platform, "REPLACE_RETRY_S", 0.1)
    with pytest.raises(PermissionError, match="another program holds it open"):
        _platform.replace_file(tmp_path / "a", tmp_path / "b")


def test_replace_file_does_not_retry_on_posix(tmp_path, monkeypatch):
    monkeypatch.setattr(_platform, "WINDOWS", False)
    calls = []

    def held(a, b):
        calls.append(1)
        raise PermissionError(13, "denied")

    monkeypatch.setattr(os, "replace", held)
    with pytest.raises(PermissionError):
        _platform.replace_file(tmp_path / "a", tmp_path / "b")
    assert calls == [1]


@pytest.mark.parametrize("hard_links", [True, False])
def test_rename_no_replace_never_replaces(tmp_path, monkeypatch, hard_links):
    if _platform.WINDOWS:
        pytest.skip("POSIX branch")
    if not hard_links:
        def no_links(a, b):
            raise PermissionError(1, "Operation not permitted")  # e.g. FAT or exFAT

        monkeypatch.setattr(os, "link", no_links)
    src, dst = tmp_path / "a.partial", tmp_path / "a"
    src.write_text("data")
    assert _platform.rename_no_replace(src, dst)
    assert dst.read_text() == "data" and not src.exists()
    src.write_text("second")
    assert not _platform.rename_no_replace(src, dst)
    assert dst.read_text() == "data" and src.read_text() == "second"


def test_watch_readable_reports_a_loop_that_cannot_watch():
    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            raise NotImplementedError

    loop = NoReaders()
    try:
        r, w = os.pipe()
        assert not _platform.watch_readable(loop, r, lambda: None)
        os.close(r)
        os.close(w)
    finally:
        loop.close()


def test_watch_readable_calls_back_when_readable():
    loop = asyncio.new_event_loop()
    r, w = os.pipe()
    try:
        woken = asyncio.Event()

        async def main():
            assert _platform.watch_readable(loop, r, woken.set)
            threading.Timer(0.02, os.write, (w, b"x")).start()
            await asyncio.wait_for(woken.wait(), 5)
            _platform.unwatch_readable(loop, r)

        loop.run_until_complete(main())
    finally:
        loop.close()
        os.close(r)
        os.close(w)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="Windows has no fork")
def test_at_fork_in_child_runs_in_the_child_only():
    ran = []
    _platform.at_fork_in_child(lambda: ran.append(os.getpid()))
    pid = os.fork()
    if pid == 0:
        os._exit(0 if ran == [os.getpid()] else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert ran == []


def test_monotonic_is_time_monotonic_here():
    import sys
    import time

    if sys.platform == "win32" and sys.version_info < (3, 13):
        assert _platform.monotonic is time.perf_counter
    else:
        assert _platform.monotonic is time.monotonic


def test_an_aio_stream_reads_on_a_loop_that_cannot_watch_descriptors(sim_hub):
    """Windows' default event loop (Proactor) has no add_reader: the read waits on a worker thread,
    gets every sample, and the loop goes on meanwhile."""
    from plovan.sdk import aio

    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            raise NotImplementedError

    async def main() -> None:
        ticks = 0

        async def ticker() -> None:
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        tick = asyncio.create_task(ticker())
        async with aio.Client(sim_hub.url) as hub:
            stream = await hub.subscribe("urn:plovan.dev/module/simdev1/analog")
            samples = 0
            async for chunk in stream:
                samples += len(chunk)
                if samples >= 300:
                    break
            await stream.close()
        tick.cancel()
        assert ticks >= 5  # the loop ran while the reads waited

    loop = NoReaders()
    try:
        loop.run_until_complete(asyncio.wait_for(main(), 30))
    finally:
        loop.close()
