"""Installs a built wheel into fresh virtual environments of the oldest and newest CPython that
pyenv has (3.9 or later) and runs the Python tests against it in each.

    python tests/wheel/run.py dist/plovan_sdk-*.whl [--python /path/to/python3 ...]

The wheel must carry a manylinux tag of glibc 2.28 or older. The tests import the package from the
environment, never from the source tree; the test-only extension comes from build/dev/testmod (a
stable-ABI module, so it loads in every CPython >= 3.9), and without it the tests that need it skip.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OLDEST_GLIBC = (2, 28)
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def glibc_of(tag: str) -> tuple[int, int] | None:
    """The glibc a platform tag asks for, or None for a tag that is no manylinux one."""
    m = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    if m:
        return int(m[1]), int(m[2])
    m = re.fullmatch(r"(manylinux\d+)_\w+", tag)
    return LEGACY_TAGS.get(m[1]) if m else None


def check_tags(wheel: Path) -> None:
    platforms = wheel.stem.split("-")[-1].split(".")
    needs = [glibc_of(p) for p in platforms]
    if not platforms or None in needs or max(needs) > OLDEST_GLIBC:
        sys.exit(f"{wheel.name}: platform tags {platforms} are not all manylinux <= glibc 2.28")
    print(f"{wheel.name}: {', '.join(platforms)}", flush=True)


def pyenv_pythons() -> list[Path]:
    """The oldest and newest CPython >= 3.9 under pyenv's versions/ directory."""
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    found = {}
    for d in root.glob("3.*"):
        m = re.fullmatch(r"3\.(\d+)\.(\d+)", d.name)
        exe = d / "bin" / "python3"
        if m and int(m[1]) >= 9 and exe.exists():
            found[(3, int(m[1]), int(m[2]))] = exe
    if not found:
        sys.exit(f"no CPython >= 3.9 under {root}; name interpreters with --python")
    return list(dict.fromkeys([found[min(found)], found[max(found)]]))


def run(cmd: list[str | Path], **kw) -> None:
    print("+", " ".join(map(str, cmd)), flush=True)
    subprocess.run([str(c) for c in cmd], check=True, **kw)


def test_with(python: Path, wheel: Path, testmod: Path) -> bool:
    version = subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                             check=True, capture_output=True, text=True).stdout.strip()
    venv = ROOT / "build" / "wheel-test" / version
    shutil.rmtree(venv, ignore_errors=True)
    run([python, "-m", "venv", venv])
    vpy = venv / "bin" / "python"
    run([vpy, "-m", "pip", "install", "-q", "--upgrade", "pip"])
    run([vpy, "-m", "pip", "install", "-q", f"{wheel}[dev]"])
    where = subprocess.run([vpy, "-c", "import plovan.sdk._sdk as m; print(m.__file__)"], cwd="/",
                           check=True, capture_output=True, text=True).stdout.strip()
    if not where.startswith(str(venv)):
        sys.exit(f"CPython {version} imported plovan.sdk._sdk from {where}, not from the wheel")
    env = dict(os.environ, PYTHONPATH=str(testmod))
    print(f"== CPython {version}: {where}", flush=True)
    result = subprocess.run([vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/python"],
                            cwd=ROOT, env=env)
    return result.returncode == 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--python", type=Path, action="append", help="an interpreter to test with (repeatable)")
    parser.add_argument("--testmod", type=Path, default=ROOT / "build" / "dev" / "testmod",
                        help="the directory of the test-only extension (default: build/dev/testmod)")
    args = parser.parse_args()
    wheel = args.wheel.resolve()
    check_tags(wheel)
    pythons = args.python or pyenv_pythons()
    failed = [str(p) for p in pythons if not test_with(p, wheel, args.testmod.resolve())]
    if failed:
        sys.exit(f"the tests failed with: {', '.join(failed)}")
    print(f"the wheel passed the tests with {len(pythons)} interpreters: {', '.join(map(str, pythons))}")


if __name__ == "__main__":
    main()
