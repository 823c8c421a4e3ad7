"""Slow, obvious Python models of the random source and of the MAR and MNAR calls.

Everything here is written for clarity, one value at a time, so that the
extension's optimised paths can be compared with it cell for cell: the model
reproduces the random word stream exactly, hence the cells it removes must be
the cells the extension removes.
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction

import numpy as np

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF
COUNT_MAX = M64  # the largest machine-size count on a 64-bit platform

MODE_SPELLINGS = {"gm": "GM", "max": "MAX", "min": "MIN", "block": "BLOCK", "blob": "BLOB"}


class ModelFailure(Exception):
    """A state the extension reports as nanpunch.InternalError (same text)."""


# --- ChaCha12 keystream, seeded through the PCG32 key expansion ------------------


def _rotl(v: int, n: int) -> int:
    return ((v << n) | (v >> (32 - n))) & M32


def _quarter(x: list[int], a: int, b: int, c: int, d: int) -> None:
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 7)


def chacha_block(key: list[int], counter: int, rounds: int = 12) -> list[int]:
    """One keystream block (64-bit counter, 64-bit nonce fixed at 0) as 16 words."""
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key]
    state += [counter & M32, counter >> 32, 0, 0]
    x = list(state)
    for _ in range(rounds // 2):
        _quarter(x, 0, 4, 8, 12)
        _quarter(x, 1, 5, 9, 13)
        _quarter(x, 2, 6, 10, 14)
        _quarter(x, 3, 7, 11, 15)
        _quarter(x, 0, 5, 10, 15)
        _quarter(x, 1, 6, 11, 12)
        _quarter(x, 2, 7, 8, 13)
        _quarter(x, 3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


def pcg32_key(seed: int) -> list[int]:
    """The eight PCG32 outputs that form the 256-bit key of a seed."""
    s = seed
    key = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x = (((s >> 18) ^ s) >> 27) & M32
        r = s >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & M32)
    return key


class Source:
    """A seeded random source and the draws made on it."""

    def __init__(self, seed: int) -> None:
        self.key = pcg32_key(seed)
        self.counter = 0
        self.words: list[int] = []
        self.consumed = 0  # words read so far
        self.second_words = 0  # extra words drawn by `below` in its biased zone

    def next_u32(self) -> int:
        if not self.words:
            self.words = chacha_block(self.key, self.counter)
            self.counter += 1
        self.consumed += 1
        return self.words.pop(0)

    def next_u64(self) -> int:
        lo = self.next_u32()
        return lo | (self.next_u32() << 32)

    def uniform(self) -> float:
        return (self.next_u64() >> 11) * 2.0**-53

    def below(self, n: int) -> int:
        """Uniform integer in [0, n), by the widening multiply, for 1 <= n < 2**32."""
        if n == 0:
            raise ModelFailure("cannot sample empty range")
        assert n < 2**32
        m = self.next_u32() * n
        result, lo = m >> 32, m & M32
        if lo > 2**32 - n:
            self.second_words += 1
            h = (self.next_u32() * n) >> 32
            if lo + h > M32:
                result += 1
        return result

    def up_to(self, m: int) -> int:
        return self.next_u32() if m + 1 > M32 else self.below(m + 1)

    def permutation(self, items: list) -> list:
        """Fisher-Yates, forward: position i swaps with a uniform j in [0, i]."""
        items = list(items)
        for i in range(1, len(items)):
            j = self.up_to(i)
            items[i], items[j] = items[j], items[i]
        return items

    def subset(self, a: int, b: int, k: int) -> list[int]:
        """k distinct values of [a, b) in reservoir order."""
        values = list(range(a, b))
        if len(values) <= k:
            return values
        reservoir = values[:k]
        for i in range(k, len(values)):
            j = self.below(i + 1)
            if j < k:
                reservoir[j] = values[i]
        return reservoir


# --- floats --------------------------------------------------------------------


def total_order_key(v: float) -> int:
    """Integer key whose order is the IEEE 754 total order of the floats."""
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    return (~bits & M64) if bits >> 63 else bits | (1 << 63)


def total_compare(a: float, b: float) -> int:
    ka, kb = total_order_key(a), total_order_key(b)
    return (ka > kb) - (ka < kb)


def to_count(v: float) -> int:
    """Float to count: fraction dropped, NaN and negatives give 0, saturating high."""
    if not v > 0:
        return 0
    if v >= 2.0**64:
        return COUNT_MAX
    return int(v)


def ceil_count(v: float) -> int:
    return to_count(v) if not math.isfinite(v) else to_count(float(math.ceil(v)))


def floor_count(v: float) -> int:
    return to_count(v) if not math.isfinite(v) else to_count(float(math.floor(v)))


def fdiv(a: float, b: float) -> float:
    """IEEE division (Python raises on division by zero)."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def float_text(v: float) -> str:
    """Shortest round-trip decimal, positional, integral values without a point."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return np.format_float_positional(v, unique=True, trim="-")


# --- Gaussian components ---------------------------------------------------------


def gauss_sample(center: float, std_dev: float, source: Source) -> float:
    u1 = source.uniform()
    while u1 < 1e-17:
        u1 = source.uniform()
    u2 = source.uniform()
    return ((math.sqrt(math.log(u1) * -2.0) * math.cos(u2 * 6.283185307179586)) * std_dev) + center


def transform(values: list[float], q: float) -> tuple[float, float, float]:
    """(quantile value at position q, smallest, largest) of a column."""
    ordered = sorted(values, key=total_order_key)
    n = len(ordered)
    k = floor_count(n * q)
    if k >= n:
        quantile = ordered[n - 1]
    elif n % 2 == 1 or k == 0:
        quantile = ordered[k]
    else:
        quantile = (ordered[k - 1] + ordered[k]) * 0.5
    return quantile, ordered[0], ordered[-1]


def get_distribution(mean: float, variance: float, matrix: np.ndarray) -> list[tuple[float, float]]:
    components = []
    for c in range(matrix.shape[1]):
        center, smallest, largest = transform([float(v) for v in matrix[:, c]], mean)
        components.append((center, variance * (largest - smallest)))
    return components


# --- selection -------------------------------------------------------------------


def compare_nearest(best: float, candidate: float, sample: float) -> int:
    return total_compare(
        (best - sample) * (best - sample), (candidate - sample) * (candidate - sample)
    )


def compare_ascending(best: float, candidate: float, sample: float) -> int:
    return total_compare(best, candidate)


def compare_descending(best: float, candidate: float, sample: float) -> int:
    return total_compare(candidate, best)


COMPARISONS = {"GM": compare_nearest, "MAX": compare_ascending, "MIN": compare_descending}


def select_row(eligible_rows, value, compare, sample: float) -> int | None:
    """The first eligible row is the best; a later one replaces it only on `greater`."""
    best = None
    for r in eligible_rows:
        if best is None or compare(value(best), value(r), sample) > 0:
            best = r
    return best


def fix(rows: int, cols: int, source: Source, mode: str) -> list[int]:
    """Guard columns, one per row (a single shared draw in BLOCK mode)."""
    if mode == "BLOCK":
        return [source.below(cols)] * rows
    return [source.below(cols) for _ in range(rows)]


# --- MAR -------------------------------------------------------------------------


def rate_warning(limit: float) -> str:
    return (
        "Warning: Missing rate too high to ensure MAR properties! Maximum missing rate: "
        + float_text(limit)
    )


def checked_rate(m: float, rows: int, cols: int, missing_rate: float, warnings: list[str]):
    """The rate check and the target count shared by both generators:
    (rate used, target count)."""
    limit = m - fdiv(m, cols)
    rate = missing_rate
    if missing_rate > limit:
        warnings.append(rate_warning(limit))
        rate = limit
    return rate, ceil_count(float(rows * cols) * rate)


def shortfall_warning(removed: int, target: int) -> str:
    return f"Only {removed} of {target} cells could be removed: no further cell can be chosen"


def pearson(matrix: np.ndarray) -> np.ndarray:
    """Pearson coefficients of the columns; constant or NaN columns give NaN."""
    with np.errstate(all="ignore"):
        centred = matrix - matrix.mean(axis=0)
        cov = centred.T @ centred
        squares = np.diag(cov)
        return cov / np.sqrt(np.outer(squares, squares))


def exact_mean(column: np.ndarray) -> bool:
    """Whether every step of a Pearson coefficient involving this column is
    exact in floating point: values in halves, a representable mean. Such
    coefficients come out bit for bit the same whatever the summation order."""
    if not all(math.isfinite(v) and (2 * v).is_integer() and abs(v) < 2**20 for v in column):
        return False
    total = sum(Fraction(float(v)) for v in column)
    return Fraction(float(total / len(column))) == total / len(column)


class MARModel:
    """The MAR generator, one draw at a time.

    ``ambiguous`` is set when a driver choice hinged on two absolute
    correlations that rounding could have ordered differently (close, and not
    both computed exactly); the extension may then legitimately choose the
    other candidate.
    """

    TIE = 1e-9

    def __init__(self, mean=None, variance=None, max_missing_per_column=0.8, mode="GM", *, seed):
        self.mode = MODE_SPELLINGS[mode.lower()]
        assert self.mode in COMPARISONS
        self.mean = 0.5 if mean is None else float(mean)
        self.variance = 0.0 if variance is None else float(variance)
        self.m = float(max_missing_per_column)
        self.source = Source(seed)
        self.ambiguous = False

    def __call__(self, data: np.ndarray, missing_rate: float):
        """Returns (result, failure text or None, warning texts)."""
        matrix = np.array(data, dtype=np.float64, copy=True)
        warnings: list[str] = []
        try:
            self.drop(matrix, float(missing_rate), warnings)
        except ModelFailure as failure:
            return None, str(failure), warnings
        return matrix, None, warnings

    def pairs(self, matrix: np.ndarray, targets: list[int], candidates: list[int]):
        corr = pearson(matrix)
        exact = [exact_mean(matrix[:, c]) for c in range(matrix.shape[1])]
        pairs = []
        for t in targets:
            best, driver = 0.0, 0
            strengths = [(0.0, True)]  # the starting strength is exact
            for d in candidates:
                strength = abs(float(corr[t, d]))
                if not math.isnan(strength):
                    strengths.append((strength, exact[t] and exact[d]))
                if strength > best:
                    best, driver = strength, d
            close = [e for s, e in strengths if best - s < self.TIE]
            if len(close) > 1 and not all(close):
                self.ambiguous = True
            pairs.append((t, driver))
        return pairs

    def drop(self, matrix: np.ndarray, missing_rate: float, warnings: list[str]) -> None:
        rows, cols = matrix.shape
        m = self.m
        rate, target = checked_rate(m, rows, cols, missing_rate, warnings)
        k = min(ceil_count(fdiv(float(cols) * rate, m)), cols)

        order = list(range(cols))
        if cols >= 2:
            order = self.source.permutation(order)
        targets, candidates = order[:k], order[k:]
        if rows == 0 or cols == 0:
            raise ModelFailure("Failed to calculate pearson_correlation: EmptyInput")
        pairs = self.pairs(matrix, targets, candidates)

        compare = COMPARISONS[self.mode]
        if self.mode == "GM":
            distribution = get_distribution(self.mean, self.variance, matrix)

        removed = 0
        while removed < target:
            n = min(target - removed, k)
            if self.mode == "GM":
                samples = [gauss_sample(*distribution[t], self.source) for t in targets]
            else:
                samples = [0.0] * k
            cells = []
            for (t, d), sample in zip(pairs[:n], samples):
                if math.isnan(sample):
                    raise ModelFailure("Sample is nan")
                eligible = [r for r in range(rows) if not math.isnan(matrix[r, t])]
                row = select_row(eligible, lambda r, d=d: float(matrix[r, d]), compare, sample)
                if row is not None:
                    cells.append((row, t))
            if not cells:
                warnings.append(shortfall_warning(removed, target))
                return
            for r, c in cells:
                matrix[r, c] = math.nan
            removed += len(cells)


# --- MNAR ------------------------------------------------------------------------


class TooExpensive(Exception):
    """The model would need too many draws to follow the extension here."""


def blob_patience(rows: int, cols: int) -> int:
    """Consecutive fruitless point draws after which a blob is given up."""
    return max(65536, 4 * (rows + cols))


def ring(row: int, column: int, d: int, rows: int, cols: int):
    """The cells at Chebyshev distance d around (row, column), clipped to the
    table, in visiting order: the first and last rows whole, the rows between
    only at their first and last column."""
    r_lo, r_hi = max(row - d, 0), min(row + d, rows - 1)
    c_lo, c_hi = max(column - d, 0), min(column + d, cols - 1)
    for rr in range(r_lo, r_hi + 1):
        if rr in (r_lo, r_hi):
            yield from ((rr, cc) for cc in range(c_lo, c_hi + 1))
        else:
            yield (rr, c_lo)
            if c_hi != c_lo:
                yield (rr, c_hi)


def grow_blob(matrix, guards, centre_col, centre_row, size, seed, max_streak=None):
    """The cells of one blob, in the order they were added.

    ``max_streak`` bounds the fruitless draws the model is willing to make in
    a row (the Python source is slow); beyond it, short of the extension's own
    patience, TooExpensive is raised.
    """
    rows, cols = matrix.shape
    source = Source(seed)
    col_component = (float(centre_col), 0.05 * float(cols))
    row_component = (float(centre_row), 0.25 * float(rows))
    cells: list[tuple[int, int]] = []
    taken: set[tuple[int, int]] = set()
    patience = blob_patience(rows, cols)
    fruitless = 0
    while len(cells) < size and fruitless < patience:
        if max_streak is not None and fruitless >= max_streak:
            raise TooExpensive(f"blob of {size} cells stalls at {len(cells)}")
        x = gauss_sample(*col_component, source)
        y = gauss_sample(*row_component, source)
        column = min(to_count(x), cols - 1)
        row = min(to_count(y), rows - 1)
        if guards[row] == column or math.isnan(matrix[row, column]):
            fruitless += 1
            continue
        if (row, column) not in taken:
            cells.append((row, column))
            taken.add((row, column))
            fruitless = 0
            continue
        found = None
        for d in range(cols):
            for rr, cc in ring(row, column, d, rows, cols):
                if guards[rr] != cc and (rr, cc) not in taken:
                    found = (rr, cc)
                    break
            if found:
                break
        if found:
            cells.append(found)
            taken.add(found)
            fruitless = 0
        else:
            fruitless += 1
    return cells


def plan_blobs(source: Source, rows: int, cols: int, n_blobs: int, target: int):
    """The draws of a BLOB pass: (centre column, centre row, size, seed) per blob."""
    blobs = []
    rem = target
    for i in range(n_blobs):
        column = source.below(cols)
        row = source.below(rows)
        size = rem if i == n_blobs - 1 else source.up_to(max(rem, 1))
        rem = 0 if size > rem else rem - size
        blobs.append((column, row, size, source.next_u64()))
    return blobs


class MNARModel:
    """The MNAR generator, one draw at a time.

    Besides the result, the model keeps what the extension does not show:
    ``guards`` (the guard columns of the last call), ``blocks`` (per BLOCK
    pass, every try as (width limit, height limit, c0, r0, w, h, outcome)
    with outcome "too large", "conflict" or "accepted") and ``blobs`` (per
    blob of the last BLOB pass: centre column, centre row, size, cells).
    """

    def __init__(
        self,
        mean=None,
        variance=None,
        block_size=None,
        n_blobs=None,
        max_missing_per_column=0.8,
        mode="GM",
        *,
        seed,
        max_streak=None,
    ):
        self.mode = MODE_SPELLINGS[mode.lower()]
        self.mean = 0.5 if mean is None else float(mean)
        self.variance = 0.0 if variance is None else float(variance)
        width, height = (0.5, 0.5) if block_size is None else block_size
        self.block_size = (float(width), float(height))
        self.n_blobs = 3 if n_blobs is None else int(n_blobs)
        self.m = float(max_missing_per_column)
        self.source = Source(seed)
        self.max_streak = max_streak
        self.guards: list[int] = []
        self.blocks: list[list[tuple]] = []
        self.blobs: list[tuple] = []

    def __call__(self, data: np.ndarray, missing_rate: float):
        """Returns (result, failure text or None, warning texts)."""
        matrix = np.array(data, dtype=np.float64, copy=True)
        warnings: list[str] = []
        self.blocks, self.blobs = [], []
        try:
            self.drop(matrix, float(missing_rate), warnings)
        except ModelFailure as failure:
            return None, str(failure), warnings
        return matrix, None, warnings

    def eligible(self, matrix: np.ndarray) -> int:
        """Cells not missing and not their row's guard cell."""
        rows, cols = matrix.shape
        return sum(
            1
            for r in range(rows)
            for c in range(cols)
            if self.guards[r] != c and not math.isnan(matrix[r, c])
        )

    def drop(self, matrix: np.ndarray, missing_rate: float, warnings: list[str]) -> None:
        rows, cols = matrix.shape
        _, target = checked_rate(self.m, rows, cols, missing_rate, warnings)
        self.guards = fix(rows, cols, self.source, self.mode)
        if target == 0:
            return
        if self.mode == "BLOCK":
            self.drop_blocks(matrix, target, warnings)
        elif self.mode == "BLOB":
            self.drop_blobs(matrix, target, warnings)
        else:
            self.drop_values(matrix, target, warnings)

    def drop_values(self, matrix: np.ndarray, target: int, warnings: list[str]) -> None:
        rows, cols = matrix.shape
        compare = COMPARISONS[self.mode]
        if self.mode == "GM":
            distribution = get_distribution(self.mean, self.variance, matrix)
        left = self.eligible(matrix)
        removed = 0
        while removed < target:
            if left == 0:
                warnings.append(shortfall_warning(removed, target))
                return
            remaining = target - removed
            if remaining < cols:
                items = self.source.subset(0, cols, remaining)
            else:
                items = list(range(cols))
            if self.mode == "GM":
                samples = [gauss_sample(*distribution[c], self.source) for c in items]
            else:
                samples = [0.0] * len(items)
            cells = []
            for c, sample in zip(items, samples):
                if math.isnan(sample):
                    raise ModelFailure("Sample is nan")
                eligible = [
                    r for r in range(rows) if self.guards[r] != c and not math.isnan(matrix[r, c])
                ]
                row = select_row(eligible, lambda r, c=c: float(matrix[r, c]), compare, sample)
                if row is not None:
                    cells.append((row, c))
            for r, c in cells:
                matrix[r, c] = math.nan
            removed += len(cells)
            left -= len(cells)

    def drop_blocks(self, matrix: np.ndarray, target: int, warnings: list[str]) -> None:
        rows, cols = matrix.shape
        width_fraction, height_fraction = self.block_size
        guards, below = self.guards, self.source.below
        left = self.eligible(matrix)
        removed = 0
        while removed < target:
            if left == 0:
                warnings.append(shortfall_warning(removed, target))
                return
            remaining = target - removed
            width_limit = to_count(float(cols) * width_fraction)
            height_limit = to_count(float(rows) * height_fraction)
            tries: list[tuple] = []
            self.blocks.append(tries)
            while True:
                height_limit = (height_limit - 1) & COUNT_MAX
                while True:
                    c0 = below(cols)
                    r0 = below(rows)
                    w = 1 + below(max(1, min(cols - c0, width_limit)))
                    h = 1 + below(max(1, min(rows - r0, height_limit)))
                    if h * w <= remaining:
                        break
                    tries.append((width_limit, height_limit, c0, r0, w, h, "too large"))
                cells = [(r0 + i // w, c0 + i % w) for i in range(h * w)]
                conflict = any(c0 <= guards[k] < c0 + w for k in range(r0, r0 + h)) or any(
                    math.isnan(matrix[r, c]) for r, c in cells
                )
                if not conflict:
                    tries.append((width_limit, height_limit, c0, r0, w, h, "accepted"))
                    break
                tries.append((width_limit, height_limit, c0, r0, w, h, "conflict"))
                width_limit = (width_limit - 1) & COUNT_MAX
            for r, c in cells:
                matrix[r, c] = math.nan
            removed += len(cells)
            left -= len(cells)

    def drop_blobs(self, matrix: np.ndarray, target: int, warnings: list[str]) -> None:
        rows, cols = matrix.shape
        if self.n_blobs == 0 or self.eligible(matrix) == 0:
            warnings.append(shortfall_warning(0, target))
            return
        drawn = plan_blobs(self.source, rows, cols, self.n_blobs, target)
        self.blobs = [
            (
                column,
                row,
                size,
                grow_blob(matrix, self.guards, column, row, size, seed, self.max_streak),
            )
            for column, row, size, seed in drawn
        ]
        cells = [cell for *_, blob in self.blobs for cell in blob]
        for r, c in cells:
            matrix[r, c] = math.nan
        if len(cells) < target:
            warnings.append(shortfall_warning(len(cells), target))
