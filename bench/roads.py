"""Input and output roads: time and peak memory of calls on arrays and DataFrames.

Each case runs in a fresh interpreter. Memory: the peak resident size during the call
(the kernel's high-water mark, reset just before it) less the resident size before the
input was made, over the input's size, so the input itself counts as 1. Times are the
median of a few calls; only ratios measured within this run mean anything on a shared
machine. The exit code is always 0: this prints figures, it is not a test.

Usage: python bench/roads.py [rows [wide]]   (default 1,000,000 rows x 10 numeric columns;
the DataFrame of 1 x `wide` text columns, default 20,000, is skipped when wide is 0)
"""

import json
import subprocess
import sys

CHILD = r"""
import gc, json, sys, time, warnings
import numpy as np, pandas as pd, nanpunch

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

case, mode, rows, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
warnings.simplefilter("ignore")
gc.collect()
before = status("VmRSS")
rng = np.random.default_rng(1)
numbers = rng.standard_normal((rows, 10))
texts = np.array([f"label {i:04d}" for i in range(1000)], dtype=object)
codes = rng.integers(1000, size=rows)
if case == "array":
    data = numbers
elif case == "array+codes":
    data = np.column_stack([numbers, codes.astype(np.float64)])
elif case == "frame":
    data = pd.DataFrame(numbers, columns=[f"x{i}" for i in range(10)])
elif case == "frame+text":
    data = pd.DataFrame(numbers, columns=[f"x{i}" for i in range(10)])
    data["kind"] = texts[codes]
elif case == "wide text":
    data = pd.DataFrame([[f"t{i}" for i in range(rows)]], columns=[f"c{i}" for i in range(rows)])
del numbers, codes
gc.collect()
if isinstance(data, np.ndarray):
    size = data.nbytes
else:
    size = int(data.memory_usage(index=False, deep=False).sum())
generator = nanpunch.MNAR(mode=mode, random_seed=1)
times = []
peak = 0
for _ in range(repeats):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = time.perf_counter()
    out = generator(data, 0.2)
    times.append(time.perf_counter() - start)
    peak = max(peak, status("VmHWM"))
    del out
    gc.collect()
times.sort()
print(json.dumps({"seconds": times[len(times) // 2], "memory": (peak - before) / size}))
"""


def run(case, mode, rows, repeats=3):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, case, mode, str(rows), str(repeats)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    wide = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    cases = ("array", "array+codes", "frame", "frame+text")
    for mode in ("MAX", "BLOCK"):
        print(f"MNAR {mode}, rate 0.2, {rows:,} rows x 10 float64 columns (+1 text column)")
        figures = {case: run(case, mode, rows) for case in cases}
        for case, f in figures.items():
            print(f"  {case:12s} {f['seconds']:8.3f} s   peak memory {f['memory']:.2f} x input")
        ratio = figures["frame+text"]["seconds"] / figures["array+codes"]["seconds"]
        print(f"  DataFrame with text / float64 array of the same numbers: {ratio:.2f}x")
    if wide:
        f = run("wide text", "MAX", wide, repeats=1)
        print(f"MNAR MAX on a DataFrame of 1 x {wide:,} text columns: {f['seconds']:.2f} s")


if __name__ == "__main__":
    main()
