"""Seconds per call for a polars DataFrame next to the same table as a float64 ndarray.

Every figure is measured in this run, calls alternating between the two kinds. The polars
frame has 10 float64 columns and one String column of a few hundred distinct texts; the
ndarray has the same 10 columns plus the text column's label codes as an 11th, so both
calls punch the same 1M x 11 cells. A ratio below 1.3 meets the goal.

Usage: python bench/polars_call.py [--rows N]
"""

import argparse
import time

import nanpunch
import numpy as np
import polars as pl

RATE = 0.2
SEED = 1
MODES = [("MAR", "GM"), ("MAR", "MAX"), ("MNAR", "GM"), ("MNAR", "MAX"), ("MNAR", "BLOCK")]


def tables(rows, cols=10):
    rng = np.random.default_rng(0)
    numbers = rng.normal(size=(rows, cols))
    words = np.array([f"word{i:03d}" for i in range(300)])
    codes = rng.integers(0, len(words), size=rows)
    frame = pl.DataFrame({f"c{i}": numbers[:, i] for i in range(cols)}).with_columns(
        pl.Series("text", words[codes])
    )
    # The words sort as their numbers do, so their label codes are the numbers.
    array = np.column_stack([numbers, codes.astype(np.float64)])
    return frame, array


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    frame, array = tables(args.rows)
    print(f"{args.rows} rows: polars 10 float64 + 1 String vs ndarray float64 x 11, rate {RATE}")
    print(f"{'mode':<12} {'ndarray s':>10} {'polars s':>10} {'ratio':>7}")
    for cls_name, mode in MODES:
        cls = getattr(nanpunch, cls_name)
        generator = cls(mode=mode, random_seed=SEED)
        times = {"ndarray": [], "polars": []}
        for _ in range(args.repeats):
            times["ndarray"].append(best(lambda g=generator: g(array, RATE), 1))
            times["polars"].append(best(lambda g=generator: g(frame, RATE), 1))
        numpy_s, polars_s = min(times["ndarray"]), min(times["polars"])
        label = f"{cls_name} {mode}"
        print(f"{label:<12} {numpy_s:>10.3f} {polars_s:>10.3f} {polars_s / numpy_s:>7.2f}")


if __name__ == "__main__":
    main()
