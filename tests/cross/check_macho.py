"""Checks macOS extension modules built by cross compilation (make check-macos), reading their
Mach-O headers: the CPU type asked for, a loadable bundle or library, PyInit_<name> its only
exported symbol, the Python API left to the loading interpreter (undefined, looked up when
loaded) and no library linked but the system's (libSystem: zig links its C++ library in).

Usage: check_macho.py [--extra-exports] ARCH FILE...   (ARCH: x86_64 or arm64). Exit status 1 on
any failure. --extra-exports: other exported symbols beside PyInit_<name> are counted, not failed
(zig's linker, the cross build's, cannot restrict what is exported: symbols of default visibility
in the C++ and Boost headers go out too; Apple's linker exports PyInit_<name> alone).
"""
import struct
import sys
from pathlib import Path

CPU = {"x86_64": 0x01000007, "arm64": 0x0100000C}
FILETYPES = {6: "dylib", 8: "bundle"}
LC_SYMTAB, LC_LOAD_DYLIB, LC_REEXPORT_DYLIB = 0x2, 0xC, 0x8000001F
N_EXT, N_TYPE, N_UNDF, N_SECT = 0x01, 0x0E, 0x0, 0xE
SYSTEM_LIBS = ("/usr/lib/libSystem.B.dylib",)


def inspect(path: Path) -> dict:
    data = path.read_bytes()
    magic, cputype, _sub, filetype, ncmds, _size, _flags, _res = struct.unpack_from("<8I", data, 0)
    if magic != 0xFEEDFACF:
        raise ValueError(f"not a 64-bit little-endian Mach-O file (magic {magic:#x})")
    at = 32
    dylibs, exported, undefined = [], [], []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, at)
        if cmd in (LC_LOAD_DYLIB, LC_REEXPORT_DYLIB):
            (name_off,) = struct.unpack_from("<I", data, at + 8)
            dylibs.append(data[at + name_off:at + size].split(b"\0", 1)[0].decode())
        elif cmd == LC_SYMTAB:
            symoff, nsyms, stroff, _strsize = struct.unpack_from("<4I", data, at + 8)
            for i in range(nsyms):
                strx, ntype, _sect, _desc, _value = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
                name = data[stroff + strx:].split(b"\0", 1)[0].decode()
                if ntype & N_EXT and ntype & N_TYPE == N_SECT:
                    exported.append(name)
                elif ntype & N_EXT and ntype & N_TYPE == N_UNDF:
                    undefined.append(name)
        at += size
    return {"cputype": cputype, "filetype": FILETYPES.get(filetype, str(filetype)), "dylibs": dylibs,
            "exported": exported, "undefined": undefined}


def main() -> int:
    args = sys.argv[1:]
    extra_ok = "--extra-exports" in args
    args = [a for a in args if a != "--extra-exports"]
    arch, files = args[0], [Path(f) for f in args[1:]]
    failed = False
    for path in files:
        info = inspect(path)
        module = path.name.split(".", 1)[0]
        problems = []
        if info["cputype"] != CPU[arch]:
            problems.append(f"CPU type {info['cputype']:#x}, not {arch}")
        if info["filetype"] not in ("bundle", "dylib"):
            problems.append(f"file type {info['filetype']}")
        init = f"_PyInit_{module}"
        extra = [s for s in info["exported"] if s != init]
        if init not in info["exported"]:
            problems.append(f"does not export {init}")
        elif extra and not extra_ok:
            problems.append(f"exports {extra[:10]} beside {init}")
        python_api = [s for s in info["undefined"] if s.startswith(("_Py", "__Py"))]
        if not python_api:
            problems.append("no Python API left to the interpreter")
        others = [d for d in info["dylibs"] if d not in SYSTEM_LIBS]
        if others:
            problems.append(f"links {others}")
        status = "FAILED: " + "; ".join(problems) if problems else "ok"
        print(f"{path}: Mach-O {arch} {info['filetype']}, exports {init} and {len(extra)} more, "
              f"{len(python_api)} Python API symbols from the interpreter, links {info['dylibs']}: {status}")
        failed |= bool(problems)
    return 1 if failed or not files else 0


if __name__ == "__main__":
    sys.exit(main())
