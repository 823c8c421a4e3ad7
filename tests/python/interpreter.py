"""What the suite can rely on from the interpreter it runs under."""

import os
import platform

import pytest

try:
    import pandas
except ImportError:  # no wheel for this interpreter (PyPy, say)
    pandas = None

PYPY = platform.python_implementation() == "PyPy"

# sys.getrefcount is CPython's: PyPy's own objects have no reference count.
needs_refcounts = pytest.mark.skipif(PYPY, reason="PyPy has no sys.getrefcount")


def pandas_or_skip():
    """pandas, or a skip of the rest of the test when it is not importable."""
    if pandas is None:
        pytest.skip("pandas is not importable here")
    return pandas


# An address-space limit leaves AddressSanitizer no room for its shadow
# memory, so tests that set one run only in normal builds.
under_sanitizer = "libasan" in os.environ.get("LD_PRELOAD", "")
skip_under_sanitizer = pytest.mark.skipif(
    under_sanitizer, reason="an address-space limit leaves no room for the sanitizer"
)
