"""How soon Ctrl-C ends a call, per shape of call: SIGINT is sent at a random
moment of a long call, and the time until KeyboardInterrupt reaches the caller
is printed as median and worst over several runs.

    python bench/interrupt_latency.py [--runs N]
"""

import argparse
import os
import random
import signal
import statistics
import threading
import time

import numpy as np
from nanpunch import MAR, MNAR

try:
    import pandas as pd
except ImportError:
    pd = None


def shapes():
    rng = np.random.default_rng(0)
    out = {
        "blob, n_blobs=10**7, 30 x 6": (
            lambda: MNAR(mode="blob", n_blobs=10**7, random_seed=1),
            rng.normal(size=(30, 6)),
            0.5,
        ),
        "MAR MAX, 20,000 x 500": (
            lambda: MAR(mode="MAX", random_seed=1),
            rng.normal(size=(20_000, 500)),
            0.3,
        ),
        "MAR GM variance 0.3, 2 x 100,000": (
            lambda: MAR(variance=0.3, random_seed=1),
            rng.normal(size=(2, 100_000)),
            0.3,
        ),
        "MNAR GM variance 0.3, 1M x 10": (
            lambda: MNAR(variance=0.3, random_seed=1),
            rng.normal(size=(1_000_000, 10)),
            0.3,
        ),
    }
    if pd is not None:
        frame = pd.DataFrame(rng.normal(size=(1_000_000, 4)), columns=list("abcd"))
        frame["t"] = pd.Series([f"text-{i}" for i in range(len(frame))], dtype=object)
        out["MNAR MAX, frame 1M rows, 1M distinct texts"] = (
            lambda: MNAR(mode="MAX", random_seed=1),
            frame,
            0.1,
        )
    return out


def one_latency(make, data, rate, length):
    generator = make()
    sent = []

    def interrupt():
        time.sleep(random.uniform(0.05, 0.9) * length)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        while True:
            generator(data, rate)
            if sent:
                time.sleep(1)  # the signal reaches the bytecode at the latest here
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    random.seed(1)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        print(f"{'call':48} {'length':>8} {'median':>8} {'worst':>8}")
        for name, (make, data, rate) in shapes().items():
            start = time.perf_counter()
            make()(data, rate)
            length = time.perf_counter() - start
            latencies = [one_latency(make, data, rate, length) for _ in range(args.runs)]
            print(
                f"{name:48} {length:7.3f}s {statistics.median(latencies) * 1000:6.1f}ms "
                f"{max(latencies) * 1000:6.1f}ms",
                flush=True,
            )
    finally:
        signal.signal(signal.SIGINT, previous)


if __name__ == "__main__":
    main()
