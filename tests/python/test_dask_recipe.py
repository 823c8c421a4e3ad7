"""The Dask recipe of docs/recipes.md ("Tables beyond one machine"), run as the page shows it.

The recipe's definitions are taken from the page itself, so the code tested is the code
documented. Each partition of the result must equal nanpunch called directly on that
partition with its seed, under Dask's synchronous and threaded schedulers alike.
Dask is a test dependency only (the `test` extra); without it these tests skip.
"""

import re
from pathlib import Path

import nanpunch
import numpy as np
import pytest

pytest.importorskip("dask", reason="needs dask: pip install .[test]")
da = pytest.importorskip("dask.array", reason="needs dask[array]")
dd = pytest.importorskip("dask.dataframe", reason="needs dask[dataframe] (pandas, pyarrow)")
pd = pytest.importorskip("pandas", reason="pandas is not importable here")

RECIPES = Path(__file__).resolve().parents[2] / "docs" / "recipes.md"
SECTION = "## Tables beyond one machine: Dask"
PARTITIONS = 4
SEED = 2024


def load_recipe() -> dict:
    """Runs the section's first code block (the definitions) and returns its names."""
    text = RECIPES.read_text()
    section = text[text.index(SECTION) :]
    block = re.search(r"^```python\n(.*?)^```", section, re.S | re.M).group(1)
    namespace: dict = {}
    exec(compile(block, f"{RECIPES.name}: {SECTION}", "exec"), namespace)
    return namespace


RECIPE = load_recipe()

MAKERS = {
    "MAR GM": lambda seed: nanpunch.MAR(mode="GM", random_seed=seed),
    "MAR MAX": lambda seed: nanpunch.MAR(mode="MAX", random_seed=seed),
    "MNAR GM": lambda seed: nanpunch.MNAR(mode="GM", random_seed=seed),
    "MNAR MIN": lambda seed: nanpunch.MNAR(mode="MIN", random_seed=seed),
    "MNAR BLOCK": lambda seed: nanpunch.MNAR(mode="BLOCK", random_seed=seed),
    "MNAR blob": lambda seed: nanpunch.MNAR(mode="blob", random_seed=seed),
}
SCHEDULERS = [
    pytest.param({"scheduler": "synchronous"}, id="synchronous"),
    pytest.param({"scheduler": "threads", "num_workers": 1}, id="threads-1"),
    pytest.param({"scheduler": "threads", "num_workers": 4}, id="threads-4"),
]


@pytest.fixture
def table(rng):
    # partitions of unequal length, so that a mix-up of seeds or partitions shows
    values = rng.normal(size=(203, 5))
    values[:, 1] += 0.8 * values[:, 0]  # correlated columns give MAR distinct drivers
    return pd.DataFrame(values, columns=list("abcde"))


def test_partition_seeds_are_spawned_from_one_seed():
    seeds = RECIPE["partition_seeds"](SEED, PARTITIONS)
    children = np.random.SeedSequence(SEED).spawn(PARTITIONS)
    assert seeds == [int(c.generate_state(1, dtype=np.uint64)[0]) for c in children]
    assert len(set(seeds)) == PARTITIONS
    assert all(isinstance(s, int) and 0 <= s < 2**64 for s in seeds)


@pytest.mark.parametrize("compute", SCHEDULERS)
@pytest.mark.parametrize("mechanism", list(MAKERS))
def test_each_frame_partition_equals_the_direct_call(table, mechanism, compute):
    make = MAKERS[mechanism]
    frame = dd.from_pandas(table, npartitions=PARTITIONS)
    holed = RECIPE["punch_frame"](frame, make, 0.2, SEED).compute(**compute)

    assert list(holed.columns) == list(table.columns)
    assert holed.index.equals(table.index)
    assert (holed.dtypes == "float64").all()
    seeds = RECIPE["partition_seeds"](SEED, frame.npartitions)
    for number, seed in enumerate(seeds):
        part = frame.partitions[number].compute()
        direct = make(seed)(part, 0.2)
        got = holed.loc[part.index]
        np.testing.assert_array_equal(got.to_numpy(), direct.to_numpy())
        # nothing but NaN was added, and every partition lost cells
        kept = ~got.isna().to_numpy()
        np.testing.assert_array_equal(got.to_numpy()[kept], part.to_numpy()[kept])
        assert not kept.all()


@pytest.mark.parametrize("compute", SCHEDULERS)
@pytest.mark.parametrize("mechanism", list(MAKERS))
def test_each_array_block_equals_the_direct_call(table, mechanism, compute):
    make = MAKERS[mechanism]
    values = table.to_numpy()
    # blocks split along the columns too: the recipe joins them into whole rows
    array = da.from_array(values, chunks=(60, 2))
    holed = RECIPE["punch_array"](array, make, 0.3, SEED).compute(**compute)

    assert holed.shape == values.shape
    assert holed.dtype == np.float64
    starts = np.cumsum((0, *array.chunks[0]))
    seeds = RECIPE["partition_seeds"](SEED, len(array.chunks[0]))
    for seed, start, stop in zip(seeds, starts[:-1], starts[1:]):
        direct = make(seed)(values[start:stop], 0.3)
        np.testing.assert_array_equal(holed[start:stop], direct)


def test_the_schedulers_agree_and_the_seed_decides(table):
    make = MAKERS["MNAR blob"]
    frame = dd.from_pandas(table, npartitions=PARTITIONS)
    holed = RECIPE["punch_frame"](frame, make, 0.2, SEED)
    one = holed.compute(scheduler="synchronous")
    many = holed.compute(scheduler="threads", num_workers=4)
    pd.testing.assert_frame_equal(one, many)
    other = RECIPE["punch_frame"](frame, make, 0.2, SEED + 1).compute(scheduler="synchronous")
    assert not one.isna().equals(other.isna())


def test_array_and_frame_recipes_agree_on_the_same_partitions(table):
    make = MAKERS["MAR MAX"]
    frame = dd.from_pandas(table, npartitions=PARTITIONS)
    rows = [len(frame.partitions[i].compute()) for i in range(PARTITIONS)]
    array = da.from_array(table.to_numpy(), chunks=(tuple(rows), 5))
    by_frame = RECIPE["punch_frame"](frame, make, 0.2, SEED).compute(scheduler="threads")
    by_array = RECIPE["punch_array"](array, make, 0.2, SEED).compute(scheduler="threads")
    np.testing.assert_array_equal(by_frame.to_numpy(), by_array)
