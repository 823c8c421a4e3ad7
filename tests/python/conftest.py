import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import settings

# Reproducible CI runs: no wall-clock deadline (the reference models are slow
# on purpose) and the same examples on every run. HYPOTHESIS_PROFILE=dev
# explores new examples locally.
settings.register_profile("ci", deadline=None, derandomize=True)
settings.register_profile("dev", deadline=None)
# `make fuzz`: fresh examples in large batches.
settings.register_profile("fuzz", deadline=None, max_examples=2000)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


class SeededGenerator(np.random.Generator):
    """A NumPy generator that shows its seed, so a failure names its data."""

    def __init__(self, seed: int) -> None:
        super().__init__(np.random.PCG64(seed))
        self.seed = seed

    def __repr__(self) -> str:
        return f"SeededGenerator(seed={self.seed})"


@pytest.fixture(params=[20240611], ids=lambda seed: f"seed={seed}")
def rng(request) -> SeededGenerator:
    return SeededGenerator(request.param)


@pytest.fixture
def run_with_threads():
    """Runs a script in a fresh interpreter with NANPUNCH_NUM_THREADS set and
    returns what it printed (bytes when text=False)."""

    def run(script: str, threads: str, text: bool = True):
        env = {**os.environ, "NANPUNCH_NUM_THREADS": threads}
        done = subprocess.run(
            [sys.executable, "-c", script],
            env=env,
            capture_output=True,
            text=text,
            check=True,
            timeout=300,
        )
        return done.stdout

    return run
