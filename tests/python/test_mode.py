"""Construction of MAR and MNAR: mode texts, ignored-parameter warnings, the
text representation and the random seed."""

import hashlib
import math
import os
import select
import signal
import subprocess
import sys
import warnings

import nanpunch
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from models import MODE_SPELLINGS, float_text
from nanpunch import MAR, MNAR

ALLOWED = '(Alloed: ["GM", "MAX", "MIN", "BLOCK", "BLOB"])'
MEAN_WARNING = "Mean/variance passed without passing a mode that supports it!"
BLOCK_WARNING = "Block size passed without passing a mode that supports it!"
BLOBS_WARNING = "Number of Blobs passed without passing a mode that supports it!"


def build_recording(cls, **kwargs):
    """(object or raised exception, warning texts in order)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = cls(**kwargs)
        except (ValueError, TypeError) as error:
            result = error
    assert all(w.category is UserWarning for w in caught)
    return result, [str(w.message) for w in caught]


# --- mode texts --------------------------------------------------------------------

MNAR_SPELLINGS = [
    ("GM", "MNAR[0.5]"),
    ("gm", "MNAR[0.5]"),
    ("Gm", "MNAR[0.5]"),
    ("gM", "MNAR[0.5]"),
    ("max", "MNAR[MAX]"),
    ("MAX", "MNAR[MAX]"),
    ("Max", "MNAR[MAX]"),
    ("min", "MNAR[MIN]"),
    ("MiN", "MNAR[MIN]"),
    ("block", "MNAR[Blocks(0.5, 0.5)]"),
    ("BLOCK", "MNAR[Blocks(0.5, 0.5)]"),
    ("Block", "MNAR[Blocks(0.5, 0.5)]"),
    # KELVIN SIGN lower-cases to an ASCII k.
    ("bloc\u212a", "MNAR[Blocks(0.5, 0.5)]"),
    ("blob", "MNAR[Blobs(3)]"),
    ("BLOB", "MNAR[Blobs(3)]"),
    ("Blob", "MNAR[Blobs(3)]"),
]


@pytest.mark.parametrize(("text", "shown"), MNAR_SPELLINGS, ids=[t for t, _ in MNAR_SPELLINGS])
def test_mode_spellings(text, shown):
    assert repr(MNAR(mode=text)) == shown
    if "Blo" in shown:
        name = "BLOCK" if "Blocks" in shown else "BLOB"
        with pytest.raises(ValueError) as excinfo:
            MAR(mode=text)
        assert str(excinfo.value) == f"Mode {name} not supported for MAR yet."
    else:
        assert repr(MAR(mode=text)) == shown.replace("MNAR", "MAR")


UNKNOWN = [
    "nonsense",
    "NoNsEnSe",
    "",
    "GM ",
    " gm",
    "g m",
    "gmm",
    "blobs",
    "ünknöwn",
    "M\u0130N",
    "m\u0131n",
    "\u212a",
    "g\x00m",
    "gm\x00",
]


@pytest.mark.parametrize("text", UNKNOWN, ids=[ascii(t) for t in UNKNOWN])
@pytest.mark.parametrize("cls", [MAR, MNAR])
def test_unknown_mode_is_refused_with_the_callers_text(cls, text):
    # A given mean does not warn: the mode is refused first.
    result, caught = build_recording(cls, mode=text, mean=0.3)
    assert isinstance(result, ValueError)
    assert str(result) == f"Unknown mode parameter: {text} {ALLOWED}"
    assert caught == []


@given(st.text(alphabet="gmaxinblocGMAXINBLOC \u212a\u0130\u0131", max_size=6))
def test_mode_text_is_matched_by_its_full_lower_case(text):
    result, caught = build_recording(MNAR, mode=text)
    assert caught == []
    if text.lower() in MODE_SPELLINGS:
        assert isinstance(result, MNAR)
    else:
        assert isinstance(result, ValueError)
        assert str(result) == f"Unknown mode parameter: {text} {ALLOWED}"


# --- warnings for parameters the mode ignores ---------------------------------------


@pytest.mark.parametrize(
    ("cls", "kwargs", "expected", "shown"),
    [
        (MAR, {"mode": "MAX", "mean": 1}, [MEAN_WARNING], "MAR[MAX]"),
        (MAR, {"mode": "min", "mean": 1, "variance": 2}, [MEAN_WARNING], "MAR[MIN]"),
        (MAR, {"mode": "Max", "variance": 0.0}, [MEAN_WARNING], "MAR[MAX]"),
        (MAR, {"mode": "max", "mean": None, "variance": None}, [], "MAR[MAX]"),
        (MAR, {"mode": "gm", "mean": 0.3}, [], "MAR[0.3]"),
        (MAR, {"mean": 0.3, "variance": 7}, [], "MAR[0.3]"),
        (
            MNAR,
            {"mode": "BLOCK", "mean": 1, "variance": 1, "n_blobs": 2},
            [MEAN_WARNING, BLOBS_WARNING],
            "MNAR[Blocks(0.5, 0.5)]",
        ),
        (
            MNAR,
            {"mode": "max", "n_blobs": 1, "block_size": (1, 1), "mean": 1},
            [MEAN_WARNING, BLOCK_WARNING, BLOBS_WARNING],
            "MNAR[MAX]",
        ),
        (MNAR, {"mode": "gm", "block_size": (0.1, 0.2)}, [BLOCK_WARNING], "MNAR[0.5]"),
        (
            MNAR,
            {"mode": "blob", "n_blobs": 0, "block_size": (1, 1)},
            [BLOCK_WARNING],
            "MNAR[Blobs(0)]",
        ),
        (
            MNAR,
            {"mode": "block", "block_size": (0.25, 1), "n_blobs": 0},
            [BLOBS_WARNING],
            "MNAR[Blocks(0.25, 1)]",
        ),
        (MNAR, {"mode": "min", "mean": None, "block_size": None, "n_blobs": None}, [], "MNAR[MIN]"),
        (MNAR, {"mode": "blob", "mean": 0.1}, [MEAN_WARNING], "MNAR[Blobs(3)]"),
    ],
    ids=lambda v: str(v) if isinstance(v, dict) else None,
)
def test_ignored_parameters_warn_in_order(cls, kwargs, expected, shown):
    result, caught = build_recording(cls, **kwargs)
    assert caught == expected
    assert repr(result) == shown


@pytest.mark.parametrize("text", ["BLOCK", "blob"])
def test_mar_warns_before_refusing_a_pattern_mode(text):
    result, caught = build_recording(MAR, mode=text, mean=0.3)
    assert caught == [MEAN_WARNING]
    assert str(result) == f"Mode {text.upper()} not supported for MAR yet."


@pytest.mark.parametrize(
    ("cls", "kwargs"),
    [
        (MAR, {"mode": "MAX", "mean": 1}),
        (MAR, {"mode": "BLOCK", "mean": 1}),
        (MNAR, {"mode": "GM", "n_blobs": 3}),
        (MNAR, {"mode": "blob", "block_size": (1, 1)}),
    ],
)
def test_warnings_as_errors_become_an_internal_failure(cls, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(nanpunch.InternalError) as excinfo:
            cls(**kwargs)
    assert str(excinfo.value).startswith("Something went wrong..")
    # The warning's own exception is dropped, not chained.
    assert excinfo.value.__context__ is None
    assert excinfo.value.__cause__ is None


# --- text representation ------------------------------------------------------------

BIGGEST = 1.7976931348623157e308

MEAN_TEXTS = [
    (None, "0.5"),
    (2, "2"),
    (0.1, "0.1"),
    (-1.5, "-1.5"),
    (0.0, "0"),
    (-0.0, "-0"),
    (float("nan"), "NaN"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (1e21, "1000000000000000000000"),
    (1e-7, "0.0000001"),
    (2.5e-5, "0.000025"),
    (1 / 3, "0.3333333333333333"),
    (0.1 + 0.2, "0.30000000000000004"),
    (0.8 - 0.8 / 4, "0.6000000000000001"),
    (123456.789, "123456.789"),
    (2.0**53, "9007199254740992"),
    (5e-324, "0." + "0" * 323 + "5"),
    (True, "1"),
    (np.float32(0.1), "0.10000000149011612"),
]


@pytest.mark.parametrize(("mean", "text"), MEAN_TEXTS, ids=[t for _, t in MEAN_TEXTS])
def test_gm_repr_shows_the_mean(mean, text):
    assert repr(MAR(mean=mean, variance=3.0)) == f"MAR[{text}]"
    assert repr(MNAR(mean=mean, variance=3.0)) == f"MNAR[{text}]"


@given(
    st.floats(allow_nan=True, allow_infinity=True).filter(
        lambda x: math.isnan(x) or math.isinf(x) or abs(x) < 2.0**53
    )
)
def test_repr_float_format_reads_back(mean):
    text = repr(MAR(mean=mean))[4:-1]
    assert text == float_text(mean)
    if math.isfinite(mean):
        assert "e" not in text
        assert float(text) == mean
        assert math.copysign(1, float(text)) == math.copysign(1, mean)


@pytest.mark.parametrize(
    ("kwargs", "text"),
    [
        ({"mode": "max"}, "MNAR[MAX]"),
        ({"mode": "MIN"}, "MNAR[MIN]"),
        ({"mode": "block", "block_size": (-0.0, float("nan"))}, "MNAR[Blocks(-0, NaN)]"),
        (
            {"mode": "block", "block_size": (1e21, 1e-7)},
            "MNAR[Blocks(1000000000000000000000, 0.0000001)]",
        ),
        ({"mode": "block", "block_size": (float("inf"), -float("inf"))}, "MNAR[Blocks(inf, -inf)]"),
        ({"mode": "block", "block_size": (2, True)}, "MNAR[Blocks(2, 1)]"),
        ({"mode": "blob", "n_blobs": 7}, "MNAR[Blobs(7)]"),
        ({"mode": "blob", "n_blobs": np.int64(12)}, "MNAR[Blobs(12)]"),
        ({"mode": "blob", "n_blobs": 2**64 - 1}, "MNAR[Blobs(18446744073709551615)]"),
    ],
    ids=lambda v: str(v) if isinstance(v, dict) else None,
)
def test_mnar_repr(kwargs, text):
    assert repr(MNAR(**kwargs)) == text


@pytest.mark.parametrize("cap", [1.5, 0.0, -1.0, float("inf"), float("nan")])
def test_any_cap_is_stored(cap):
    assert repr(MAR(max_missing_per_column=cap)) == "MAR[0.5]"
    assert repr(MNAR(max_missing_per_column=cap, mode="max")) == "MNAR[MAX]"


# --- random seed ----------------------------------------------------------------------


def results(generator, data, calls=2):
    return [generator(data, 0.3).tobytes() for _ in range(calls)]


def test_a_seed_fixes_the_stream(rng):
    data = rng.random((30, 6))
    first, second = (results(MAR(variance=0.2, random_seed=7), data) for _ in range(2))
    assert first == second
    assert first[0] != first[1], "a second call continues the stream"


@pytest.mark.parametrize("seed", [0, 2**64 - 1, np.uint64(2**64 - 1), np.int8(3)])
def test_seed_range(rng, seed):
    data = rng.random((30, 6))
    assert results(MAR(variance=0.2, random_seed=seed), data) == results(
        MAR(variance=0.2, random_seed=int(seed)), data
    )


def test_extreme_seeds_give_different_streams(rng):
    data = rng.random((30, 6))
    assert results(MAR(variance=0.2, random_seed=0), data) != results(
        MAR(variance=0.2, random_seed=2**64 - 1), data
    )


@pytest.mark.parametrize(("seed", "error"), [(-1, OverflowError), (2**64, OverflowError)])
def test_seed_out_of_range(seed, error):
    with pytest.raises(error):
        MAR(random_seed=seed)
    with pytest.raises(error):
        MNAR(random_seed=seed)


UNSEEDED_RUN = """
import hashlib, warnings
import numpy as np
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import nanpunch
data = np.random.default_rng(5).random((30, 6))
generator = nanpunch.MAR(variance=0.2, random_seed=None)
print(hashlib.sha256(generator(data, 0.3).tobytes()).hexdigest())
"""


def test_unseeded_objects_differ_within_and_across_runs(rng):
    data = rng.random((30, 6))
    assert results(MAR(variance=0.2), data, 1) != results(MAR(variance=0.2), data, 1)
    runs = {
        subprocess.run(
            [sys.executable, "-c", UNSEEDED_RUN],
            capture_output=True,
            text=True,
            check=True,
            timeout=120,
        ).stdout
        for _ in range(2)
    }
    assert len(runs) == 2


def test_unseeded_objects_differ_after_fork():
    # A forked child must not replay the parent's unseeded seeds.
    data = np.random.default_rng(5).random((30, 6))
    read, write = os.pipe()
    with warnings.catch_warnings():
        # Python 3.12 warns about fork() in a process that has threads.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            os.write(write, hashlib.sha256(MAR(variance=0.2)(data, 0.3).tobytes()).digest())
        finally:
            os._exit(0)
    os.close(write)
    parent = hashlib.sha256(MAR(variance=0.2)(data, 0.3).tobytes()).digest()
    # A child stuck on a lock inherited from the parent's worker pool must
    # fail the test, not hang it.
    ready, _, _ = select.select([read], [], [], 60)
    if not ready:
        os.kill(pid, signal.SIGKILL)
    child = os.read(read, 32) if ready else b""
    os.close(read)
    os.waitpid(pid, 0)
    assert len(child) == 32, "the forked child did not finish its call"
    assert child != parent
