"""Seconds per call and cells per second for MAR and MNAR, next to plain NumPy baselines.

Every figure is measured in this run. Two baselines make the same choices as the module:
"loop" works one pass at a time, rescanning the columns in play and taking per column the
cell its mode singles out (quadratic in rows, so it runs on the small tables only); "sort"
sorts each deciding column once and takes its first cells. A ratio above 1 means the
module is faster. For MAR both baselines must remove exactly the module's cells ("same");
MNAR's baselines draw their own guard cells, so only their speed compares.

Usage: python bench/bench_calls.py
"""

import math
import os
import resource
import subprocess
import sys
import time

import nanpunch
import numpy as np
import pandas as pd

RATE = 0.2
SEED = 1
SIZES = [(1_000, 10), (3_000, 20), (10_000, 20), (100_000, 20)]
LOOP_MAX_ROWS = 3_000
VALUE_MODES = ("GM", "MAX", "MIN")
THREAD_RUNS = [
    ("MAR", "GM", 300_000, 20),
    ("MNAR", "GM", 300_000, 20),
    ("MNAR", "BLOB", 300_000, 20),
]


def seconds_per_call(fn, *args, budget=0.5, max_calls=20):
    """Best time of repeated calls fn(*args) within the budget (slow calls run once), and the
    first call's result."""
    times = []
    start = time.perf_counter()
    while not times or (time.perf_counter() - start < budget and len(times) < max_calls):
        t0 = time.perf_counter()
        result = fn(*args)
        times.append(time.perf_counter() - t0)
        if len(times) == 1:
            first = result
    return min(times), first


def table(rows, cols, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, cols))


def keys(values, mode, samples):
    """Per cell, the smaller the key the sooner the cell is taken (lowest row on ties)."""
    if mode == "MAX":
        return values.copy()
    if mode == "MIN":
        return -values
    return (values - samples) ** 2


def naive_mar(x, mode, targets):
    """MAR with the given target columns, in their order: one scan per target per pass."""
    x = x.copy()
    n_rows, n_cols = x.shape
    goal = math.ceil(n_rows * n_cols * RATE)
    others = [c for c in range(n_cols) if c not in targets]
    corr = np.abs(np.corrcoef(x, rowvar=False))
    drivers = np.array([others[int(np.argmax(corr[t, others]))] for t in targets])
    targets = np.asarray(targets)
    samples = np.median(x[:, targets], axis=0)  # GM draws with variance 0 are the medians
    removed = 0
    while removed < goal:
        n = min(goal - removed, len(targets))
        key = keys(x[:, drivers[:n]], mode, samples[:n])
        key[np.isnan(x[:, targets[:n]])] = np.inf
        x[np.argmin(key, axis=0), targets[:n]] = np.nan
        removed += n
    return x


def sorted_mar(x, mode, lost):
    """The cells naive_mar removes, found by sorting each driver column once."""
    x = x.copy()
    others = [c for c in range(x.shape[1]) if lost[c] == 0]
    corr = np.abs(np.corrcoef(x, rowvar=False))
    for t in np.flatnonzero(lost):
        d = others[int(np.argmax(corr[t, others]))]
        key = keys(x[:, d], mode, np.median(x[:, t]))
        x[np.argsort(key, kind="stable")[: lost[t]], t] = np.nan
    return x


def guard_mask(shape, rng):
    """One cell per row that MNAR GM/MAX/MIN never removes."""
    guarded = np.zeros(shape, dtype=bool)
    guarded[np.arange(shape[0]), rng.integers(shape[1], size=shape[0])] = True
    return guarded


def naive_mnar(x, mode, rng):
    """MNAR GM/MAX/MIN: per pass a random set of columns each loses its own extreme value."""
    x = x.copy()
    n_rows, n_cols = x.shape
    goal = math.ceil(n_rows * n_cols * RATE)
    guarded = guard_mask(x.shape, rng)
    samples = np.median(x, axis=0)
    removed = 0
    while removed < goal:
        left = goal - removed
        items = rng.choice(n_cols, left, replace=False) if left < n_cols else np.arange(n_cols)
        key = keys(x[:, items], mode, samples[items])
        key[np.isnan(x[:, items]) | guarded[:, items]] = np.inf
        rows = np.argmin(key, axis=0)
        found = np.isfinite(key[rows, np.arange(len(items))])
        x[rows[found], items[found]] = np.nan
        removed += int(found.sum())
    return x


def sorted_mnar(x, mode, lost, rng):
    """Each column loses as many cells as given: its first unguarded ones in key order."""
    x = x.copy()
    guarded = guard_mask(x.shape, rng)
    for c in np.flatnonzero(lost):
        key = keys(x[:, c], mode, np.median(x[:, c]))
        key[guarded[:, c]] = np.inf
        x[np.argsort(key, kind="stable")[: lost[c]], c] = np.nan
    return x


def target_order(punched):
    """The module's target columns, those that lost the most cells first."""
    lost = np.isnan(punched).sum(axis=0)
    return [int(c) for c in np.argsort(-lost, kind="stable") if lost[c]], lost


def array_line(cls, mode, x):
    rows, cols = x.shape
    sec, punched = seconds_per_call(cls(mode=mode, random_seed=SEED), x, RATE)
    line = f"{cls.__name__ + ' ' + mode:<11}{f'{rows}x{cols}':>12}{sec * 1e3:>10.3f}"
    line += f"{rows * cols / sec / 1e6:>10.2f}"
    if mode not in VALUE_MODES:
        return line
    targets, lost = target_order(punched)
    if cls is nanpunch.MAR:
        loop, sort = (naive_mar, (x, mode, targets)), (sorted_mar, (x, mode, lost))
    else:
        rng = np.random.default_rng(SEED)
        loop, sort = (naive_mnar, (x, mode, rng)), (sorted_mnar, (x, mode, lost, rng))
    results = []
    for fn, args in (loop, sort):
        if fn is loop[0] and rows > LOOP_MAX_ROWS:
            line += f"{'-':>10}{'-':>8}"
            continue
        base, result = seconds_per_call(fn, *args)
        results.append(result)
        line += f"{base * 1e3:>10.3f}{base / sec:>7.1f}x"
    if cls is nanpunch.MAR:
        same = all(np.array_equal(np.isnan(punched), np.isnan(r)) for r in results)
        line += f"{'yes' if same else 'NO':>6}"
    return line


def bench_arrays():
    print(f"float64 arrays, missing_rate {RATE}; Mcells/s counts the cells of the input table")
    head = f"{'call':<11}{'size':>12}{'ms/call':>10}{'Mcells/s':>10}"
    print(head + f"{'loop ms':>10}{'ratio':>8}{'sort ms':>10}{'ratio':>8}{'same':>6}")
    for rows, cols in SIZES:
        x = table(rows, cols)
        for cls in (nanpunch.MAR, nanpunch.MNAR):
            for mode in (*VALUE_MODES, "BLOCK", "BLOB"):
                if cls is nanpunch.MNAR or mode in VALUE_MODES:
                    print(array_line(cls, mode, x), flush=True)


def bench_frame():
    rows, cols = 100_000, 10
    x = table(rows, cols)
    words = np.array([f"label {i:03d}" for i in range(50)], dtype=object)
    frame = pd.DataFrame(x[:, :-1], columns=[f"f{c}" for c in range(cols - 1)])
    frame["text"] = words[np.random.default_rng(2).integers(len(words), size=rows)]
    print(f"\nDataFrame, {rows} rows: {cols - 1} float columns + 1 text column (50 labels)")
    print(f"{'call':<11}{'ms/call':>10}{'Mcells/s':>10}{'array ms':>10}{'frame/array':>13}")
    for cls, mode in (
        ("MAR", "GM"),
        ("MAR", "MAX"),
        ("MNAR", "GM"),
        ("MNAR", "BLOCK"),
        ("MNAR", "BLOB"),
    ):
        gen = getattr(nanpunch, cls)(mode=mode, random_seed=SEED)
        try:
            sec, _ = seconds_per_call(gen, frame, RATE)
        except (nanpunch.InternalError, TypeError) as err:
            print(f"{cls + ' ' + mode:<11}  not supported yet: {type(err).__name__}: {err}")
            continue
        arr, _ = seconds_per_call(gen, x, RATE)
        line = f"{cls + ' ' + mode:<11}{sec * 1e3:>10.3f}{rows * cols / sec / 1e6:>10.2f}"
        print(line + f"{arr * 1e3:>10.3f}{sec / arr:>12.2f}x")


def child(cls, mode, rows, cols):
    """Runs in a subprocess: one timed call after a warm-up on a small table."""
    rows, cols = int(rows), int(cols)
    gen = getattr(nanpunch, cls)(mode=mode, random_seed=SEED)
    gen(table(100, cols), RATE)
    x = table(rows, cols)
    t0, c0 = time.perf_counter(), time.process_time()
    gen(x, RATE)
    print(time.perf_counter() - t0, time.process_time() - c0)


def bench_threads():
    default = len(os.sched_getaffinity(0))
    print(f"\nthread scaling, one call per subprocess (default: {default} threads)")
    print("cpu/wall: CPU seconds per wall-clock second in the default run (cores at work)")
    print(f"{'call':<24}{'1 thread s':>12}{'default s':>12}{'speed-up':>10}{'cpu/wall':>10}")
    for cls, mode, rows, cols in THREAD_RUNS:
        runs = []
        for threads in ("1", None):
            env = {k: v for k, v in os.environ.items() if k != "NANPUNCH_NUM_THREADS"}
            if threads:
                env["NANPUNCH_NUM_THREADS"] = threads
            args = [sys.executable, __file__, "--child", cls, mode, str(rows), str(cols)]
            out = subprocess.run(args, env=env, check=True, capture_output=True, text=True)
            runs.append([float(v) for v in out.stdout.split()])
        (one, _), (wall, cpu) = runs
        name = f"{cls} {mode} {rows}x{cols}"
        print(
            f"{name:<24}{one:>12.4f}{wall:>12.4f}{one / wall:>9.2f}x{cpu / wall:>10.2f}", flush=True
        )


def main():
    start = time.perf_counter()
    bench_arrays()
    bench_frame()
    bench_threads()
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    kids = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"\npeak RSS: {own:.0f} MiB (this process), {kids:.0f} MiB (largest subprocess)")
    print(f"total {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(*sys.argv[2:6])
    else:
        main()
