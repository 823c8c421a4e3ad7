"""Polars DataFrames in and out: same kind, names, order and dtypes; removed
cells null; the cells removed are those of the equivalent pandas frame."""

import subprocess
import sys
import warnings

import numpy as np
import pytest
from nanpunch import MAR, MNAR, InternalError

pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")

MODES = [
    (MAR, "GM"),
    (MAR, "MAX"),
    (MAR, "MIN"),
    (MNAR, "GM"),
    (MNAR, "MAX"),
    (MNAR, "MIN"),
    (MNAR, "BLOCK"),
    (MNAR, "blob"),
]
MODE_IDS = [f"{cls.__name__}-{mode}" for cls, mode in MODES]

ROWS = 80


def columns(rng, complete=False, rows=ROWS):
    """Plain Python columns, one per kind, with some missing cells (None, and
    a NaN) unless complete (GM refuses data with missing cells)."""

    def holes(values):
        return [None if rng.random() < 0.1 and not complete else v for v in values]

    floats = holes(rng.normal(size=rows).tolist())
    if not complete:
        floats[3] = float("nan")
    return {
        "x": floats,
        "n": holes(rng.integers(-50, 50, size=rows).tolist()),
        # Texts that stand for a missing value are missing cells too, unless
        # the table must be complete.
        "s": holes(
            rng.choice(
                ["pear", "apple", "fig", "", "Banana", "a label longer than twelve"]
                + ([] if complete else ["nan", "<NA>"]),
                size=rows,
            ).tolist()
        ),
        "c": holes(rng.choice(["lo", "mid", "hi"], size=rows).tolist()),
        "e": holes(rng.choice(["b", "a", "c"], size=rows).tolist()),
        "y": rng.normal(size=rows).tolist(),
        "flag": (rng.random(size=rows) < 0.5).tolist(),
    }


def polars_frame(cols):
    return pl.DataFrame(
        {
            "x": pl.Series(cols["x"], dtype=pl.Float64, nan_to_null=False),
            "n": pl.Series(cols["n"], dtype=pl.Int32),
            "s": pl.Series(cols["s"], dtype=pl.String),
            # More categories than the column uses: the unused ones get no code.
            "c": pl.Series(cols["c"], dtype=pl.Enum(["zzz", "lo", "kiwi", "mid", "hi", "aaa"])),
            "e": pl.Series(cols["e"], dtype=pl.Categorical),
            "y": cols["y"],
            "flag": cols["flag"],
        }
    )


def pandas_frame(cols):
    """The same table as pandas holds it: NaN for every missing cell, texts
    in object columns."""

    def texts(values):
        return pd.Series([np.nan if v is None else v for v in values], dtype=object)

    return pd.DataFrame(
        {
            "x": [np.nan if v is None else v for v in cols["x"]],
            "n": [np.nan if v is None else float(v) for v in cols["n"]],
            "s": texts(cols["s"]),
            "c": texts(cols["c"]),
            "e": texts(cols["e"]),
            "y": cols["y"],
            "flag": cols["flag"],
        }
    )


def missing(frame):
    """Null, NaN or a text that stands for a missing value, per cell, as a
    NumPy boolean array: what pandas holds as NaN after a call (a polars
    frame keeps such a text as it was)."""

    def cells(series):
        found = series.is_null().to_numpy()
        if series.dtype.is_float():
            found |= series.is_nan().fill_null(False).to_numpy()
        if series.dtype == pl.String:
            found |= series.is_in(["nan", "NaN", "<NA>"]).fill_null(False).to_numpy()
        return found

    return np.column_stack([cells(frame[name]) for name in frame.columns])


def call(generator, data, rate):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return generator(data, rate)


@pytest.mark.parametrize(("cls", "mode"), MODES, ids=MODE_IDS)
def test_same_cells_as_pandas_and_everything_else_kept(rng, cls, mode):
    cols = columns(rng, complete=mode == "GM")
    frame = polars_frame(cols)
    before = frame.clone()
    out = call(cls(mode=mode, random_seed=11), frame, 0.3)
    expected = call(cls(mode=mode, random_seed=11), pandas_frame(cols), 0.3)

    assert type(out) is pl.DataFrame
    assert out.schema == frame.schema
    assert frame.equals(before)
    np.testing.assert_array_equal(missing(out), expected.isna().to_numpy())
    # Removed cells are null; a NaN stays a NaN; nulls stay null; every other
    # cell keeps its value.
    if mode != "GM":
        assert np.isnan(out["x"][3])
    for name in frame.columns:
        was_null = frame[name].is_null()
        assert out[name].filter(was_null).is_null().all()
        kept = out[name].is_not_null()
        assert out[name].filter(kept).equals(frame[name].filter(kept), null_equal=True)
    assert missing(out).sum() > missing(frame).sum()


# 3000 rows span several of the tiles a frame is read in, so a tile starts
# inside a chunk (read in place) and another straddles two chunks; MAX, which
# follows the values, is held to the pandas road, which reads them otherwise.
@pytest.mark.parametrize("rows", [ROWS, 3000])
def test_chunked_and_sliced_frames_give_the_contiguous_result(rng, rows):
    cols = columns(rng, rows=rows)
    whole = polars_frame(cols)
    # Chunks that start mid-byte of the validity bitmaps, and a slice with an
    # offset into its buffers.
    cuts = [0, 13, rows // 2 + 3, rows]
    chunked = pl.concat([whole.slice(a, b - a) for a, b in zip(cuts, cuts[1:])], rechunk=False)
    assert chunked.n_chunks() == 3
    sliced = whole.slice(5, rows - 19)
    for frame, reference in [(chunked, whole), (sliced, sliced.clone())]:
        got = call(MNAR(mode="blob", random_seed=4), frame, 0.25)
        want = call(MNAR(mode="blob", random_seed=4), reference.rechunk(), 0.25)
        assert got.equals(want, null_equal=True)
    for frame in [whole, chunked]:
        got = call(MNAR(mode="MAX", random_seed=4), frame, 0.25)
        want = call(MNAR(mode="MAX", random_seed=4), pandas_frame(cols), 0.25)
        np.testing.assert_array_equal(missing(got), want.isna().to_numpy())


def test_a_large_frame_gives_the_cells_of_pandas(rng):
    # A matrix of over 32 MB, whose pages are touched ahead of the writing.
    rows = 400_000
    numbers = rng.normal(size=(rows, 10))
    words = np.array([f"word{i}" for i in range(50)])[rng.integers(0, 50, size=rows)]
    frame = pl.DataFrame({f"c{i}": numbers[:, i] for i in range(10)}).with_columns(
        pl.Series("t", words)
    )
    pandas = pd.DataFrame({f"c{i}": numbers[:, i] for i in range(10)})
    pandas["t"] = pd.Series(words, dtype=object)
    got = call(MNAR(mode="MAX", random_seed=2), frame, 0.2)
    want = call(MNAR(mode="MAX", random_seed=2), pandas, 0.2)
    np.testing.assert_array_equal(missing(got), want.isna().to_numpy())


@pytest.mark.parametrize(
    "dtype",
    [
        pl.Int8,
        pl.UInt64,
        pl.Float32,
        pl.Float16,
        pl.Date,
        pl.Datetime("ns", "UTC"),
        pl.Time,
        pl.Duration("ms"),
        pl.Null,
    ],
    ids=str,
)
def test_other_dtypes_come_back_as_they_were(dtype):
    values = pl.Series("v", [1, 2, None, 4, 5, 6, 7, 8])
    values = pl.Series("v", [None] * 8) if dtype == pl.Null else values.cast(dtype)
    frame = pl.DataFrame({"v": values, "w": [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0]})
    out = call(MNAR(mode="MAX", random_seed=3), frame, 0.4)
    assert out.schema == frame.schema
    kept = out["v"].is_not_null()
    assert out["v"].filter(kept).equals(frame["v"].filter(kept))
    assert out["v"][2] is None


@pytest.mark.parametrize(
    ("dtype", "shown"),
    [
        (pl.List(pl.Int64), "List"),
        (pl.Struct({"a": pl.Int64}), "Struct"),
        (pl.Object, "Object"),
        (pl.Binary, "Binary"),
        (pl.Decimal(10, 2), "Decimal"),
    ],
    ids=lambda v: str(v),
)
def test_unsupported_column_is_a_type_error_naming_it(dtype, shown):
    frame = pl.DataFrame({"ok": [1.0, 2.0, 3.0], "odd one": pl.Series([None] * 3, dtype=dtype)})
    with pytest.raises(TypeError, match=rf"column 'odd one' has the dtype {shown}"):
        MNAR(mode="MAX")(frame, 0.2)


class _BrokenSeries:
    name = "broken"

    def __init__(self, export):
        self._export = export

    def __arrow_c_stream__(self, requested_schema=None):
        return self._export()


def _raise():
    raise RuntimeError("no export")


@pytest.mark.parametrize(
    ("export", "match"),
    [
        (_raise, "column 'broken' could not be exported: RuntimeError: no export"),
        (lambda: "text", "column 'broken' could not be exported: __arrow_c_stream__ gave str"),
    ],
    ids=["raises", "no-capsule"],
)
def test_a_column_that_cannot_be_exported_is_a_type_error_naming_it(export, match):
    frame_type = type(
        "DataFrame",
        (),
        {"__module__": "polars.fake", "get_columns": lambda self: [_BrokenSeries(export)]},
    )
    with pytest.raises(TypeError, match=match):
        MNAR(mode="MAX")(frame_type(), 0.2)


def test_other_polars_objects_keep_the_unsupported_type_error():
    with pytest.raises(TypeError, match="Unsupported type: 'Series'"):
        MNAR()(pl.Series([1.0, 2.0]), 0.2)
    with pytest.raises(TypeError, match="Unsupported type: 'LazyFrame'"):
        MNAR()(pl.DataFrame({"a": [1.0]}).lazy(), 0.2)


def test_pyarrow_table_takes_the_polars_road(rng):
    pa = pytest.importorskip("pyarrow")
    cols = columns(rng)
    frame = polars_frame(cols)
    table = pa.table(
        {
            "x": pa.array(cols["x"], type=pa.float64()),
            "n": pa.array(cols["n"], type=pa.int32()),
            "s": pa.array(cols["s"], type=pa.string()),
            "c": pa.array(cols["c"]).dictionary_encode(),
            "e": pa.array(cols["e"], type=pa.large_string()),
            "y": cols["y"],
            "flag": cols["flag"],
        },
        metadata={"source": "test"},
    )
    # In two chunks, the second starting mid-byte.
    table = pa.concat_tables([table.slice(0, 21), table.slice(21)])
    out = call(MNAR(mode="MIN", random_seed=8), table, 0.3)
    want = call(MNAR(mode="MIN", random_seed=8), frame, 0.3)

    assert type(out) is pa.Table
    assert out.schema.equals(table.schema, check_metadata=True)
    for name in table.column_names:
        assert out[name].is_null().to_pylist() == want[name].is_null().to_list(), name
    with pytest.raises(TypeError, match="column 'l' has the dtype list<item: int64>"):
        MNAR(mode="MAX")(pa.table({"l": [[1], [2]]}), 0.2)


def test_pyarrow_table_keeps_its_field_metadata(rng):
    pa = pytest.importorskip("pyarrow")
    fields = [
        pa.field("x", pa.float64(), metadata={"unit": "m"}),
        pa.field("s", pa.string(), metadata={"source": "survey"}),
        pa.field("y", pa.float64()),
    ]
    cells = [rng.normal(size=40), rng.choice(["a", "b"], size=40), rng.normal(size=40)]
    table = pa.Table.from_arrays(cells, schema=pa.schema(fields, metadata={"t": "1"}))
    out = call(MNAR(mode="MAX", random_seed=2), table, 0.3)
    assert out.schema.equals(table.schema, check_metadata=True)


def test_pyarrow_table_without_columns_keeps_its_rows():
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"a": [1.0, 2.0, 3.0]}).drop_columns(["a"])
    # As for the same empty-width array: no guard cell to keep in a row.
    for data in (np.ones((3, 0)), table):
        with pytest.raises(InternalError, match="cannot sample empty range"):
            call(MNAR(mode="MAX", random_seed=2), data, 0.3)


def test_polars_is_not_imported_for_arrays_and_pandas_frames():
    script = (
        "import sys, numpy as np, pandas as pd, nanpunch\n"
        "g = nanpunch.MNAR(mode='MAX', random_seed=1)\n"
        "g(np.ones((4, 2)), 0.2); g(pd.DataFrame({'a': ['x', 'y', 'x', 'z']}), 0.2)\n"
        "print('polars' in sys.modules)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=120
    )
    assert done.stdout.strip() == "False"


def test_result_does_not_depend_on_the_thread_count(run_with_threads):
    # Large enough for the conversion to take its page faults ahead of the
    # writers, on one thread or several.
    script = (
        "import hashlib, numpy as np, polars as pl, nanpunch\n"
        "rng = np.random.default_rng(5)\n"
        "n = 420_000\n"
        "frame = pl.DataFrame({f'c{i}': rng.normal(size=n) for i in range(9)}).with_columns(\n"
        "    pl.Series('t', rng.choice(['a', 'b', 'c'], size=n)))\n"
        "out = nanpunch.MNAR(mode='MIN', random_seed=3)(frame, 0.2)\n"
        "mask = np.column_stack([out[c].is_null().to_numpy() for c in out.columns])\n"
        "print(hashlib.sha256(mask.tobytes()).hexdigest(), mask.sum())\n"
    )
    assert run_with_threads(script, "1") == run_with_threads(script, "2")
