"""Peak memory of single MAR calls, wide tables first, as a multiple of the input's size.

Each case runs in a fresh child process: it builds the input, resets the kernel's
high-water mark of resident memory (/proc/self/clear_refs), makes one call and reads the
mark again. The figure printed is what the call added on top of the memory in use before
it (the input included), in MiB and as a multiple of the input's size.

Usage: python bench/memory_wide_mar.py
"""

import subprocess
import sys
import time

CASES = [
    ("1 x 100,000, MAX", "np.ones((1, 100_000)) + np.arange(100_000)", {"mode": "MAX"}),
    ("1 x 100,000, GM", "np.ones((1, 100_000)) + np.arange(100_000)", {}),
    ("100 x 20,000, MAX", "rng.standard_normal((100, 20_000))", {"mode": "MAX"}),
    ("100 x 20,000, GM", "rng.standard_normal((100, 20_000))", {}),
    ("1,000,000 x 10, MAX", "correlated(1_000_000, 10)", {"mode": "MAX"}),
    ("1,000,000 x 10, MIN, 1 % NaN", "holey(correlated(1_000_000, 10))", {"mode": "MIN"}),
    ("1,000,000 x 10, GM", "correlated(1_000_000, 10)", {}),
    ("1,000,000 x 10, GM variance 0.3", "correlated(1_000_000, 10)", {"variance": 0.3}),
]

CHILD = """
import gc, sys, time
import numpy as np
import nanpunch

rng = np.random.default_rng(0)

def correlated(rows, cols):
    return rng.standard_normal((rows, 1)) + 0.5 * rng.standard_normal((rows, cols))

def holey(x):
    x[rng.random(x.shape) < 0.01] = np.nan
    return x

def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

data = {data}
generator = nanpunch.MAR(random_seed=1, **{kwargs})
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = rss()
start = time.perf_counter()
result = generator(data, 0.2)
seconds = time.perf_counter() - start
print(data.nbytes, hwm() - before, seconds)
"""


def main():
    print(f"{'case':<34}{'input MiB':>10}{'call peak MiB':>15}{'x input':>9}{'seconds':>9}")
    for name, data, kwargs in CASES:
        code = CHILD.format(data=data, kwargs=kwargs)
        t0 = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{name:<34} failed after {time.perf_counter() - t0:.1f} s: {out.stderr[-300:]}")
            continue
        size, peak, seconds = out.stdout.split()
        size, peak = int(size), int(peak)
        print(
            f"{name:<34}{size / 2**20:>10.1f}{peak / 2**20:>15.1f}"
            f"{peak / size:>9.2f}{float(seconds):>9.2f}"
        )


if __name__ == "__main__":
    main()
