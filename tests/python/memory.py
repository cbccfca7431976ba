"""Resident memory of this process, for the tests that check that nothing is kept."""
from __future__ import annotations

import os

# AddressSanitizer (make test-asan preloads it) keeps up to 256 MiB of freed memory from reuse, its
# quarantine, so resident memory grows under it by up to that much without any leak.
ASAN_QUARANTINE = 256 << 20 if "libasan" in os.environ.get("LD_PRELOAD", "") else 0
# ThreadSanitizer (make test-tsan-python preloads it) keeps shadow and history memory beside every
# byte the program touches: several times what the program itself holds.
TSAN_FACTOR = 5 if "libtsan" in os.environ.get("LD_PRELOAD", "") else 1


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
