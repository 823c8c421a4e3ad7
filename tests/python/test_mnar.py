"""MNAR calls, compared cell for cell with the Python model in models.py: the
value-driven passes (GM, MAX, MIN), the block and blob patterns, the worked
examples, the calls that cannot reach their target, and the result's kind."""

import math
import re

import numpy as np
import pytest
from calls import assert_same, run
from hypothesis import given, reject, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from interpreter import pandas_or_skip, under_sanitizer
from models import (
    COUNT_MAX,
    MNARModel,
    Source,
    TooExpensive,
    fix,
    plan_blobs,
    rate_warning,
    shortfall_warning,
)
from nanpunch import MNAR

NAN = float("nan")
MODES = ["GM", "MAX", "MIN", "BLOCK", "BLOB"]


def compare_calls(kwargs, seed, data, rates, max_streak=None):
    """Calls one object and its model in step on the same data."""
    generator = MNAR(random_seed=seed, **kwargs)
    model = MNARModel(seed=seed, max_streak=max_streak, **kwargs)
    original = data.copy()
    for rate in rates:
        try:
            expected = model(data, rate)
        except TooExpensive:
            reject()
        assert_same(run(generator, data, rate), expected)
        np.testing.assert_array_equal(data.view(np.uint64), original.view(np.uint64))
    return model


def new_nan(result, data):
    mask = np.isnan(result) & ~np.isnan(data)
    assert np.array_equal(result[~mask], data[~mask], equal_nan=True), "only NaN is added"
    return mask


def first_guards(seed, rows, cols, mode):
    """The guard columns of the first call on an object built with `seed`:
    they are the call's first draws."""
    return fix(rows, cols, Source(seed), mode)


def integer_table(rng, rows, cols, high=1000):
    return rng.integers(0, high, size=(rows, cols)).astype(float)


# --- model comparison ----------------------------------------------------------------

SPECIAL_VALUES = [NAN, -NAN, math.inf, -math.inf, -0.0, 0.0]
# Small integers give many exact ties; the others give distances to a sample
# that round to equal values, or overflow to infinity.
ELEMENTS = st.integers(-4, 4).map(float) | st.sampled_from(
    [0.1, 0.2, 0.3, 0.7, 1e16, 1e16 + 2, 1e200, -1e200, 5e-324]
)


@st.composite
def tables(draw, rows=None, cols=None, specials=4):
    rows = draw(st.sampled_from([5, 1, 2, 3, 4, 7, 9, 0]) if rows is None else rows)
    cols = draw(st.sampled_from([4, 2, 3, 5, 6, 1, 0]) if cols is None else cols)
    data = draw(hnp.arrays(np.float64, (rows, cols), elements=ELEMENTS))
    if rows and cols:
        cells = st.tuples(
            st.integers(0, rows - 1), st.integers(0, cols - 1), st.sampled_from(SPECIAL_VALUES)
        )
        for r, c, value in draw(st.lists(cells, max_size=specials)):
            data[r, c] = value
    return data


BLOCK_SIZES = [None, (1.0, 1.0), (0.25, 1.0), (0.0, 0.0), (1.5, 0.2), (NAN, math.inf), (-1, 0.3)]


@st.composite
def configurations(draw):
    mode = draw(st.sampled_from(["GM", "MAX", "MIN", "BLOCK"]))
    kwargs = {
        "mode": mode,
        "max_missing_per_column": draw(
            st.sampled_from([0.8, 0.8, 0.5, 1.0, 0.8, 1.5, 0.0, -0.5, math.inf, NAN])
        ),
    }
    if mode == "GM":
        kwargs["mean"] = draw(st.sampled_from([None, 0.0, 0.25, 0.5, 0.9, 1.0, 1.7, -0.5, NAN]))
        kwargs["variance"] = draw(st.sampled_from([None, 0.0, 0.1, 0.5, 3.0]))
    if mode == "BLOCK":
        kwargs["block_size"] = draw(st.sampled_from(BLOCK_SIZES))
    return kwargs


RATES = st.sampled_from([0.25, 0.05, 0.1, 0.4, 0.6, 0.9, 1.0, 0.0, -0.1, NAN])


@settings(max_examples=250)
@given(
    kwargs=configurations(),
    seed=st.integers(0, 2**64 - 1),
    data=tables(),
    rates=st.lists(RATES, min_size=2, max_size=2),
)
def test_values_and_blocks_match_the_model(kwargs, seed, data, rates):
    compare_calls(kwargs, seed, data, rates)


@settings(max_examples=60)
@given(
    n_blobs=st.sampled_from([None, 1, 2, 5]),
    m=st.sampled_from([0.8, 0.5, 1.0]),
    seed=st.integers(0, 2**64 - 1),
    # At least as many columns as rows: a ring search then reaches every
    # row, so a blob only stalls when its point draws keep failing.
    data=st.integers(6, 12).flatmap(
        lambda cols: tables(rows=st.integers(1, cols), cols=st.just(cols), specials=6)
    ),
    rates=st.lists(st.sampled_from([0.1, 0.3, 0.6, 1.0, 0.0]), min_size=2, max_size=2),
)
def test_blobs_match_the_model(n_blobs, m, seed, data, rates):
    # Within a blob the order of the cells is not reproducible, but the set
    # is, and so is the result. Examples whose blobs would stall are left
    # out: the model would need the extension's whole patience to follow.
    kwargs = {"mode": "BLOB", "n_blobs": n_blobs, "max_missing_per_column": m}
    compare_calls(kwargs, seed, data, rates, max_streak=2000)


def ties(rng):
    return integer_table(rng, 12, 5, high=3)


def signed_zeros(rng):
    return rng.choice([-0.0, 0.0, 1.0, -1.0], size=(10, 4))


def nan_present(rng):
    data = integer_table(rng, 12, 5)
    data[rng.random(data.shape) < 0.2] = NAN
    data[0, 1] = -NAN
    return data


def halfway(rng):
    # Each column holds 1 ... 8: the median 4.5 lies halfway between 4 and 5.
    return np.column_stack([rng.permutation(8) + 1.0 for _ in range(4)])


def long_mixed(rng, nan=0.0):
    # Enough rows for a column to lose many cells over the passes, with
    # duplicates, signed zeros, rounding-level ties and overflowing distances.
    pool = [-0.0, 0.0, 0.1, 0.2, 0.3, 1.0, 2.0, 2.0, 3.5, 1e16, 1e16 + 2, 1e200, -1e200, -7.0]
    data = rng.choice(pool, size=(120, 5)) + rng.integers(0, 2, size=(120, 5)) * 0.5
    data[rng.random(data.shape) < nan] = NAN
    return data


def unbounded(rng):
    # Infinite ranges: GM samples are infinite and compared literally.
    data = integer_table(rng, 10, 4)
    data[[1, 4, 7, 0], [0, 1, 2, 3]] = [math.inf, -math.inf, math.inf, 1e308]
    return data


def one_row(rng):
    return integer_table(rng, 1, 9, high=5)


SCENARIOS = {
    "ties-MAX": (ties, {"mode": "MAX"}),
    "ties-MIN": (ties, {"mode": "MIN"}),
    "ties-GM": (ties, {"variance": 0.4}),
    "signed-zeros-MAX": (signed_zeros, {"mode": "MAX"}),
    "signed-zeros-MIN": (signed_zeros, {"mode": "MIN"}),
    "signed-zeros-GM": (signed_zeros, {"mean": 0.5}),
    "nan-MAX": (nan_present, {"mode": "MAX"}),
    "nan-MIN": (nan_present, {"mode": "MIN"}),
    "nan-BLOCK": (nan_present, {"mode": "BLOCK"}),
    "halfway-GM": (halfway, {}),
    "quantile-past-the-end-GM": (lambda rng: integer_table(rng, 7, 4), {"mean": 1.0}),
    "wide-GM": (lambda rng: integer_table(rng, 30, 9), {"variance": 0.3, "mean": 0.2}),
    "unbounded-GM": (unbounded, {"variance": 0.5}),
    "long-GM": (long_mixed, {"variance": 1e-17}),
    "long-GM-median": (long_mixed, {}),
    "long-MAX": (lambda rng: long_mixed(rng, 0.1), {"mode": "MAX"}),
    "long-MIN": (lambda rng: long_mixed(rng, 0.1), {"mode": "MIN"}),
    "one-row-MAX": (one_row, {"mode": "MAX", "max_missing_per_column": 1.0}),
    "one-row-GM": (one_row, {"max_missing_per_column": 1.0}),
    "one-row-BLOCK": (one_row, {"mode": "BLOCK", "max_missing_per_column": 1.0}),
    "one-row-BLOB": (one_row, {"mode": "BLOB", "max_missing_per_column": 1.0}),
    "full-BLOCK": (lambda rng: integer_table(rng, 8, 6), {"mode": "block", "block_size": (1, 1)}),
    "thin-BLOCK": (lambda rng: integer_table(rng, 9, 7), {"mode": "BLOCK", "block_size": (0.1, 1)}),
    "nan-BLOB": (lambda rng: nan_present(rng)[:8].T.copy(), {"mode": "blob", "n_blobs": 4}),
    "wide-BLOB": (lambda rng: integer_table(rng, 9, 25), {"mode": "BLOB"}),
}


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_scenarios_match_the_model(scenario, seed):
    make, kwargs = SCENARIOS[scenario]
    data = make(np.random.default_rng(seed))
    generator = MNAR(random_seed=seed, **kwargs)
    model = MNARModel(seed=seed, max_streak=2000, **kwargs)
    for rate in (0.3, 0.6):
        assert_same(run(generator, data, rate), model(data, rate))


# --- properties seen through the guard columns ----------------------------------------


@pytest.mark.parametrize("mode", MODES)
@given(
    data=hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=15),
        elements=st.floats(-1e6, 1e6) | st.just(NAN),
    ),
    rate=st.floats(0, 1),
    m=st.sampled_from([0.8, 1.0, 2.0]),
    seed=st.integers(0, 2**64 - 1),
)
def test_guard_cells_and_missing_cells_are_never_chosen(mode, data, rate, m, seed):
    rows, cols = data.shape
    guards = first_guards(seed, rows, cols, mode)
    original = data.copy()
    result, failure, messages = run(
        MNAR(mode=mode, max_missing_per_column=m, random_seed=seed), data, rate
    )
    np.testing.assert_array_equal(data.view(np.uint64), original.view(np.uint64))
    if failure is not None:
        # GM samples from a column holding NaN are NaN.
        assert (mode, failure) == ("GM", "Sample is nan")
        assert np.isnan(data).any()
        return
    limit = m - m / cols
    expected = []
    if rate > limit:
        expected, rate = [rate_warning(limit)], limit
    target = max(0, math.ceil(rows * cols * rate))
    mask = new_nan(result, data)
    assert not any(mask[r, guards[r]] for r in range(rows))
    eligible = ~np.isnan(data)
    eligible[np.arange(rows), guards] = False
    removed = int(mask.sum())
    if mode == "BLOB":
        assert messages[: len(expected)] == expected
        assert len(messages) <= len(expected) + 1
        return
    if removed < target:
        # Short only when nothing eligible is left.
        expected.append(shortfall_warning(removed, target))
        assert not (eligible & ~mask).any()
    else:
        assert removed == target
    assert messages == expected


# --- worked examples ---------------------------------------------------------------


def test_three_by_two_example():
    # Limit 0.4, target ceil(6 x 0.3) = 2, and 2 remaining cells are not
    # fewer than 2 columns: one pass over both columns. Rows 1 and 2 guard
    # column 0, row 0 guards column 1.
    seed = next(s for s in range(1000) if first_guards(s, 3, 2, "MAX") == [1, 0, 0])
    data = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]])
    for mode, cells in [("MAX", {(0, 0), (1, 1)}), ("MIN", {(0, 0), (2, 1)})]:
        result, failure, messages = run(MNAR(mode=mode, random_seed=seed), data, 0.3)
        assert (failure, messages) == (None, [])
        assert set(zip(*np.nonzero(new_nan(result, data)))) == cells


@pytest.mark.parametrize(
    ("shape", "block_size", "first_limits"),
    [
        ((10, 10), (0.5, 0.5), (5, 4)),
        # One row: the height limit 0 wraps at the first decrease.
        ((1, 12), (0.5, 0.5), (6, COUNT_MAX)),
        ((6, 8), (1, 1), (8, 5)),
    ],
    ids=["10x10", "one-row", "whole"],
)
def test_block_limits(shape, block_size, first_limits):
    rows, cols = shape
    data = integer_table(np.random.default_rng(1), rows, cols)
    data[0, 2] = NAN
    decreases = redraws = 0
    for seed in range(4):
        kwargs = {"mode": "BLOCK", "block_size": block_size, "max_missing_per_column": 1.0}
        model = compare_calls(kwargs, seed, data, [0.45])
        assert model.blocks
        for tries in model.blocks:
            assert tries[0][:2] == first_limits
            for before, after in zip(tries, tries[1:]):
                width_limit, height_limit, *_, outcome = before
                if outcome == "conflict":
                    decreases += 1
                    step = ((width_limit - 1) & COUNT_MAX, (height_limit - 1) & COUNT_MAX)
                else:
                    assert outcome == "too large"
                    redraws += 1
                    step = (width_limit, height_limit)
                assert after[:2] == step
            for width_limit, height_limit, c0, r0, w, h, _ in tries:
                assert 1 <= w <= max(1, min(cols - c0, width_limit))
                assert 1 <= h <= max(1, min(rows - r0, height_limit))
            assert tries[-1][-1] == "accepted"
    assert decreases
    assert redraws


@pytest.mark.parametrize("seed", range(3))
def test_a_single_blob_takes_the_whole_remainder(rng, seed):
    data = integer_table(rng, 10, 20)
    model = compare_calls({"mode": "BLOB", "n_blobs": 1}, seed, data, [0.3])
    ((_, _, size, cells),) = model.blobs
    assert size == len(cells) == 60
    result = MNAR(mode="BLOB", n_blobs=1, random_seed=seed)(data, 0.3)
    # A blob's cells are distinct, so a complete table loses exactly 60.
    assert new_nan(result, data).sum() == 60


def test_blob_counted_total_reaches_the_target(rng):
    data = integer_table(rng, 8, 16)
    target = math.ceil(8 * 16 * 0.4)
    shared = 0
    for seed in range(8):
        model = compare_calls({"mode": "BLOB", "n_blobs": 4}, seed, data, [0.4])
        sizes = [size for _, _, size, _ in model.blobs]
        counted = sum(len(cells) for *_, cells in model.blobs)
        assert sum(sizes) >= target
        assert counted == sum(sizes)
        newly = len({cell for *_, cells in model.blobs for cell in cells})
        shared += counted - newly
    # Blobs overlap: fewer new cells than counted.
    assert shared > 0


# --- calls that cannot reach their target ------------------------------------------


def no_eligible_cell(mode, seed):
    # Every cell outside the guard cells already missing.
    data = integer_table(np.random.default_rng(seed), 5, 4)
    guards = first_guards(seed, 5, 4, mode)
    keep = data[np.arange(5), guards]
    data[:] = NAN
    data[np.arange(5), guards] = keep
    return data


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "make",
    [no_eligible_cell, lambda mode, seed: np.full((5, 4), NAN)],
    ids=["outside-guards-missing", "all-missing"],
)
def test_nothing_eligible_stops_at_once(mode, make):
    # Target ceil(20 x 0.3) = 6; GM does not even draw a (NaN) sample.
    data = make(mode, 3)
    with pytest.warns(UserWarning, match=re.escape(shortfall_warning(0, 6))):
        result = MNAR(mode=mode, random_seed=3)(data, 0.3)
    np.testing.assert_array_equal(result.view(np.uint64), data.view(np.uint64))


@pytest.mark.parametrize(
    "kwargs",
    [
        {"mode": "GM"},
        {"mode": "MAX"},
        {"mode": "MIN"},
        {"mode": "BLOCK"},
        {"mode": "BLOB", "n_blobs": 1},
    ],
    ids=["GM", "MAX", "MIN", "BLOCK", "BLOB"],
)
def test_cap_above_one_takes_every_eligible_cell(rng, kwargs):
    # Cap 3 on three columns: limit 2, target 12, but 4 of the 12 cells are
    # guard cells.
    data = integer_table(rng, 4, 3)
    with pytest.warns(UserWarning, match=re.escape(shortfall_warning(8, 12))):
        result = MNAR(max_missing_per_column=3, random_seed=4, **kwargs)(data, 1.0)
    assert new_nan(result, data).sum() == 8


def test_no_blobs_remove_nothing(rng):
    data = integer_table(rng, 6, 5)
    with pytest.warns(UserWarning, match=re.escape(shortfall_warning(0, 9))):
        result = MNAR(mode="BLOB", n_blobs=0, random_seed=5)(data, 0.3)
    np.testing.assert_array_equal(result, data)


@pytest.mark.parametrize("seed", range(4))
def test_blob_larger_than_its_reach_is_given_up(seed):
    # Two by two with limit 2.5: a single blob of 4 cells, of which only the
    # 2 cells outside the guard cells can ever be taken.
    data = np.array([[1.0, 2.0], [3.0, 4.0]])
    generator = MNAR(mode="BLOB", n_blobs=1, max_missing_per_column=5, random_seed=seed)
    with pytest.warns(UserWarning, match=r"^Only [012] of 4 cells could be removed") as caught:
        result = generator(data, 0.99)
    (message,) = [str(w.message) for w in caught]
    assert message == shortfall_warning(int(new_nan(result, data).sum()), 4)


def test_a_blob_given_up_is_not_a_shortfall_when_the_others_reach_the_target():
    # Two by two with both rows guarding column 0: target ceil(4 x 0.4) = 2.
    # A blob centred on column 0 cannot leave it (column spread 0.1) and is
    # given up empty; blobs on column 1 take both of its cells.
    def fits(seed):
        source = Source(seed)
        if fix(2, 2, source, "BLOB") != [0, 0]:
            return False
        blobs = plan_blobs(source, 2, 2, 3, 2)
        stuck = any(column == 0 and size > 0 for column, _, size, _ in blobs)
        return stuck and sum(size for column, _, size, _ in blobs if column == 1) >= 2

    seed = next(s for s in range(10000) if fits(s))
    data = np.array([[1.0, 2.0], [3.0, 4.0]])
    result, failure, messages = run(MNAR(mode="BLOB", random_seed=seed), data, 0.4)
    assert (failure, messages) == (None, [])
    assert set(zip(*np.nonzero(new_nan(result, data)))) == {(0, 1), (1, 1)}


# --- kinds, failures and the stream --------------------------------------------------


def test_result_kinds(rng):
    data = integer_table(rng, 6, 4)
    expected = MNAR(mode="MIN", random_seed=6)(data, 0.4)
    assert type(expected) is np.ndarray
    assert expected.dtype == np.float64
    mask = np.isnan(expected)
    assert mask.sum() == 10

    ints = data.astype(np.int32)
    out = MNAR(mode="MIN", random_seed=6)(ints, 0.4)
    assert out.dtype == object
    assert out.shape == data.shape
    assert all(type(v) is float for v in out.flat)
    np.testing.assert_array_equal(np.isnan(out.astype(float)), mask)

    # A text column whose texts sort like column 1's values is encoded as
    # their ranks; rank the numbers likewise and the same cells go.
    order = np.argsort(np.argsort(data[:, 1], kind="stable"), kind="stable")
    texts = [f"t{rank:02d}" for rank in order]
    pd = pandas_or_skip()
    frame = pd.DataFrame(
        {"a": data[:, 0], "t": texts, "c": data[:, 2], "d": data[:, 3].astype(int)},
        index=list("uvwxyz"),
    )
    before = frame.copy()
    ranked = data.copy()
    ranked[:, 1] = order
    mask = np.isnan(MNAR(mode="MIN", random_seed=6)(ranked, 0.4))
    out = MNAR(mode="MIN", random_seed=6)(frame, 0.4)
    pd.testing.assert_frame_equal(frame, before)
    assert type(out) is pd.DataFrame
    assert list(out.columns) == ["a", "t", "c", "d"]
    assert list(out.index) == list(range(6))
    assert list(out.dtypes) == [np.float64, object, np.float64, np.float64]
    np.testing.assert_array_equal(out["t"].isna().to_numpy(), mask[:, 1])
    kept = ~mask[:, 1]
    assert list(out["t"][kept]) == [t for t, k in zip(texts, kept) if k]
    np.testing.assert_array_equal(out.drop(columns="t").isna().to_numpy(), mask[:, [0, 2, 3]])


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("rate", [0.0, -0.5, NAN])
def test_nothing_to_remove_still_draws_the_guards(rng, mode, rate):
    data = integer_table(rng, 8, 5)
    if mode != "GM":
        data[2, 1] = -NAN
    generator = MNAR(mode=mode, random_seed=7)
    model = MNARModel(mode=mode, seed=7)
    result, failure, messages = run(generator, data, rate)
    assert (failure, messages) == (None, [])
    assert result is not data
    np.testing.assert_array_equal(result.view(np.uint64), data.view(np.uint64))
    model(data, rate)
    second = run(generator, data, 0.3)
    assert_same(second, model(data, 0.3))
    first = MNAR(mode=mode, random_seed=7)(data, 0.3)
    assert not np.array_equal(second[0], first, equal_nan=True)


def test_gm_sample_from_a_column_holding_nan(rng):
    data = integer_table(rng, 6, 3)
    data[[0, 2, 4], [0, 1, 2]] = NAN
    original = data.copy()
    generator = MNAR(random_seed=8)
    for _ in range(2):
        assert run(generator, data, 0.3) == (None, "Sample is nan", [])
    np.testing.assert_array_equal(data, original)
    assert repr(generator) == "MNAR[0.5]"
    # MAX only skips the missing cells.
    assert run(MNAR(mode="MAX", random_seed=8), data, 0.3)[1] is None


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("shape", "fails"),
    [((3, 0), set(MODES)), ((0, 0), {"BLOCK"}), ((0, 3), set())],
    ids=["no-columns", "empty", "no-rows"],
)
def test_tables_without_cells(mode, shape, fails):
    # A table without columns has the limit m - m / 0 = -inf. Guard columns
    # are drawn per row, and once in BLOCK mode even without rows.
    data = np.empty(shape)
    result, failure, messages = run(MNAR(mode=mode, random_seed=9), data, 0.3)
    assert messages == ([rate_warning(-math.inf)] if shape[1] == 0 else [])
    if mode in fails:
        assert (result, failure) == (None, "cannot sample empty range")
    else:
        assert failure is None
        assert result.shape == shape


# --- threads -------------------------------------------------------------------------

THREAD_RUN = """
import hashlib, warnings
import numpy as np
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nanpunch
data = np.random.default_rng(3).integers(0, 1000, size=(1200, 40)).astype(float)
holey = data.copy()
holey[np.random.default_rng(4).random(data.shape) < 0.05] = np.nan
# An infinite value per column: GM samples are infinite too.
unbounded = data.copy()
unbounded[np.arange(40) * 7, np.arange(40)] = np.inf
modes = [
    ("GM", {"variance": 0.2}), ("MAX", {}), ("MIN", {}),
    ("BLOCK", {"block_size": (0.3, 0.05)}), ("BLOB", {"n_blobs": 6}),
]
for mode, extra in modes:
    for table in (data, holey, unbounded):
        generator = nanpunch.MNAR(mode=mode, random_seed=9, **extra)
        for rate in (0.3, 0.02):
            try:
                out = hashlib.sha256(generator(table, rate).tobytes()).hexdigest()
            except nanpunch.InternalError as error:
                out = str(error)
            print(mode, out)
"""


def test_results_do_not_depend_on_the_thread_count(run_with_threads):
    # Passes that scan all 40 columns of 1200 rows (infinite GM samples) are
    # split over the pool; blobs always grow on it.
    outputs = [run_with_threads(THREAD_RUN, threads) for threads in ("1", "4")]
    assert outputs[0] == outputs[1]
    lines = outputs[0].splitlines()
    assert lines.count("GM Sample is nan") == 2
    assert len(set(lines)) == 29


TALL_RUN = """
import hashlib, warnings
import numpy as np
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nanpunch
rng = np.random.default_rng(8)
data = np.round(rng.standard_normal((140_000, 3)), 2)
holey = data.copy()
holey[rng.random(data.shape) < 0.01] = np.nan
# GM refuses data holding NaN, so it runs on the complete table.
for kwargs, table in (({"mode": "MAX"}, holey), ({"mode": "MIN"}, holey), ({}, data),
                      ({"variance": 0.3}, data)):
    generator = nanpunch.MNAR(random_seed=5, **kwargs)
    print(hashlib.sha256(generator(table, 0.25).tobytes()).hexdigest())
"""


def test_tall_tables_do_not_depend_on_the_thread_count(run_with_threads):
    # Eligible cells are counted over stretches of rows split across the
    # pool, and columns resolve on it; rounded values give long runs of ties.
    outputs = [run_with_threads(TALL_RUN, threads) for threads in ("1", "2", "5")]
    assert outputs[0] == outputs[1] == outputs[2]


@pytest.mark.parametrize(
    "n_blobs",
    [
        pytest.param(
            2**40,
            id="beyond-memory",
            marks=pytest.mark.skipif(
                under_sanitizer, reason="AddressSanitizer aborts on an allocation this large"
            ),
        ),
        pytest.param(2**62, id="beyond-any-vector"),
    ],
)
def test_more_blobs_than_memory_holds_fail_with_a_message(n_blobs):
    generator = MNAR(mode="blob", n_blobs=n_blobs, random_seed=1)
    with pytest.raises(MemoryError, match="not enough memory"):
        generator(np.ones((4, 3)), 0.3)
