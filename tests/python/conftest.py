import os
import warnings

import numpy as np
import pytest
from hypothesis import settings

# Reproducible CI runs: no wall-clock deadline (the reference models are slow
# on purpose) and the same examples on every run. HYPOTHESIS_PROFILE=dev
# explores new examples locally.
settings.register_profile("ci", deadline=None, derandomize=True)
settings.register_profile("dev", deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

# Creating the classes currently warns "builtin type MNAR has no __module__
# attribute", which filterwarnings=error turns into a collection error for
# every test module. The import is made once here with that warning ignored;
# test_surface checks separately that the import is silent.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nanpunch  # noqa: F401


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
