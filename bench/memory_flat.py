"""Call generators 10,000 times on small tables and watch the process's memory.

A call that leaks shows up as resident memory (RSS) or Python's count of allocated
memory blocks growing with the number of calls. Both are printed every 2,000 calls,
measured from a point after a warm-up, and the last line gives the verdict. The verdict
looks at the last 4,000 calls only: caches that fill up and stop (the interpreter keeps
some attribute names, allocators keep free pages) grow early and then level off, while a
leak keeps growing at its own pace. The exit code is always 0: this prints figures, it
is not a test.

Usage: python bench/memory_flat.py
"""

import gc
import os
import resource
import sys
import warnings

import nanpunch
import numpy as np
import pandas as pd

CALLS = 10_000
EVERY = 2_000
WARM_UP = 500
JUDGED = 4_000  # the last calls, over which memory must not grow
RSS_SLACK = 256 * 1024  # bytes over the judged calls: page granularity, not a leak
BLOCK_SLACK = JUDGED // 10  # Python memory blocks over the judged calls


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def sample_tables():
    rng = np.random.default_rng(0)
    array = rng.standard_normal((50, 6))
    frame = pd.DataFrame(array[:, :5], columns=list("abcde"))
    frame["kind"] = np.array(["red", "green", "blue", "a longer label"], dtype=object)[
        rng.integers(4, size=50)
    ]
    holed = array.copy()
    holed[0] = np.nan  # every column holds a NaN: each GM call fails with "Sample is nan"
    return array, frame, holed


def cases():
    array, frame, holed = sample_tables()
    return [
        ("MAR GM, float array", nanpunch.MAR(random_seed=1), array, 0.2),
        ("MAR MAX, DataFrame with text", nanpunch.MAR(mode="MAX", random_seed=1), frame, 0.2),
        ("MNAR GM, DataFrame with text", nanpunch.MNAR(random_seed=1), frame, 0.2),
        ("MNAR BLOB, float array", nanpunch.MNAR(mode="BLOB", random_seed=1), array, 0.3),
        ("MNAR BLOCK, float array", nanpunch.MNAR(mode="BLOCK", random_seed=1), array, 0.3),
        ("MAR MIN, rate above the cap", nanpunch.MAR(mode="MIN", random_seed=1), array, 0.95),
        ("MAR GM, failing call", nanpunch.MAR(random_seed=1), holed, 0.2),
    ]


def call(gen, data, rate):
    try:
        gen(data, rate)
    except nanpunch.InternalError as err:
        return str(err)
    return None


def run(name, gen, data, rate):
    """Prints the memory marks of one case; returns whether it kept growing."""
    outcome = None
    for _ in range(WARM_UP):
        outcome = call(gen, data, rate)
    gc.collect()
    rss0, blocks0 = rss(), sys.getallocatedblocks()
    marks = {}
    for i in range(WARM_UP + 1, CALLS + 1):
        call(gen, data, rate)
        if i % EVERY == 0 or i == CALLS - JUDGED:
            gc.collect()
            marks[i] = (rss() - rss0, sys.getallocatedblocks() - blocks0)
    shown = " ".join(
        f"{f'{b // 1024:+d}K/{n:+d}':>12}" for i, (b, n) in marks.items() if i % EVERY == 0
    )
    print(f"{name:<30}{shown}" + (f"  (each call fails: {outcome})" if outcome else ""))
    (rss_a, blocks_a), (rss_b, blocks_b) = marks[CALLS - JUDGED], marks[CALLS]
    return rss_b - rss_a > RSS_SLACK or blocks_b - blocks_a > BLOCK_SLACK


def main():
    warnings.simplefilter("ignore")  # the rate-above-cap case warns on every call
    print(f"{CALLS} calls per case. At each mark: RSS change in KiB / change in Python's")
    print(f"allocated memory blocks, both since the end of {WARM_UP} warm-up calls")
    print(f"{'calls':<30}" + " ".join(f"{i:>12}" for i in range(EVERY, CALLS + 1, EVERY)))
    leaks = [name for name, *case in cases() if run(name, *case)]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"RSS now {rss() / 2**20:.0f} MiB, peak {peak:.0f} MiB")
    judged = f"over the last {JUDGED} calls of each case"
    if leaks:
        print(f"verdict: memory GROWS {judged} in: " + "; ".join(leaks))
    else:
        print(f"verdict: memory stays flat {judged}")


if __name__ == "__main__":
    main()
