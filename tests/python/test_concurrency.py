"""Calls that run without the interpreter lock: Ctrl-C, other Python threads,
warnings issued from the middle of the work, and forks."""

import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import nanpunch
import numpy as np
import pytest
from interpreter import PYPY, pandas, pandas_or_skip, skip_under_sanitizer
from nanpunch import MAR, MNAR


def same_cells(a, b):
    return a.shape == b.shape and np.array_equal(np.isnan(a), np.isnan(b))


# Calls that issue the shortfall warning as the last step of their work,
# after many draws: a cap of 3 on three columns asks for every cell, but the
# guard cells (MNAR) or the cells of the columns that are not targets (MAR)
# cannot be taken.
SHORTFALL = [
    (lambda: MNAR(variance=0.3, max_missing_per_column=3, random_seed=11), (40, 3)),
    (lambda: MAR(variance=0.3, max_missing_per_column=2, random_seed=11), (30, 2)),
]
SHORTFALL_IDS = ["MNAR-GM", "MAR-GM"]
SMALL = np.random.default_rng(1).normal(size=(30, 4))


def shortfall_data(shape):
    return np.random.default_rng(0).normal(size=shape)


@pytest.mark.parametrize(("make", "shape"), SHORTFALL, ids=SHORTFALL_IDS)
def test_warning_turned_into_error_ends_the_call_where_it_is_issued(make, shape):
    data = shortfall_data(shape)
    failing, warned = make(), make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(nanpunch.InternalError, match=r"^Something went wrong\.\."):
            failing(data, 1.0)
    with pytest.warns(UserWarning, match="cells could be removed"):
        warned(data, 1.0)
    # Both random streams stopped at the warning, after the same draws (and
    # the call did draw).
    after_error, after_warning = failing(SMALL, 0.1), warned(SMALL, 0.1)
    assert same_cells(after_error, after_warning)
    assert not same_cells(after_error, make()(SMALL, 0.1))


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize(("make", "shape"), SHORTFALL, ids=SHORTFALL_IDS)
def test_exception_raised_while_warning_passes_unchanged(make, shape, error):
    raised = error("from showwarning")

    def show(*args, **kwargs):
        raise raised

    generator = make()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        with pytest.raises(error) as excinfo:
            generator(shortfall_data(shape), 1.0)
    assert excinfo.value is raised
    # The call is undone: the stream is where the call found it.
    assert same_cells(generator(SMALL, 0.1), make()(SMALL, 0.1))


# Ctrl-C into a call that would take several seconds, a sixth of the way in
# (0.5 s at most). The table is sized from a timed call on a small one (the
# second, so that the first call's start-up does not count), so the work
# stays long whatever the speed of the machine and of the removal loops:
# columns grow, rows do not, so no single parallel step (one column's sort)
# grows with it. The small table is wide enough to keep a large pool busy,
# as the large one does: timed on 4 columns, a column took several times
# longer than in the large call on 15 threads, which then sometimes ended
# before the signal. A signal that comes after the call is caught too, so
# the script reports that case instead of failing.
INTERRUPT = textwrap.dedent(
    """
    import os, signal, threading, time
    import numpy as np
    import nanpunch

    # Started with SIGINT ignored (see below), Python leaves it ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    make = lambda: nanpunch.{make}
    rows, rate = 100_000, 0.5
    probe_cols = 64
    probe = np.random.default_rng(0).normal(size=(rows, probe_cols))
    make()(probe, rate)
    start = time.perf_counter()
    make()(probe, rate)
    per_column = (time.perf_counter() - start) / probe_cols
    cols = int(min(1024, max(4, 3.0 / per_column)))
    delay = min(0.5, per_column * cols / 6)
    data = np.random.default_rng(0).normal(size=(rows, cols))
    before = data.copy()

    sent = []
    def interrupt():
        time.sleep(delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    generator = make()
    thread = threading.Thread(target=interrupt)
    thread.start()
    outcome, latency = "finished", 0.0
    try:
        try:
            generator(data, rate)
        except KeyboardInterrupt:
            outcome, latency = "interrupted", time.perf_counter() - sent[0]
        thread.join()
        time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    small = np.random.default_rng(1).normal(size=(30, 4))
    again = np.isnan(generator(small, 0.3))
    fresh = np.isnan(make()(small, 0.3))
    print(outcome, cols, round(latency, 3), np.array_equal(again, fresh),
          np.array_equal(data, before))
    """
)


@pytest.mark.parametrize(
    "make",
    [
        "MNAR(variance=0.3, random_seed=5)",
        "MNAR(mode='MAX', random_seed=5)",
        "MAR(variance=0.3, random_seed=5)",
        "MNAR(mode='blob', random_seed=5)",
        "MNAR(mode='blob', n_blobs=2_000_000, random_seed=5)",
    ],
    ids=["MNAR-GM", "MNAR-MAX", "MAR-GM", "blob", "many-blobs"],
)
@pytest.mark.skipif(PYPY, reason="PyPy runs signal handlers well after the signal")
def test_ctrl_c_ends_a_long_call_and_undoes_it(make):
    # The child starts with SIGINT ignored, as every job that a shell script
    # sends to the background (`pytest &`) does, whatever the way this test
    # itself was started: the child must install the handler it relies on.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", INTERRUPT.format(make=make)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
    finally:
        signal.signal(signal.SIGINT, previous)
    with child:
        try:
            stdout, stderr = child.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            child.kill()
            raise
    assert child.returncode == 0, stderr
    outcome, cols, latency, same_stream, input_kept = stdout.split()
    assert outcome == "interrupted", f"the call on {cols} columns ended before the signal"
    assert float(latency) < 0.5
    assert same_stream == "True"
    assert input_kept == "True"


def test_other_threads_run_during_a_call():
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        cols = 4
        while True:
            data = np.random.default_rng(0).normal(size=(50_000, cols))
            start = time.perf_counter()
            MNAR(variance=0.3, random_seed=1)(data, 0.5)
            end = time.perf_counter()
            if end - start > 0.3 or cols >= 256:
                break
            cols *= 4
    finally:
        stop.set()
        ticker.join()
    # Holding the lock throughout would allow no tick at all during the call.
    during = sum(start < t < end for t in ticks)
    assert during >= 10, f"{during} ticks in a call of {end - start:.3f} s"


def test_one_generator_in_two_threads_is_borrowed():
    inside, release = threading.Event(), threading.Event()

    def show(*args, **kwargs):
        inside.set()
        release.wait(60)

    make, shape = SHORTFALL[0]
    generator = make()
    errors = []
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        worker = threading.Thread(target=generator, args=(shortfall_data(shape), 1.0))
        worker.start()
        try:
            assert inside.wait(60)
            for action in (lambda: generator(SMALL, 0.1), lambda: repr(generator)):
                try:
                    action()
                except RuntimeError as error:
                    errors.append(str(error))
        finally:
            release.set()
            worker.join()
    assert errors == ["Already borrowed", "Already mutably borrowed"]
    assert repr(generator) == "MNAR[0.5]"


def frame(rows):
    pd = pandas_or_skip()
    values = np.random.default_rng(3).integers(0, 50, size=(rows, 6)).astype(float)
    df = pd.DataFrame(values, columns=list("abcdef"))
    df["t"] = [f"w{i % 17}" for i in range(rows)]
    return df


# Sizes where the pool splits the work: one task per column for the Gaussian
# components and the indexes, chunks of cells for the writes, one task per
# blob, and scans of whole columns for infinite samples.
CONCURRENT = [
    (lambda: MNAR(variance=0.4, random_seed=1), lambda r: r.normal(size=(4000, 24))),
    (lambda: MNAR(mode="MAX", random_seed=2), lambda r: r.integers(0, 9, (5000, 20)) * 1.0),
    (lambda: MNAR(mode="MIN", random_seed=3), lambda r: r.normal(size=(3000, 30))),
    (
        lambda: MNAR(mode="BLOCK", block_size=(0.3, 0.05), random_seed=4),
        lambda r: r.normal(size=(3000, 20)),
    ),
    (lambda: MNAR(mode="blob", n_blobs=6, random_seed=5), lambda r: r.normal(size=(2000, 40))),
    (lambda: MAR(variance=0.4, random_seed=6), lambda r: r.normal(size=(4000, 20))),
    (lambda: MAR(mode="MAX", random_seed=7), lambda r: r.integers(0, 9, (4000, 16)) * 1.0),
    (lambda: MAR(mode="MIN", random_seed=8), lambda r: frame(3000)),
]


def test_eight_threads_give_the_serial_results():
    def calls(i):
        make, data = CONCURRENT[i]
        rng = np.random.default_rng(100 + i)
        tables = [data(rng), data(rng)]
        generator = make()
        return [generator(table, rate) for table, rate in zip(tables, (0.3, 0.2))]

    serial = [calls(i) for i in range(len(CONCURRENT))]
    results = [None] * len(CONCURRENT)
    failures = []
    barrier = threading.Barrier(len(CONCURRENT))

    def work(i):
        try:
            barrier.wait()
            results[i] = calls(i)
        except BaseException as error:  # pragma: no cover - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(CONCURRENT))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for got, want in zip(results, serial):
        for a, b in zip(got, want):
            if pandas is not None and isinstance(b, pandas.DataFrame):
                pandas.testing.assert_frame_equal(a, b)
            else:
                np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


# A child forked while another thread is inside a call: that call does not
# run in the child, so the generator is free there, with its random stream
# where the lost call found it.
FORK_DURING_CALL = textwrap.dedent(
    """
    import os, select, threading, warnings
    import numpy as np
    import nanpunch

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
    make = lambda: nanpunch.MNAR(variance=0.3, max_missing_per_column=3, random_seed=11)
    data = np.random.default_rng(0).normal(size=(40, 3))
    small = np.random.default_rng(1).normal(size=(30, 4))
    inside, release = threading.Event(), threading.Event()

    def show(*args, **kwargs):
        inside.set()
        release.wait(60)

    warnings.simplefilter("always", UserWarning)
    warnings.showwarning = show
    generator = make()
    worker = threading.Thread(target=generator, args=(data, 1.0))
    worker.start()
    inside.wait(60)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        out = []

        def child_call():
            try:
                got = np.isnan(generator(small, 0.3))
                want = np.isnan(make()(small, 0.3))
                out.append(b"same" if np.array_equal(got, want) else b"diff")
            except BaseException as error:
                out.append(repr(error).encode()[:200])

        # A thread started in the child takes over the identity of the
        # parent's worker (its stack is reused).
        child = threading.Thread(target=child_call)
        child.start()
        child.join()
        os.write(write, out[0])
        os._exit(0)
    os.close(write)
    release.set()
    worker.join()
    ready, _, _ = select.select([read], [], [], 120)
    print(os.read(read, 200).decode() if ready else "hung")
    os.waitpid(pid, 0)
    try:
        generator(small, 0.3)
        print("parent free")
    except RuntimeError as error:
        print(error)
    """
)


# With one thread there is no pool worker, so the child's new thread gets
# the stack, and the identity, of the parent's worker.
@pytest.mark.parametrize("threads", ["1", "2"])
def test_child_forked_during_a_call_finds_the_generator_free(run_with_threads, threads):
    assert run_with_threads(FORK_DURING_CALL, threads).split("\n")[:2] == ["same", "parent free"]


# Daemon threads inside calls of every mechanism (arrays, a frame with a text
# column, and a call that issues a warning from the middle of its work) when
# the interpreter exits: CPython ends each of them as it asks for the lock
# back, and the process must still exit cleanly.
DAEMONS_AT_EXIT = textwrap.dedent(
    """
    import sys, threading, time, warnings
    import numpy as np
    import nanpunch
    try:
        import pandas as pd
    except ImportError:
        pd = None

    warnings.simplefilter("ignore")
    data = np.random.default_rng(0).normal(size=(100_000, 10))
    makers = [
        lambda: nanpunch.MNAR(), lambda: nanpunch.MNAR(variance=0.3),
        lambda: nanpunch.MNAR(mode="MAX"), lambda: nanpunch.MNAR(mode="BLOCK"),
        lambda: nanpunch.MNAR(mode="blob"), lambda: nanpunch.MAR(),
        lambda: nanpunch.MAR(mode="MIN"), lambda: nanpunch.MAR(variance=0.3),
    ]
    tables = [(make, data, 0.2) for make in makers]
    # A cap of 3 asks for every cell: the shortfall warning comes last.
    tables.append((lambda: nanpunch.MNAR(max_missing_per_column=3), data[:2000, :3], 1.0))
    if pd is not None:
        # Frames make a call run pandas' Python code, where the thread lets
        # others run and asks for the lock again: it can be ended there too.
        numbers = pd.DataFrame(data[:20_000, :8].copy())
        texts = pd.DataFrame(data[:20_000].copy())
        texts["t"] = [f"w{i % 1000}" for i in range(len(texts))]
        tables += [(make, frame, 0.2) for make in makers for frame in (numbers, texts)]

    def loop(make, table, rate):
        generator = make()
        while True:
            generator(table, rate)

    for args in tables:
        threading.Thread(target=loop, args=args, daemon=True).start()
    time.sleep(float(sys.argv[1]))
    """
)


@pytest.mark.skipif(PYPY, reason="PyPy does not end daemon threads at exit")
def test_exit_with_daemon_threads_inside_calls():
    codes = []
    for run in range(20):
        done = subprocess.run(
            [sys.executable, "-c", DAEMONS_AT_EXIT, str(0.05 + 0.03 * run)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        codes.append((done.returncode, done.stderr[-300:]))
    assert all(code == 0 for code, _ in codes), codes


MECHANISMS = {
    "MAR-GM": lambda: MAR(variance=0.3, random_seed=5),
    "MNAR-GM": lambda: MNAR(variance=0.3, random_seed=5),
    "MNAR-MAX": lambda: MNAR(mode="MAX", random_seed=5),
    "BLOCK": lambda: MNAR(mode="BLOCK", random_seed=5),
    "blob": lambda: MNAR(mode="blob", random_seed=5),
}


# Ctrl-C (or a MemoryError) while the result frame is built, after the work:
# the call is undone as one interrupted during the work is.
@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("make", MECHANISMS.values(), ids=MECHANISMS.keys())
@pytest.mark.parametrize("text", [False, True], ids=["numeric", "text"])
def test_interrupt_while_the_result_is_built_undoes_the_call(monkeypatch, make, error, text):
    pd = pandas_or_skip()
    df = pd.DataFrame(np.random.default_rng(2).normal(size=(200, 5)), columns=list("abcde"))
    if text:
        df["t"] = [f"w{i % 7}" for i in range(len(df))]

    def interrupted(*args, **kwargs):
        raise error

    generator = make()
    with monkeypatch.context() as patch:
        patch.setattr(pd, "DataFrame", interrupted)
        patch.setattr(pd, "Index", interrupted)
        with pytest.raises(error):
            generator(df, 0.3)
    pd.testing.assert_frame_equal(generator(df, 0.3), make()(df, 0.3))


# Room for the input and the result, not for the working arrays: the
# MemoryError leaves the stream where the call found it.
OUT_OF_MEMORY = textwrap.dedent(
    """
    import resource
    import numpy as np
    import nanpunch

    data = np.random.default_rng(0).normal(size=(2_000_000, 10))
    small = np.random.default_rng(1).normal(size=(30, 4))
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
    limit = size * 1024 + (260 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for make in (lambda: nanpunch.MNAR(variance=0.3, random_seed=1),
                 lambda: nanpunch.MAR(variance=0.3, random_seed=1)):
        generator = make()
        try:
            generator(data, 0.3)
            print("finished")
        except MemoryError:
            pass
        print(np.array_equal(np.isnan(generator(small, 0.3)), np.isnan(make()(small, 0.3))))
    """
)


@skip_under_sanitizer
def test_memory_error_for_the_working_arrays_undoes_the_call(run_with_threads):
    assert run_with_threads(OUT_OF_MEMORY, "2").split() == ["True", "True"]
