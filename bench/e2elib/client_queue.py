"""Clients a_queue and a_simple: plovan.sdk._sdk.connect_websocket, a consumer taking (urn, dict)
from the data queue (a queue.Queue or a queue.SimpleQueue)."""
from __future__ import annotations

import queue

from .common import TIMEOUT
from .jobs import consume


def run_sdk(url: str, job, queue_type) -> None:
    from plovan.sdk import _sdk

    requests: queue.Queue = queue.Queue()
    responses: queue.Queue = queue.Queue()
    control: queue.Queue = queue.Queue()
    modules: queue.Queue = queue.Queue()
    metadata: queue.Queue = queue.Queue()
    data = queue_type()
    _sdk.connect_websocket(_sdk.Connection(url, requests, responses, control, modules, data, metadata))
    ended = False
    try:
        consume(data.get, job)
    except EOFError:
        ended = True
        raise
    finally:
        requests.put(None)
        while not ended:  # until the quit notice: the threads are done
            ended = data.get(timeout=TIMEOUT) is None
