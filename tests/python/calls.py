"""Running a generator call the way the model comparisons need it."""

import warnings

import nanpunch
import numpy as np


def run(generator, data, rate):
    """(result, internal-failure text, warning texts) of one call."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, failure = generator(data, rate), None
        except nanpunch.InternalError as error:
            result, failure = None, str(error)
    assert all(w.category is UserWarning for w in caught)
    return result, failure, [str(w.message) for w in caught]


def assert_same(got, expected):
    """A call's outcome against the model's: same failure, same warnings and,
    bit for bit, the same table."""
    result, failure, messages = got
    want, want_failure, want_messages = expected
    assert failure == want_failure
    assert messages == want_messages
    if want is not None:
        assert type(result) is np.ndarray
        assert result.dtype == np.float64
        np.testing.assert_array_equal(np.isnan(result), np.isnan(want))
        # Bitwise: kept cells keep their bits (signed zeros and NaN signs
        # included) and new cells hold the default quiet NaN.
        np.testing.assert_array_equal(result.view(np.uint64), want.view(np.uint64))
