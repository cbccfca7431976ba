"""Native per-module sample buffers for the Client's streams, and the router that the runtime of
plovan.sdk._sdk feeds them through when it is passed as a Connection's data queue (without the GIL
and without a Python object per update)."""
from typing import Any, Dict, Optional, Tuple, Union, final

import numpy as np
import numpy.typing as npt

from plovan.sdk._chunk import Chunk

@final
class Buffer:
    """The samples of one module waiting to be read, at most `capacity` of them in at most
    `max_bytes` of memory (None: 256 MiB), filled by a Router. In a child process forked after it
    was made it is closed and empty."""

    def __new__(cls, module_urn: str, capacity: int, max_bytes: Optional[int] = None) -> "Buffer": ...
    def take(self, max_samples: Optional[int] = None) -> Optional[Chunk]: ...
    def read(
        self, max_samples: Optional[int] = None, timeout: Optional[float] = None, min_samples: int = 1
    ) -> Optional[Chunk]: ...
    def latest(self, n: int, /) -> Chunk: ...
    def read_rows(
        self,
        out: npt.NDArray[Any],
        timestamps: npt.NDArray[np.uint64],
        segment: int,
        timeout: Optional[float] = None,
        push: Optional[
            Union[
                Tuple[int, int, npt.NDArray[np.float64], int, float, float, float],
                Tuple[int, int, npt.NDArray[np.float64], int, float, float, float, float, float],
            ]
        ] = None,
    ) -> Optional[Tuple[int, ...]]: ...
    def wait(self, timeout: Optional[float] = None, min_samples: int = 1) -> bool: ...
    def arrivals(
        self,
    ) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.uint64], npt.NDArray[np.uint64]]: ...
    def close(self) -> None: ...
    def arm(self, min_samples: int = 1) -> bool: ...
    def fileno(self) -> int: ...
    def clear_wakeup(self) -> None: ...
    def __len__(self) -> int: ...
    @property
    def module_urn(self) -> str: ...
    @property
    def dropped(self) -> int: ...
    @property
    def rejected(self) -> int: ...
    @property
    def losses(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def capacity(self) -> int: ...
    @capacity.setter
    def capacity(self, value: int) -> None: ...
    @property
    def max_bytes(self) -> int: ...
    @max_bytes.setter
    def max_bytes(self, value: Optional[int]) -> None: ...
    @property
    def nbytes(self) -> int: ...

#: The byte and count limits of a connection: name -> (default, lowest, highest).
LIMITS: Dict[str, Tuple[int, int, int]]

@final
class Router:
    """A data queue for plovan.sdk._sdk.Connection that hands each data update, natively and
    without the GIL, to the buffer of its module, and keeps what the runtime tells about its
    connection. A router serves one connection: connect_websocket raises ValueError for a router
    that already serves one.

    Settings for that connection (ValueError when out of range): `liveness` seconds (> 0) to ping a
    silent hub and end the connection when nothing at all came for that long (None: no pings);
    `handshake_timeout` seconds (> 0, at most 86400) for the opening handshake; the byte limits
    `max_frame_bytes` (one frame's payload, at least 125), `max_message_bytes` and
    `max_buffered_bytes`, the count `max_modules` and `max_module_bytes`, the memory the
    descriptions the runtime keeps for decoding may take (0: the default, as LIMITS has it; at most
    2**32). `keep_buffers`: the runtime's quit notice stops
    the routing but leaves the buffers open (to be moved to another router, or closed by their
    owner); otherwise it closes them.

    In a child process forked after it was made it is closed, and closes every buffer added."""

    # The table through which the runtime of plovan.sdk._sdk feeds a router (a capsule).
    __plovan_data_sink__: Any
    def __new__(
        cls,
        *,
        liveness: Optional[float] = None,
        handshake_timeout: float = 5.0,
        max_frame_bytes: int = 0,
        max_message_bytes: int = 0,
        max_buffered_bytes: int = 0,
        max_modules: int = 0,
        max_module_bytes: int = 0,
        keep_buffers: bool = False,
    ) -> "Router": ...
    def add(self, module_urn: str, buffer: Buffer, /) -> None: ...
    def remove(self, module_urn: str, buffer: Buffer, /) -> None: ...
    def close(self) -> None: ...
    def put(self, item: None, /) -> None: ...
    def take_described(self) -> Optional[int]:
        """The memory, in bytes, of the oldest Module, Plugin or Metadata item the runtime has put
        on its queues whose size was not taken yet (None: none); one for each such item, in order."""
    def wait_opened(self, timeout: Optional[float] = None) -> bool:
        """Waits, without the GIL, until the connection has opened or ended (True) or `timeout`
        seconds have passed (False)."""
    @property
    def unrouted(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def opened(self) -> bool:
        """True once the opening handshake has succeeded."""
    @property
    def ended(self) -> bool:
        """True once the connection has ended; set before the quit notice reaches any queue."""
    @property
    def end_kind(self) -> Optional[str]:
        """Why the connection ended: "closed" (by the program), "handshake", "hub", "network",
        "liveness", "protocol", "unknown_module" or "internal"; None until it has."""
    @property
    def end_reason(self) -> Optional[str]:
        """How the connection ended, for people ("" for "closed"); None until it has."""
    @property
    def losses(self) -> Dict[str, int]:
        """What the runtime dropped, by cause, every cause included: "frame_too_large",
        "message_too_large", "frame_error", "undecodable", "bad_store", "module_limit"."""

def fit_clock(
    received: npt.NDArray[np.float64], ticks: npt.NDArray[np.uint64], rate: float, /
) -> Optional[Tuple[int, float, float, float, int, float]]:
    """The line mapping a hub's ticks to host seconds through the arrivals of a stream's updates:
    (tick0, host0, rate, scale, bins, span_s), or None while there is no line."""
