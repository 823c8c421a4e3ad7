"""MAR seconds per call against NumPy floors measured in the same run.

Prints, for correlated float64 tables at rate 0.2, the median seconds of each MAR mode on
clean data and on data with 1 % NaN, the ratio to the floor (copy + 20 % random NaN), the
growth from the small to the large row count, and, when run with --threads, the ratio of
1 thread to 2 threads (each measured in a child process with NANPUNCH_NUM_THREADS set).

Usage: python bench/mar_speed.py [--rows 1000000] [--small 100000] [--repeat 5] [--threads]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import nanpunch
import numpy as np

RATE = 0.2
CASES = [
    ("GM", {}),
    ("GM var 0.3", {"variance": 0.3}),
    ("MAX", {"mode": "MAX"}),
    ("MIN", {"mode": "MIN"}),
]


def table(rows, cols=10, nan_share=0.0, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.standard_normal((rows, 1))
    x = base + 0.5 * rng.standard_normal((rows, cols))
    if nan_share:
        x[rng.random(x.shape) < nan_share] = np.nan
    return x


def median_seconds(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def floor(x, repeat):
    rng = np.random.default_rng(1)

    def run():
        out = x.copy()
        out[rng.random(x.shape) < RATE] = np.nan

    return median_seconds(run, repeat)


def mar_call(x, kwargs):
    generator = nanpunch.MAR(random_seed=1, **kwargs)

    def run():
        try:
            generator(x, RATE)
        except nanpunch.InternalError as error:
            return str(error)
        return None

    return run


def measure(rows, repeat):
    """{(case, nan): seconds}, the floor and the failure texts."""
    out, failures = {}, {}
    for nan_share in (0.0, 0.01):
        x = table(rows, nan_share=nan_share)
        for name, kwargs in CASES:
            call = mar_call(x, kwargs)
            failures[name, nan_share] = call()
            out[name, nan_share] = median_seconds(call, repeat)
    return out, floor(table(rows), repeat), failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--small", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", action="store_true")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.json:  # child of a thread-count run: seconds per case on the large table
        big, base, _ = measure(args.rows, args.repeat)
        print(repr({k: v for k, v in big.items()}))
        return

    big, base, failures = measure(args.rows, args.repeat)
    small, small_base, _ = measure(args.small, args.repeat)
    print(f"threads {os.environ.get('NANPUNCH_NUM_THREADS', 'default')}, rate {RATE}")
    print(f"floor (copy + random NaN): {args.rows:,} x 10 {base:.3f} s, {args.small:,} x 10 ")
    print(f"{small_base:.3f} s")
    print(f"{'case':<14}{'NaN':>5}{'seconds':>10}{'x floor':>9}{'growth':>8}  note")
    for (name, nan_share), seconds in big.items():
        note = failures[name, nan_share] or ""
        growth = seconds / small[name, nan_share]
        ratio = seconds / base
        print(f"{name:<14}{nan_share:>5.0%}{seconds:>10.3f}{ratio:>9.2f}{growth:>8.1f}  {note}")
    if args.threads:
        per_threads = {}
        for threads in ("1", "2"):
            env = dict(os.environ, NANPUNCH_NUM_THREADS=threads)
            child = [sys.executable, __file__, "--json", "--rows", str(args.rows)]
            child += ["--repeat", str(args.repeat)]
            text = subprocess.run(child, env=env, capture_output=True, text=True, check=True)
            per_threads[threads] = eval(text.stdout)  # noqa: S307 - our own child's repr
        print(f"{'case':<14}{'NaN':>5}{'1 thread':>10}{'2 threads':>11}{'speed-up':>10}")
        for key, one in per_threads["1"].items():
            two = per_threads["2"][key]
            print(f"{key[0]:<14}{key[1]:>5.0%}{one:>10.3f}{two:>11.3f}{one / two:>10.2f}")


if __name__ == "__main__":
    main()
