"""Writes the module definition (.def) of python3.dll, CPython's stable-ABI DLL on Windows, from
which dlltool makes the import library the extensions link against (there is no Windows CPython
on the build machine to take python3.lib from).

Reads CPython's headers as preprocessed for Windows with Py_LIMITED_API set (argv[1]) and lists
every function and data item they declare as imported from Python's DLL (PyAPI_FUNC, PyAPI_DATA):
exactly what an extension built for that limited API may call, since the headers declare nothing
else under it. Data items are marked DATA (only their __imp_ pointer exists). Writes argv[2].

Usage: python3_def.py PREPROCESSED.i OUT.def
"""
import re
import sys

MARK = "__attribute__((dllimport))"
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def strip_attributes(text: str) -> str:
    """`text` without its __attribute__((...)) groups."""
    out = []
    i = 0
    while True:
        at = text.find("__attribute__", i)
        if at < 0:
            out.append(text[i:])
            return "".join(out)
        out.append(text[i:at])
        j = text.find("(", at)
        depth = 0
        while j < len(text):
            depth += {"(": 1, ")": -1}.get(text[j], 0)
            j += 1
            if depth == 0:
                break
        i = j


def declared(source: str) -> "dict[str, bool]":
    """Name -> is data, for each declaration imported from Python's DLL."""
    names: "dict[str, bool]" = {}
    for statement in re.split(r"[;{}]", source):
        at = statement.find(MARK)
        if at < 0:
            continue
        decl = strip_attributes(statement[at + len(MARK):]).strip()
        paren = decl.find("(")
        head = decl[:paren] if paren >= 0 else re.sub(r"\[.*?\]", "", decl)
        idents = IDENT.findall(head)
        if not idents:
            continue
        name = idents[-1]
        if re.match(r"_?Py", name):
            names[name] = paren < 0
    return names


def main() -> int:
    source_path, out_path = sys.argv[1:3]
    with open(source_path, encoding="utf-8") as f:
        names = declared(f.read())
    if len(names) < 100:
        print(f"python3_def.py: only {len(names)} declarations found in {source_path}", file=sys.stderr)
        return 1
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("LIBRARY python3.dll\nEXPORTS\n")
        for name in sorted(names):
            f.write(f"  {name}{' DATA' if names[name] else ''}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
