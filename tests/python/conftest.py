import pytest


@pytest.fixture(scope="session")
def sdk():
    import plovan.sdk._sdk as module

    return module


@pytest.fixture(scope="session")
def testing():
    """The test-only extension, built beside the package from the same sources (build/*/testmod).

    It is a stable-ABI module, so one build serves every CPython >= 3.9; where it is not on the
    path (an installed wheel tested without a development build), the tests that need it skip.
    """
    try:
        import _sdk_testing
    except ImportError as e:
        pytest.skip(f"the test-only extension _sdk_testing is not importable ({e}); put build/dev/testmod on PYTHONPATH")
    return _sdk_testing


@pytest.fixture
def sim_hub():
    """A simulated hub on a thread of its own, stopped after the test."""
    from plovan.sdk import simhub

    with simhub.BackgroundHub() as h:
        yield h
