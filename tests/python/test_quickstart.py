"""The demo (examples/quickstart.py, `make demo`) runs and says what the README says it does.

It needs the `demo` extra (scikit-learn and matplotlib); without them the test skips. It
writes examples/masks.png, as `make demo` does (ignored by git).
"""

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("sklearn", reason="needs the demo extra: pip install .[demo]")
pytest.importorskip("matplotlib", reason="needs the demo extra: pip install .[demo]")
pytest.importorskip("pandas", reason="pandas is not importable here")

DEMO = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"
SUMMARY = re.compile(
    r"^(?P<name>(MAR|MNAR) \w+|MCAR)\s+(?P<missing>\d+)\s+(?P<columns>\d+)\s+"
    r"(?P<low>\d+)-(?P<high>\d+)\s+(?P<shift>\d+\.\d\d)\s+(?P<ratio>\d+\.\d\d)\s",
    re.M,
)


@pytest.fixture(scope="module")
def printed() -> str:
    done = subprocess.run(
        [sys.executable, str(DEMO)], capture_output=True, text=True, check=True, timeout=300
    )
    return done.stdout


def test_the_summary_has_the_spread_ratio_beside_the_mean_shift(printed):
    assert "mean |shift|  SD ratio" in printed
    rows = {m["name"]: m for m in SUMMARY.finditer(printed)}
    assert len(rows) == 9, printed
    ratio = {name: float(row["ratio"]) for name, row in rows.items()}
    shift = {name: float(row["shift"]) for name, row in rows.items()}
    # MNAR GM hardly moves the means, as MCAR does, but widens the spread; MAX and MIN
    # remove one end of each column and narrow it
    assert shift["MNAR GM"] < 0.1
    assert shift["MCAR"] < 0.1
    assert ratio["MNAR GM"] > 1.05
    assert abs(ratio["MCAR"] - 1) < 0.05
    assert ratio["MNAR MAX"] < 0.95
    assert ratio["MNAR MIN"] < 0.95


def test_the_demo_says_that_mar_concentrates_the_rate(printed):
    rows = {m["name"]: m for m in SUMMARY.finditer(printed)}
    for name in ("MAR GM", "MAR MAX", "MAR MIN"):
        assert rows[name]["columns"] == "4"
        assert int(rows[name]["low"]) >= 115
    assert rows["MNAR MAX"]["columns"] == "13"
    assert "MAR concentrates the rate on its target columns" in printed
    assert re.search(r"all 463 cells fell in 4 of the 13 columns \(115-116 of their 178", printed)
