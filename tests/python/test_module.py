"""The module frame: registry, classes, the calling frame's errors, borrows and deferred release."""
import gc
import importlib.machinery
import importlib.util
import inspect
import subprocess
import sys
import weakref

import pytest


def test_all_lists_the_registry_in_order(sdk):
    assert sdk.__all__[-1] == "test"
    for name in sdk.__all__:
        assert getattr(sdk, name) is not None
    assert sdk.__doc__ == ""


def test_test_function(sdk):
    assert sdk.test() is None
    with pytest.raises(TypeError):
        sdk.test(1)
    assert str(inspect.signature(sdk.test)) == "()"
    assert sdk.test.__doc__ is None or sdk.test.__doc__ == ""


def test_second_initialisation_is_refused(sdk):
    # A second PyInit__sdk in the same process (here: the same file under another name).
    spec = importlib.util.spec_from_file_location(
        "other._sdk", sdk.__file__, loader=importlib.machinery.ExtensionFileLoader("other._sdk", sdk.__file__)
    )
    with pytest.raises(ImportError, match="only once per interpreter process"):
        importlib.util.module_from_spec(spec)
    assert sdk.test() is None


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "optionals() missing 1 required positional argument: 'a'"),
        ((1, 2, 3, 4), {}, TypeError, "optionals() takes from 1 to 3 positional arguments but 4 were given"),
        ((1,), {"a": 2}, TypeError, "optionals() got multiple values for argument 'a'"),
        ((1,), {"foo": 2}, TypeError, "optionals() got an unexpected keyword argument 'foo'"),
        (("x",), {}, TypeError, "argument 'a': 'str' object cannot be interpreted as an integer"),
        ((1, 5), {}, TypeError, "argument 'b': 'int' object cannot be converted to 'str'"),
        ((1, None, 0), {}, TypeError, "argument 'c': 'int' object cannot be converted to 'bool'"),
        ((2**32,), {}, OverflowError, "out of range integral type conversion attempted"),
        ((-1,), {}, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_argument_errors(testing, args, kwargs, error, message):
    with pytest.raises(error) as info:
        testing.optionals(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value) == message


def test_optional_arguments_by_position_keyword_or_none(testing):
    assert testing.optionals(1) == (1, None, None)
    assert testing.optionals(a=2, c=True) == (2, None, True)
    assert testing.optionals(3, None, False) == (3, None, False)
    assert str(inspect.signature(testing.optionals)) == "(a, b=None, c=None)"


def test_wrong_receiver_and_borrows(testing):
    probe = testing.Probe(3)
    with pytest.raises(TypeError, match=r"^argument 'probe': 'int' object cannot be converted to 'Probe'$"):
        testing.with_shared(5, lambda: None)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        testing.with_exclusive(probe, lambda: probe.value)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        testing.with_shared(probe, lambda: testing.with_exclusive(probe, lambda: None))
    assert testing.with_shared(probe, lambda: probe.value) == 3
    assert testing.with_exclusive(probe, lambda: 7) == 7
    assert probe.value == 3  # every borrow was released


def test_classes_are_final_builtins_without_docstrings(testing):
    assert testing.Probe.__module__ == "builtins"
    assert testing.Probe.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (testing.Probe,), {})
    with pytest.raises(AttributeError):
        testing.Probe(1).value = 2


def test_fatal_error_is_a_base_exception(testing):
    with pytest.raises(BaseException) as info:
        testing.raise_fatal("boom")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__mro__[1] is BaseException
    assert str(info.value) == "boom"


def test_reference_dropped_without_gil_is_freed_at_next_entry(testing):
    class Payload:
        pass

    obj = Payload()
    ref = weakref.ref(obj)
    testing.drop_on_native_thread(obj)
    del obj
    gc.collect()
    assert ref() is not None  # the native thread only queued its release
    testing.optionals(1)  # any entry into the module applies the queued releases
    assert ref() is None


def test_module_imports_in_a_fresh_interpreter():
    out = subprocess.run(
        [sys.executable, "-c", "import plovan.sdk._sdk as s; print(s.test())"],
        capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "None\n"
