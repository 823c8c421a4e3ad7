"""Checks an installed nanpunch against the golden digests of seeded results.

Only the array inputs: they need nothing but NumPy, so this runs in a bare
environment (a freshly installed wheel) on any NumPy the package supports.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import golden  # noqa: E402

expected = golden.load()
selected = {ident for ident, name, *_ in golden.cases() if name != "frame-500"}
got = golden.compute(selected)
changed = sorted(ident for ident in selected if got[ident] != expected[ident])
assert not changed, f"{len(changed)} seeded results changed, e.g. {changed[:3]}"
print(f"   the seeded results of {len(selected)} golden cases are unchanged")
