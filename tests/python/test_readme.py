"""README.md's code: its fences are balanced, and every Python block runs against the simulated hub.

Each block runs as a program of its own (a fresh interpreter, the package as the tests see it) in a
directory of its own, within BLOCK_TIMEOUT seconds, against a simulated hub that this module starts
on a free port. What is adapted, and nothing else:

- the hub's URL: the README's ``ws://127.0.0.1:8765/`` (``python -m plovan.sdk.simhub --port 8765``)
  becomes the test hub's;
- a block that names no hub (it reads what a block before it wrote, like a recording) runs after
  the blocks before it back to the last one that names the hub, in the same directory;
- a block that imports a package of an extra that is not installed (h5py, pylsl, matplotlib) is
  skipped, saying which.
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List, NamedTuple, Tuple

import pytest

from simhub_process import HubProcess

README = Path(__file__).resolve().parents[2] / "README.md"
README_URL = "ws://127.0.0.1:8765/"
BLOCK_TIMEOUT = 60.0
EXTRAS = ("h5py", "pylsl", "matplotlib")


class Block(NamedTuple):
    line: int   # of the opening fence
    info: str   # the fence's info string ("python", "", ...)
    code: str


def fences(text: str) -> Tuple[List[Block], List[str]]:
    """The fenced blocks of a Markdown text, and what is wrong with its fences: a block never
    closed, or a fence with an info string where one closes (an opening fence inside a block)."""
    blocks: List[Block] = []
    problems: List[str] = []
    opened: Tuple[int, str] | None = None
    body: List[str] = []
    for number, line in enumerate(text.splitlines(), 1):
        m = re.match(r"^(```+)\s*(\S*)", line)
        if m is None:
            if opened is not None:
                body.append(line)
            continue
        if opened is None:
            opened, body = (number, m.group(2)), []
        elif m.group(2):  # no closing fence (one has no info string): Markdown keeps it as code
            problems.append(f"line {number}: a fence opening a {m.group(2)} block inside the block of "
                            f"line {opened[0]} (that one was not closed before it)")
            body.append(line)
        else:
            blocks.append(Block(opened[0], opened[1], "\n".join(body) + "\n"))
            opened = None
    if opened is not None:
        problems.append(f"line {opened[0]}: a block never closed")
    return blocks, problems


def python_blocks() -> List[Block]:
    return [b for b in fences(README.read_text(encoding="utf-8"))[0] if b.info == "python"]


@pytest.mark.parametrize("text, problems", [
    ("a\n```python\nx = 1\n```\nb\n", []),
    ("```python\nx = 1\n\n## next\n```python\ny = 2\n```\n", ["line 5: a fence opening a python block inside"]),
    ("```python\nx = 1\n", ["line 1: a block never closed"]),
])
def test_the_fence_check_finds_unclosed_blocks(text, problems):
    found = fences(text)[1]
    assert len(found) == len(problems) and all(f.startswith(p) for f, p in zip(found, problems))


def test_readme_has_balanced_code_fences():
    blocks, problems = fences(README.read_text(encoding="utf-8"))
    assert not problems
    assert len([b for b in blocks if b.info == "python"]) >= 5


@pytest.fixture(scope="module")
def hub() -> Iterator[HubProcess]:
    with HubProcess() as h:
        yield h


def missing_extra(code: str) -> str | None:
    for name in EXTRAS:
        if re.search(rf"^\s*(import|from)\s+[^#\n]*\b{name}\b", code, re.M):
            try:
                __import__(name)
            except ImportError:
                return name
    return None


def run_block(block: Block, url: str, cwd: Path) -> None:
    code = block.code.replace(README_URL, url)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=BLOCK_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"README.md line {block.line}: still running after {BLOCK_TIMEOUT} s\n{e.stderr}")
    assert done.returncode == 0, f"README.md line {block.line} failed ({done.returncode}):\n{done.stderr[-3000:]}"


BLOCKS = python_blocks()


@pytest.mark.timeout(3 * BLOCK_TIMEOUT)
@pytest.mark.parametrize("index", range(len(BLOCKS)), ids=[f"line {b.line}" for b in BLOCKS])
def test_a_python_block_of_the_readme_runs(hub, tmp_path, index):
    block = BLOCKS[index]
    needs = [block]
    while README_URL not in needs[0].code and index > 0:  # it reads what the blocks before it wrote
        index -= 1
        needs.insert(0, BLOCKS[index])
    for b in needs:
        extra = missing_extra(b.code)
        if extra is not None:
            pytest.skip(f"README.md line {b.line} needs {extra}, which is not installed")
    for b in needs:
        run_block(b, hub.url, tmp_path)


# -- the Limits table --------------------------------------------------------------------------------

_UNITS = {"bytes": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}


def limits_rows() -> List[List[str]]:
    """The rows of README's "Limits" table, as lists of cells."""
    section = README.read_text(encoding="utf-8").split("\n## Limits\n", 1)[1].split("\n## ", 1)[0]
    rows = [[cell.strip() for cell in line.strip().strip("|").split(" | ")] for line in section.splitlines()
            if line.startswith("| ")]
    assert rows and rows[0][:2] == ["limit", "default"], rows[:1]
    return rows[1:]


def test_the_limits_table_states_the_defaults_the_code_has():
    """Every row whose setting names a connection limit (``_stream.LIMITS``, the settings record's
    own defaults) states that default: a byte limit in its unit, a count as a plain number."""
    from plovan.sdk import _stream

    checked = set()
    for limit, default, _, setting in limits_rows():
        for name, (value, _, _) in _stream.LIMITS.items():
            if f"`{name}`" not in setting:
                continue
            quantities = re.findall(r"([\d,]+) ?(bytes|KiB|MiB|GiB)?\b", default)
            sized = [int(n.replace(",", "")) * _UNITS[unit] for n, unit in quantities if unit]
            stated = sized if name != "max_modules" else [int(quantities[0][0].replace(",", ""))]
            assert all(v == value for v in stated), f"{limit!r}: README says {default!r}, the code {value}"
            checked.add(name)
    assert checked == set(_stream.LIMITS), f"rows for {set(_stream.LIMITS) - checked} are missing"
