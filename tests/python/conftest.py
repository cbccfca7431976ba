import pytest


@pytest.fixture(scope="session")
def sdk():
    import plovan.sdk._sdk as module

    return module


@pytest.fixture(scope="session")
def testing():
    """The test-only extension, built beside the package from the same sources (build/*/testmod)."""
    import _sdk_testing

    return _sdk_testing
