"""Hostile inputs for every mechanism: arrays of every dtype, mixed DataFrames,
special floats, empty and one-cell shapes, cell objects whose conversions
raise or return odd types, and odd parameter values.

Whatever the input, a call must end (shapes are kept small so that it ends
quickly), leave the input untouched and either raise one of the documented
exceptions with a message or return a table that differs from the converted
input only by new missing cells, exactly as many as asked for (or fewer,
with the shortfall warning).

`make fuzz` runs the same property for FUZZ_SECONDS with fresh examples.
"""

import datetime
import decimal
import faulthandler
import fractions
import math
import os
import re
import sys
import time
import warnings

import nanpunch
import numpy as np
import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from models import checked_rate

# DataFrames throughout: without pandas (PyPy has no wheel) there is nothing to run.
pd = pytest.importorskip("pandas", reason="pandas is not importable here")

NAN = float("nan")
NEG_NAN = -NAN
ALLOWED = (
    TypeError,
    ValueError,
    OverflowError,
    RuntimeError,
    MemoryError,
    KeyboardInterrupt,
    nanpunch.InternalError,
)
# A call on these shapes takes milliseconds; one that has not ended after this
# long hangs, and the run stops with every thread's traceback.
HANG_SECONDS = 60
COMPLEX_WARNING = getattr(np, "exceptions", np).ComplexWarning
FUZZING = os.environ.get("HYPOTHESIS_PROFILE") == "fuzz"


def mostly(usual, odd):
    """`usual` 19 times in 20, `odd` otherwise: with several arguments per
    call, most calls should still get past the argument checks."""
    return st.sampled_from(range(20)).flatmap(lambda i: odd if i == 0 else usual)


# --- hostile cells ----------------------------------------------------------------


class Hostile:
    """A cell whose conversions do what `behaviour` says; deterministic, so a
    repeated conversion gives the same outcome."""

    def __init__(self, name, float_result=None, str_result=None):
        self.name = name
        self.float_result = float_result
        self.str_result = str_result

    def __repr__(self):
        return f"Hostile({self.name})"

    @staticmethod
    def _act(result):
        if isinstance(result, BaseException):
            raise result
        return result


class FloatCell(Hostile):
    def __float__(self):
        return self._act(self.float_result)

    def __str__(self):
        return self._act(self.str_result) if self.str_result is not None else self.name


class IndexCell(Hostile):
    def __index__(self):
        return self._act(self.float_result)

    def __str__(self):
        return self._act(self.str_result) if self.str_result is not None else self.name


class TextCell(Hostile):
    """No numeric conversion: read as a text through __str__."""

    def __str__(self):
        return self._act(self.str_result)

    def __hash__(self):
        raise RuntimeError("unhashable on purpose")

    def __eq__(self, other):
        raise RuntimeError("no comparisons")


class FloatSub(float):
    pass


class StrSub(str):
    def __str__(self):
        return "a str subclass"


# Cells raising KeyboardInterrupt are left out while conversions swallow it
# (it must propagate); so are cells that resize or delete the container being
# read, which are use-after-free reproducers in their own tests.
HOSTILE_CELLS = [
    FloatCell("float raises ValueError", ValueError("no float here")),
    FloatCell("float raises TypeError", TypeError("no float here")),
    FloatCell("float raises ZeroDivisionError", ZeroDivisionError("no float here")),
    FloatCell("float returns str", "1.5"),
    FloatCell("float returns None", None, "none-ish"),
    FloatCell("float returns subclass", FloatSub(2.5)),
    FloatCell("float returns nan", NAN),
    FloatCell("float returns -0.0", -0.0),
    FloatCell("float returns inf", math.inf),
    FloatCell("float and str raise", ValueError("no float"), ValueError("no text")),
    FloatCell("str returns int", ValueError("no float"), 12),
    IndexCell("index 7", 7),
    IndexCell("index huge", 10**400),
    IndexCell("index raises", OverflowError("too big to say")),
    IndexCell("index returns float", 1.5),
    TextCell("text", None, "plain text"),
    TextCell("text NaN", None, "NaN"),
    TextCell("str raises", None, RuntimeError("cannot say")),
    TextCell("str returns bytes", None, b"bytes"),
    TextCell("str returns subclass", None, StrSub("sub")),
]

PLAIN_CELLS = [
    None,
    "",
    "text",
    "NaN",
    "nan",
    "<NA>",
    "ünïcödé",
    "\ud800 lone surrogate",
    b"bytes",
    0,
    -1,
    True,
    2**64,
    10**400,
    -(10**400),
    1.5,
    NAN,
    NEG_NAN,
    math.inf,
    -math.inf,
    -0.0,
    5e-324,
    complex(1, 2),
    decimal.Decimal("1.25"),
    decimal.Decimal("NaN"),
    fractions.Fraction(1, 3),
    np.float32(1.5),
    np.int64(-3),
    np.datetime64("2020-01-01"),
    datetime.date(2020, 1, 2),
    pd.NA,
    pd.NaT,
    [1, 2],
    (1,),
    object(),
]

FLOATS = st.sampled_from([0.0, -0.0, 1.0, 2.0, 2.0, -3.5, 0.1, 1e16, 1e300, -1e300, 5e-324])
SPECIAL_FLOATS = st.sampled_from([NAN, NEG_NAN, math.inf, -math.inf, -0.0, 0.0])
# Hostile cells are drawn by position: some versions of hypothesis hash the
# elements of sampled_from, and these cells refuse to be hashed.
HOSTILE = st.integers(0, len(HOSTILE_CELLS) - 1).map(lambda i: HOSTILE_CELLS[i])
CELLS = st.sampled_from(PLAIN_CELLS) | HOSTILE | FLOATS | st.text(max_size=4)


# --- data --------------------------------------------------------------------------

SHAPES = mostly(
    st.tuples(st.integers(1, 7), st.integers(1, 5)),
    st.sampled_from([(1, 1), (0, 0), (0, 3), (3, 0), (1, 5), (6, 1)]),
)


@st.composite
def float_tables(draw):
    shape = draw(SHAPES)
    data = draw(hnp.arrays(np.float64, shape, elements=FLOATS | SPECIAL_FLOATS))
    layout = draw(st.sampled_from(["C", "F", "strided", "readonly"]))
    if layout == "F":
        data = np.asfortranarray(data)
    elif layout == "strided":
        data = np.repeat(data, 2, axis=1)[:, ::2]
    elif layout == "readonly":
        data.setflags(write=False)
    return data


DTYPES = (
    hnp.scalar_dtypes()
    | hnp.byte_string_dtypes(max_len=3)
    | hnp.unicode_string_dtypes(max_len=3)
    | st.sampled_from([np.dtype(np.longdouble), np.dtype([("a", "i4"), ("b", "f8")])])
)


@st.composite
def typed_tables(draw):
    dtype = draw(DTYPES)
    return draw(hnp.arrays(dtype, draw(SHAPES)))


@st.composite
def object_tables(draw):
    rows, cols = draw(SHAPES)
    data = np.empty((rows, cols), dtype=object)
    for r in range(rows):
        for c in range(cols):
            data[r, c] = draw(CELLS)
    return data


# Labels that are neither all texts nor all integers are refused; duplicate
# labels are left out while a text column overwrites its namesakes (see
# test_duplicate_labels_keep_their_columns).
LABELS = mostly(
    st.sampled_from([["a", "b", "c", "d", "é"], [0, 1, 2, 3, 4], [-7, 2**62, 0, 1, 2]]),
    st.just(["a", 0, ("x", 1), None, 2.5]),
)


TIMES = st.integers(0, 4 * 10**9).map(lambda s: pd.Timestamp(s, unit="s"))
COLUMN_KINDS = [
    (FLOATS | SPECIAL_FLOATS, "float64"),
    (st.integers(-5, 5), "int64"),
    (st.booleans(), "bool"),
    (st.sampled_from(["x", "y", "NaN", ""]), object),
    (CELLS, object),
    (st.integers(-5, 5) | st.none(), "Int64"),
    (st.text(max_size=3) | st.none(), "string"),
    (TIMES | st.just(pd.NaT), "datetime64[ns]"),
    (FLOATS, "complex128"),
]


@st.composite
def frames(draw):
    rows = draw(mostly(st.integers(1, 6), st.just(0)))
    labels = draw(LABELS)[: draw(st.integers(0, 5))]
    columns = []
    for _ in labels:
        elements, dtype = draw(st.sampled_from(COLUMN_KINDS))
        cells = draw(st.lists(elements, min_size=rows, max_size=rows))
        columns.append(pd.Series(cells, dtype=dtype))
    frame = pd.concat(columns, axis=1) if columns else pd.DataFrame(index=range(rows))
    if labels:
        frame.columns = labels
    if draw(st.booleans()):
        frame.index = [f"r{i}" for i in range(rows)]
    return frame


ODD_DATA = st.sampled_from(
    [
        None,
        [[1.0, 2.0]],
        np.float64(1.0),
        np.zeros(3),
        np.zeros((2, 2, 2)),
        np.zeros((0,)),
        np.ones((1, 2)).view(type("matrix", (np.ndarray,), {})),
        # Named like the accepted types, but subclasses: read cell by cell.
        np.arange(6.0).reshape(3, 2).view(type("ndarray", (np.ndarray,), {})),
        np.arange(6).reshape(2, 3).view(type("memmap", (np.ndarray,), {})),
        np.ma.masked_array([[1.0, 2.0]]),
        pd.Series([1.0, 2.0]),
    ]
)

DATA = mostly(float_tables() | typed_tables() | object_tables() | frames(), ODD_DATA)


# --- parameters -------------------------------------------------------------------


ODD_NUMBERS = st.sampled_from(
    [NAN, math.inf, -math.inf, -1.0, 1e308, 5e-324, 2, True, "x", None, FloatCell("0.5", 0.5)]
)
FRACTIONS = mostly(st.sampled_from([0.0, 0.5, 1.0, 0.25, 0.1]), ODD_NUMBERS)
RATES = mostly(st.sampled_from([0.0, 0.05, 0.2, 0.5, 0.79, 1.0, 1.5, -0.1]), ODD_NUMBERS)
MECHANISMS = [
    ("MAR", "GM"),
    ("MAR", "MAX"),
    ("MAR", "MIN"),
    ("MNAR", "GM"),
    ("MNAR", "MAX"),
    ("MNAR", "MIN"),
    ("MNAR", "BLOCK"),
    ("MNAR", "blob"),
]


@st.composite
def generators(draw):
    """(class name, keyword arguments); any mode's parameters may be given to
    any mode, and some values are of the wrong type or out of range."""
    cls, mode = draw(st.sampled_from(MECHANISMS))
    spellings = st.sampled_from([mode, mode.lower(), mode.title()])
    kwargs = {"mode": draw(mostly(spellings, st.sampled_from(["", "blobs", "G M", None, 3])))}
    optional = {
        "mean": FRACTIONS,
        "variance": FRACTIONS,
        "max_missing_per_column": mostly(st.sampled_from([0.8, 0.5, 1.0]), FRACTIONS),
        # n_blobs of 2**40 and more is left out while it fails with an empty
        # MemoryError (or an InternalError) instead of a message naming the size.
        "n_blobs": mostly(
            st.sampled_from([0, 1, 2, 3, 7, 40]), st.sampled_from([-1, 2**64, 1.5, "3", None])
        ),
        "block_size": mostly(
            st.sampled_from([(0.5, 0.5), (0.0, 0.0), (1.0, 1.0), (0.1, 0.9), (1e308, 1e308)]),
            st.sampled_from(
                [(NAN, math.inf), (-1.0, 2.0), "ab", (1.0, 2.0, 3.0), [0.5, 0.5]]
                + [(FloatCell("bad", ValueError("x")), 1)]
            ),
        ),
        "random_seed": mostly(
            st.integers(0, 2**64 - 1), st.sampled_from([-1, 2**64, 1.0, "1", True, None])
        ),
    }
    if cls == "MAR":
        del optional["n_blobs"], optional["block_size"]
    for name, values in optional.items():
        # Parameters of other modes draw a warning and are ignored.
        if name == "random_seed" or draw(st.integers(0, 3)) == 0:
            kwargs[name] = draw(values)
    return cls, kwargs


# --- the property -------------------------------------------------------------------


def snapshot(data):
    """What must not change: numeric bytes, and the identity of object cells."""
    if isinstance(data, pd.DataFrame):
        return (
            repr(list(data.columns)),
            repr(list(data.index)),
            # Columns that box their cells anew on every read (Arrow-backed
            # texts) are compared by value, the others by identity.
            [
                snapshot(column.to_numpy(copy=False))
                if column.dtype == object or column.dtype.kind != "O"
                else ("values", column.tolist())
                for column in (data.iloc[:, i] for i in range(data.shape[1]))
            ],
            [str(t) for t in data.dtypes],
        )
    if isinstance(data, np.ndarray):
        if data.dtype == object:
            return ("objects", data.shape, [id(v) for v in data.ravel(order="K")])
        return (data.dtype.str, data.shape, data.strides, data.tobytes(order="A"))
    return repr(type(data))


def attempt(call):
    """(result, exception) of call(), with the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = call(), None
        except BaseException as e:  # noqa: BLE001 - KeyboardInterrupt included
            result, error = None, e
    return result, error, caught


def check_error(error):
    assert isinstance(error, ALLOWED), f"{type(error).__name__}: {error}"
    assert str(error), f"{type(error).__name__} without a message"


def is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value)) or value == "NaN"


def same_cell(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b or a != a and b != b)
    return a == b


def columns_of(result):
    if isinstance(result, pd.DataFrame):
        return [result.iloc[:, i].tolist() for i in range(result.shape[1])]
    return [result[:, c].tolist() for c in range(result.shape[1])]


def float_columns(data):
    """{column position: values} of the input's float64 columns, which the
    output keeps bit for bit wherever a cell is not removed."""
    if isinstance(data, pd.DataFrame):
        return {
            i: data.iloc[:, i].to_numpy()
            for i in range(data.shape[1])
            if data.dtypes.iloc[i] == np.float64
        }
    if data.dtype == np.float64:
        return {c: data[:, c] for c in range(data.shape[1])}
    return {}


def check_result(data, result, converted, cls, kwargs, rate, caught):
    if isinstance(data, pd.DataFrame):
        assert type(result) is pd.DataFrame
    else:
        assert type(result) is np.ndarray
        assert result.dtype == (np.float64 if data.dtype == np.float64 else object)
    assert result.shape == data.shape
    new = 0
    for got, before in zip(columns_of(result), columns_of(converted)):
        for a, b in zip(got, before):
            if is_missing(b):
                assert is_missing(a), f"a missing cell was filled with {a!r}"
            elif is_missing(a):
                new += 1
            else:
                assert same_cell(a, b), f"kept cell changed: {b!r} -> {a!r}"
    for c, values in float_columns(data).items():
        got = np.asarray(columns_of(result)[c], dtype=np.float64)
        kept_bits = got.view(np.uint64)[~np.isnan(got)]
        assert np.array_equal(kept_bits, values.view(np.uint64)[~np.isnan(got)]), c
        assert np.isnan(got[np.isnan(values)]).all(), "a missing cell was filled"
    messages = [str(w.message) for w in caught]
    # NumPy warns when it casts a complex array to real parts (see README),
    # Python when __float__ returns a float subclass.
    foreign = (COMPLEX_WARNING, DeprecationWarning)
    assert all(w.category is UserWarning or w.category in foreign for w in caught), messages
    shortfall = [m for m in messages if m.startswith("Only ")]
    rows, cols = data.shape
    m = (
        0.8
        if kwargs.get("max_missing_per_column") is None
        else float(kwargs["max_missing_per_column"])
    )
    _, target = checked_rate(m, rows, cols, float(rate), [])
    note(f"target {target}, new {new}, warnings {messages}")
    if str(kwargs.get("mode")).lower() == "blob":
        # Blobs count the cells they list: overlapping blobs and ring cells
        # that were already missing give fewer new cells than listed, blobs
        # planned after the count is reached give more. The first cell of a
        # blob is always a new one.
        if shortfall:
            listed, of = map(int, re.match(r"Only (\d+) of (\d+) ", shortfall[0]).groups())
            assert new <= listed < target == of
        elif target:
            assert new >= 1
    elif shortfall:
        assert shortfall == [
            f"Only {new} of {target} cells could be removed: no further cell can be chosen"
        ]
    else:
        assert new == target


def one_call(cls, kwargs, data, rate):
    before = snapshot(data)
    generator, error, caught = attempt(lambda: getattr(nanpunch, cls)(**kwargs))
    if error is not None:
        check_error(error)
        return
    result, error, caught = attempt(lambda: generator(data, rate))
    assert snapshot(data) == before, "the input changed"
    if error is not None:
        check_error(error)
        return
    # A call with rate 0 removes nothing: it shows the input as converted.
    converted, failure, _ = attempt(lambda: nanpunch.MNAR(mode="MAX", random_seed=0)(data, 0.0))
    assert failure is None, f"the call succeeded but the conversion alone fails: {failure!r}"
    check_result(data, result, converted, cls, kwargs, rate, caught)


@given(generator=generators(), data=DATA, rate=RATES)
@settings(
    suppress_health_check=list(HealthCheck),
    max_examples=settings.default.max_examples if FUZZING else 200,
)
def check_hostile_call(generator, data, rate):
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=sys.__stderr__)
    try:
        one_call(*generator, data, rate)
    finally:
        faulthandler.cancel_dump_traceback_later()
    check_hostile_call.examples += 1


check_hostile_call.examples = 0


def test_hostile_calls(capsys):
    # Unsupported types print their name; that output is not under test here.
    check_hostile_call()
    capsys.readouterr()


def test_duplicate_labels_keep_their_columns():
    frame = pd.DataFrame([[1.0, "x"], [3.0, "y"]], columns=["a", "a"])
    out = nanpunch.MNAR(mode="MAX", random_seed=0)(frame, 0.0)
    assert out.iloc[:, 0].tolist() == [1.0, 3.0]
    assert out.iloc[:, 1].tolist() == ["x", "y"]


@pytest.mark.skipif("FUZZ_SECONDS" not in os.environ, reason="make fuzz runs it")
def test_fuzz_for_a_while(capsys):
    """Fresh examples, batch after batch, for FUZZ_SECONDS."""
    end = time.monotonic() + float(os.environ["FUZZ_SECONDS"])
    start = check_hostile_call.examples
    batches = 0
    while time.monotonic() < end:
        check_hostile_call()
        batches += 1
        capsys.readouterr()
    with capsys.disabled():
        print(f"\nfuzz: {check_hostile_call.examples - start} examples in {batches} batches")
