"""Python access to a Plovan device hub over one WebSocket.

Most programs need only the Client::

    from plovan.sdk import Client

    with Client("ws://127.0.0.1:8765/") as hub:
        stream = hub.subscribe("urn:plovan.dev/module/simdev1/analog")
        chunk = stream.read(timeout=1.0)       # chunk.timestamps, chunk[field_urn]
        print(hub.command({"command": "digital_state"}))

``plovan.sdk.aio`` has the same for asyncio. Underneath, the native module ``plovan.sdk._sdk``
decodes the hub's binary protocol and JSON command answers on its own threads and hands data to
Python queues as NumPy arrays; it can be used directly.

Logging goes to the logger "plovan.sdk". Losses are WARNING records, which reach standard error
even when the program configures no logging: a connection lost (and re-established), samples
dropped by a full stream buffer, frames the runtime could not use. Connections opened, closed and
failed go to "plovan.sdk.connection" (with a NullHandler: silent unless configured; a failure
raises ConnectionError anyway).
"""
from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

logging.getLogger("plovan.sdk.connection").addHandler(logging.NullHandler())

__all__ = ["Client", "Stream", "Reconnect", "Chunk", "HubError", "CommandError", "ConnectionClosed", "TIMESTAMP_URN"]

if TYPE_CHECKING:
    from plovan.sdk._chunk import TIMESTAMP_URN, Chunk
    from plovan.sdk._session import Reconnect
    from plovan.sdk.client import Client, Stream
    from plovan.sdk.errors import CommandError, ConnectionClosed, HubError

# Imported on first use, so that importing the native module alone stays light.
_LAZY = {
    "Client": "plovan.sdk.client", "Stream": "plovan.sdk.client", "Reconnect": "plovan.sdk._session", "Chunk": "plovan.sdk._chunk",
    "TIMESTAMP_URN": "plovan.sdk._chunk", "HubError": "plovan.sdk.errors", "CommandError": "plovan.sdk.errors",
    "ConnectionClosed": "plovan.sdk.errors",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'plovan.sdk' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(list(globals()) + list(_LAZY))
