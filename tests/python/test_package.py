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
