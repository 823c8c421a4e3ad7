"""MAR calls, compared cell for cell with the Python model in models.py, plus
the worked examples that pin counts, warnings and failures."""

import math
import os
import subprocess
import sys
import warnings

import nanpunch
import numpy as np
import pytest
from calls import assert_same, run
from hypothesis import given, reject, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from interpreter import skip_under_sanitizer
from models import MARModel, rate_warning, shortfall_warning
from nanpunch import MAR

NAN = float("nan")


def compare_calls(kwargs, seed, data, rates):
    """Calls one object and its model in step; rejects the example when a
    driver choice rested on a rounding-level tie of correlations."""
    generator = MAR(random_seed=seed, **kwargs)
    model = MARModel(seed=seed, **kwargs)
    original = data.copy()
    for rate in rates:
        expected = model(data, rate)
        if model.ambiguous:
            reject()
        assert_same(run(generator, data, rate), expected)
        np.testing.assert_array_equal(data.view(np.uint64), original.view(np.uint64))


# --- model comparison ----------------------------------------------------------------

SPECIAL_VALUES = [NAN, -NAN, math.inf, -math.inf, -0.0, 0.5]


@st.composite
def tables(draw, max_rows=12, max_cols=6):
    rows = draw(st.integers(0, max_rows))
    cols = draw(st.integers(0, max_cols))
    # Small integers: many ties in the values, exact column means.
    data = draw(hnp.arrays(np.float64, (rows, cols), elements=st.integers(-6, 6).map(float)))
    if rows and cols:
        cells = st.tuples(
            st.integers(0, rows - 1), st.integers(0, cols - 1), st.sampled_from(SPECIAL_VALUES)
        )
        for r, c, value in draw(st.lists(cells, max_size=3)):
            data[r, c] = value
    return data


@st.composite
def configurations(draw):
    mode = draw(st.sampled_from(["GM", "MAX", "MIN"]))
    kwargs = {
        "mode": mode,
        "max_missing_per_column": draw(
            st.sampled_from([0.8, 0.8, 0.5, 1.0, 1.5, 0.0, -0.5, math.inf, NAN])
        ),
    }
    if mode == "GM":
        kwargs["mean"] = draw(st.sampled_from([None, 0.0, 0.25, 0.5, 0.9, 1.0, 1.7, -0.5, NAN]))
        kwargs["variance"] = draw(st.sampled_from([None, 0.0, 0.1, 0.5, 3.0]))
    return kwargs


RATES = st.sampled_from([0.0, 0.05, 0.1, 0.25, 0.4, 0.6, 0.9, 1.0, -0.1, NAN])


@settings(max_examples=300)
@given(
    kwargs=configurations(),
    seed=st.integers(0, 2**64 - 1),
    data=tables(),
    rates=st.lists(RATES, min_size=2, max_size=2),
)
def test_matches_the_model(kwargs, seed, data, rates):
    compare_calls(kwargs, seed, data, rates)


def integer_table(rng, rows, cols, high=1000):
    return rng.integers(0, high, size=(rows, cols)).astype(float)


def ties(rng):
    return integer_table(rng, 30, 5, high=3)


def nan_present(rng):
    data = integer_table(rng, 30, 5)
    data[rng.random(data.shape) < 0.15] = NAN
    data[0, 1] = -NAN
    return data


def constant_columns(rng):
    data = integer_table(rng, 30, 6)
    data[:, 1] = 7.0
    data[:, 4] = -2.0
    return data


def infinities(rng):
    data = integer_table(rng, 30, 5)
    data[3, 0], data[5, 2], data[9, 3] = math.inf, -math.inf, -0.0
    return data


def exact_ties(rng):
    # Permutations of 0..7 (exact means) with a duplicate and a negated
    # column: equal absolute correlations that every summation order gets
    # bit for bit, and exact zeros.
    data = np.column_stack([rng.permutation(8) for _ in range(4)]).astype(float)
    data = np.column_stack([data, data[:, 0], -data[:, 1], [0, 1, 0, 1, 1, 0, 1, 0.0]])
    return data


def candidate_blocks(rng):
    # Enough columns for the coefficients to be summed in blocks of
    # candidates, with constant columns, a copy and a negated copy.
    data = integer_table(rng, 8, 200, high=5)
    data[:, 3] = 1.0
    data[:, 150] = -2.0
    data[:, 7], data[:, 9] = data[:, 11], -data[:, 11]
    return data


def one_row(rng):
    # Every column constant: no coefficient is a number, every driver is column 0.
    return integer_table(rng, 1, 300)


SCENARIOS = {
    "blocks-MAX": (candidate_blocks, {"mode": "MAX"}),
    "blocks-GM": (candidate_blocks, {"variance": 0.3}),
    "one-row-MIN": (one_row, {"mode": "MIN"}),
    "exact-ties-MAX": (exact_ties, {"mode": "MAX"}),
    "exact-ties-GM": (exact_ties, {"variance": 0.2}),
    "ties-MAX": (ties, {"mode": "MAX"}),
    "ties-MIN": (ties, {"mode": "min"}),
    "ties-GM": (ties, {"variance": 0.4}),
    "nan-MAX": (nan_present, {"mode": "MAX"}),
    "nan-MIN": (nan_present, {"mode": "MIN"}),
    "constant-GM": (constant_columns, {"mean": 0.3}),
    "constant-GM-variance": (constant_columns, {"mean": 0.7, "variance": 0.25}),
    "constant-MAX": (constant_columns, {"mode": "MAX"}),
    "infinities-MIN": (infinities, {"mode": "MIN"}),
    "infinities-MAX": (infinities, {"mode": "MAX"}),
    "wide-GM": (lambda rng: integer_table(rng, 40, 9), {"variance": 0.3, "mean": 0.2}),
    "cap-above-one-MAX": (
        lambda rng: integer_table(rng, 12, 4),
        {"mode": "MAX", "max_missing_per_column": 1.5},
    ),
}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_scenarios_match_the_model(scenario, seed):
    make, kwargs = SCENARIOS[scenario]
    data = make(np.random.default_rng(seed))
    generator = MAR(random_seed=seed, **kwargs)
    model = MARModel(seed=seed, **kwargs)
    for rate in (0.3, 0.6):
        expected = model(data, rate)
        assert not model.ambiguous
        assert_same(run(generator, data, rate), expected)


# --- counts and examples ------------------------------------------------------------


def new_nan(result, data):
    mask = np.isnan(result) & ~np.isnan(data)
    assert np.array_equal(result[~mask], data[~mask], equal_nan=True), "only NaN is added"
    return mask


@pytest.mark.parametrize("mode", ["GM", "MAX", "MIN"])
@given(
    data=hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=20),
        elements=st.floats(-1e6, 1e6),
    ),
    rate=st.floats(0, 1),
    seed=st.integers(0, 2**64 - 1),
)
def test_exactly_target_new_nan_in_at_most_k_columns(mode, data, rate, seed):
    rows, cols = data.shape
    original = data.copy()
    result, failure, messages = run(MAR(mode=mode, random_seed=seed), data, rate)
    limit = 0.8 - 0.8 / cols
    expected = []
    if rate > limit:
        expected, rate = [rate_warning(limit)], limit
    assert (failure, messages) == (None, expected)
    mask = new_nan(result, data)
    assert mask.sum() == max(0, math.ceil(rows * cols * rate))
    assert (mask.any(axis=0)).sum() <= max(0, math.ceil(cols * rate / 0.8))
    np.testing.assert_array_equal(data, original)
    assert result is not data


@pytest.mark.parametrize(
    ("shape", "rate", "target"),
    [((10, 10), 0.07, 8), ((10, 5), 0.1, 5), ((7, 3), 0.25, 6)],
)
def test_target_count_rounds_up(rng, shape, rate, target):
    data = rng.random(shape)
    result, failure, messages = run(MAR(mode="MAX", random_seed=1), data, rate)
    assert (failure, messages) == (None, [])
    assert new_nan(result, data).sum() == target


@pytest.mark.parametrize("rate", [0.9, 0.7])
def test_four_columns_above_the_limit(rng, rate):
    # Limit 0.8 - 0.8 / 4 = 0.6000000000000001 and k = ceil(4 x limit / 0.8) = 4:
    # every column is a target, 25 cells in passes of four.
    data = integer_table(rng, 10, 4)
    result, failure, messages = run(MAR(mode="MIN", random_seed=2), data, rate)
    assert failure is None
    assert messages == [
        "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: "
        "0.6000000000000001"
    ]
    per_column = new_nan(result, data).sum(axis=0)
    assert per_column.sum() == 25
    assert sorted(per_column) == [6, 6, 6, 7]


@pytest.mark.parametrize("rate", [0.01, 0.5, 1.0])
def test_a_single_column_has_limit_zero(rate):
    data = np.arange(6.0).reshape(6, 1)
    result, failure, messages = run(MAR(random_seed=3), data, rate)
    assert failure is None
    assert messages == [
        "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: 0"
    ]
    np.testing.assert_array_equal(result, data)


@pytest.mark.parametrize("mode", ["MAX", "MIN"])
def test_two_columns_drop_by_the_other_columns_order(rng, mode):
    # Limit 0.4 on two columns: target 8, k = 1. The target column loses the
    # rows of the 8 smallest (MAX) or largest (MIN) values of the other.
    data = np.column_stack([rng.permutation(10), rng.permutation(10) + 0.5 * np.arange(10)])
    result, failure, messages = run(MAR(mode=mode, random_seed=4), data, 0.4)
    assert (failure, messages) == (None, [])
    mask = new_nan(result, data)
    (target,) = np.flatnonzero(mask.any(axis=0))
    driver = data[:, 1 - target]
    order = np.argsort(driver if mode == "MAX" else -driver, kind="stable")
    assert set(np.flatnonzero(mask[:, target])) == set(order[:8])


def test_two_targets_share_the_remaining_driver(rng):
    # Ten rows, three columns, rate 0.3: target 9, k = 2, both targets driven
    # by the third column; passes of two, so 5 and 4 cells.
    driver = rng.permutation(10).astype(float)
    data = np.column_stack([driver * 2 + 1, driver, -driver + rng.random(10)])
    for seed in range(3):
        result, failure, messages = run(MAR(mode="MAX", random_seed=seed), data, 0.3)
        assert (failure, messages) == (None, [])
        mask = new_nan(result, data)
        targets = np.flatnonzero(mask.any(axis=0))
        (driver_column,) = set(range(3)) - set(targets)
        smallest = np.argsort(data[:, driver_column], kind="stable")
        counts = sorted(mask.sum(axis=0)[targets])
        assert counts == [4, 5]
        for t in targets:
            assert set(np.flatnonzero(mask[:, t])) == set(smallest[: mask[:, t].sum()])


@pytest.mark.parametrize("rate", [0.0, -0.5, NAN])
def test_nothing_to_remove_still_draws_the_permutation(rng, rate):
    data = integer_table(rng, 8, 4)
    data[2, 1] = NAN
    generator = MAR(mode="MAX", random_seed=5)
    model = MARModel(mode="MAX", seed=5)
    result, failure, messages = run(generator, data, rate)
    assert (failure, messages) == (None, [])
    assert result is not data
    np.testing.assert_array_equal(result.view(np.uint64), data.view(np.uint64))
    model(data, rate)
    assert model.source.consumed >= 3
    assert_same(run(generator, data, 0.3), model(data, 0.3))


def test_gm_sample_from_a_column_holding_nan(rng):
    # Every column holds a NaN, so whichever is the target, its component's
    # spread is NaN and so is its sample.
    data = integer_table(rng, 6, 3)
    data[[0, 2, 4], [0, 1, 2]] = NAN
    original = data.copy()
    generator = MAR(random_seed=6)
    for _ in range(2):
        result, failure, messages = run(generator, data, 0.3)
        assert (result, failure, messages) == (None, "Sample is nan", [])
    np.testing.assert_array_equal(data, original)
    # MAX and MIN only skip the missing cells.
    assert run(MAR(mode="MAX", random_seed=6), data, 0.3)[1] is None


@pytest.mark.parametrize(
    ("shape", "messages"),
    [((0, 3), []), ((0, 1), [rate_warning(0.0)]), ((3, 0), [rate_warning(-math.inf)])],
    ids=["no-rows", "no-rows-one-column", "no-columns"],
)
def test_empty_input_fails(shape, messages):
    result, failure, caught = run(MAR(random_seed=7), np.empty(shape), 0.1)
    assert failure == "Failed to calculate pearson_correlation: EmptyInput"
    assert caught == messages


@pytest.mark.parametrize(
    ("make", "kwargs", "rate", "removed", "target"),
    [
        # Cap 2: limit 1 on two columns, target 10, but the single target
        # column has 5 cells.
        (lambda: np.arange(10.0).reshape(5, 2), {"max_missing_per_column": 2}, 1.0, 5, 10),
        # The target columns already miss most of their cells.
        (
            lambda: np.array([[1, NAN, 2], [NAN, 1, 3], [NAN, NAN, 4], [2, 3, 5.0]]),
            {"mode": "MIN", "max_missing_per_column": 1.5},
            1.0,
            None,
            12,
        ),
        # An infinite cap: the limit is NaN, the rate stays, k = 0.
        (lambda: np.arange(12.0).reshape(4, 3), {"max_missing_per_column": math.inf}, 0.5, 0, 6),
    ],
    ids=["cap-2", "already-missing", "infinite-cap"],
)
def test_shortfall_warns_and_returns_what_was_removed(make, kwargs, rate, removed, target):
    data = make()
    result, failure, messages = run(MAR(random_seed=8, **kwargs), data, rate)
    assert failure is None
    got = int(new_nan(result, data).sum())
    if removed is not None:
        assert got == removed
    assert messages[-1] == shortfall_warning(got, target)
    assert got < target


def test_rate_warning_as_error_is_an_internal_failure(rng):
    data = integer_table(rng, 6, 4)
    generator = MAR(random_seed=9)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(nanpunch.InternalError) as excinfo:
            generator(data, 0.95)
    assert str(excinfo.value).startswith("Something went wrong..")
    # The object is free again and usable.
    assert repr(generator) == "MAR[0.5]"
    assert generator(data, 0.2).shape == data.shape


@pytest.mark.parametrize(
    "layout",
    [
        np.asfortranarray,
        lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
        lambda a: np.ascontiguousarray(np.repeat(a, 2, axis=1))[:, ::2],
    ],
    ids=["fortran", "reversed", "strided"],
)
def test_memory_layout_does_not_matter(rng, layout):
    data = integer_table(rng, 12, 5)
    view = layout(data)
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(view, data)
    expected = MAR(variance=0.3, random_seed=10)(data, 0.4)
    np.testing.assert_array_equal(MAR(variance=0.3, random_seed=10)(view, 0.4), expected)
    np.testing.assert_array_equal(view, data)


# --- threads -------------------------------------------------------------------------

THREAD_RUN = """
import hashlib, warnings
import numpy as np
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nanpunch
data = np.random.default_rng(3).integers(0, 1000, size=(1000, 60)).astype(float)
holey = data.copy()
holey[np.random.default_rng(4).random(data.shape) < 0.05] = np.nan
for mode, extra in [("GM", {"variance": 0.2}), ("MAX", {}), ("MIN", {})]:
    for table in (data, holey):
        generator = nanpunch.MAR(mode=mode, random_seed=9, **extra)
        for _ in range(2):
            try:
                out = hashlib.sha256(generator(table, 0.5).tobytes()).hexdigest()
            except nanpunch.InternalError as error:
                out = str(error)
            print(mode, out)
"""


LONG_RUN = """
import hashlib, warnings
import numpy as np
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nanpunch
rng = np.random.default_rng(5)
data = rng.integers(0, 50, size=(140_000, 6)).astype(float)
data[:, 2] += data[:, 0]
# NaN of both signs in half the columns, so that GM runs when no target holds one.
for c in (0, 2, 4):
    data[rng.random(len(data)) < 0.01, c] = np.nan
data[rng.random(len(data)) < 0.005, 4] = -np.nan
for mode, extra in [("GM", {}), ("GM", {"variance": 0.3}), ("MAX", {}), ("MIN", {})]:
    generator = nanpunch.MAR(mode=mode, random_seed=3, **extra)
    for _ in range(3):
        try:
            out = hashlib.sha256(generator(data, 0.3).tobytes()).hexdigest()
        except nanpunch.InternalError as error:
            out = str(error)
        print(mode, out)
"""


def test_long_columns_do_not_depend_on_the_thread_count(run_with_threads):
    # Long enough for the targets to share passes over the rows.
    outputs = [run_with_threads(LONG_RUN, threads) for threads in ("1", "2", "5")]
    assert outputs[0] == outputs[1] == outputs[2]
    assert len(set(outputs[0].splitlines())) > 6


def test_results_do_not_depend_on_the_thread_count(run_with_threads):
    # 60 columns at rate 0.5 give 38 target columns of 1000 rows: enough
    # work per pass for the pool to be used.
    outputs = [run_with_threads(THREAD_RUN, threads) for threads in ("1", "4")]
    assert outputs[0] == outputs[1]
    # Twelve calls: GM on the holey table fails twice, the ten others differ.
    lines = outputs[0].splitlines()
    assert lines.count("GM Sample is nan") == 2
    assert len(set(lines)) == 11


WIDE_SCRIPT = """
import resource
import numpy as np
import nanpunch
# 1 GiB of address space: the table of every pair of columns would need 19 GB.
resource.setrlimit(resource.RLIMIT_AS, (2**30, 2**30))
for shape in ((1, 100_000), (100, 20_000)):
    data = np.random.default_rng(0).normal(size=shape) + np.arange(shape[1])
    out = nanpunch.MAR(mode="MAX", random_seed=1)(data, 0.2)
    print(shape, int(np.isnan(out).sum()))
"""


@skip_under_sanitizer
def test_wide_tables_need_no_table_of_column_pairs():
    # Two workers: every thread reserves address space of its own (its stack,
    # and a malloc arena of 64 MiB once threads contend), so under the limit
    # the room left for the call would shrink with the processor count.
    done = subprocess.run(
        [sys.executable, "-c", WIDE_SCRIPT],
        env={**os.environ, "NANPUNCH_NUM_THREADS": "2"},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[:2] == ["(1, 100000) 20000", "(100, 20000) 400000"]
