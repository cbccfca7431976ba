"""Chunks: consecutive samples of one module, as one stream read returns them."""
from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Union

import numpy as np
import numpy.typing as npt

from plovan.sdk.clock import ClockMapping

TIMESTAMP_URN = "urn:plovan.dev/field/timestamp"

Column = Union[npt.NDArray[Any], List[bytes]]

_NO_TIMESTAMPS: npt.NDArray[np.uint64] = np.empty(0, dtype=np.uint64)
_NO_TIMESTAMPS.flags.writeable = False


class Chunk:
    """Samples of one module, oldest first.

    ``len(chunk)`` is the number of samples; ``chunk.timestamps`` the uint64 timestamps (one per
    sample, in the hub's ticks: microseconds for the simulated hub); ``chunk[field_urn]`` and ``chunk.columns`` the
    fields: arrays of shape ``(n,)`` for Number fields, ``(n, *dims)`` for Tensor fields, lists
    of ``bytes`` for Bytes fields. ``chunk[TIMESTAMP_URN]`` is the timestamps again.
    ``chunk.host_timestamps`` are the timestamps as seconds on this computer's
    ``time.monotonic()``, mapped with the stream's clock as it stood when the chunk was read
    (``chunk.clock``).
    """

    __slots__ = ("module_urn", "timestamps", "columns", "_clock")

    def __init__(self, module_urn: str, timestamps: npt.NDArray[np.uint64], columns: Dict[str, Column],
                 clock: Optional[ClockMapping] = None) -> None:
        self.module_urn = module_urn
        self.timestamps = timestamps
        self.columns = columns
        self._clock = clock

    @property
    def clock(self) -> Optional[ClockMapping]:
        """The mapping of hub ticks to host seconds the chunk was read with (None: no clock)."""
        try:
            return self._clock
        except AttributeError:  # made natively, without a clock
            return None

    @clock.setter
    def clock(self, mapping: Optional[ClockMapping]) -> None:
        self._clock = mapping

    @property
    def host_timestamps(self) -> npt.NDArray[np.float64]:
        """The samples' times in seconds on ``time.monotonic()`` (float64; nan while the
        stream's clock has no mapping yet)."""
        clock = self.clock
        if clock is None:
            return np.full(len(self), np.nan)
        return clock.to_host(self.timestamps)

    @classmethod
    def empty(cls, module_urn: str, like: Mapping[str, Column] | None = None) -> "Chunk":
        """A chunk without samples; with `like`, the columns keep its fields, dtypes and shapes."""
        columns: Dict[str, Column] = {}
        for urn, col in (like or {}).items():
            columns[urn] = col[:0] if isinstance(col, np.ndarray) else []
        return cls(module_urn, _NO_TIMESTAMPS, columns)

    def __len__(self) -> int:
        return int(self.timestamps.shape[0])

    def __getitem__(self, field_urn: str) -> Column:
        if field_urn == TIMESTAMP_URN:
            return self.timestamps
        return self.columns[field_urn]

    def __contains__(self, field_urn: object) -> bool:
        return field_urn == TIMESTAMP_URN or field_urn in self.columns

    def __bool__(self) -> bool:
        return len(self) > 0

    def __repr__(self) -> str:
        return f"Chunk({self.module_urn!r}, {len(self)} samples, fields={list(self.columns)})"

