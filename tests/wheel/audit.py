"""Checks what a built wheel's extension modules offer the process that loads them.

    python tests/wheel/audit.py dist/plovan_sdk-*.whl [...]

For each wheel: every ELF extension module in it defines one dynamic symbol, its PyInit_<name>
(nothing it links in, Boost or the C++ runtime's operator new and delete, is visible to the other
libraries of the process), and abi3audit finds nothing outside the stable ABI of CPython 3.9
(`abi3audit --strict`). Works for a Linux wheel of any architecture (the ELF files are read, not
loaded); the modules of a macOS or Windows wheel get the abi3audit check only.
Exit status 0 only when every wheel passes.
"""
from __future__ import annotations

import argparse
import io
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

from elftools.elf.dynamic import DynamicSegment
from elftools.elf.elffile import ELFFile


def defined_dynamic_symbols(data: bytes) -> set[str]:
    elf = ELFFile(io.BytesIO(data))
    names: set[str] = set()
    for segment in elf.iter_segments():
        if isinstance(segment, DynamicSegment):
            names.update(s.name for s in segment.iter_symbols()
                         if s.name and s["st_shndx"] != "SHN_UNDEF"
                         and s["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"))
    return names


def check_exports(wheel: Path) -> list[str]:
    faults = []
    with zipfile.ZipFile(wheel) as z:
        modules = [n for n in z.namelist() if n.endswith((".so", ".pyd")) and ".libs/" not in n]
        if not modules:
            faults.append(f"{wheel.name}: no extension module in it")
        for name in modules:
            data = z.read(name)
            if data[:4] != b"\x7fELF":
                print(f"{name}: not ELF, its exports not checked here", flush=True)
                continue
            module = Path(name).name.split(".")[0]
            defined = defined_dynamic_symbols(data)
            if defined != {f"PyInit_{module}"}:
                faults.append(f"{name}: defines {sorted(defined)}, only PyInit_{module} expected")
            else:
                print(f"{name}: exports PyInit_{module} only", flush=True)
    return faults


def check_abi3(wheel: Path) -> list[str]:
    tool = shutil.which("abi3audit")
    if tool is None:
        return ["abi3audit is not installed (pip install abi3audit)"]
    done = subprocess.run([tool, "--strict", "--verbose", str(wheel)], capture_output=True, text=True,
                          env=dict(os.environ, COLUMNS="200", NO_COLOR="1"))
    print((done.stdout + done.stderr).strip(), flush=True)
    return [f"{wheel.name}: abi3audit --strict failed"] if done.returncode != 0 else []


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheels", type=Path, nargs="+")
    args = parser.parse_args()
    faults = []
    for wheel in args.wheels:
        faults += check_exports(wheel) + check_abi3(wheel)
    if faults:
        sys.exit("\n".join(faults))
    print(f"{len(args.wheels)} wheel(s): only PyInit_* exported, abi3audit --strict clean")


if __name__ == "__main__":
    main()
