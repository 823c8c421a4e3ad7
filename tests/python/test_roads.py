"""The bulk roads in and out against the cell-by-cell road; hostile cells; sizes.

A look-alike class named "DataFrame" that only offers `columns`, `shape` and `values`
is read cell by cell through `values`: it is the reference for the column-by-column
reading of a real DataFrame. The same seeded call on both must blank the same cells
and give back the same frame.
"""

import collections
import subprocess
import sys
import textwrap
import warnings

import nanpunch
import numpy as np
import pytest
from interpreter import needs_refcounts, skip_under_sanitizer

# DataFrames throughout: without pandas (PyPy has no wheel) there is nothing to run.
pd = pytest.importorskip("pandas", reason="pandas is not importable here")

# -- random frames of every kind of column --------------------------------------


def big_integers(rng, dtype, n):
    info = np.iinfo(dtype)
    values = rng.integers(info.min, info.max, size=n, dtype=dtype, endpoint=True)
    # Beyond 2**53 neighbouring integers share a float: the rounding must agree.
    if info.max > 2**53:
        values[: min(n, 3)] = [info.max, 2**53 + 1, info.max - 1][: min(n, 3)]
    return values


def special_floats(rng, dtype, n):
    values = (rng.standard_normal(n) * 100).astype(dtype)
    specials = np.array([np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0], dtype=dtype)
    values[rng.random(n) < 0.2] = rng.choice(specials)
    values[rng.integers(n)] = -0.0
    return values


def mixed_objects(rng, n):
    pool = [1.5, -0.0, 7, "text", None, np.float32(2.5), True, "NaN", float("nan"), 2**70]
    return pd.Series([pool[i] for i in rng.integers(len(pool), size=n)], dtype=object)


def texts_with_gaps(rng, n):
    # Exact strs, floats and None only; leading floats are written out as numbers.
    pool = ["b", "a", None, float("nan"), 2.5, -0.0, "nan"]
    cells = [float("nan"), -0.0, 1e300, *(pool[i] for i in rng.integers(len(pool), size=n))]
    return pd.Series(cells[:n], dtype=object)


COLUMN_KINDS = {
    "int8": lambda rng, n: big_integers(rng, np.int8, n),
    "uint16": lambda rng, n: big_integers(rng, np.uint16, n),
    "int32": lambda rng, n: big_integers(rng, np.int32, n),
    "int64": lambda rng, n: big_integers(rng, np.int64, n),
    "uint64": lambda rng, n: big_integers(rng, np.uint64, n),
    "bool": lambda rng, n: rng.random(n) < 0.5,
    "float16": lambda rng, n: special_floats(rng, np.float16, n),
    "float32": lambda rng, n: special_floats(rng, np.float32, n),
    "float64": lambda rng, n: special_floats(rng, np.float64, n),
    "texts": lambda rng, n: pd.Series(
        rng.choice(["b", "a", "", "nan", "<NA>", "é"], n), dtype=object
    ),
    "mixed objects": mixed_objects,
    "texts with gaps": texts_with_gaps,
    "str": lambda rng, n: pd.Series(rng.choice(["x", "y", None], n), dtype="str"),
    "string": lambda rng, n: pd.Series(rng.choice(["x", "y", None], n), dtype="string"),
    "category": lambda rng, n: pd.Categorical(rng.choice([1.5, 2.5, np.nan], n)),
    "Int64": lambda rng, n: pd.array(rng.choice([1, 2, None], n), dtype="Int64"),
    "Float64": lambda rng, n: pd.array(rng.choice([0.5, -0.0, None], n), dtype="Float64"),
    "boolean": lambda rng, n: pd.array(rng.choice([True, False, None], n), dtype="boolean"),
    "datetime": lambda rng, n: pd.to_datetime(rng.integers(0, 10**18, n)),
}

NUMBERS = ["int8", "uint16", "int32", "int64", "uint64", "bool", "float16", "float32", "float64"]
MIXES = {
    "numbers": NUMBERS,
    "one kind of number": ["uint64", "uint64"],
    "float16 and small integers": ["float16", "int8"],
    "numbers and texts": [*NUMBERS, "texts"],
    "numbers and mixed objects": ["float64", "mixed objects", "int64", "bool"],
    "numbers and texts with gaps": ["float64", "texts with gaps", "str", "texts with gaps"],
    "numbers and str": ["float32", "str", "uint64", "str"],
    "numbers and string": ["float64", "string", "int8", "str"],
    "only str": ["str", "str"],
    "a single str": ["str"],
    "extension types": [*NUMBERS, "texts", "string", "category", "Int64", "Float64", "boolean"],
    "numbers and category": ["float64", "category"],
    "numbers and datetime": ["int64", "datetime"],
    "everything": list(COLUMN_KINDS),
}


def random_frame(rng, kinds, rows):
    order = rng.permutation(len(kinds))
    return pd.DataFrame(
        {f"{kinds[i]} {j}": COLUMN_KINDS[kinds[i]](rng, rows) for j, i in enumerate(order)}
    )


class LookAlike:
    """A stand-in named DataFrame, read cell by cell through `values`."""

    def __init__(self, frame):
        self.columns = frame.columns
        self.shape = frame.shape
        self.values = frame.values


LookAlike.__name__ = "DataFrame"
look_alike = LookAlike


def outcome(generator, data, rate):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            return generator(data, rate), [str(w.message) for w in caught]
        except nanpunch.InternalError as error:
            return str(error), [str(w.message) for w in caught]


def assert_same_frames(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    for label in got.columns:
        a, b = got[label].to_numpy(), expected[label].to_numpy()
        if a.dtype == np.float64:
            # Bit for bit: NaN signs and -0.0 included.
            assert a.view(np.uint64).tolist() == b.view(np.uint64).tolist(), label


GENERATORS = {
    "MNAR MAX": lambda: nanpunch.MNAR(mode="MAX", random_seed=5),
    "MNAR MIN": lambda: nanpunch.MNAR(mode="MIN", random_seed=5),
    "MNAR BLOCK": lambda: nanpunch.MNAR(mode="BLOCK", random_seed=5),
    "MAR MAX": lambda: nanpunch.MAR(mode="MAX", random_seed=5),
}


@pytest.mark.parametrize("make", GENERATORS.values(), ids=GENERATORS.keys())
@pytest.mark.parametrize("kinds", MIXES.values(), ids=MIXES.keys())
def test_frames_by_columns_match_the_cell_by_cell_road(rng, kinds, make):
    for rows in (1, 37):
        frame = random_frame(rng, kinds, rows)
        before = frame.copy()
        got, got_warnings = outcome(make(), frame, 0.3)
        want, want_warnings = outcome(make(), look_alike(frame), 0.3)
        assert got_warnings == want_warnings
        if isinstance(want, str):
            assert got == want
        else:
            assert_same_frames(got, want)
        pd.testing.assert_frame_equal(frame, before)


# A frame of numbers and texts read by columns hands BLOCK the cells it
# found missing on its way (every 64-row word, across tiles), where
# the cell-by-cell road leaves them to be found in the matrix: a third of the
# cells missing and a high rate, so that any cell marked wrongly moves the
# blocks. One 2-D float block (columns read with a stride) and separate columns.
@pytest.mark.parametrize("layout", ["one block", "columns"])
def test_missing_cells_found_on_the_way_are_those_of_the_matrix(rng, layout):
    rows = 3000
    numbers = rng.standard_normal((rows, 4))
    numbers[rng.random(numbers.shape) < 0.3] = np.nan
    if layout == "one block":
        frame = pd.DataFrame(numbers, columns=list("abcd"))
    else:
        frame = pd.DataFrame({name: numbers[:, i] for i, name in enumerate("abcd")})
        frame["n"] = big_integers(rng, np.int32, rows)
        frame["t"] = pd.Series(rng.choice(["x", "nan", "y", None], rows), dtype=object)
    got, _ = outcome(nanpunch.MNAR(mode="BLOCK", random_seed=2), frame, 0.5)
    want, _ = outcome(nanpunch.MNAR(mode="BLOCK", random_seed=2), look_alike(frame), 0.5)
    assert_same_frames(got, want)


# A float64 array's copy notes the missing cells for BLOCK as it goes, in
# every layout it copies; an object array is read cell by cell and BLOCK
# finds them in the matrix.
@pytest.mark.parametrize("layout", ["C", "F", "view"])
def test_missing_cells_noted_by_the_copy_are_those_of_the_matrix(rng, layout):
    numbers = rng.standard_normal((3001, 5))
    numbers[rng.random(numbers.shape) < 0.3] = np.nan
    data = {"C": numbers, "F": np.asfortranarray(numbers), "view": numbers[::2, ::-1]}[layout]
    got = nanpunch.MNAR(mode="BLOCK", random_seed=2)(data, 0.5)
    want = nanpunch.MNAR(mode="BLOCK", random_seed=2)(data.astype(object), 0.5)
    assert got.view(np.uint64).tolist() == want.astype(np.float64).view(np.uint64).tolist()


def test_long_text_columns_match_the_object_array_road(rng):
    # Long enough for the pool's road through text cells; "ids" has too many
    # distinct texts for that road to count each one's cells, and its cells
    # take their references one by one. "mixed" starts as identifiers, so
    # its stretches stop looking strs up, and then repeats a few strs.
    rows = 70_000
    words = ["b", "a", "", "nan", "<NA>", "é", *(f"t{i}" for i in range(300))]
    mixed = [f"m{i}" for i in range(rows // 2)]
    mixed += [mixed[i] for i in rng.integers(0, 50, rows - len(mixed))]
    frame = pd.DataFrame(
        {
            "x": rng.normal(size=rows),
            "words": pd.Series(rng.choice(words, rows), dtype=object),
            "ids": pd.Series([f"id{i}" for i in rng.permutation(rows)], dtype=object),
            "mixed": pd.Series(mixed, dtype=object),
        }
    )
    got = nanpunch.MNAR(mode="MAX", random_seed=3)(frame, 0.3)
    want = nanpunch.MNAR(mode="MAX", random_seed=3)(frame.to_numpy(dtype=object), 0.3)
    for c, label in enumerate(frame.columns[1:], start=1):
        expected = [None if v == "NaN" else v for v in want[:, c]]
        assert got[label].tolist() == expected, label
        assert 0 < expected.count(None) < rows
    # The cells that keep their text hold the column's own strs again.
    kept = [(a, b) for a, b in zip(frame["ids"], got["ids"]) if b is not None]
    assert all(a is b for a, b in kept)
    if hasattr(sys, "getrefcount"):
        # Each text is one str, owned once by every cell that holds it.
        for label, prefix in (("words", "t"), ("ids", "id")):
            cells = got[label].tolist()
            held = collections.Counter(id(v) for v in cells)
            texts = {id(v): v for v in cells if isinstance(v, str) and v.startswith(prefix)}
            # Beyond the result's cells and the list's, every text has the
            # same few references (the input's cells, the dict's, ...).
            others = {sys.getrefcount(text) - 2 * held[key] for key, text in texts.items()}
            assert len(texts) > 100
            assert len(others) == 1, label


@needs_refcounts
@pytest.mark.parametrize("dtype", ["object", "string[pyarrow]"])
def test_many_distinct_texts_are_owned_once_by_their_cells(rng, dtype):
    # Too many distinct texts to count each one's cells: the first cell of a
    # text takes over the reference the call held, from the column's own strs
    # (object) or from the strs the call made (Arrow-stored texts).
    if dtype != "object":
        pytest.importorskip("pyarrow")
    rows = 70_000
    ids = [f"id{i}" for i in rng.permutation(rows)]
    frame = pd.DataFrame({"x": rng.normal(size=rows), "ids": pd.Series(ids, dtype=dtype)})
    before = [sys.getrefcount(v) for v in ids[:1000]]
    got = nanpunch.MNAR(mode="MAX", random_seed=3)(frame, 0.3)
    want = nanpunch.MNAR(mode="MAX", random_seed=3)(frame.astype({"ids": object}), 0.3)
    cells = got["ids"].tolist()
    assert cells == [None if v == "NaN" else v for v in want["ids"].tolist()]
    kept = [v for v in cells if v is not None]
    assert len(kept) == len(set(map(id, kept))) == rows - cells.count(None)
    if dtype == "object":
        # The column's own strs came back, and once the result is gone
        # nothing more holds them.
        assert all(a is b for a, b in zip(frame["ids"], cells) if b is not None)
        del got, want, cells, kept
        assert [sys.getrefcount(v) for v in ids[:1000]] == before
    else:
        # New strs: once the result is gone, held by one list alone, as
        # strs made here are.
        del got, want, cells
        control = ["".join(["con", str(i)]) for i in range(3)]
        assert {sys.getrefcount(v) for v in kept} == {sys.getrefcount(v) for v in control}


def spelled_out_rebuild(out, text_labels):
    """The frame as the column-by-column reconstruction builds it: all numbers
    first, then each text column turned to objects and assigned as a list."""
    numbers = np.zeros(out.shape)
    for c, label in enumerate(out.columns):
        if label not in text_labels:
            numbers[:, c] = out[label].to_numpy()
    frame = pd.DataFrame(numbers, columns=list(out.columns))
    for label in text_labels:
        frame[label] = frame[label].astype("object")
        frame.loc[:, label] = out[label].tolist()
    return frame


@pytest.mark.parametrize("kinds", [["texts", "float64"], ["str"] * 3, MIXES["everything"]])
def test_rebuilt_frame_is_the_one_built_column_by_column(rng, kinds):
    frame = random_frame(rng, kinds, 25)
    frame.index = frame.index * 3 + 1
    out = nanpunch.MNAR(mode="MAX", random_seed=2)(frame, 0.2)
    text_labels = [label for label in out.columns if out[label].dtype == object]
    assert text_labels
    assert_same_frames(out, spelled_out_rebuild(out, text_labels))


def test_rebuild_without_frame_from_blocks(rng, monkeypatch):
    # Older pandas has no such module and always builds frames column by column.
    internals = pytest.importorskip("pandas.api.internals")

    frame = random_frame(rng, MIXES["everything"], 30)
    want = nanpunch.MNAR(mode="MAX", random_seed=2)(frame, 0.2)
    monkeypatch.delattr(internals, "create_dataframe_from_blocks", raising=False)
    assert_same_frames(nanpunch.MNAR(mode="MAX", random_seed=2)(frame, 0.2), want)


def test_duplicate_labels_and_interleaved_text_columns():
    frame = pd.DataFrame([[1.0, "a", 2, "b", 3.5]] * 3, columns=[7, 7, 8, 9, 7])
    frame = frame.astype({7: object})
    out = nanpunch.MAR(mode="MAX", random_seed=0)(frame, 0.0)
    assert list(out.columns) == ["7", "7", "8", "9", "7"]
    assert out.iloc[0].tolist() == [1.0, "a", 2.0, "b", 3.5]
    assert [str(t) for t in out.dtypes] == ["float64", "object", "float64", "object", "float64"]


@pytest.mark.parametrize(
    "dtype", [np.int64, np.uint64, np.float16, np.bool_, ">i8", np.int8], ids=str
)
def test_arrays_of_other_numbers_match_item_access_with_removals(rng, dtype):
    plain_items = type("ndarray", (np.ndarray,), {})
    kind = np.dtype(dtype).kind
    if kind in "iu":
        data = big_integers(rng, np.dtype(dtype).newbyteorder("="), 400).astype(dtype)
    elif kind == "b":
        data = rng.random(400) < 0.5
    else:
        data = special_floats(rng, dtype, 400)
    data = data.reshape(40, 10)
    got = nanpunch.MNAR(mode="MIN", random_seed=3)(data, 0.3)
    want = nanpunch.MNAR(mode="MIN", random_seed=3)(data.view(plain_items), 0.3)
    assert got.dtype == want.dtype == object
    assert [repr(v) for v in got.flat] == [repr(v) for v in want.flat]


def test_floats_and_none_among_texts_keep_their_own_texts():
    # Each distinct float keeps its own text (both NaNs alike, -0.0 apart from
    # 0.0), on the object-array road and on a frame read by columns.
    nan = float("nan")
    cells = [2.5, "b", nan, None, -0.0, 0.0, -nan, 1e300, 2.5, None, "b", float("inf"), nan]
    texts = ["2.5", "b", "NaN", "None", "-0.0", "0.0", "NaN", "1e+300", "2.5", "None", "b", "inf"]
    data = np.empty((len(cells), 2), dtype=object)
    data[:, 0], data[:, 1] = range(len(cells)), cells
    generator = nanpunch.MNAR(mode="MAX", random_seed=0)
    assert generator(data, 0.0)[:, 1].tolist() == [*texts, "NaN"]
    frame = pd.DataFrame({"n": np.arange(len(cells), dtype=float), "t": data[:, 1]})
    missing = [None if t == "NaN" else t for t in texts]
    assert generator(frame, 0.0)["t"].tolist() == [*missing, None]


# -- Python code run by a cell ----------------------------------------------------


class Resizes:
    """A cell whose float conversion resizes (and so frees) the array holding it."""

    def __init__(self, shape):
        self.array = None
        self.shape = shape

    def __float__(self):
        self.array.resize(self.shape, refcheck=False)
        return 1.0


def test_cell_that_shrinks_its_array():
    cell = Resizes((1, 1))
    data = np.full((300, 2), 2.0, dtype=object)
    data[0, 0] = cell
    cell.array = data
    with pytest.raises(nanpunch.InternalError, match=r"^cant get cell \(1, 0\): IndexError"):
        nanpunch.MAR(mode="MAX", random_seed=0)(data, 0.0)


def test_cell_that_moves_its_array_reads_the_new_buffer():
    cell = Resizes((300, 3))
    data = np.full((300, 3), "x", dtype=object)
    data[0, 0] = cell
    cell.array = data
    out = nanpunch.MAR(mode="MAX", random_seed=0)(data, 0.0)
    # The grown array keeps its values; item access would read the same cells.
    assert out[:, 1].tolist() == ["x"] * 300


class Replaces:
    """A text cell whose str() lets go of a str read before it and puts new strs
    of the same size further down, where the freed memory is likely reused."""

    def __init__(self, array):
        self.array = array

    def __str__(self):
        self.array[1, 0] = None
        for r in range(3, len(self.array)):
            self.array[r, 0] = "".join(["om", "ega"])
        return "swap"


def test_text_cell_that_replaces_strs_read_before_it():
    data = np.empty((50, 1), dtype=object)
    data[:, 0] = ["".join(["al", "pha"]) for _ in range(50)]
    data[0, 0] = "first"
    data[2, 0] = Replaces(data)
    out = nanpunch.MAR(mode="MAX", random_seed=0)(data, 0.0)
    assert out[:, 0].tolist() == ["first", "alpha", "swap"] + ["omega"] * 47


class DeletesColumns:
    def __init__(self):
        self.frame = None

    def __float__(self):
        if self.frame is not None:
            frame, self.frame = self.frame, None
            del frame["b"]
            frame.pop("c")
            frame.iloc[:, 0] = 0
        return 4.0


@pytest.mark.skipif(
    int(pd.__version__.split(".")[0]) < 2,
    reason="pandas 1 hands out a frame's columns differently while one is being deleted",
)
@pytest.mark.parametrize("other", ["float64", "texts"])
def test_cell_that_deletes_columns_of_its_frame(rng, other):
    def make():
        frame = pd.DataFrame(
            {
                "a": pd.Series([DeletesColumns(), 2.0, 3.0] * 20, dtype=object),
                "b": COLUMN_KINDS[other](rng, 60),
                "c": np.arange(60.0),
            }
        )
        return frame

    frame = make()
    reference = frame.copy()
    frame["a"].iloc[0].frame = frame
    got = nanpunch.MNAR(mode="MAX", random_seed=4)(frame, 0.3)
    assert list(frame.columns) == ["a"]
    # What the frame held when the call began.
    reference["a"] = reference["a"].astype(object)
    want = nanpunch.MNAR(mode="MAX", random_seed=4)(look_alike(reference), 0.3)
    assert_same_frames(got, want)


# -- errors that must reach the caller unchanged -------------------------------------


class Custom(BaseException):
    pass


ERRORS = {
    "KeyboardInterrupt": KeyboardInterrupt("stop"),
    "SystemExit": SystemExit(3),
    "MemoryError": MemoryError("full"),
    "BaseException subclass": Custom("mine"),
}


def raising_cell(error, method):
    return type("Cell", (), {method: lambda self: (_ for _ in ()).throw(error)})()


def places(error):
    class Labels:
        def __iter__(self):
            raise error

        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise error

    float_cell = raising_cell(error, "__float__")
    str_cell = raising_cell(error, "__str__")
    return {
        "__float__ in an array": np.array([[1.0], [float_cell]], dtype=object),
        "__float__ in a frame": pd.DataFrame(
            {"a": pd.Series([1.0, float_cell], dtype=object), "b": [1, 2]}
        ),
        "__str__ after a text": np.array([["x"], [str_cell]], dtype=object),
        "__index__ of a shape": type(
            "ndarray", (), {"shape": (raising_cell(error, "__index__"), 1)}
        )(),
        "labels": type("DataFrame", (), {"columns": Labels(), "shape": (1, 1)})(),
    }


@pytest.mark.parametrize("place", list(places(None)))
@pytest.mark.parametrize("error", ERRORS.values(), ids=ERRORS.keys())
def test_errors_outside_exception_are_not_swallowed(place, error):
    data = places(error)[place]
    with pytest.raises(type(error)) as caught:
        nanpunch.MAR(mode="MAX", random_seed=0)(data, 0.0)
    assert caught.value is error


def test_interrupt_while_warning_is_not_replaced(monkeypatch):
    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt("while warning")

    monkeypatch.setattr(warnings, "showwarning", interrupt)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        with pytest.raises(KeyboardInterrupt, match="while warning"):
            nanpunch.MNAR(mode="MAX", random_seed=0)(np.ones((4, 2)), 0.99)


# -- sizes ------------------------------------------------------------------------


SIZES = {
    "rows without columns, MNAR": (
        "MNAR",
        (2**28, 0),
        "InternalError",
        "cannot sample empty range",
    ),
    # A call keeps a record per row: rows beyond memory are refused, cells
    # or no cells.
    "huge rows without columns, MNAR": (
        "MNAR",
        (10**18, 0),
        "MemoryError",
        "cannot allocate a 1000000000000000000 x 0 table",
    ),
    "huge rows without columns, BLOCK": (
        "BLOCK",
        (10**18, 0),
        "MemoryError",
        "cannot allocate a 1000000000000000000 x 0 table",
    ),
    "huge rows without columns, MAR": (
        "MAR",
        (10**18, 0),
        "MemoryError",
        "cannot allocate a 1000000000000000000 x 0 table",
    ),
    "huge columns without rows, MAR": (
        "MAR",
        (0, 10**18),
        "MemoryError",
        "cannot allocate a 0 x 1000000000000000000 table",
    ),
    "huge columns without rows, MNAR": (
        "MNAR",
        (0, 10**18),
        "MemoryError",
        "cannot allocate a 0 x 1000000000000000000 table",
    ),
    "cells beyond memory": (
        "MNAR",
        "frame",
        "MemoryError",
        "cannot allocate a 10000000000 x 10000000000 table",
    ),
}

SIZE_SCRIPT = """
import resource, sys
import numpy as np
import nanpunch

kind, shape = sys.argv[1], eval(sys.argv[2])
if shape == "frame":
    data = type("DataFrame", (), {"columns": [], "shape": (10**10, 10**10)})()
else:
    try:
        data = np.empty(shape)
    except MemoryError:  # older NumPy refuses such empty shapes itself
        print("unavailable")
        sys.exit()
# Anything near the size of the table would now fail with an empty MemoryError.
resource.setrlimit(resource.RLIMIT_AS, (2**31, 2**31))
generator = nanpunch.MNAR(mode="BLOCK", random_seed=1) if kind == "BLOCK" else getattr(
    nanpunch, kind)(random_seed=1)
try:
    generator(data, 0.3)
except BaseException as error:
    print(type(error).__name__, str(error), sep=": ")
"""


@skip_under_sanitizer
@pytest.mark.parametrize(("kind", "shape", "error", "message"), SIZES.values(), ids=SIZES.keys())
def test_sizes_are_checked_before_allocating(kind, shape, error, message):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SIZE_SCRIPT), kind, repr(shape)],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    if done.stdout.strip() == "unavailable" or "Unable to allocate 0 bytes" in done.stdout:
        pytest.skip(f"NumPy {np.__version__} makes no empty array of shape {shape}")
    assert done.stdout.strip() == f"{error}: {message}"


def count_values(monkeypatch):
    """A list that gains an item whenever a DataFrame's `values` is built
    (which boxes every number of the frame into a Python object)."""
    built = []
    values = pd.DataFrame.values
    monkeypatch.setattr(
        pd.DataFrame, "values", property(lambda f: built.append(1) or values.fget(f))
    )
    return built


@pytest.mark.parametrize(
    ("kinds", "by_columns"),
    [(MIXES["numbers and texts"], True), (MIXES["numbers and str"], True), (["Int64"] * 2, False)],
    ids=["numbers and texts", "numbers and str", "extension type"],
)
def test_which_frames_are_read_by_columns(rng, monkeypatch, kinds, by_columns):
    # Texts stored by Python or by Arrow (pandas with pyarrow) alike.
    frame = random_frame(rng, kinds, 5)
    built = count_values(monkeypatch)
    nanpunch.MNAR(mode="MAX", random_seed=0)(frame, 0.2)
    assert built == ([] if by_columns else [1])


def test_pandas_without_column_arrays_takes_the_cell_by_cell_road(rng, monkeypatch):
    frame = random_frame(rng, MIXES["numbers and str"], 20)
    want = nanpunch.MNAR(mode="MAX", random_seed=1)(frame, 0.3)
    monkeypatch.delattr(pd.DataFrame, "_iter_column_arrays")
    assert_same_frames(nanpunch.MNAR(mode="MAX", random_seed=1)(frame, 0.3), want)


# -- texts stored by Arrow ------------------------------------------------------

# Repeats, empty and non-ASCII texts, strs that spell a missing value, and
# missing cells of every spelling (each a null once stored). Short texts are
# looked up by their bytes padded to 16 and their length: texts that differ
# only in a trailing NUL, in their 8th, 15th or 16th byte, or on either side
# of 16 bytes must stay apart.
ARROW_CELLS = [
    "b",
    "a",
    "a",
    "",
    "é",
    "日本語",
    "nan",
    "<NA>",
    None,
    np.nan,
    pd.NA,
    "a\x00",
    "eight-ab",
    "eight-ac",
    "fifteen bytes!!",
    "fifteen bytes!?",
    "sixteen bytes!!!",
    "sixteen bytes!!?",
]


# Each Arrow-stored dtype with the Python-stored one of the same missing value.
ARROW_DTYPES = {
    "str": lambda pa: (
        pd.StringDtype("pyarrow", na_value=np.nan),
        pd.StringDtype("python", na_value=np.nan),
    ),
    "string[pyarrow]": lambda pa: (pd.StringDtype("pyarrow"), pd.StringDtype("python")),
    # pandas 2's texts of NaN for a missing value.
    "string[pyarrow_numpy]": lambda pa: (pd.StringDtype("pyarrow_numpy"), object),
    "ArrowDtype string": lambda pa: (pd.ArrowDtype(pa.string()), pd.StringDtype("python")),
    "ArrowDtype large_string": lambda pa: (
        pd.ArrowDtype(pa.large_string()),
        pd.StringDtype("python"),
    ),
}


def arrow_dtype(name):
    pa = pytest.importorskip("pyarrow")
    try:
        return ARROW_DTYPES[name](pa)
    except (TypeError, ValueError, AttributeError) as error:
        pytest.skip(f"pandas {pd.__version__} has no such dtype: {error}")


def arrow_text_frame(rng, rows, dtype):
    """Numbers and two text columns of `dtype`, one with a run of leading gaps,
    in two Arrow chunks, the first read from an offset."""
    n = rows + 1

    def texts():
        return pd.Series(
            [ARROW_CELLS[i] for i in rng.integers(len(ARROW_CELLS), size=n)], dtype=object
        )

    gaps = texts()
    gaps[: n // 2] = None
    frame = pd.DataFrame(
        {
            "x": special_floats(rng, np.float64, n),
            "t": texts().astype(dtype),
            "n": big_integers(rng, np.int64, n),
            "gaps": gaps.astype(dtype),
        }
    )
    half = n // 2
    frame = pd.concat([frame.iloc[:half], frame.iloc[half:]], ignore_index=True)
    return frame.iloc[1:].reset_index(drop=True)


ARROW_GENERATORS = {
    "MAR GM": lambda: nanpunch.MAR(mode="GM", random_seed=7),
    "MAR MAX": lambda: nanpunch.MAR(mode="MAX", random_seed=7),
    "MNAR GM": lambda: nanpunch.MNAR(mode="GM", random_seed=7),
    "MNAR MAX": lambda: nanpunch.MNAR(mode="MAX", random_seed=7),
    "MNAR MIN": lambda: nanpunch.MNAR(mode="MIN", random_seed=7),
    "MNAR BLOCK": lambda: nanpunch.MNAR(mode="BLOCK", random_seed=7),
    "MNAR blob": lambda: nanpunch.MNAR(mode="blob", random_seed=7),
}


@pytest.mark.parametrize("make", ARROW_GENERATORS.values(), ids=ARROW_GENERATORS.keys())
@pytest.mark.parametrize("dtype_name", ARROW_DTYPES)
def test_arrow_texts_match_python_texts_and_values(rng, monkeypatch, dtype_name, make):
    # 70,000 rows: more than one stretch of listed texts.
    dtype, python_dtype = arrow_dtype(dtype_name)
    for rows in (1, 37, 70_000):
        frame = arrow_text_frame(rng, rows, dtype)
        python = frame.astype({"t": python_dtype, "gaps": python_dtype})
        before = frame.copy()
        built = count_values(monkeypatch)
        got = outcome(make(), frame, 0.3)
        if frame["t"].notna().any() and frame["gaps"].notna().any():
            assert built == []
        for want in (outcome(make(), python, 0.3), outcome(make(), look_alike(frame), 0.3)):
            assert got[1] == want[1]
            if isinstance(want[0], str):
                assert got[0] == want[0]
            else:
                assert_same_frames(got[0], want[0])
        pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("dtype_name", ["str", "string[pyarrow]"])
@pytest.mark.parametrize("rows", [0, 5])
def test_arrow_texts_without_a_text_take_values(monkeypatch, dtype_name, rows):
    # `values` reads such a column as numbers or as texts by its na_value.
    dtype = arrow_dtype(dtype_name)[0]
    frame = pd.DataFrame(
        {"x": np.arange(rows, dtype=float), "t": pd.Series([None] * rows, dtype=dtype)}
    )
    want = nanpunch.MNAR(mode="MAX", random_seed=1)(look_alike(frame), 0.3)
    built = count_values(monkeypatch)
    got = nanpunch.MNAR(mode="MAX", random_seed=1)(frame, 0.3)
    assert built == [1]
    assert_same_frames(got, want)
