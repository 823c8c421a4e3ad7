"""The wheel `make wheels` left in dist/ for this interpreter installs and works without a compiler.

`make check-wheels` checks every wheel there; this test checks the running interpreter's only,
and skips when dist/ holds none (CI does not build wheels). NumPy comes from the package index.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def own_wheel() -> Path | None:
    prefix = "pp" if sys.implementation.name == "pypy" else "cp"
    tag = f"{prefix}{sys.version_info.major}{sys.version_info.minor}"
    wheels = sorted((ROOT / "dist").glob(f"nanpunch-*-{tag}-*-manylinux*.whl"))
    return wheels[-1] if wheels else None


@pytest.mark.skipif(own_wheel() is None, reason="no wheel for this interpreter in dist/")
def test_the_wheel_installs_and_works_without_a_compiler():
    wheel = own_wheel()
    done = subprocess.run(
        [str(ROOT / ".ci" / "check_wheels.sh"), str(wheel)],
        env={**os.environ, "WHEEL_PYTHON": sys.executable},
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"== {wheel.name}: installed and working without a compiler" in done.stdout
    assert "installed and working under Python" in done.stdout
    assert "golden cases are unchanged" in done.stdout
