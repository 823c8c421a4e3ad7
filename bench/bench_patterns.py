"""Seconds per call of MNAR BLOCK and blob, as ratios to NumPy floors measured in the same run.

Floors: "copy" is x.copy(); "floor" is a copy plus out[rng.random(x.shape) < 0.2] = nan.
Each figure is the median of several calls. Also prints the growth from 100k to 1M rows and
the inputs that used to stall (near-exhausted BLOCK, blob on very wide tables).

Usage: python bench/bench_patterns.py [--quick]
"""

import statistics
import sys
import time
import warnings

import nanpunch
import numpy as np

RATE = 0.2
QUICK = "--quick" in sys.argv


def median_seconds(fn, calls=5, budget=3.0):
    times = []
    start = time.perf_counter()
    while len(times) < calls and (not times or time.perf_counter() - start < budget):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def table(rows, cols, nan_share=0.0, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    if nan_share:
        x[rng.random(x.shape) < nan_share] = np.nan
    return x


def floor(x):
    rng = np.random.default_rng(1)

    def run():
        out = x.copy()
        out[rng.random(x.shape) < RATE] = np.nan

    return median_seconds(run)


def call(kwargs, x, rate=RATE):
    gen = nanpunch.MNAR(random_seed=1, **kwargs)
    return median_seconds(lambda: gen(x, rate))


MODES = {"BLOCK": {"mode": "BLOCK"}, "blob": {"mode": "blob"}}


def main():
    warnings.simplefilter("ignore")
    sizes = [(100_000, 10), (1_000_000, 10), (100_000, 100)]
    print(f"{'mode':6} {'data':6} {'shape':>14} {'s/call':>8} {'floor s':>8} {'x floor':>8}")
    times = {}
    for nan_share in (0.0, 0.01):
        for rows, cols in sizes:
            x = table(rows, cols, nan_share)
            f = floor(x)
            for name, kwargs in MODES.items():
                if name == "BLOCK" and nan_share and (rows, cols) != (100_000, 10) and QUICK:
                    continue
                t = call(kwargs, x)
                times[(name, nan_share, rows, cols)] = t
                data = "1% NaN" if nan_share else "clean"
                print(f"{name:6} {data:6} {f'{rows} x {cols}':>14} {t:8.3f} {f:8.3f} {t / f:8.2f}")
    for (name, share, rows, cols), t in times.items():
        big = times.get((name, share, 1_000_000, cols))
        if rows == 100_000 and big is not None:
            data = "1% NaN" if share else "clean"
            print(f"{name} {data} {cols} cols: 100k -> 1M rows costs {big / t:.1f}x")

    print()
    print("stalling inputs")
    half = table(100, 100, 0.5, seed=3)
    t = call({"mode": "BLOCK"}, half, 0.6)
    print(f"BLOCK 100 x 100 half NaN, rate 0.6: {t:.3f} s")
    if not QUICK:
        half = table(200, 200, 0.5, seed=3)
        t = call({"mode": "BLOCK"}, half, 0.6)
        print(f"BLOCK 200 x 200 half NaN, rate 0.6: {t:.3f} s")
    for cols in (20_000, 40_000, 100_000):
        t = call({"mode": "blob"}, table(2, cols))
        print(f"blob 2 x {cols}: {t:.3f} s")
    for rows in (20_000, 40_000):
        t = call({"mode": "BLOCK"}, table(rows, 12, 0.01))
        print(f"BLOCK {rows} x 12 with 1% NaN: {t:.3f} s")


if __name__ == "__main__":
    main()
