"""The module surface: registration, argument binding and conversion, use
state, the internal-failure class and reference ownership."""

import contextlib
import ctypes
import gc
import importlib.metadata
import importlib.util
import inspect
import os
import subprocess
import sys
import warnings
import weakref

import nanpunch
import numpy as np
import pytest
from interpreter import PYPY, needs_refcounts
from nanpunch import MAR, MNAR

DATA = np.arange(12, dtype=float).reshape(4, 3)


def check_note(error: BaseException, name: str) -> None:
    if sys.version_info >= (3, 11):
        assert error.__notes__ == [f"while processing '{name}'"]


def interpreter_error(function: str, restype, value, kind: type):
    """The exception the interpreter's own C conversion raises for `value`:
    its class and message where the C API can be called from Python, else its
    class `kind` alone (PyPy has no ctypes.pythonapi)."""
    if not hasattr(ctypes, "pythonapi"):
        return kind
    convert = getattr(ctypes.pythonapi, function)
    convert.argtypes = [ctypes.py_object]
    convert.restype = restype
    try:
        convert(value)
    except Exception as error:
        return type(error), str(error)
    raise AssertionError(f"{function}({value!r}) converted")


# --- module and classes ------------------------------------------------------------


def test_import_is_silent_under_warnings_as_errors():
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import nanpunch"],
        capture_output=True,
        text=True,
        check=False,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_module_exports():
    assert nanpunch.__all__ == ["MNAR", "MAR"]
    assert "InternalError" not in nanpunch.__all__
    assert nanpunch.__version__ == importlib.metadata.version("nanpunch")


def test_executing_the_module_again_reuses_the_classes():
    found = importlib.util.find_spec("nanpunch")
    again = importlib.util.module_from_spec(found)
    found.loader.exec_module(again)
    assert again is not nanpunch
    assert again.__all__ == ["MNAR", "MAR"]
    assert again.MAR is MAR
    assert again.MNAR is MNAR


@pytest.mark.parametrize(
    ("cls", "signature", "parameters"),
    [
        (
            MAR,
            '(mean=None, variance=None, max_missing_per_column=..., mode="GM", random_seed=None)',
            ["mean", "variance", "max_missing_per_column", "mode", "random_seed"],
        ),
        (
            MNAR,
            "(mean=None, variance=None, block_size=None, n_blobs=None,"
            ' max_missing_per_column=..., mode="GM", random_seed=None)',
            [
                "mean",
                "variance",
                "block_size",
                "n_blobs",
                "max_missing_per_column",
                "mode",
                "random_seed",
            ],
        ),
    ],
    ids=["MAR", "MNAR"],
)
def test_class_shape(cls, signature, parameters):
    assert cls.__name__ == cls.__qualname__ == ("MAR" if cls is MAR else "MNAR")
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == signature
    assert list(inspect.signature(cls).parameters) == parameters
    assert not cls.__doc__
    assert cls.__module__ == "nanpunch"
    # Construction, call and text representation, nothing else. PyPy adds the
    # descriptors every class of its gets and the class's guards against
    # attribute stores and subclasses.
    pypy_extras = {"__dict__", "__weakref__", "__setattr__", "__delattr__", "__init_subclass__"}
    members = set(vars(cls)) - {"__doc__", "__module__"} - (pypy_extras if PYPY else set())
    assert members == {"__new__", "__call__", "__repr__"}

    instance = cls()
    if not PYPY:  # PyPy has no gc.is_tracked, and every object of it has these
        assert gc.is_tracked(instance)
        with pytest.raises(AttributeError):
            instance.__dict__  # noqa: B018
        with pytest.raises(TypeError):
            weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.anything = 1
    with pytest.raises((TypeError, AttributeError)):
        instance.__class__ = MNAR if cls is MAR else MAR
    assert type(instance) is cls
    assert not hasattr(instance, "anything")
    with pytest.raises(TypeError, match="acceptable base type"):
        type("Sub", (cls,), {})


def test_internal_error_is_a_base_exception_only():
    assert nanpunch.InternalError.__bases__ == (BaseException,)
    assert not issubclass(nanpunch.InternalError, Exception)
    # Every candidate target column holds a NaN, so its GM sample is NaN.
    data = np.array([[np.nan, 1.0], [2.0, np.nan], [3.0, 4.0]])
    generator = MAR(random_seed=1)

    def call_under_an_exception_handler():
        try:
            generator(data, 0.4)
        except Exception:
            pytest.fail("an internal failure was caught as Exception")

    with pytest.raises(nanpunch.InternalError, match="^Sample is nan$"):
        call_under_an_exception_handler()
    # The interpreter and the object go on.
    assert repr(generator) == "MAR[0.5]"
    assert generator(DATA, 0.1).shape == DATA.shape


# --- argument binding ----------------------------------------------------------------


def mar(*args, **kwargs):
    return lambda: MAR(*args, **kwargs)


def mnar(*args, **kwargs):
    return lambda: MNAR(*args, **kwargs)


def call(cls, *args, **kwargs):
    return lambda: cls(random_seed=0)(*args, **kwargs)


@pytest.mark.parametrize(
    ("attempt", "message"),
    [
        pytest.param(
            mar(1, 2, 3, "GM", 5, 6),
            "MAR.__new__() takes from 0 to 5 positional arguments but 6 were given",
            id="MAR-new-too-many",
        ),
        pytest.param(
            mnar(1, 2, None, None, 0.8, "GM", 7, 8),
            "MNAR.__new__() takes from 0 to 7 positional arguments but 8 were given",
            id="MNAR-new-too-many",
        ),
        pytest.param(
            mar(foo=1), "MAR.__new__() got an unexpected keyword argument 'foo'", id="MAR-new-foo"
        ),
        pytest.param(
            mar(block_size=(0.5, 0.5)),
            "MAR.__new__() got an unexpected keyword argument 'block_size'",
            id="MAR-new-block_size",
        ),
        pytest.param(
            mnar(n_blob=3),
            "MNAR.__new__() got an unexpected keyword argument 'n_blob'",
            id="MNAR-new-misspelt",
        ),
        pytest.param(
            mar(0.5, mean=0.5),
            "MAR.__new__() got multiple values for argument 'mean'",
            id="MAR-new-duplicate",
        ),
        pytest.param(
            mnar(None, None, (1, 1), block_size=(1, 1)),
            "MNAR.__new__() got multiple values for argument 'block_size'",
            id="MNAR-new-duplicate",
        ),
        pytest.param(
            # Binding fails before the mode is looked at: no warning, no mode error.
            mar(1, mode="nonsense", foo=2),
            "MAR.__new__() got an unexpected keyword argument 'foo'",
            id="MAR-new-binding-first",
        ),
        pytest.param(
            call(MAR, DATA, 0.1, 3),
            "MAR.__call__() takes 2 positional arguments but 3 were given",
            id="MAR-call-too-many",
        ),
        pytest.param(
            call(MNAR, DATA, 0.1, None, None),
            "MNAR.__call__() takes 2 positional arguments but 4 were given",
            id="MNAR-call-too-many",
        ),
        pytest.param(
            call(MAR),
            "MAR.__call__() missing 2 required positional arguments: 'data' and 'missing_rate'",
            id="MAR-call-none",
        ),
        pytest.param(
            call(MNAR),
            "MNAR.__call__() missing 2 required positional arguments: 'data' and 'missing_rate'",
            id="MNAR-call-none",
        ),
        pytest.param(
            call(MAR, DATA),
            "MAR.__call__() missing 1 required positional argument: 'missing_rate'",
            id="MAR-call-no-rate",
        ),
        pytest.param(
            call(MNAR, missing_rate=0.1),
            "MNAR.__call__() missing 1 required positional argument: 'data'",
            id="MNAR-call-no-data",
        ),
        pytest.param(
            call(MAR, DATA, 0.1, data=DATA),
            "MAR.__call__() got multiple values for argument 'data'",
            id="MAR-call-duplicate",
        ),
        pytest.param(
            call(MNAR, DATA, rate=0.1),
            "MNAR.__call__() got an unexpected keyword argument 'rate'",
            id="MNAR-call-unexpected",
        ),
    ],
)
def test_binding_errors(attempt, message):
    with pytest.raises(TypeError) as excinfo:
        attempt()
    assert str(excinfo.value) == message


def test_keywords_and_positions_bind_alike():
    by_position = MAR(0.3, 0.2, 0.8, "gm", 5)
    by_keyword = MAR(random_seed=5, mode="gm", max_missing_per_column=0.8, variance=0.2, mean=0.3)
    explicit_none = MAR(0.3, 0.2, random_seed=5, mode="GM")
    results = [
        by_position(DATA, 0.3),
        by_keyword(data=DATA, missing_rate=0.3),
        explicit_none(missing_rate=0.3, data=DATA),
    ]
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])
    assert repr(MNAR(None, None, None, None)) == repr(MNAR()) == "MNAR[0.5]"
    assert repr(MAR(None, None, random_seed=None)) == "MAR[0.5]"


# --- argument conversion -----------------------------------------------------------

FLOAT_ERROR = interpreter_error("PyFloat_AsDouble", ctypes.c_double, "x", TypeError)
NONE_FLOAT_ERROR = interpreter_error("PyFloat_AsDouble", ctypes.c_double, None, TypeError)
NEGATIVE_U64 = interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, -1, OverflowError)
HUGE_U64 = interpreter_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, 2**64, OverflowError)
NEGATIVE_SIZE = interpreter_error("PyLong_AsSize_t", ctypes.c_size_t, -1, OverflowError)
HUGE_SIZE = interpreter_error("PyLong_AsSize_t", ctypes.c_size_t, 2**64, OverflowError)
STR_ERROR = (TypeError, "'int' object is not an instance of 'str'")
NONE_STR_ERROR = (TypeError, "'None' is not an instance of 'str'")


class Unfloatable:
    def __float__(self):
        raise ZeroDivisionError("no float today")


@pytest.mark.parametrize(
    ("attempt", "name", "expected"),
    [
        pytest.param(mar(mean="x"), "mean", FLOAT_ERROR, id="MAR-mean"),
        pytest.param(mar(variance="x"), "variance", FLOAT_ERROR, id="MAR-variance"),
        pytest.param(
            mar(max_missing_per_column=None),
            "max_missing_per_column",
            NONE_FLOAT_ERROR,
            id="MAR-cap-None",
        ),
        pytest.param(mar(mode=None), "mode", NONE_STR_ERROR, id="MAR-mode-None"),
        pytest.param(mar(mode=1), "mode", STR_ERROR, id="MAR-mode-int"),
        pytest.param(mar(mode="\ud800"), "mode", UnicodeEncodeError, id="MAR-mode-surrogate"),
        pytest.param(mar(random_seed=-1), "random_seed", NEGATIVE_U64, id="MAR-seed-negative"),
        pytest.param(mar(random_seed=2**64), "random_seed", HUGE_U64, id="MAR-seed-huge"),
        pytest.param(mar(random_seed=1.0), "random_seed", TypeError, id="MAR-seed-float"),
        pytest.param(mar(mean=Unfloatable()), "mean", ZeroDivisionError, id="MAR-mean-raises"),
        pytest.param(mnar(mean="x"), "mean", FLOAT_ERROR, id="MNAR-mean"),
        pytest.param(mnar(block_size=[0.5, 0.5]), "block_size", TypeError, id="MNAR-block-list"),
        pytest.param(mnar(block_size=(0.5, "x")), "block_size", FLOAT_ERROR, id="MNAR-block-item"),
        pytest.param(
            mnar(block_size=(0.5, 0.5, 0.5)),
            "block_size",
            (TypeError, ValueError),
            id="MNAR-block-triple",
        ),
        pytest.param(mnar(n_blobs=-1), "n_blobs", NEGATIVE_SIZE, id="MNAR-blobs-negative"),
        pytest.param(mnar(n_blobs=2**64), "n_blobs", HUGE_SIZE, id="MNAR-blobs-huge"),
        pytest.param(mnar(n_blobs=2.0), "n_blobs", TypeError, id="MNAR-blobs-float"),
        pytest.param(
            mnar(max_missing_per_column=None),
            "max_missing_per_column",
            NONE_FLOAT_ERROR,
            id="MNAR-cap-None",
        ),
        pytest.param(mnar(mode=1), "mode", STR_ERROR, id="MNAR-mode-int"),
        pytest.param(mnar(random_seed=-1), "random_seed", NEGATIVE_U64, id="MNAR-seed"),
        pytest.param(call(MAR, DATA, None), "missing_rate", NONE_FLOAT_ERROR, id="MAR-rate-None"),
        pytest.param(call(MAR, DATA, "x"), "missing_rate", FLOAT_ERROR, id="MAR-rate-str"),
        pytest.param(call(MNAR, DATA, None), "missing_rate", NONE_FLOAT_ERROR, id="MNAR-rate"),
        # Parameters convert in order and the first failure wins: nothing
        # later is looked at, the data included.
        pytest.param(mar(mean="x", mode="nonsense"), "mean", FLOAT_ERROR, id="order-mean-mode"),
        pytest.param(mar(mode=None, random_seed=-1), "mode", NONE_STR_ERROR, id="order-mode-seed"),
        pytest.param(
            mnar(block_size=[1], n_blobs=-1, mode=None),
            "block_size",
            TypeError,
            id="order-block-blobs",
        ),
        pytest.param(call(MAR, object(), None), "missing_rate", NONE_FLOAT_ERROR, id="order-rate"),
    ],
)
def test_conversion_errors_carry_the_parameter_name(attempt, name, expected):
    if isinstance(expected, tuple) and isinstance(expected[1], str):
        kind, message = expected
    else:
        kind, message = expected, None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(kind) as excinfo:
            attempt()
    if message is not None:
        assert str(excinfo.value) == message
    check_note(excinfo.value, name)
    assert not caught, "a conversion failure comes before any mode warning"


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes came with 3.11")
def test_an_exception_raised_again_gets_the_note_once():
    class Stubborn:
        error = ValueError("no float here")

        def __float__(self):
            raise self.error

    for _ in range(3):
        with pytest.raises(ValueError) as excinfo:
            MAR(mean=Stubborn())
    assert excinfo.value.__notes__ == ["while processing 'mean'"]


# The note is compared with the exception's last note, whose __eq__ empties
# the notes (which frees it) and gives NotImplemented, so that the comparison
# goes on to the reflected one with that note: it must be held meanwhile.
# CPython's debug allocator fills freed memory, so a read of it crashes.
VANISHING_NOTE = """
import numpy as np, nanpunch

class Vanishing:
    def __eq__(self, other):
        error.__notes__.clear()
        return NotImplemented

class Rate:
    def __float__(self):
        error.__notes__ = [Vanishing()]
        raise error

error = ValueError("no float here")
try:
    nanpunch.MNAR()(np.ones((4, 4)), Rate())
except ValueError as raised:
    print(raised.__notes__)
"""


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes came with 3.11")
def test_the_last_note_is_held_while_it_is_compared():
    done = subprocess.run(
        [sys.executable, "-c", VANISHING_NOTE],
        env={**os.environ, "PYTHONMALLOC": "debug"},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "[\"while processing 'missing_rate'\"]"


SUB_INTERPRETER = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
one = interpreters.create()
try:
    failure = interpreters.run_string(one, "import nanpunch")
    print(failure if failure is not None else "imported")
except Exception as error:
    print(error)
"""


@pytest.mark.skipif(PYPY, reason="PyPy has no sub-interpreters")
def test_sub_interpreters_are_refused_at_import():
    if importlib.util.find_spec("_interpreters") is None and (
        importlib.util.find_spec("_xxsubinterpreters") is None
    ):
        pytest.skip("no way to make a sub-interpreter here")
    done = subprocess.run(
        [sys.executable, "-c", SUB_INTERPRETER], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert "ImportError" in done.stdout or "does not support" in done.stdout, done.stdout


def test_a_failed_conversion_does_not_reach_the_mode_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(OverflowError):
            MAR(mean=1, mode="MAX", random_seed=-1)
    assert not caught


# --- use state -------------------------------------------------------------------


class RateCalling:
    """A missing_rate whose float conversion runs `action` first."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.1


def frame_calling(action):
    """An object taken for a DataFrame by its class name; reading its labels
    runs `action`."""

    class DataFrame:
        shape = (4, 3)
        values = DATA

        @property
        def columns(self):
            action()
            return ["a", "b", "c"]

    return DataFrame()


@pytest.mark.parametrize("cls", [MAR, MNAR])
@pytest.mark.parametrize(
    ("action", "message"),
    [
        (lambda g: g(DATA, 0.1), "Already borrowed"),
        (lambda g: repr(g), "Already mutably borrowed"),
    ],
    ids=["call", "repr"],
)
@pytest.mark.parametrize(
    ("road", "note"),
    [
        (lambda g, act: g(DATA, RateCalling(act)), "missing_rate"),
        (lambda g, act: g(frame_calling(act), 0.1), None),
    ],
    ids=["missing_rate", "DataFrame-columns"],
)
def test_reentrant_use_during_a_call(cls, action, message, road, note):
    generator = cls(random_seed=3)
    with pytest.raises(RuntimeError) as excinfo:
        road(generator, lambda: action(generator))
    assert str(excinfo.value) == message
    if note is not None:
        check_note(excinfo.value, note)
    # Released on the way out.
    assert repr(generator) == f"{cls.__name__}[0.5]"
    if cls is MAR:
        assert generator(DATA, 0.1).shape == DATA.shape


# --- references ------------------------------------------------------------------


@needs_refcounts
def test_refcounts_are_unchanged_after_many_calls(rng):
    data = rng.random((6, 3))
    nan_data = data.copy()
    nan_data[0, :] = np.nan
    mean, mode, seed = float(rng.random()), "".join(["Ma", "x"]), 2**40 + 1
    block = (0.25, 0.75)
    generator = MAR(mean=0.25, variance=0.1, random_seed=1)
    other = MNAR(random_seed=1)
    watched = [data, nan_data, generator, other, mean, mode, seed, block]
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(1000):
        generator(data, 0.3)
        generator(data=data, missing_rate=0.0)
        repr(generator)
        repr(other)
        MAR(mean=mean, random_seed=seed)
        MNAR(block_size=block, mode="block", random_seed=seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            MAR(mean=mean, mode=mode)
        # Failures release everything too. (suppress() keeps no reference to
        # the exception, whose traceback would hold the locals.)
        with contextlib.suppress(nanpunch.InternalError):
            generator(nan_data, 0.3)
        with contextlib.suppress(TypeError):
            generator(data, None)
        with contextlib.suppress(nanpunch.InternalError):
            other(data, mean - 10)
        with contextlib.suppress(TypeError):
            MAR(mean=mean, mode=None, random_seed=seed)
    assert [sys.getrefcount(obj) for obj in watched] == before
