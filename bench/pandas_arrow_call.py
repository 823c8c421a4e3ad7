"""Seconds per call for a pandas DataFrame whose text column pyarrow stores, next to the
same frame with the texts stored by Python and to the same table as a float64 ndarray.

Every figure is measured in this run, calls alternating between the three kinds. The
frames have 10 float64 columns and one text column of a few hundred distinct texts; the
ndarray has the same 10 columns plus the text column's label
codes as an 11th, so every call punches the same 1M x 11 cells. Both frames give the
same result, which is checked once per mode outside the timings.

Usage: python bench/pandas_arrow_call.py [--rows N] [--repeats N]
"""

import argparse
import time

import nanpunch
import numpy as np
import pandas as pd

RATE = 0.2
SEED = 1
MODES = [("MAR", "GM"), ("MAR", "MAX"), ("MNAR", "GM"), ("MNAR", "MAX"), ("MNAR", "BLOCK")]


def tables(rows, cols=10):
    rng = np.random.default_rng(0)
    numbers = rng.normal(size=(rows, cols))
    words = np.array([f"word{i:03d}" for i in range(300)], dtype=object)
    codes = rng.integers(0, len(words), size=rows)
    texts = words[codes]
    columns = {f"c{i}": numbers[:, i] for i in range(cols)}
    arrow = pd.DataFrame({**columns, "text": pd.Series(texts, dtype=pd.StringDtype("pyarrow"))})
    python = arrow.astype({"text": pd.StringDtype("python")})
    # The words sort as their numbers do, so their label codes are the numbers.
    array = np.column_stack([numbers, codes.astype(np.float64)])
    return {"ndarray": array, "python": python, "pyarrow": arrow}


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    data = tables(args.rows)
    print(
        f"{args.rows} rows, rate {RATE}: pandas 10 float64 + 1 text column stored by pyarrow "
        "or by Python, vs ndarray float64 x 11 (best of "
        f"{args.repeats})"
    )
    print(f"{'mode':<12} {'ndarray s':>10} {'python s':>10} {'pyarrow s':>10} {'/ndarray':>9}")
    for cls_name, mode in MODES:
        generator = getattr(nanpunch, cls_name)(mode=mode, random_seed=SEED)
        times = {kind: [] for kind in data}
        for _ in range(args.repeats):
            for kind, table in data.items():
                times[kind].append(seconds(lambda g=generator, t=table: g(t, RATE)))
        fresh = getattr(nanpunch, cls_name)
        pd.testing.assert_frame_equal(
            fresh(mode=mode, random_seed=SEED)(data["pyarrow"], RATE),
            fresh(mode=mode, random_seed=SEED)(data["python"], RATE),
            check_exact=True,
        )
        best = {kind: min(t) for kind, t in times.items()}
        label = f"{cls_name} {mode}"
        print(
            f"{label:<12} {best['ndarray']:>10.3f} {best['python']:>10.3f} "
            f"{best['pyarrow']:>10.3f} {best['pyarrow'] / best['ndarray']:>9.2f}"
        )


if __name__ == "__main__":
    main()
