"""Seeded results pinned as digests (see golden.py): any change of the cells a
seeded call removes, on any machine, compiler, thread count or version, fails
here."""

import json
from pathlib import Path

import golden
import pytest
from interpreter import pandas, pandas_or_skip

EXPECTED = golden.load()
CASES = golden.cases()
# The DataFrame input needs pandas; without it (PyPy) the array inputs still
# pin their digests.
FRAME_INPUTS = {"frame-500"}


def test_every_case_has_a_digest():
    assert sorted(EXPECTED) == sorted(ident for ident, *_ in CASES)


@pytest.mark.parametrize("input_name", list(golden.INPUTS))
def test_seeded_outputs_match_the_digests(input_name):
    if input_name in FRAME_INPUTS:
        pandas_or_skip()
    selected = {ident for ident, name, *_ in CASES if name == input_name}
    got = golden.compute(selected)
    mismatched = sorted(ident for ident in selected if got[ident] != EXPECTED[ident])
    assert not mismatched, f"{len(mismatched)} cases changed, e.g. {mismatched[:3]}"


def test_digests_do_not_depend_on_the_thread_count(run_with_threads):
    # Three workers split the work differently from one or two.
    here = str(Path(golden.__file__).parent)
    script = f"import json, sys; sys.path.insert(0, {here!r}); import golden\n"
    selected = sorted(
        ident for ident, name, *_ in CASES if pandas is not None or name not in FRAME_INPUTS
    )
    script += f"print(json.dumps(golden.compute(set({selected!r}))))"
    got = json.loads(run_with_threads(script, "3"))
    assert got == {ident: EXPECTED[ident] for ident in selected}
