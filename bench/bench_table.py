"""One table of seconds per call for every mode, next to NumPy floors measured in the same run.

Every case runs in a subprocess of its own with a time cap (60 s unless --cap says otherwise),
so that an input that stalls prints "> 60 s" instead of holding up the run. A case process
builds its table (correlated float64 columns, optionally 1 % NaN, optionally as a DataFrame
with one extra text column of 1,000 distinct texts), measures the floors beside the call, then
times the call: the median of 3 calls (1 call when the first takes more than 5 s).

Columns of the main table (rate 0.2, medians in seconds):
  floor      copy + blank 20 % of the cells at random: x.copy(); out[rng.random(shape) < 0.2] = nan
  call       nanpunch on the float64 array, NANPUNCH_NUM_THREADS=2
  /floor     call / floor (the copy + random-NaN floor of the same process)
  1 thread   the same call with NANPUNCH_NUM_THREADS=1
  2t:1t      1 thread / 2 threads, each the best of three processes run in turn (2, 1, 2,
             1, 2, 1 threads): on a shared VM the speed of memory varies between processes
  growth     call at 1M rows / call at 100k rows (10 columns)
  mem        peak resident memory of the first call over the input's size (the output is
             part of it, so 1.0 is the least a call can take); read from /proc/self/status
             (VmHWM, reset through /proc/self/clear_refs just before the call)
  frame      the same numbers plus one text column as a DataFrame; /array is frame / call

Usage: python bench/bench_table.py [--cap SECONDS] [--quick]   (make bench BENCH_ARGS=...)
  --quick runs the 100k x 10 tables and the stalling inputs only.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

RATE = 0.2
SEED = 1
NAN_SHARE = 0.01
MODES = [  # label, class, constructor arguments
    ("MAR GM", "MAR", {}),
    ("MAR MAX", "MAR", {"mode": "MAX"}),
    ("MAR MIN", "MAR", {"mode": "MIN"}),
    ("MAR GM var 0.3", "MAR", {"variance": 0.3}),
    ("MNAR GM", "MNAR", {}),
    ("MNAR MAX", "MNAR", {"mode": "MAX"}),
    ("MNAR MIN", "MNAR", {"mode": "MIN"}),
    ("MNAR GM var 0.3", "MNAR", {"variance": 0.3}),
    ("MNAR BLOCK", "MNAR", {"mode": "BLOCK"}),
    ("MNAR blob", "MNAR", {"mode": "blob"}),
]
SIZES = [(100_000, 10), (1_000_000, 10), (100_000, 100)]
ONE_THREAD_SIZES = {(100_000, 10), (1_000_000, 10)}
MODELS = Path(__file__).resolve().parent.parent / "tests" / "python"


# --- in the case process ----------------------------------------------------------------


def correlated(rows, cols, nan_share, seed=0):
    """Columns that share three latent factors (pairwise |r| mostly 0.3 to 0.9), so MAR's
    drivers are meaningful; optionally a share of the cells already NaN."""
    rng = np.random.default_rng(seed)
    loadings = rng.uniform(-1.0, 1.0, size=(3, cols))
    x = rng.standard_normal((rows, 3)) @ loadings
    x += 0.5 * rng.standard_normal((rows, cols))
    if nan_share:
        x[rng.random((rows, cols)) < nan_share] = np.nan
    return x


def text_column(rows, seed=2):
    words = np.array([f"category {i:04d}" for i in range(1000)], dtype=object)
    return words[np.random.default_rng(seed).integers(len(words), size=rows)]


def as_frame(x, text_columns=1):
    import pandas as pd

    columns = {f"x{c}": x[:, c] for c in range(x.shape[1])}
    columns.update({f"text{i}": text_column(len(x), seed=2 + i) for i in range(text_columns)})
    return pd.DataFrame(columns)


def vm_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Lets VmHWM start again from the current resident size (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def median_seconds(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def input_bytes(data):
    if isinstance(data, np.ndarray):
        return data.nbytes
    return int(data.memory_usage(index=True, deep=True).sum())


def timed_calls(gen, data, rate, x, out):
    """First call with its peak memory, then two more calls for a median, each after a floor
    measured on the same numbers (x), so that a floor and a call see the same load. Writes as
    it goes, so that a case cut off by the cap still reports what it measured."""
    import nanpunch

    rng = np.random.default_rng(3)

    def floor():
        t0 = time.perf_counter()
        blank = x.copy()
        blank[rng.random(x.shape) < RATE] = np.nan
        return time.perf_counter() - t0

    floors = [floor()]
    out({"floor": floors[0]})  # so that a call cut off by the cap still has its floor
    peak_ok = reset_peak()
    rss0 = vm_kib("VmRSS")
    t0 = time.perf_counter()
    try:
        result = gen(data, rate)
    except nanpunch.InternalError as err:
        out({"refused": str(err)})
        return
    first = time.perf_counter() - t0
    peak = (vm_kib("VmHWM") - rss0) * 1024 if peak_ok else None
    del result
    out({"first": first, "mem": peak / input_bytes(data) if peak is not None else None})
    times = [first]
    if first < 5.0:
        for _ in range(2):
            floors.append(floor())
            t0 = time.perf_counter()
            gen(data, rate)
            times.append(time.perf_counter() - t0)
    out({"seconds": statistics.median(times), "reps": len(times)})
    out({"floor": statistics.median(floors)})


def run_case(case, out):
    import nanpunch

    warnings.simplefilter("ignore")
    kind = case["kind"]
    rows, cols = case["rows"], case["cols"]
    cls = getattr(nanpunch, case["cls"])
    if kind == "table":
        x = correlated(rows, cols, case["nan"])
        out({"copy": median_seconds(x.copy, 5)})
        data = x if case.get("texts", 0) == 0 else as_frame(x, case["texts"])
    elif kind == "texts":  # one row, many text columns
        x = np.zeros((rows, cols))
        data = as_frame(np.empty((rows, 0)), cols)
    elif kind == "half-nan":
        x = data = correlated(rows, cols, 0.5)
    else:
        raise ValueError(kind)
    # a first small call creates the worker pool outside the timed calls
    cls(**case["args"], random_seed=SEED)(correlated(100, 4, 0.0), RATE)
    gen = cls(**case["args"], random_seed=SEED)
    timed_calls(gen, data, case.get("rate", RATE), x, out)
    if case.get("count_attempts"):
        out({"attempts": block_attempts(data, case.get("rate", RATE))})


# --- BLOCK attempts, counted by replaying the call's draws ------------------------------


class KeystreamSource:
    """The random source of a seeded generator, its keystream made 256 blocks at a time with
    NumPy; draws as in the test suite's model (whose Source this reuses)."""

    def __init__(self, seed):
        sys.path.insert(0, str(MODELS))
        import models

        self.models = models
        self.source = models.Source(seed)
        self.source.next_u32 = self.next_u32
        self.words = np.empty(0, dtype=np.uint32)
        self.pos = 0
        self.counter = 0

    def refill(self, n_blocks=256):
        key = self.source.key
        counters = np.arange(self.counter, self.counter + n_blocks, dtype=np.uint64)
        self.counter += n_blocks
        state = np.empty((16, n_blocks), dtype=np.uint32)
        state[:4] = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], np.uint32)[:, None]
        state[4:12] = np.array(key, np.uint32)[:, None]
        state[12] = (counters & 0xFFFFFFFF).astype(np.uint32)
        state[13] = (counters >> np.uint64(32)).astype(np.uint32)
        state[14:] = 0
        x = state.copy()

        def rotl(v, n):
            return (v << np.uint32(n)) | (v >> np.uint32(32 - n))

        def quarter(a, b, c, d):
            x[a] += x[b]
            x[d] = rotl(x[d] ^ x[a], 16)
            x[c] += x[d]
            x[b] = rotl(x[b] ^ x[c], 12)
            x[a] += x[b]
            x[d] = rotl(x[d] ^ x[a], 8)
            x[c] += x[d]
            x[b] = rotl(x[b] ^ x[c], 7)

        for _ in range(6):
            for q in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15)):
                quarter(*q)
            for q in ((0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                quarter(*q)
        self.words = (x + state).T.reshape(-1).tolist()
        self.pos = 0

    def next_u32(self):
        if self.pos == len(self.words):
            self.refill()
        self.pos += 1
        return self.words[self.pos - 1]


def block_attempts(data, rate):
    return replay_blocks(data, rate)[0]


def replay_blocks(data, rate):
    """Attempts (block draws) of a seeded MNAR BLOCK call with default block fractions: the
    call's own draws replayed in Python, so the core is asked nothing. Also returns the cells
    missing afterwards and the guard column."""
    source = KeystreamSource(SEED)
    models, below = source.models, source.source.below
    # the warm-up call of run_case came from another object; this replays `gen` alone
    matrix = np.array(data, dtype=np.float64)
    rows, cols = matrix.shape
    _, target = models.checked_rate(0.8, rows, cols, rate, [])
    guard = below(cols)
    nan = np.isnan(matrix)
    nan[:, guard] = True  # the guard column conflicts exactly like a missing cell
    left = int((~nan).sum())
    removed = attempts = 0
    while removed < target and left > 0:
        remaining = target - removed
        width_limit = models.to_count(float(cols) * 0.5)
        height_limit = models.to_count(float(rows) * 0.5)
        while True:
            height_limit = (height_limit - 1) & models.COUNT_MAX
            while True:
                attempts += 1
                c0, r0 = below(cols), below(rows)
                w = 1 + below(max(1, min(cols - c0, width_limit)))
                h = 1 + below(max(1, min(rows - r0, height_limit)))
                if h * w <= remaining:
                    break
            if not nan[r0 : r0 + h, c0 : c0 + w].any():
                break
            width_limit = (width_limit - 1) & models.COUNT_MAX
        nan[r0 : r0 + h, c0 : c0 + w] = True
        removed += h * w
        left -= h * w
    return attempts, nan, guard


def case_main(case_json, out_path):
    case = json.loads(case_json)
    with open(out_path, "a") as f:

        def out(record):
            f.write(json.dumps(record) + "\n")
            f.flush()

        run_case(case, out)


# --- in the parent ----------------------------------------------------------------------


class Runner:
    def __init__(self, cap):
        self.cap = cap

    def run(self, case, threads=2):
        """Runs one case; returns its merged records, with "timeout" when it was cut off."""
        env = {**os.environ, "NANPUNCH_NUM_THREADS": str(threads)}
        with tempfile.NamedTemporaryFile("r", suffix=".jsonl") as tmp:
            args = [sys.executable, __file__, "--case", json.dumps(case), tmp.name]
            proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL)
            record = {}
            try:
                proc.wait(timeout=self.cap)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                record["timeout"] = True
            for line in tmp.read().splitlines():
                record.update(json.loads(line))
            if proc.returncode and not record.get("timeout"):
                record["error"] = f"exit code {proc.returncode}"
        return record


def size_text(rows, cols):
    def short(n):
        if n >= 1_000_000 and n % 1_000_000 == 0:
            return f"{n // 1_000_000}M"
        if n >= 1000 and n % 1000 == 0:
            return f"{n // 1000}k"
        return str(n)

    return f"{short(rows)}x{short(cols)}"


def seconds_text(record, cap, key="seconds"):
    if record is None:
        return "-"
    if "refused" in record:
        return "refused"
    if "error" in record:
        return "error"
    if key in record:
        return f"{record[key]:.3f}" + ("*" if record.get("reps") == 1 else "")
    if "first" in record and key == "seconds":
        return f"{record['first']:.3f}*"  # cut off after the first call
    if record.get("timeout"):
        return f"> {cap:.0f} s"
    return "skipped"


def ratio_text(a, b):
    return f"{a / b:.1f}x" if a is not None and b else "-"


def best(record):
    if not record:
        return None
    return record.get("seconds", record.get("first"))


def main_table(runner, sizes):
    head = (
        f"{'mode':<16}{'size':>9}{'data':>7}{'call s':>10}{'/floor':>8}{'1 thread':>10}"
        f"{'2t:1t':>7}{'growth':>8}{'mem':>6}{'frame s':>10}{'/array':>8}{'mem':>6}"
    )
    stalled = set()  # (mode, nan) that hit the cap on a smaller table
    at_100k = {}
    for rows, cols in sizes:
        for nan in (0.0, NAN_SHARE):
            data = "clean" if nan == 0 else "1% NaN"
            records = []
            print(f"\n{size_text(rows, cols)} float64, {data}", flush=True)
            lines = []
            for label, cls, args in MODES:
                case = {"kind": "table", "cls": cls, "args": args, "rows": rows, "cols": cols}
                case["nan"] = nan
                skip = (label, nan) in stalled
                array = None if skip else runner.run(case)
                if array is not None:
                    records.append(array)
                    if array.get("timeout") and "seconds" not in array:
                        stalled.add((label, nan))
                usable = array is not None and best(array) is not None
                one = frame = None
                pair = None  # (1 thread, 2 threads), each the best of three processes
                if usable and (rows, cols) in ONE_THREAD_SIZES:
                    one = runner.run(case, threads=1)
                    runs = {1: [one], 2: [array]}
                    for _ in range(2):
                        runs[2].append(runner.run(case))
                        runs[1].append(runner.run(case, threads=1))
                    ones = [best(r) for r in runs[1] if best(r) is not None]
                    twos = [best(r) for r in runs[2] if best(r) is not None]
                    if ones and twos:
                        pair = (min(ones), min(twos))
                if usable:
                    frame = runner.run({**case, "texts": 1})
                t = best(array)
                if cols == 10 and rows == 100_000:
                    at_100k[(label, nan)] = t
                growth = "-"
                if rows == 1_000_000 and at_100k.get((label, nan)) and t:
                    growth = ratio_text(t, at_100k[(label, nan)])
                mem = f"{array['mem']:.1f}" if array and array.get("mem") else "-"
                fmem = f"{frame['mem']:.1f}" if frame and frame.get("mem") else "-"
                floor = array.get("floor") if array else None
                line = (
                    f"{label:<16}{size_text(rows, cols):>9}{data:>7}"
                    f"{seconds_text(array, runner.cap):>10}{ratio_text(t, floor):>8}"
                    f"{seconds_text(one, runner.cap):>10}"
                    f"{ratio_text(*pair) if pair else '-':>7}"
                    f"{growth:>8}{mem:>6}{seconds_text(frame, runner.cap):>10}"
                    f"{ratio_text(best(frame), t):>8}{fmem:>6}"
                )
                lines.append(line)
                if len(lines) == 1:
                    print(head)
                print(line, flush=True)
            copies = [r["copy"] for r in records if "copy" in r]
            blanks = [r["floor"] for r in records if "floor" in r]
            if copies:
                print(
                    f"floors, median over the cases above: x.copy() {statistics.median(copies):.4f}"
                    f" s; copy + 20 % random NaN {statistics.median(blanks):.4f} s"
                )


def stalling_inputs(runner):
    print("\nInputs that used to stall (2 threads)")
    print(f"{'input':<52}{'s/call':>10}{'growth':>8}{'attempts':>10}{'ns/attempt':>12}")

    def show(name, record, growth="-", attempts=None):
        # attempts are those of the first call, so the time per attempt is the first call's
        first = record.get("first") if record else None
        per = f"{first / attempts * 1e9:.0f}" if attempts and first else "-"
        text = seconds_text(record, runner.cap)
        print(f"{name:<52}{text:>10}{growth:>8}{attempts or '-':>10}{per:>12}", flush=True)

    small = runner.run(
        {"kind": "table", "cls": "MAR", "args": {"mode": "MAX"}, "rows": 20_000, "cols": 10}
        | {"nan": NAN_SHARE}
    )
    show("MAR MAX, 20,000 x 10, 1 % NaN", small)
    large = runner.run(
        {"kind": "table", "cls": "MAR", "args": {"mode": "MAX"}, "rows": 200_000, "cols": 10}
        | {"nan": NAN_SHARE}
    )
    growth = ratio_text(best(large), best(small))
    if best(large) is None and large.get("timeout") and best(small):
        growth = f"> {runner.cap / best(small):.0f}x"
    show("MAR MAX, 200,000 x 10, 1 % NaN", large, growth)
    blob = {"kind": "table", "cls": "MNAR", "args": {"mode": "blob"}, "nan": 0.0}
    show("MNAR blob, 2 x 100,000", runner.run({**blob, "rows": 2, "cols": 100_000}))
    show(
        "MNAR MAX, DataFrame of 1 x 20,000 text columns",
        runner.run(
            {"kind": "texts", "cls": "MNAR", "args": {"mode": "MAX"}, "rows": 1, "cols": 20_000}
        ),
    )
    half = {"kind": "half-nan", "cls": "MNAR", "args": {"mode": "BLOCK"}, "rate": 0.6}
    record = runner.run({**half, "rows": 100, "cols": 100, "count_attempts": True})
    show("MNAR BLOCK, 100 x 100 half NaN, rate 0.6", record, attempts=record.get("attempts"))
    for rows, cols in ((10_000, 12), (20_000, 12), (40_000, 12)):
        case = {"kind": "table", "cls": "MNAR", "args": {"mode": "BLOCK"}, "nan": NAN_SHARE}
        record = runner.run({**case, "rows": rows, "cols": cols, "count_attempts": True})
        show(f"MNAR BLOCK, {rows:,} x {cols}, 1 % NaN", record, attempts=record.get("attempts"))


def main():
    args = sys.argv[1:]
    cap = float(args[args.index("--cap") + 1]) if "--cap" in args else 60.0
    quick = "--quick" in args
    import nanpunch

    start = time.perf_counter()
    print(
        f"nanpunch {getattr(nanpunch, '__version__', '')} on {os.cpu_count()} processors "
        f"(a 2-core machine shared with other work: read ratios, not seconds);"
        f" missing_rate {RATE}, seed {SEED}"
    )
    print("Columns of the main table" + __doc__.split("Usage:")[0].split("main table")[1].rstrip())
    print(f"Each case in a subprocess capped at {cap:.0f} s; '*' marks a single call.")
    print("load average at the start: " + ", ".join(f"{v:.1f}" for v in os.getloadavg()))
    runner = Runner(cap)
    main_table(runner, SIZES[:1] if quick else SIZES)
    stalling_inputs(runner)
    print("\nload average at the end: " + ", ".join(f"{v:.1f}" for v in os.getloadavg()))
    print(f"total {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--case"]:
        case_main(sys.argv[2], sys.argv[3])
    else:
        main()
