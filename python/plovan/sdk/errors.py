"""The errors of the Client layer."""
from __future__ import annotations

from typing import Optional


class HubError(Exception):
    """The hub answered a request with a failure; the message is the hub's reason."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class CommandError(HubError):
    """A device command was answered with an Error.

    ``error_code`` is None: the native module does not pass the answer's code on, only its
    message (``msg``).
    """

    def __init__(self, msg: str, error_code: Optional[int] = None) -> None:
        super().__init__(msg)
        self.msg = msg
        self.error_code = error_code


class ConnectionClosed(ConnectionError):
    """The connection to the hub has ended (closed by the hub, the network or this program)."""
