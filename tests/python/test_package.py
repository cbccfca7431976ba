"""The installed distribution and the package agree on what they are."""
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

import plovan.sdk


def test_one_version():
    assert metadata.version("plovan-sdk") == plovan.sdk.__version__


def test_metadata_names_python_and_typing():
    meta = metadata.metadata("plovan-sdk")
    classifiers = meta.get_all("Classifier")
    assert "Typing :: Typed" in classifiers and "Programming Language :: Python :: 3.9" in classifiers
    assert meta["Requires-Python"] == ">=3.9"


def test_license_and_a_test_extra_without_plotting_or_typing():
    dist = metadata.distribution("plovan-sdk")
    assert dist.metadata["License-Expression"] == "MIT"
    assert "MIT License" in (dist.read_text("licenses/LICENSE") or "")
    test_extra = [r for r in dist.requires or [] if 'extra == "test"' in r]
    assert test_extra and not [r for r in test_extra if r.startswith(("mypy", "matplotlib"))]


def _extensions():
    """The extension modules as imported: the package's two, and the test-only one when built."""
    import importlib

    names = ["plovan.sdk._sdk", "plovan.sdk._stream", "_sdk_testing"]
    found = []
    for name in names:
        try:
            found.append(importlib.import_module(name))
        except ImportError:
            assert name == "_sdk_testing", f"{name} cannot be imported"
    return found


@pytest.mark.parametrize("module", _extensions(), ids=lambda m: m.__name__)
def test_an_extension_exports_its_init_function_only(module):
    """Nothing it links in (Boost, the C++ runtime's operator new and delete) is visible to, or
    replaced by, the other libraries of the process."""
    if sys.platform == "win32":
        pytest.skip("a Windows DLL exports only what is marked for export: PyInit_ by PyMODINIT_FUNC")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    # ELF: the dynamic symbol table; Mach-O: the external symbols, each with a leading underscore.
    args = ["-g", "-U"] if sys.platform == "darwin" else ["-D", "--defined-only"]
    out = subprocess.run([nm, *args, module.__file__], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if line.strip()}
    if sys.platform == "darwin":
        defined = {name[1:] if name.startswith("_") else name for name in defined}
    assert defined == {"PyInit_" + module.__name__.rsplit(".", 1)[-1]}
