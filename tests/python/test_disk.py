"""The guard that stops a writer before the disk is full or the file-size limit is reached."""
from __future__ import annotations

import errno
import pickle
import signal
import subprocess
import sys
import textwrap

import pytest

from plovan.sdk import _disk
from plovan.sdk._disk import DiskFull, SpaceGuard


def test_free_space_less_the_margin_is_what_may_be_written(tmp_path, monkeypatch):
    monkeypatch.setattr(_disk, "_free_bytes", lambda directory: 10_000_000)
    monkeypatch.setattr(_disk, "_file_size_limit", lambda: None)
    guard = SpaceGuard(tmp_path / "f.bin", margin=1_000_000)
    guard.check(9_000_000)  # leaves exactly the margin
    with pytest.raises(DiskFull) as e:
        guard.check(9_000_001)
    full = e.value
    assert isinstance(full, OSError) and full.errno == errno.ENOSPC and full.limit == "free space"
    assert full.filename == str(tmp_path / "f.bin") and full.needed == 9_000_001 and full.available == 9_000_000
    assert str(tmp_path / "f.bin") in str(full) and "free space" in str(full)
    assert "what was written before is kept" in str(full)
    assert str(pickle.loads(pickle.dumps(full))) == str(full)


@pytest.mark.parametrize("size, more, fits", [(0, 3000, True), (0, 3001, False), (2000, 1000, True),
                                              (2000, 1001, False), (5000, 0, False)])
def test_the_file_size_limit_less_the_margin_is_what_the_file_may_grow_to(tmp_path, monkeypatch, size, more, fits):
    monkeypatch.setattr(_disk, "_free_bytes", lambda directory: 1 << 40)
    monkeypatch.setattr(_disk, "_file_size_limit", lambda: 4000)
    path = tmp_path / "f.bin"
    if size:
        path.write_bytes(b"\0" * size)
    guard = SpaceGuard(path, margin=1000)
    if fits:
        guard.check(more)
    else:
        with pytest.raises(DiskFull, match="file size limit") as e:
            guard.check(more)
        assert e.value.errno == errno.EFBIG


def test_a_margin_is_at_least_zero(tmp_path):
    with pytest.raises(ValueError, match="at least 0"):
        SpaceGuard(tmp_path / "f", margin=-1)


@pytest.mark.skipif(not hasattr(signal, "SIGXFSZ"), reason="no SIGXFSZ here")
def test_past_the_file_size_limit_a_write_fails_instead_of_killing(tmp_path):
    """With SIGXFSZ at its default, crossing RLIMIT_FSIZE kills the process; ignored, the write
    fails with EFBIG, and the guard says so before it happens."""
    big = str(tmp_path / "big.bin")
    script = textwrap.dedent(f"""
        import errno, resource, signal, sys
        from plovan.sdk._disk import DiskFull, SpaceGuard, ignore_sigxfsz
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        path = {big!r}
        try:
            SpaceGuard(path, margin=4096).check(65536)
        except DiskFull as e:
            print("guard:", e.limit)
        ignore_sigxfsz()
        with open(path, "wb", buffering=0) as f:
            f.write(b"\\0" * 65536)
            try:
                f.write(b"\\0")
            except OSError as e:
                print("write:", errno.errorcode[e.errno])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout.splitlines() == ["guard: file size limit", "write: EFBIG"]
