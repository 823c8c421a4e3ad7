"""Conversion of the caller's data into the generators' float table and back.

A call with missing_rate 0 removes nothing, so it returns exactly the converted and
rebuilt data. MAX mode keeps the Gaussian step out of the way.
"""

import math
import os
import pickle
import subprocess
import sys
import textwrap

import nanpunch
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from interpreter import needs_refcounts, pandas_or_skip

MISSING_TEXTS = {"nan", "NaN", "<NA>"}
UNSUPPORTED = "Unsupported type: '{}'. Supported types are: numpy.ndarray, pandas.DataFrame"


def roundtrip(data):
    return nanpunch.MAR(mode="MAX", random_seed=0)(data, 0.0)


def column(values):
    """An n x 1 object array holding `values` as they are."""
    out = np.empty((len(values), 1), dtype=object)
    for i, v in enumerate(values):
        out[i, 0] = v
    return out


def object_array(columns):
    out = np.empty((len(columns[0]), len(columns)), dtype=object)
    for c, values in enumerate(columns):
        for r, v in enumerate(values):
            out[r, c] = v
    return out


# The same class name as NumPy's array: accepted by name, but not exactly an
# ndarray, so its cells are read one by one through item access.
PlainItems = type("ndarray", (np.ndarray,), {})


# -- a slow, obvious model of the conversion ---------------------------------


def model_number(x):
    """The float a cell converts to, or None when it has no float conversion."""
    kind = type(x)
    if not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
        return None
    try:
        return float(x)
    except (TypeError, ValueError, OverflowError):
        return None


def number_text(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return np.format_float_positional(v, unique=True, trim="-")


def model_column(cells, missing):
    """A column as it comes back: floats, or texts with `missing` for missing cells."""
    numbers = []
    for i, cell in enumerate(cells):
        v = model_number(cell)
        if v is None:
            texts = [number_text(n) for n in numbers] + [str(x) for x in cells[i:]]
            return [missing if t in MISSING_TEXTS else t for t in texts]
        numbers.append(v)
    return numbers


def same(actual, expected):
    # repr tells a str from a float, -0.0 from 0.0 and sees NaN as equal to NaN.
    assert [repr(v) for v in actual] == [repr(v) for v in expected]


def array_columns(out):
    return [list(out[:, c]) for c in range(out.shape[1])]


def frame_columns(out):
    return [out[label].tolist() for label in out.columns]


# -- kinds and element types ---------------------------------------------------


LAYOUTS = {
    "C": lambda a: a,
    "F": np.asfortranarray,
    "reversed": lambda a: a[::-1, ::-1],
    "strided": lambda a: a[::2, ::3],
    "F reversed": lambda a: np.asfortranarray(a)[::-1],
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_float64_comes_back_bit_for_bit(layout):
    rng = np.random.default_rng(7)
    base = rng.standard_normal((700, 300))
    base[rng.random(base.shape) < 0.05] = np.nan
    base[3, 4] = -0.0
    data = layout(base)
    out = roundtrip(data)
    assert type(out) is np.ndarray
    assert out.dtype == np.float64
    assert out.shape == data.shape
    assert out.flags.c_contiguous
    assert out.tobytes() == np.ascontiguousarray(data).tobytes()


def test_float64_unaligned_buffer():
    raw = bytearray(8 * 12 + 1)
    data = np.frombuffer(raw, dtype=np.float64, offset=1, count=12).reshape(3, 4)
    assert not data.flags.aligned
    data[...] = np.arange(12.0).reshape(3, 4)
    np.testing.assert_array_equal(roundtrip(data), np.arange(12.0).reshape(3, 4))


NUMERIC_DTYPES = [
    np.bool_,
    np.int8,
    np.uint8,
    np.int32,
    np.int64,
    np.uint64,
    np.float16,
    np.float32,
    ">f8",
    ">i4",
]


@pytest.mark.parametrize("dtype", NUMERIC_DTYPES, ids=str)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_other_element_types_come_back_as_python_floats(dtype, layout):
    rng = np.random.default_rng(3)
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    if info is not None:
        base = rng.integers(
            info.min, info.max, size=(40, 30), dtype=np.dtype(dtype).newbyteorder("=")
        )
        base[0, :2] = info.min, info.max
    else:
        base = rng.standard_normal((40, 30)) * 100
        if np.dtype(dtype).kind == "f":
            base[0, :4] = np.nan, np.inf, -np.inf, -0.0
    data = layout(base.astype(dtype))
    out = roundtrip(data)
    assert out.dtype == object
    assert out.shape == data.shape
    assert all(type(v) is float for v in out.flat)
    # The cell-by-cell reading of a look-alike class is the reference for
    # the bulk conversion of a plain array.
    slow = roundtrip(data.view(PlainItems))
    same(list(out.flat), list(slow.flat))
    same(list(out.flat), [float(v) for v in data.flat])


def test_memmap_is_read_like_an_array(tmp_path):
    ints = np.memmap(tmp_path / "i.bin", dtype=np.int32, mode="w+", shape=(3, 2))
    ints[...] = [[1, 2], [3, 4], [5, -6]]
    floats = np.memmap(tmp_path / "f.bin", dtype=np.float64, mode="w+", shape=(3, 2))
    floats[...] = ints
    out_ints = roundtrip(ints)
    out_floats = roundtrip(floats)
    assert out_ints.dtype == object
    assert out_floats.dtype == np.float64
    assert type(out_floats) is np.ndarray
    same(list(out_ints.flat), [1.0, 2.0, 3.0, 4.0, 5.0, -6.0])
    same(out_floats.ravel().tolist(), [1.0, 2.0, 3.0, 4.0, 5.0, -6.0])


def test_foreign_object_with_a_supported_name_is_read_by_item_access():
    keys = []

    class ndarray:  # noqa: N801 - the name is the point
        shape = (2, 2)

        def __getitem__(self, key):
            keys.append(key)
            return "t" if key == (1, 0) else key[0] * 10 + key[1]

    out = roundtrip(ndarray())
    # Column by column, each cell once; the number read before the column
    # turned to text is written as a text.
    assert keys == [(0, 0), (1, 0), (0, 1), (1, 1)]
    same(array_columns(out), [["0", "t"], [1.0, 11.0]])


# -- text columns ---------------------------------------------------------------


TEXT_CASES = {
    "numbers before a text": ([1.0, 2.5, "a"], ["1", "2.5", "a"]),
    "None is an ordinary text": ([None, 3], ["None", "3"]),
    "same value, two texts": ([2.0, "x", 2.0], ["2", "x", "2.0"]),
    "positional, never an exponent": (
        [1e20, 1e-7, "x"],
        ["100000000000000000000", "0.0000001", "x"],
    ),
    "large integral value": ([2.0**60, "x"], ["1152921504606847000", "x"]),
    "signed zero and infinities": ([-0.0, np.inf, -np.inf, "x"], ["-0", "inf", "-inf", "x"]),
    "nan before the switch is missing": ([np.nan, "x"], ["NaN", "x"]),
    "int too large for a float": ([10**400, 1.0], [str(10**400), "1.0"]),
    "missing texts and near misses": (
        ["nan", "NaN", "<NA>", "NAN", " nan", "None", ""],
        ["NaN", "NaN", "NaN", "NAN", " nan", "None", ""],
    ),
    "numpy text scalars": (list(np.array(["b", "a"])), ["b", "a"]),
    "lone surrogates": (["\ud800", "a\udfffb"], ["\ufffd" * 3, "a" + "\ufffd" * 3 + "b"]),
    "non-ASCII and NUL": (["😀é", "a\x00b"], ["😀é", "a\x00b"]),
    "numeric column keeps NaN": ([1.0, np.nan, True], [1.0, math.nan, 1.0]),
}


@pytest.mark.parametrize(("cells", "expected"), TEXT_CASES.values(), ids=TEXT_CASES.keys())
def test_column_as_it_comes_back(cells, expected):
    same(array_columns(roundtrip(column(cells))), [expected])
    pd = pandas_or_skip()
    frame = roundtrip(pd.DataFrame({"c": pd.Series(cells, dtype=object)}))
    if all(isinstance(v, float) for v in expected):
        assert frame["c"].dtype == np.float64
        same(frame_columns(frame), [expected])
    else:
        # A DataFrame shows its missing text cells as None.
        assert frame["c"].dtype == object
        same(frame_columns(frame), [[None if v == "NaN" else v for v in expected]])


def test_all_missing_text_column():
    cells = ["nan", "NaN", "<NA>", "NaN"]
    same(array_columns(roundtrip(column(cells))), [["NaN"] * 4])
    pd = pandas_or_skip()
    frame = roundtrip(pd.DataFrame({"c": cells, "n": [1.0, 2.0, 3.0, 4.0]}))
    same(frame_columns(frame), [[None] * 4, [1.0, 2.0, 3.0, 4.0]])


def test_object_array_without_text_still_comes_back_as_objects():
    out = roundtrip(column([1, 2.5, True, np.float32(0.5)]))
    assert out.dtype == object
    same(array_columns(out), [[1.0, 2.5, 1.0, 0.5]])


CELLS = st.one_of(
    st.floats(),
    st.floats(width=32).map(np.float32),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.just(10**400),
    st.booleans(),
    st.none(),
    st.sampled_from(["nan", "NaN", "<NA>", "", "None", "NAN", "10", "9", "B", "a", "b"]),
    st.text(max_size=3),
)


@st.composite
def object_tables(draw):
    rows = draw(st.integers(1, 6))
    cols = draw(st.integers(1, 4))
    return [draw(st.lists(CELLS, min_size=rows, max_size=rows)) for _ in range(cols)]


@settings(deadline=None, max_examples=150)
@given(object_tables())
def test_object_road_matches_the_model(columns):
    data = object_array(columns)
    before = pickle.dumps(data)
    out = roundtrip(data)
    assert out.dtype == object
    same(array_columns(out), [model_column(c, "NaN") for c in columns])
    # Item access on a look-alike class gives the same as reading the buffer.
    same(list(roundtrip(data.view(PlainItems)).flat), list(out.flat))

    pd = pandas_or_skip()
    frame = pd.DataFrame({f"c{i}": pd.Series(c, dtype=object) for i, c in enumerate(columns)})
    out_frame = roundtrip(frame)
    assert list(out_frame.columns) == list(frame.columns)
    same(frame_columns(out_frame), [model_column(c, None) for c in columns])
    assert pickle.dumps(data) == before


# -- label encoding order, seen through the MAX mode ---------------------------


ENCODING_ORDER = {
    # codes "10" -> 0, "9" -> 1, "B" -> 2, "a" -> 3
    "byte order": (["B", "a", "10", "9"], [2, 3, 0]),
    # codes "" -> 0, "a" -> 1, "b" -> 2; "NaN" has none
    "empty text first, missing texts skipped": (["b", "NaN", "a", "b", ""], [4, 2, 0, 3]),
}


@pytest.mark.parametrize(
    ("texts", "blank_order"), ENCODING_ORDER.values(), ids=ENCODING_ORDER.keys()
)
def test_codes_follow_byte_order(texts, blank_order):
    # Two equal text columns: each drives the other, and MAX takes the row
    # with the smallest code first (the earlier row among equal codes).
    rows = len(texts)
    data = object_array([texts, texts])
    for n in range(1, len(blank_order) + 1):
        rate = (n - 0.5) / (2 * rows)
        out = nanpunch.MAR(mode="MAX", random_seed=0)(data, rate)
        changed = [r for r in range(rows) if out[r, 0] != out[r, 1]]
        assert sorted(changed) == sorted(blank_order[:n])
        for r in range(rows):
            kept = {out[r, 0], out[r, 1]} - {"NaN"}
            assert kept <= {texts[r]}


def test_same_text_in_two_columns_and_a_single_distinct_text():
    pd = pandas_or_skip()
    out = roundtrip(pd.DataFrame({"a": ["x", "y", "x"], "b": ["x", "x", "x"]}))
    same(frame_columns(out), [["x", "y", "x"], ["x", "x", "x"]])


# -- DataFrames ---------------------------------------------------------------


def test_frame_kinds_labels_index_and_dtypes():
    pd = pandas_or_skip()
    frame = pd.DataFrame(
        {
            "f": [1.5, np.nan, 2.0],
            "i": [1, 2, 3],
            "b": [True, False, True],
            "t": ["p", np.nan, "q"],
            "Int64": pd.array([1, None, 3], dtype="Int64"),
            "string": pd.array(["x", None, "z"], dtype="string"),
        },
        index=["r1", "r2", "r3"],
    )
    before = frame.copy()
    out = roundtrip(frame)
    assert type(out) is pd.DataFrame
    assert list(out.columns) == list(frame.columns)
    assert list(out.index) == [0, 1, 2]
    assert list(out.dtypes) == [np.float64] * 3 + [object] * 3
    same(
        frame_columns(out),
        [
            [1.5, math.nan, 2.0],
            [1.0, 2.0, 3.0],
            [1.0, 0.0, 1.0],
            ["p", None, "q"],
            ["1", None, "3"],
            ["x", None, "z"],
        ],
    )
    pd.testing.assert_frame_equal(frame, before)


def test_numeric_frame_stays_float():
    pd = pandas_or_skip()
    frame = pd.DataFrame(np.arange(6, dtype=np.int16).reshape(3, 2), columns=["a", "b"])
    out = roundtrip(frame)
    assert list(out.dtypes) == [np.float64, np.float64]
    np.testing.assert_array_equal(out.to_numpy(), frame.to_numpy())


LABELS = {
    "integers": ([0, 1, 2], ["0", "1", "2"]),
    "negative and large": ([-5, 2**62], ["-5", str(2**62)]),
    "non-ASCII texts": (["é", "列"], ["é", "列"]),
    "numpy integers": (np.array([3, 7], dtype=np.uint8), ["3", "7"]),
}


@pytest.mark.parametrize(("labels", "expected"), LABELS.values(), ids=LABELS.keys())
def test_frame_labels(labels, expected):
    pd = pandas_or_skip()
    frame = pd.DataFrame(np.ones((2, len(expected))), columns=labels)
    assert list(roundtrip(frame).columns) == expected


BAD_LABELS = {
    "mixed": (["a", 1], TypeError, "'str' object cannot be interpreted as an integer"),
    "floats": ([1.5, 2.5], TypeError, "'float' object cannot be interpreted as an integer"),
    "beyond int64": ([2**63, 0], OverflowError, "int"),
}


@pytest.mark.parametrize(("labels", "error", "message"), BAD_LABELS.values(), ids=BAD_LABELS.keys())
def test_frame_labels_that_are_not_integers(labels, error, message):
    pd = pandas_or_skip()
    frame = pd.DataFrame(np.ones((2, 2)), columns=labels)
    with pytest.raises(error, match=message):
        roundtrip(frame)


# -- refused and failing inputs -----------------------------------------------


def matrix():
    with pytest.warns(PendingDeprecationWarning):
        return np.matrix([[1.0, 2.0]])


UNSUPPORTED_DATA = {
    "list": (lambda: [[1.0, 2.0]], "list"),
    "dict": (lambda: {"a": [1.0]}, "dict"),
    "matrix": (matrix, "matrix"),
    "series": (lambda: pandas_or_skip().Series([1.0, 2.0]), "Series"),
    "subclass": (lambda: np.ones((2, 2)).view(type("Grid", (np.ndarray,), {})), "Grid"),
}


@pytest.mark.parametrize(("make", "name"), UNSUPPORTED_DATA.values(), ids=UNSUPPORTED_DATA.keys())
def test_unsupported_type_prints_its_name_and_raises(capfd, make, name):
    data = make()
    capfd.readouterr()
    with pytest.raises(TypeError) as caught:
        roundtrip(data)
    assert str(caught.value) == UNSUPPORTED.format(name)
    assert capfd.readouterr().out == name + "\n"


def test_unsupported_type_name_bypasses_sys_stdout():
    script = textwrap.dedent(
        """
        import io, sys
        import nanpunch
        sys.stdout = io.StringIO()
        try:
            nanpunch.MAR(mode="MAX")([1.0], 0.0)
        except TypeError:
            pass
        assert sys.stdout.getvalue() == ""
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    assert done.stdout == "list\n"


class Shaped:
    def __init__(self, shape):
        self.shape = shape

    def __getitem__(self, key):
        return 1.0


def failing_item(error):
    class ndarray:  # noqa: N801
        shape = (2, 1)

        def __getitem__(self, key):
            raise error

    return ndarray()


def unprintable():
    class Cell:
        def __str__(self):
            raise ValueError("no text")

    return column(["a", Cell()])


def named(name, **attributes):
    return type(name, (), attributes)()


INTERNAL_FAILURES = {
    "1-D": (np.ones(3), "cant read shape: ValueError: expected 2 dimensions, got 1"),
    "3-D": (np.ones((2, 2, 2), dtype=np.int64), "cant read shape: ValueError"),
    "0-D": (np.array(1.0), "cant read shape: ValueError"),
    "shape not a tuple": (named("ndarray", shape=[2, 2]), "cant read shape: TypeError"),
    "negative shape": (named("ndarray", shape=(-1, 2)), "cant read shape: OverflowError"),
    "no shape": (named("memmap"), "cant read shape: AttributeError"),
    "no values": (
        named("DataFrame", columns=["a"], shape=(1, 1)),
        "cant read values: AttributeError",
    ),
    "cell not fetchable": (
        failing_item(KeyError("boom")),
        r"cant get cell \(0, 0\): KeyError: 'boom'",
    ),
    "str raises": (unprintable(), "^cant convert to str: ValueError: no text$"),
}


@pytest.mark.parametrize(
    ("data", "message"), INTERNAL_FAILURES.values(), ids=INTERNAL_FAILURES.keys()
)
def test_internal_failures(data, message):
    with pytest.raises(nanpunch.InternalError, match=message):
        roundtrip(data)


def test_frame_without_columns_gives_the_attribute_error():
    with pytest.raises(AttributeError):
        roundtrip(named("DataFrame", shape=(1, 1)))


@pytest.mark.parametrize(
    "data",
    [np.ones((0, 3)), np.ones((0, 3), dtype=np.int64), np.empty((0, 2), dtype=object)],
    ids=["float64", "int64", "object"],
)
def test_empty_tables_get_past_conversion(data):
    # The generator itself cannot work on a table without rows; what matters
    # here is that conversion does not fail first.
    with pytest.raises(nanpunch.InternalError) as caught:
        roundtrip(data)
    assert not str(caught.value).startswith("cant")


# -- references and threads -----------------------------------------------------


@needs_refcounts
def test_no_references_leak():
    pd = pandas_or_skip()
    text, number = "leak-check text", 12345.678
    data = object_array([[text, number, None], [number, number, number]])
    frame = pd.DataFrame({"t": pd.Series([text, "x", None], dtype=object), "n": [1.0, 2.0, 3.0]})
    floats = np.ones((3, 2))
    watched = (text, number, data, frame, floats)

    def calls(n):
        for _ in range(n):
            for item in (data, frame, floats):
                roundtrip(item)

    calls(3)
    counts = [sys.getrefcount(x) for x in watched]
    calls(300)
    assert [sys.getrefcount(x) for x in watched] == counts


# Large enough for the text columns and the copy to be split over the pool.
THREAD_INPUTS = """
import numpy as np
rng = np.random.default_rng(11)
texts = np.array(rng.choice(["b", "a", "", "NaN", "10", "9", "é"], size=(70000, 3)), dtype=object)
texts[5, 1] = 2.5
floats = np.asfortranarray(rng.standard_normal((900, 200)))
"""
THREAD_CALLS = """
import pickle, sys
import nanpunch
g = nanpunch.MAR(mode="MAX", random_seed=0)
sys.stdout.buffer.write(pickle.dumps([g(texts, 0.0), g(floats, 0.0)]))
"""


@pytest.mark.parametrize("threads", ["1", "3"])
def test_results_do_not_depend_on_thread_count(threads, run_with_threads):
    printed = run_with_threads(THREAD_INPUTS + THREAD_CALLS, threads, text=False)
    out_texts, out_floats = pickle.loads(printed)
    inputs = {}
    exec(THREAD_INPUTS, inputs)
    expected = inputs["texts"].copy()
    expected[5, 1] = "2.5"
    assert out_texts.tolist() == expected.tolist()
    assert out_floats.tobytes() == np.ascontiguousarray(inputs["floats"]).tobytes()


# Over 32 MB: the pages of the result are touched by one task while the others
# write behind it. Every layout must come back bit for bit, NaN payloads and -0
# included, on one thread and on several.
LARGE_COPY = """
import numpy as np
import nanpunch
x = np.random.default_rng(5).standard_normal((420_001, 10))
x[::7, 3] = np.nan
x[1::5, 4] = -0.0
x.view(np.uint64)[2::9, 5] = 0x7FF8_0000_0000_0ABC
g = nanpunch.MNAR(mode="BLOCK", random_seed=1)
for y in (x, np.asfortranarray(x), x[::-1], x[:, ::2]):
    print(g(y, 0.0).tobytes() == np.ascontiguousarray(y).tobytes())
try:
    import pandas as pd
except ImportError:
    print(True)
else:
    texts = np.array(["a", "b", "c"], dtype=object)[np.arange(len(x)) % 3]
    frame = pd.DataFrame({**{f"x{c}": x[:, c] for c in range(10)}, "t": texts})
    out = g(frame, 0.0)
    print(out.iloc[:, :10].to_numpy().tobytes() == x.tobytes() and out["t"].tolist() == list(texts))
"""


@pytest.mark.parametrize("threads", ["1", "2", "3"])
def test_large_arrays_come_back_whole(threads, run_with_threads):
    assert run_with_threads(LARGE_COPY, threads).split() == ["True"] * 5


# A signal handler, or a thread that runs while one does, frees the cells of a
# text column while the call reads them. A handler runs wherever the call
# checks for signals (str() of a cell checks too): the call must hold what it
# reads there, or run no Python code while it reads without holding.
# "free" empties the column from the first handler that runs inside the call;
# "thread" lets a second thread empty cells while a ticking handler runs. The
# strs made afterwards reuse the freed memory, so a cell read through a stale
# pointer comes back as "junk-...".
FREED_CELLS = textwrap.dedent(
    """
    import signal, sys, threading
    import numpy as np, pandas as pd
    import nanpunch

    storage, how = sys.argv[1], sys.argv[2]
    rows = 1_000_000
    dtype = object if storage == "object" else pd.StringDtype("python")
    frame = pd.DataFrame({
        "x": np.arange(rows, dtype=float),
        "t": pd.Series([f"text-{i}" for i in range(rows)], dtype=dtype),
    })
    cells = frame["t"].array._ndarray
    junk, freed = [], []

    def empty(i):
        cells[i] = None
        junk.append(f"junk-{i}")

    calling = sys._getframe()
    def handler(signum, frame):
        # Only from the call's own C code, not from pandas code it runs.
        if how == "free" and frame is calling and not freed:
            freed.append(True)
            cells[:] = None
            junk.extend(f"junk-{i}" for i in range(rows))

    done = threading.Event()
    def mutate():
        i = 0
        while not done.is_set():
            empty(i % rows)
            i += 7919

    signal.signal(signal.SIGALRM, handler)
    if how == "thread":
        threading.Thread(target=mutate, daemon=True).start()
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    out = nanpunch.MNAR(mode="MAX", random_seed=1)(frame, 0.1)
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    done.set()
    print(sum(isinstance(v, str) and v.startswith("junk") for v in out["t"]))
    """
)


@pytest.mark.parametrize("how", ["free", "thread"])
@pytest.mark.parametrize("storage", ["object", "str"])
def test_cells_freed_by_signal_handlers_are_never_read(storage, how):
    pandas_or_skip()
    done = subprocess.run(
        [sys.executable, "-c", FREED_CELLS, storage, how],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["0"]


# A text column's cells are read without references while no Python code can
# run. A str with a lone surrogate has no UTF-8 form; were it asked for one,
# the exception object made for the failure could start a collection (on
# CPython before 3.12), whose gc callbacks and finalizers run Python code: here
# a callback that replaces every cell, which frees the strs being read. The
# column's astype leaves the count one object short of a collection.
COLLECTED_CELLS = textwrap.dedent(
    """
    import gc, sys
    import numpy as np, pandas as pd
    import nanpunch
    from pandas.core.arrays.string_ import StringArray

    rows = 140_000
    def texts(tag):
        out = [f"{tag}-{i}" for i in range(rows)]
        out[:10] = [f"lone{i}\\udcff" for i in range(10)]
        return out

    class Lingering:
        pass

    kept = []
    astype = StringArray.astype
    def one_short(self, *args, **kwargs):
        result = astype(self, *args, **kwargs)
        while gc.get_count()[0] != 1:
            kept.append(Lingering())
        return result
    StringArray.astype = one_short

    frame = pd.DataFrame({
        "x": np.arange(rows, dtype=float),
        "t": pd.Series(texts("text"), dtype=pd.StringDtype("python")),
    })
    cells = frame["t"].array._ndarray
    calling = sys._getframe()
    def replace(phase, info):
        # Only from the call's own C code, not from pandas code it runs.
        if phase == "start" and sys._getframe().f_back is calling:
            cells[:] = texts("junk")
    gc.callbacks.append(replace)
    gc.set_threshold(1, 1000, 1000)
    out = nanpunch.MNAR(mode="MAX", random_seed=1)(frame, 0.1)
    gc.set_threshold(700, 10, 10)
    print(all(v is None or v.startswith(("lone", "text-", "junk-")) for v in out["t"]))
    """
)


def test_cells_freed_by_a_collection_are_never_read():
    pandas_or_skip()
    done = subprocess.run(
        [sys.executable, "-c", COLLECTED_CELLS], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True"]


# A signal handler resizes the float64 array, which frees its buffer, while
# the call copies it. The rate's __float__ arms the handler, so that it acts
# only from the call's own C code: the buffer must stay put while it is read
# (the handler's resize is then refused), or the handler run after the copy.
RESIZED_BUFFER = textwrap.dedent(
    """
    import signal, sys
    import numpy as np
    import nanpunch

    data = np.random.default_rng(0).normal(size=(3_000_000, 10))
    calling = sys._getframe()
    armed = []

    class Rate:
        def __float__(self):
            armed.append(True)
            return 0.0001

    def handler(signum, frame):
        if armed and frame is calling and data.shape != (1, 1):
            data.resize((1, 1), refcheck=False)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        out = nanpunch.MNAR(mode="BLOCK", random_seed=1)(data, Rate())
    except ValueError as error:
        outcome = "refused" if "resize" in str(error) else repr(error)
    else:
        outcome = "copied" if out.shape == (3_000_000, 10) else repr(out.shape)
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    print(outcome)
    """
)


@pytest.mark.parametrize("threads", ["1", "3"])
def test_buffer_resized_by_a_signal_handler_is_never_read(threads):
    done = subprocess.run(
        [sys.executable, "-c", RESIZED_BUFFER],
        env={**os.environ, "NANPUNCH_NUM_THREADS": threads},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split()[0] in ("refused", "copied")
