import os

import pytest

# Under CPU emulation (make test-aarch64 runs the suite on an aarch64 CPython under QEMU user
# emulation, many times slower than native and unevenly so; its launcher sets this variable), a test
# whose assertion is a bound on timing (a clock fit's accuracy after a few seconds of updates, a
# restarted hub back within a run) cannot hold. Such a test carries
# @pytest.mark.native_speed("why") and is skipped there with that reason; everywhere else it runs.
EMULATED = os.environ.get("PLOVAN_TEST_EMULATED", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "native_speed(reason): a timing bound that needs a CPU running at native "
                                       "speed; skipped under emulation (PLOVAN_TEST_EMULATED)")


def pytest_collection_modifyitems(config, items):
    if not EMULATED:
        return
    for item in items:
        mark = item.get_closest_marker("native_speed")
        if mark is not None:
            item.add_marker(pytest.mark.skip(reason=f"under emulation ({EMULATED}): {mark.args[0]}"))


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
