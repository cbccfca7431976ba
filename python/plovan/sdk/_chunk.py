"""Chunks: consecutive samples of one module, as one stream read returns them."""
from __future__ import annotations

import math
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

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

    A field is looked up by its URN or by its short name, the last part of its URN (``ch1`` for
    ``urn:plovan.dev/field/simdev1/analog/ch1``), where no other field of the chunk has the same
    one; a KeyError lists the names there are. ``chunk.array()`` is the Number and Tensor fields as
    one ``(n, channels)`` array, ``chunk.channel_names()`` the names of its columns.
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

    def __getitem__(self, field: str) -> Column:
        """The column of a field, by its URN or its short name (KeyError listing the names there
        are when the chunk has no such field, or several fields of that short name)."""
        if field == TIMESTAMP_URN:
            return self.timestamps
        column = self.columns.get(field)
        if column is None:
            column = self.columns[self._urn_of(field)]
        return column

    def __contains__(self, field: object) -> bool:
        if field == TIMESTAMP_URN or field in self.columns:
            return True
        return isinstance(field, str) and len(self._urns_named(field)) == 1

    def _urns_named(self, name: str) -> List[str]:
        return [urn for urn in self.columns if short_name(urn) == name]

    def _urn_of(self, field: str) -> str:
        """The URN of a field given by its URN or its short name; KeyError with the names there are."""
        if field in self.columns:
            return field
        urns = self._urns_named(field) if isinstance(field, str) else []
        if len(urns) == 1:
            return urns[0]
        if urns:
            raise KeyError(f"{field!r} is the short name of several fields of this chunk: use one of their URNs: "
                           f"{', '.join(urns)}")
        raise KeyError(f"no field {field!r} in this chunk; its fields: {self._names_text()}")

    def _names_text(self) -> str:
        if not self.columns:
            return "none"
        counts: Dict[str, int] = {}
        for urn in self.columns:
            counts[short_name(urn)] = counts.get(short_name(urn), 0) + 1
        return ", ".join(short_name(urn) if counts[short_name(urn)] == 1 else urn for urn in self.columns) + \
            " (or their URNs)"

    def _numeric(self, fields: Union[str, Iterable[str], None]) -> List[Tuple[str, npt.NDArray[Any]]]:
        """(short name or URN, column) of the Number and Tensor fields asked for, in that order."""
        if fields is None:
            urns = [urn for urn, col in self.columns.items() if isinstance(col, np.ndarray)]
        else:
            urns = [self._urn_of(f) for f in ([fields] if isinstance(fields, str) else fields)]
        out = []
        for urn in urns:
            col = self.columns[urn]
            if not isinstance(col, np.ndarray):
                raise TypeError(f"the field {short_name(urn)!r} holds bytes, not numbers: read it as chunk[{urn!r}]")
            name = short_name(urn)
            out.append((name if len(self._urns_named(name)) == 1 else urn, col))
        return out

    def array(self, fields: Union[str, Sequence[str], None] = None, dtype: Any = None) -> npt.NDArray[Any]:
        """The Number and Tensor fields as one new ``(n, channels)`` array, a row per sample and
        the channels in field order (`fields`: the fields to take, by URN or short name, in the
        order given; None: every Number and Tensor field, Bytes fields left out). A Tensor field
        gives one channel per element, its values in C order (``accel`` of dims ``[3]``:
        ``accel[0]``, ``accel[1]``, ``accel[2]``; see ``channel_names``). `dtype`: the array's
        type (None: one that holds every field's values, as NumPy promotes them: float32
        channels stay float32, float32 and float64 give float64). KeyError for a field the chunk
        has not, TypeError for a Bytes field."""
        numeric = self._numeric(fields)
        n = len(self)
        widths = [math.prod(col.shape[1:]) for _, col in numeric]
        if dtype is None:
            dtype = np.result_type(*[col.dtype for _, col in numeric]) if numeric else np.float64
        out = np.empty((n, sum(widths)), dtype=dtype)
        at = 0
        for (_, col), width in zip(numeric, widths):
            out[:, at:at + width] = col.reshape(n, width)
            at += width
        return out

    def channel_names(self, fields: Union[str, Sequence[str], None] = None) -> List[str]:
        """The names of the columns of ``array(fields)``: a Number field's short name (its URN
        where another field has the same short name), ``name[i]`` (``name[i,j]``, ...) for each
        element of a Tensor field."""
        names: List[str] = []
        for name, col in self._numeric(fields):
            dims = col.shape[1:]
            names += [name] if not dims else [f"{name}[{','.join(map(str, i))}]" for i in np.ndindex(*dims)]
        return names

    def __bool__(self) -> bool:
        return len(self) > 0

    def __repr__(self) -> str:
        return f"Chunk({self.module_urn!r}, {len(self)} samples, fields={list(self.columns)})"



def short_name(field_urn: str) -> str:
    """A field's short name: the last part of its URN (``ch1`` of ``urn:plovan.dev/field/simdev1/analog/ch1``)."""
    return field_urn.rsplit("/", 1)[-1]
