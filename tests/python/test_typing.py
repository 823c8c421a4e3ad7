"""The type information shipped in the wheel, as a user's type checker sees it."""

import subprocess
import sys

import pytest
from interpreter import PYPY

pytestmark = pytest.mark.skipif(
    PYPY, reason="the types are checked under CPython; they do not depend on the interpreter"
)
mypy_api = pytest.importorskip("mypy.api", reason="needs the typing extra: pip install .[typing]")
pytest.importorskip("polars", reason="needs the test extra: pip install .[test]")

ACCEPTED = """
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import polars as pl

import nanpunch
from nanpunch import MAR, MNAR

data: npt.NDArray[np.float64] = np.ones((6, 3))
polars_frame = pl.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})
frame = pd.DataFrame(data, columns=["a", "b", "c"])
version: str = nanpunch.__version__
generators: list[MAR | MNAR] = [
    MAR(),
    MAR(mode="GM", mean=0.5, variance=0.1, max_missing_per_column=0.5),
    MAR(None, None, 0.8, "max", 2**64 - 1),
    MAR(mode="MIN", random_seed=None),
    MNAR(mode="GM"),
    MNAR(mode="Max"),
    MNAR(mode="MIN"),
    MNAR(mode="BLOCK", block_size=(0.5, 0.25)),
    MNAR(mode="blob", n_blobs=2, random_seed=7),
]
for generator in generators:
    array_out: npt.NDArray[Any] = generator(data, 0.1)
    frame_out: pd.DataFrame = generator(data=frame, missing_rate=0.1)
reveal_type(MAR()(data, 0.1))
reveal_type(MNAR()(frame, 0.1))
polars_out: pl.DataFrame = MNAR(mode="blob")(polars_frame, 0.1)
reveal_type(MAR()(polars_frame, 0.1))
try:
    MAR()(data, 0.1)
except nanpunch.InternalError as error:
    failure: BaseException = error
"""

REJECTED_HEADER = """import numpy as np
import pandas as pd
import polars as pl
import nanpunch
from nanpunch import MAR, MNAR
"""
# Wrong uses, one a line: the checker must flag every one.
WRONG = [
    "MAR(mode=1)",
    'MAR(mode="MAXX")',
    'MNAR(mode="blobs")',
    'MAR(mode="BLOCK")',
    "wrong_frame: pd.DataFrame = MAR()(pl.DataFrame({'a': [1.0]}), 0.1)",
    'MAR(random_seed="1")',
    "MAR(block_size=(0.5, 0.5))",
    "MNAR(block_size=[0.5, 0.5])",
    "MNAR(n_blobs=2.5)",
    "MAR()([[1.0, 2.0]], 0.1)",
    "MNAR()(np.ones((2, 2)))",
    "wrong_kind: pd.DataFrame = MAR()(np.ones((2, 2)), 0.1)",
    "not_an_exception: Exception = nanpunch.InternalError()",
    "class Sub(MAR): pass",
]


def test_mypy_strict_accepts_typed_use_and_rejects_wrong_calls(tmp_path):
    (tmp_path / "accepted.py").write_text(ACCEPTED)
    (tmp_path / "rejected.py").write_text(REJECTED_HEADER + "\n".join(WRONG) + "\n")
    out, err, _ = mypy_api.run(
        [
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(tmp_path / "accepted.py"),
            str(tmp_path / "rejected.py"),
        ]
    )
    assert not err
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert not [line for line in errors if "accepted.py" in line], out
    assert 'Revealed type is "numpy.ndarray[' in out, out
    assert 'Revealed type is "pandas.core.frame.DataFrame"' in out, out
    assert 'Revealed type is "polars.dataframe.frame.DataFrame"' in out, out

    first = REJECTED_HEADER.count("\n") + 1
    wrong_lines = set(range(first, first + len(WRONG)))
    flagged = {int(line.split(":")[1]) for line in errors if "rejected.py" in line}
    assert wrong_lines <= flagged, out


def test_stubs_match_the_module():
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "nanpunch"],
        capture_output=True,
        text=True,
        check=False,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
