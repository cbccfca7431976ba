"""The clients of the end-to-end benchmark by name, the threads each one starts, and the dispatch."""
from __future__ import annotations

import queue

from .client_lsl import run_l
from .client_picows import run_p
from .client_queue import run_sdk
from .client_raw import run_c
from .client_stream import run_s
from .client_websockets import run_b, run_b2
from .common import Stream


CLIENTS = ("a_queue", "a_simple", "b", "b2", "p", "c", "s", "l")
# The threads each client starts, in start order (see ThreadCpu).
CLIENT_THREADS = {"a_queue": ("request", "session", "response"),
                  "a_simple": ("request", "session", "response"),
                  "b": (), "b2": ("receiver",), "p": (), "c": (),
                  "s": ("request", "session", "response", "control"), "l": ()}
PYTHON_CLIENTS = ("b", "b2")


def run_client(client: str, url: str, job, stream: Stream) -> None:
    if client == "a_queue":
        run_sdk(url, job, queue.Queue)
    elif client == "a_simple":
        run_sdk(url, job, queue.SimpleQueue)
    elif client == "b":
        run_b(url, job)
    elif client == "b2":
        run_b2(url, job)
    elif client == "p":
        run_p(url, job)
    elif client == "s":
        run_s(url, job, stream.shape)
    elif client == "l":
        run_l(url, job, stream)
    else:
        run_c(url, job, stream)
