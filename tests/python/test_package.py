"""The installed distribution and the package agree on what they are."""
from importlib import metadata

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
