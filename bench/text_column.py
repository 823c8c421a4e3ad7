"""Seconds per call for a pandas DataFrame whose text column holds many distinct texts.

Every figure is measured in this run, calls alternating between the frames. Each frame has
10 float64 columns and one object column of Python strs: 1,000 distinct texts (the
baseline); 1M distinct texts in row order (an identifier column, sorted); 1M distinct texts
made in row order but sorting in random order (hashed identifiers); and the sorted texts
shuffled, so that the strs lie anywhere in memory relative to their rows. The ratio is each
call's time over the baseline's; the goal is 2 for 1M distinct texts. Last, another Python
thread counts in a loop during calls on each frame: its count per second there, as a share
of its count alone, says how much of the call leaves the interpreter to other threads.

Usage: python bench/text_column.py [--rows N] [--repeats K] [--mode MNAR:MAX]
"""

import argparse
import threading
import time

import nanpunch
import numpy as np
import pandas as pd

RATE = 0.2
SEED = 1


def frames(rows, cols=10):
    rng = np.random.default_rng(0)
    numbers = pd.DataFrame(rng.normal(size=(rows, cols)), columns=[f"c{i}" for i in range(cols)])
    few = np.array([f"word{i:04d}" for i in range(1000)], dtype=object)
    ids = np.array([f"id-{i:09d}" for i in range(rows)], dtype=object)
    hashed = np.array([f"id-{i:09d}" for i in rng.permutation(rows)], dtype=object)
    shuffled = ids.copy()
    rng.shuffle(shuffled)
    texts = {
        "1,000 distinct": few[rng.integers(0, len(few), size=rows)],
        "all distinct, row order": ids,
        "all distinct, random order": hashed,
        "all distinct, shuffled": shuffled,
    }
    out = {}
    for name, column in texts.items():
        frame = numbers.copy()
        frame["text"] = pd.Series(column, dtype=object)
        out[name] = frame
    return out


def counting_rate(seconds, during=None):
    """Loop iterations per second of another Python thread, alone or while `during` runs."""
    done = threading.Event()
    counted = [0]

    def count():
        n = 0
        while not done.is_set():
            n += 1
        counted[0] = n

    thread = threading.Thread(target=count)
    start = time.perf_counter()
    thread.start()
    if during is None:
        time.sleep(seconds)
    else:
        while time.perf_counter() - start < seconds:
            during()
    done.set()
    thread.join()
    return counted[0] / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--mode", default="MNAR:MAX", help="class:mode, e.g. MAR:GM")
    args = parser.parse_args()
    cls_name, mode = args.mode.split(":")
    generator = getattr(nanpunch, cls_name)(mode=mode, random_seed=SEED)
    tables = frames(args.rows)
    times = {name: [] for name in tables}
    for _ in range(args.repeats):
        for name, frame in tables.items():
            start = time.perf_counter()
            generator(frame, RATE)
            times[name].append(time.perf_counter() - start)
    base = min(times["1,000 distinct"])
    print(f"{args.rows} rows x 10 float64 + 1 object text column, {cls_name} {mode}, rate {RATE}")
    print(f"{'text column':<26} {'s per call':>10} {'ratio':>7}")
    for name, spent in times.items():
        print(f"{name:<26} {min(spent):>10.3f} {min(spent) / base:>7.2f}")
    alone = counting_rate(2.0)
    print(f"{'text column':<26} {'other thread':>12}  (share of its speed alone)")
    for name, frame in tables.items():
        share = counting_rate(3.0, lambda frame=frame: generator(frame, RATE)) / alone
        print(f"{name:<26} {share:>12.0%}")


if __name__ == "__main__":
    main()
