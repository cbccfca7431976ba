"""The hub's records decoded in Python, as the pure-Python clients (b, b2, p) do it."""
from __future__ import annotations

import struct

import numpy as np

from plovan.sdk.sim import wire

from .common import TS_KEY


class RecordDecoder:
    """What a user writes to read the hub's records in Python: module updates give each module's
    field URNs, data updates become (module URN, {field URN: array}) with zero-copy frombuffer."""

    U32 = struct.Struct("<I")
    U64 = struct.Struct("<Q")
    COL = struct.Struct("<IIQ")  # column variant, element type, count
    DTYPES = [np.dtype(t).newbyteorder("<") for _, t in wire.COLUMN_TYPES]
    TS = np.dtype("<u8")

    def __init__(self) -> None:
        self.fields: dict[str, list[str]] = {}

    def _text(self, buf: bytes, pos: int) -> tuple[str, int]:
        n = self.U64.unpack_from(buf, pos)[0]
        return buf[pos + 8 : pos + 8 + n].decode(), pos + 8 + n

    def _module_update(self, buf: bytes) -> None:
        _, pos = self._text(buf, 4)  # the device URN
        nmodules = self.U64.unpack_from(buf, pos)[0]
        pos += 8
        for _ in range(nmodules):
            urn, pos = self._text(buf, pos)
            nfields = self.U64.unpack_from(buf, pos + 4)[0]  # past rate_us
            pos += 12
            names = []
            for _ in range(nfields):
                furn, pos = self._text(buf, pos)
                _, pos = self._text(buf, pos)  # name
                _, pos = self._text(buf, pos)  # units
                kind = self.U32.unpack_from(buf, pos)[0]  # Bytes, Number(dtype), Tensor(dtype, dims)
                pos += 4 if kind == 0 else 8
                if kind == 2:
                    pos += 8 + 8 * self.U64.unpack_from(buf, pos)[0]
                names.append(furn)
            self.fields[urn] = names

    def decode(self, msg: bytes | str) -> tuple[str, dict[str, np.ndarray]] | None:
        """(module URN, columns) for a data update, None for anything else (text frames too)."""
        if isinstance(msg, str):
            return None
        buf = msg
        kind = self.U32.unpack_from(buf, 0)[0]
        if kind != 3:
            if kind == 1:
                self._module_update(buf)
            return None
        urn, pos = self._text(buf, 4)
        nts = self.U64.unpack_from(buf, pos + 8)[0]  # past the store's length
        pos += 16
        cols: dict[str, np.ndarray] = {TS_KEY: np.frombuffer(buf, self.TS, nts, pos)}
        pos += 8 * nts + 8  # past the column count
        for f in self.fields[urn]:
            variant, type_index, count = self.COL.unpack_from(buf, pos)
            if variant != 0:
                raise ValueError("only number columns are streamed here")
            dt = self.DTYPES[type_index]
            cols[f] = np.frombuffer(buf, dt, count, pos + 16)
            pos += 16 + count * dt.itemsize
        return urn, cols
