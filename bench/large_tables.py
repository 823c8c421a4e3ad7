"""Every mode on tall tables of 10 columns: seconds per call and peak memory per row count.

For each row count (1M and 10M rows by default; --huge adds 100M rows, an 8 GB input), the
table is made once (the correlated columns of bench_table.py, 10M rows at a time) and saved
as a .npy file in a temporary folder; each mode then runs in a process of its own, which
loads the table into ordinary memory and calls the mode on it. Printed per mode and row count:

  seconds   the call, NANPUNCH_NUM_THREADS as in the environment (all processors otherwise);
            the best of three calls when the first takes less than 2 s
  growth    this row count's seconds over those of the row count ten times smaller
  mem       peak resident memory of the call over the input's size, read from
            /proc/self/status (VmHWM, reset through /proc/self/clear_refs just before the
            call); the output is part of it, so 1.0 is the least a call can take

A process that the system stops for want of memory is reported as such, with the signal.

Usage: python bench/large_tables.py [--huge] [--rows N[,N...]] [--modes LABEL[,LABEL...]]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_table import MODES, correlated, reset_peak, vm_kib  # noqa: E402

RATE = 0.2
COLS = 10


def save_table(path, rows, block=10_000_000):
    """The table is made and written 10M rows at a time, so that making a 100M-row table
    never holds more than the table itself (each block has its own seed)."""
    out = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64, shape=(rows, COLS))
    for i, r0 in enumerate(range(0, rows, block)):
        r1 = min(rows, r0 + block)
        out[r0:r1] = correlated(r1 - r0, COLS, 0.0, seed=i)
    out.flush()
    del out


def case(path, label):
    import nanpunch

    warnings.simplefilter("ignore")
    cls, args = next((c, a) for lbl, c, a in MODES if lbl == label)
    with open(path, "rb") as f:
        x = np.load(f)
        # The file's pages leave the page cache, so that the call has the memory the table
        # leaves it rather than reclaiming cache as it goes.
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    gen = getattr(nanpunch, cls)(**args, random_seed=1)
    gen(x[:1000], RATE)  # the pool starts outside the timed call
    peak_ok = reset_peak()
    rss0 = vm_kib("VmRSS")
    t0 = time.perf_counter()
    try:
        gen(x, RATE)
    except nanpunch.InternalError as err:
        return {"refused": str(err)}
    seconds = time.perf_counter() - t0
    peak = (vm_kib("VmHWM") - rss0) * 1024 / x.nbytes if peak_ok else None
    if seconds < 2.0:
        for _ in range(2):
            t0 = time.perf_counter()
            gen(x, RATE)
            seconds = min(seconds, time.perf_counter() - t0)
    return {"seconds": seconds, "mem": peak}


def run(path, label):
    cmd = [sys.executable, __file__, "--case", str(path), label]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode < 0:
        return {"failed": f"stopped by signal {-proc.returncode} (out of memory?)"}
    if proc.returncode != 0:
        return {"failed": proc.stderr.strip().splitlines()[-1] if proc.stderr else "failed"}
    return json.loads(proc.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--huge", action="store_true", help="add 100M rows (an 8 GB table)")
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--modes", default=",".join(label for label, _, _ in MODES))
    parser.add_argument("--case", nargs=2, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.case:
        print(json.dumps(case(*opts.case)))
        return
    sizes = [int(float(r)) for r in opts.rows.split(",")]
    if opts.huge:
        sizes.append(100_000_000)
    labels = opts.modes.split(",")
    threads = os.environ.get("NANPUNCH_NUM_THREADS") or f"all ({os.cpu_count()})"
    print(f"{COLS} columns, rate {RATE}, threads {threads}; mem = peak over the input's size")
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for rows in sizes:
            path = Path(tmp) / f"table_{rows}.npy"
            save_table(path, rows)
            os.sync()  # no write-back of the table runs beside the calls
            for label in labels:
                results[label, rows] = run(path, label)
                print(
                    f"  {label:18s} {rows:>11,} rows: {describe(results, label, rows)}", flush=True
                )
            path.unlink()
    print()
    print(f"{'mode':18s}" + "".join(f"{f'{r:,} rows':>30s}" for r in sizes))
    for label in labels:
        print(f"{label:18s}" + "".join(f"{describe(results, label, r):>30s}" for r in sizes))


def describe(results, label, rows):
    r = results[label, rows]
    if "seconds" not in r:
        return r.get("refused") or r.get("failed")
    text = f"{r['seconds']:.3f} s"
    smaller = results.get((label, rows // 10), {})
    if "seconds" in smaller:
        text += f" x{r['seconds'] / smaller['seconds']:.1f}"
    if r.get("mem") is not None:
        text += f" mem {r['mem']:.2f}"
    return text


if __name__ == "__main__":
    main()
