"""Make complete tables incomplete in controlled ways.

`MAR` and `MNAR` generators are configured once and then called as
``generator(data, missing_rate)``: each call returns a new NumPy array or
DataFrame of the same shape in which chosen cells are NaN.
"""

from typing import Any, Literal, Protocol, TypeVar, final, overload

import numpy.typing as npt
from pandas import DataFrame

class _PolarsFrame(Protocol):
    """A polars DataFrame, described by what only it has, so that the stubs
    need no polars installed (and accept no other object when it is not)."""

    def get_columns(self) -> list[Any]: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

_Polars = TypeVar("_Polars", bound=_PolarsFrame)

class _ArrowTable(Protocol):
    """A pyarrow Table, described the same way."""

    @property
    def column_names(self) -> list[str]: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

_Table = TypeVar("_Table", bound=_ArrowTable)

__all__ = ["MNAR", "MAR"]

__version__: str
"""The installed package's version."""

_MARMode = Literal["GM", "gm", "Gm", "MAX", "max", "Max", "MIN", "min", "Min"]
"""The modes of `MAR`, in upper, lower or title case. The module accepts any
letter case; the checker only these three spellings, so that a misspelt mode
is flagged."""

_MNARMode = Literal[
    "GM",
    "gm",
    "Gm",
    "MAX",
    "max",
    "Max",
    "MIN",
    "min",
    "Min",
    "BLOCK",
    "block",
    "Block",
    "BLOB",
    "blob",
    "Blob",
]
"""The modes of `MNAR`, in upper, lower or title case. The module accepts any
letter case; the checker only these three spellings, so that a misspelt mode
is flagged."""

class InternalError(BaseException):
    """A generator call reached a state its own checks reject, for example a
    NaN Gaussian sample ("Sample is nan") or data without rows.

    It derives directly from BaseException, so ``except Exception`` does not
    catch it; catch it by name. The interpreter and the generator go on.
    """

@final
class MAR:
    """Missing at random: target columns lose values in the rows singled out by
    the values of a correlated driver column.

    Parameters not used by the chosen mode draw a UserWarning and are ignored.
    """

    def __new__(
        cls,
        mean: float | None = None,
        variance: float | None = None,
        max_missing_per_column: float = ...,
        mode: _MARMode = "GM",
        random_seed: int | None = None,
    ) -> MAR:
        """Configure a generator.

        :param mean: GM only. Quantile position (0.5, the default, is the median)
            of the target column around which each Gaussian sample is drawn.
        :param variance: GM only. Spread factor: the column's range times this
            value is the Gaussian's standard deviation (default 0, every sample is
            exactly the quantile value).
        :param max_missing_per_column: the cap m, 0.8 by default: the usable missing rate is at most
            m - m / columns (a higher rate warns and is clamped); it also sizes the
            set of target columns.
        :param mode: "GM" removes the target cells of the rows whose driver value
            lies nearest a Gaussian sample; "MAX" removes those with the smallest
            driver values first; "MIN" those with the largest first. Any letter
            case; "BLOCK" and "blob" raise ValueError.
        :param random_seed: an integer in 0 ... 2**64 - 1 for reproducible calls;
            None draws a fresh seed.
        :raises ValueError: an unknown mode, or a mode MAR does not offer.
        """

    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: float) -> npt.NDArray[Any]:
        """Return a new array with NaN punched in.

        :param data: a two-dimensional array; float64 comes back as float64,
            any other element type as an object array (text columns as str).
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """

    @overload
    def __call__(self, data: DataFrame, missing_rate: float) -> DataFrame:
        """Return a new DataFrame with NaN (None in text columns) punched in.

        :param data: a DataFrame; the result has the default integer index, the
            column labels as str, float64 numeric and object text columns.
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """

    @overload
    def __call__(self, data: _Polars, missing_rate: float) -> _Polars:
        """Return a new polars DataFrame with the removed cells null.

        :param data: a polars DataFrame; the result has the same column names,
            order and dtypes, nulls where cells were removed, and every other
            cell (NaN and nulls included) as it was.
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """

    @overload
    def __call__(self, data: _Table, missing_rate: float) -> _Table:
        """Return a new pyarrow Table with the removed cells null.

        :param data: a pyarrow Table; the result has the same schema, nulls
            where cells were removed, and every other cell as it was.
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """

@final
class MNAR:
    """Missing not at random: cells are removed by their own values (GM, MAX,
    MIN) or in spatial patterns (BLOCK rectangles, blobs of neighbouring cells).

    Parameters not used by the chosen mode draw a UserWarning and are ignored.
    """

    def __new__(
        cls,
        mean: float | None = None,
        variance: float | None = None,
        block_size: tuple[float, float] | None = None,
        n_blobs: int | None = None,
        max_missing_per_column: float = ...,
        mode: _MNARMode = "GM",
        random_seed: int | None = None,
    ) -> MNAR:
        """Configure a generator.

        :param mean: GM only. Quantile position (0.5, the default, is the median)
            of each column around which its Gaussian samples are drawn.
        :param variance: GM only. Spread factor: the column's range times this
            value is the Gaussian's standard deviation (default 0).
        :param block_size: BLOCK only. (width fraction, height fraction) of the
            column and row counts that bound a block; default (0.5, 0.5).
        :param n_blobs: blob only. Blobs grown per call; default 3.
        :param max_missing_per_column: the cap m, 0.8 by default: the usable missing rate is at most
            m - m / columns; a higher rate warns and is clamped.
        :param mode: "GM" removes the cells whose value lies nearest a Gaussian
            sample of their column; "MAX" each column's smallest values first;
            "MIN" the largest first; "BLOCK" rectangular blocks; "blob" blobs of
            cells grown around random centres. Any letter case.
        :param random_seed: an integer in 0 ... 2**64 - 1 for reproducible calls;
            None draws a fresh seed.
        :raises ValueError: an unknown mode.
        """

    @overload
    def __call__(self, data: npt.NDArray[Any], missing_rate: float) -> npt.NDArray[Any]:
        """Return a new array with NaN punched in.

        :param data: a two-dimensional array; float64 comes back as float64,
            any other element type as an object array (text columns as str).
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """

    @overload
    def __call__(self, data: DataFrame, missing_rate: float) -> DataFrame:
        """Return a new DataFrame with NaN (None in text columns) punched in.

        :param data: a DataFrame; the result has the default integer index, the
            column labels as str, float64 numeric and object text columns.
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """

    @overload
    def __call__(self, data: _Polars, missing_rate: float) -> _Polars:
        """Return a new polars DataFrame with the removed cells null.

        :param data: a polars DataFrame; the result has the same column names,
            order and dtypes, nulls where cells were removed, and every other
            cell (NaN and nulls included) as it was.
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """

    @overload
    def __call__(self, data: _Table, missing_rate: float) -> _Table:
        """Return a new pyarrow Table with the removed cells null.

        :param data: a pyarrow Table; the result has the same schema, nulls
            where cells were removed, and every other cell as it was.
        :param missing_rate: the share of all cells to remove, 0 to 1.
        """
