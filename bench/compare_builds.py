"""Two builds of nanpunch side by side: seconds per call for every mode, A and B in turn.

A refactor or a speed change is checked against the code before it: build the old code into
a second virtual environment (a git worktree and `make install` there), then

    python bench/compare_builds.py --a OLD/.venv/bin/python --b .venv/bin/python

Every case runs in a fresh process of each build in turn (A, B, A, B, ...; --rounds pairs),
each timing the median of 3 calls on the same table (correlated float64 columns, or 1 % NaN,
or a DataFrame with one text column of 1,000 distinct texts). The table prints both medians
over the rounds, B / A, and the spread of A's rounds (max / min) as the run-to-run noise that
a ratio must exceed to mean anything. Both builds must give the same cells: each case also
compares a digest of the results and prints "DIFFERENT" when they differ.
"""

from __future__ import annotations

import argparse
import json
import math
import statistics
import subprocess
import sys

RATE = 0.2
MODES = [
    ("MAR GM", "MAR", {}),
    ("MAR MAX", "MAR", {"mode": "MAX"}),
    ("MAR GM var 0.3", "MAR", {"variance": 0.3}),
    ("MNAR GM", "MNAR", {}),
    ("MNAR MAX", "MNAR", {"mode": "MAX"}),
    ("MNAR GM var 0.3", "MNAR", {"variance": 0.3}),
    ("MNAR BLOCK", "MNAR", {"mode": "BLOCK"}),
    ("MNAR blob", "MNAR", {"mode": "blob"}),
]
TABLES = [  # rows, columns, kind
    (1_000_000, 10, "clean"),
    (1_000_000, 10, "nan"),
    (100_000, 100, "clean"),
    (1_000_000, 10, "frame"),
]

CASE = r"""
import hashlib, json, sys, time
import numpy as np
import nanpunch

rows, cols, kind, cls, kwargs, rate = json.loads(sys.argv[1])
rng = np.random.default_rng(7)
base = rng.normal(size=(rows, 1))
data = base + 0.5 * rng.normal(size=(rows, cols))
if kind == "nan":
    data[rng.random(data.shape) < 0.01] = np.nan
if kind == "frame":
    import pandas as pd
    data = pd.DataFrame(data, columns=[f"c{i}" for i in range(cols)])
    # Object dtype on purpose: with pandas 3 the storage of a str column depends on
    # whether pyarrow is installed, which may differ between the two environments.
    texts = np.array([f"t{i}" for i in range(1000)], dtype=object)[rng.integers(0, 1000, rows)]
    data["text"] = pd.Series(texts, dtype=object)
generator = getattr(nanpunch, cls)(random_seed=3, **kwargs)
times = []
digest = None
for _ in range(3):
    generator = getattr(nanpunch, cls)(random_seed=3, **kwargs)
    start = time.perf_counter()
    out = generator(data, rate)
    times.append(time.perf_counter() - start)
    numbers = out if kind != "frame" else out.drop(columns="text").to_numpy()
    digest = hashlib.sha256(np.isnan(numbers).tobytes()).hexdigest()[:16]
times.sort()
print(json.dumps({"seconds": times[1], "digest": digest}))
"""


def run(python: str, case: list) -> dict:
    done = subprocess.run(
        [python, "-c", CASE, json.dumps(case)], capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        return {"seconds": float("nan"), "digest": "failed: " + done.stderr.strip()[-200:]}
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--a", required=True, help="python of build A (the code before)")
    parser.add_argument("--b", required=True, help="python of build B (the code after)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="", help="run only the cases whose label holds this")
    args = parser.parse_args()
    print(f"{'case':34} {'A s':>8} {'B s':>8} {'B/A':>6} {'A spread':>9}")
    ratios = []
    for rows, cols, kind in TABLES:
        for label, cls, kwargs in MODES:
            name = f"{label} {rows // 1000}k x {cols} {kind}"
            if args.only not in name:
                continue
            case = [rows, cols, kind, cls, kwargs, RATE]
            a_times, b_times, digests = [], [], set()
            for _ in range(args.rounds):
                for python, times in ((args.a, a_times), (args.b, b_times)):
                    result = run(python, case)
                    times.append(result["seconds"])
                    digests.add(result["digest"])
            a, b = statistics.median(a_times), statistics.median(b_times)
            spread = max(a_times) / min(a_times)
            same = "" if len(digests) == 1 else "  DIFFERENT"
            if math.isfinite(b / a):
                ratios.append(b / a)
            print(f"{name:34} {a:8.3f} {b:8.3f} {b / a:6.2f} {spread:9.2f}{same}", flush=True)
    if ratios:
        # Cases that fail on both builds (GM on a table holding NaN) count in neither.
        print(f"geometric mean of B/A: {statistics.geometric_mean(ratios):.3f}")


if __name__ == "__main__":
    sys.exit(main())
