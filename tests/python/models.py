"""Slow, obvious Python models of the random source and of the MAR call.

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
        limit = m - fdiv(m, cols)
        rate = missing_rate
        if missing_rate > limit:
            warnings.append(rate_warning(limit))
            rate = limit
        target = ceil_count(float(rows * cols) * rate)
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
