"""Calls from several Python threads, and how a long call shares the interpreter.

Prints, all measured in this run:
- wall time of T threads each making calls on its own generator, against the same
  calls made one after the other (ratio above 1: the threads overlapped);
- during one long call, how often another Python thread got to run (ticks of a
  2 ms sleep loop, and the longest gap between two ticks);
- how long after SIGINT a long call ends with KeyboardInterrupt.

Usage: python bench/threads.py
"""

import contextlib
import os
import signal
import statistics
import threading
import time

import nanpunch
import numpy as np

ROWS, COLS, RATE = 20_000, 20, 0.3
MAKERS = [
    lambda s: nanpunch.MNAR(variance=0.3, random_seed=s),
    lambda s: nanpunch.MNAR(mode="MAX", random_seed=s),
    lambda s: nanpunch.MAR(variance=0.3, random_seed=s),
    lambda s: nanpunch.MNAR(mode="blob", n_blobs=8, random_seed=s),
]


def calls(i, tables):
    generator = MAKERS[i % len(MAKERS)](i)
    for table in tables:
        generator(table, RATE)


def concurrency(threads, per_thread=3):
    rng = np.random.default_rng(0)
    tables = [rng.normal(size=(ROWS, COLS)) for _ in range(per_thread)]
    start = time.perf_counter()
    for i in range(threads):
        calls(i, tables)
    serial = time.perf_counter() - start
    workers = [threading.Thread(target=calls, args=(i, tables)) for i in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    threaded = time.perf_counter() - start
    print(
        f"{threads} threads x {per_thread} calls on {ROWS} x {COLS}: serial {serial:.3f} s, "
        f"threaded {threaded:.3f} s, ratio {serial / threaded:.2f}"
    )


def long_call():
    data = np.random.default_rng(1).normal(size=(200_000, 16))
    return lambda: nanpunch.MNAR(variance=0.3, random_seed=2)(data, 0.5)


def calls_until_interrupted(sent, patience=30.0):
    # Calls follow one another until the signal lands in one of them, so the
    # signal finds a call running however fast a single call is. A signal
    # that never turns into KeyboardInterrupt ends the loop with an error
    # instead of letting it run on for ever.
    call = long_call()
    while True:
        call()
        if sent and time.perf_counter() - sent[0] > patience:
            raise RuntimeError(f"no KeyboardInterrupt within {patience:.0f} s of SIGINT")


def responsiveness():
    call = long_call()
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    ticker.join()
    inside = [t for t in ticks if start <= t <= end]
    gaps = np.diff([start, *inside, end])
    print(
        f"long call {end - start:.2f} s: {len(inside)} ticks of another thread "
        f"(at most {(end - start) / 0.002:.0f}), longest gap {gaps.max() * 1000:.1f} ms"
    )


def interrupt_after(delay, sent):
    time.sleep(delay)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)


def interrupt_once(delay):
    sent = []
    with contextlib.suppress(KeyboardInterrupt):
        threading.Thread(target=interrupt_after, args=(delay, sent)).start()
        calls_until_interrupted(sent)
    return time.perf_counter() - sent[0]


def interrupt_latency(runs=5):
    # A process started in the background by a shell without job control
    # (`cmd &` in a script) inherits SIGINT ignored, and Python then leaves
    # it ignored: the signals sent below would be dropped by the system and
    # never become KeyboardInterrupt. Python's own handler is installed for
    # the measurement and the previous one put back afterwards.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        latencies = [interrupt_once(0.2 + 0.15 * k) for k in range(runs)]
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    print(
        f"SIGINT to KeyboardInterrupt over {runs} runs: median "
        f"{statistics.median(latencies) * 1000:.1f} ms, max {max(latencies) * 1000:.1f} ms"
    )


if __name__ == "__main__":
    for threads in (2, 8):
        concurrency(threads)
    responsiveness()
    interrupt_latency()
