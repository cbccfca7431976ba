"""The parts of the end-to-end benchmark; bench/e2e.py is its command line and its docs.

    common.py       the device, its shapes and their pre-encoded frames; the limits on every wait
    sender.py       the hub side: the sender process (flooding or paced) and the fan-out's sender
    cpu.py          CPU accounting: each thread's (schedstat), the whole process's; peak memory
    jobs.py         what a client measures: a flood or a paced run; the queue clients' consumer
    decoder.py      the hub's records decoded in Python (clients b, b2, p)
    client_*.py     one client each: queue (a_queue, a_simple), websockets (b, b2), picows (p),
                    stream (s), raw (c), lsl (l); clients.py names them and dispatches
    shape.py        one shape's floods and paced runs
    idle.py         the idle section; fanout.py the fan-out section
    report.py       the tables, the goals, the JSON results
    run.py          the command line and the whole run

Not a benchmark of its own: `make bench` runs bench/*.py only, and this directory is not one.
"""
import os

# No BLAS worker threads: they spin after start-up and would take CPU from the threads measured
# on a small machine; nothing here uses BLAS. Set before NumPy loads (every module of this
# package is imported after this one); the sender and the other child processes inherit it.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
