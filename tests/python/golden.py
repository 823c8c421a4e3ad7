"""Seeded outputs of every mechanism on fixed inputs, reduced to sha256 digests.

The inputs are built from the raw 64-bit words of PCG64 and exact float
arithmetic only (no NumPy distribution code, no transcendental functions), so
they are the same bytes on every machine and every NumPy version. Each case
calls one object twice and digests both outcomes: the table's bytes (texts
included), the warnings and any internal failure.

Run `python tests/python/golden.py --write` to regenerate golden.json; do so
only for a deliberate change of seeded results.
"""

import hashlib
import json
import struct
import sys
import warnings
from pathlib import Path

import nanpunch
import numpy as np

GOLDEN_FILE = Path(__file__).with_name("golden.json")
NAN = float("nan")
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]


def words(seed, count):
    return np.random.PCG64(seed).random_raw(count).astype(np.uint64)


def uniforms(seed, shape):
    """Floats in [0, 1) from the top 53 bits of each word."""
    raw = words(seed, int(np.prod(shape)))
    return ((raw >> np.uint64(11)).astype(np.float64) * 2.0**-53).reshape(shape)


def integers(seed, shape, high):
    return (words(seed, int(np.prod(shape))) % np.uint64(high)).astype(np.int64).reshape(shape)


def smooth(seed, rows, cols):
    """Continuous columns on different scales, a few of them correlated."""
    data = uniforms(seed, (rows, cols)) * 200.0 - 100.0
    for c in range(1, cols, 3):
        data[:, c] = data[:, c - 1] * 0.75 + data[:, c] * 0.25
    data[:, -1] *= 1e6
    return data


def mixed(seed, rows, cols, nans=True, infinities=True):
    """Ties (small integers), signed zeros and, if asked, 1 % NaN of both
    signs and some infinities."""
    data = smooth(seed, rows, cols)
    data[:, 2] = integers(seed + 1, (rows,), 7).astype(np.float64)
    data[:, 5] = integers(seed + 2, (rows,), 3).astype(np.float64) - 1.0
    data[:, 5][data[:, 5] == 0.0] = -0.0
    data[:, 8] = np.round(data[:, 8])
    if nans:
        where = integers(seed + 3, (rows, cols), 100)
        data[where == 0] = NAN
        data[where == 1] = NEG_NAN
    if infinities:
        kind = integers(seed + 4, (rows, cols), 400)
        data[kind == 0] = np.inf
        data[kind == 1] = -np.inf
    return data


def frame(seed, rows):
    import pandas as pd

    words_list = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
    texts = [words_list[i] for i in integers(seed, (rows,), len(words_list))]
    texts[3] = "ünïcode"
    return pd.DataFrame(
        {
            "x": smooth(seed + 1, rows, 1)[:, 0],
            "n": integers(seed + 2, (rows,), 50),
            "t": texts,
            "y": smooth(seed + 3, rows, 1)[:, 0] * 0.001,
        }
    )


INPUTS = {
    "small": lambda: smooth(11, 40, 5),
    "clean-3000x12": lambda: mixed(12, 3000, 12, nans=False, infinities=False),
    "dirty-3000x12": lambda: mixed(13, 3000, 12),
    "infinite-600x12": lambda: mixed(14, 600, 12, nans=False),
    "int32-200x6": lambda: integers(15, (200, 6), 20).astype(np.int32),
    "frame-500": lambda: frame(16, 500),
}

MODES = [
    ("MAR", {"mode": "GM"}),
    ("MAR", {"mode": "GM", "variance": 0.3}),
    ("MAR", {"mode": "GM", "mean": 0.25, "variance": 0.05}),
    ("MAR", {"mode": "MAX"}),
    ("MAR", {"mode": "MIN", "max_missing_per_column": 0.5}),
    ("MNAR", {"mode": "GM"}),
    ("MNAR", {"mode": "GM", "variance": 0.3}),
    ("MNAR", {"mode": "GM", "mean": 0.9, "variance": 0.01}),
    ("MNAR", {"mode": "MAX"}),
    ("MNAR", {"mode": "MIN", "max_missing_per_column": 0.5}),
    ("MNAR", {"mode": "BLOCK"}),
    ("MNAR", {"mode": "BLOCK", "block_size": (0.2, 0.05)}),
    ("MNAR", {"mode": "blob"}),
    ("MNAR", {"mode": "blob", "n_blobs": 9}),
]


# More blobs than grow at once: the blobs grow group after group.
EXTRA = [
    ("small", "MNAR", {"mode": "blob", "n_blobs": 70_000}),
]


def case_id(input_name, cls, kwargs, seed, rates):
    params = ",".join(f"{k}={v}" for k, v in kwargs.items())
    return f"{input_name}|{cls}({params})|seed={seed}|rates={rates}"


def cases():
    """(id, input name, class name, kwargs, seed, rates) of every case."""
    out = []
    for input_name in INPUTS:
        # 0.9 on the small input is above what the cap allows: the rate warning.
        rates = [0.3, 0.1] if input_name != "small" else [0.2, 0.9]
        for i, (cls, kwargs) in enumerate(MODES):
            seed = 1000 + i
            out.append(
                (
                    case_id(input_name, cls, kwargs, seed, rates),
                    input_name,
                    cls,
                    kwargs,
                    seed,
                    rates,
                )
            )
    for i, (input_name, cls, kwargs) in enumerate(EXTRA):
        seed, rates = 2000 + i, [0.2, 0.9]
        out.append(
            (case_id(input_name, cls, kwargs, seed, rates), input_name, cls, kwargs, seed, rates)
        )
    return out


def _cell_bytes(value):
    if isinstance(value, float):
        return b"f" + struct.pack("<d", value)
    if isinstance(value, str):
        return b"s" + value.encode("utf-8", "surrogatepass") + b"\0"
    if value is None:
        return b"n"
    raise TypeError(f"unexpected output cell {value!r}")


def table_bytes(result):
    """A canonical byte form of a call's result: its kind, shape, and every
    cell's bits (floats) or texts."""
    if type(result).__name__ == "DataFrame":  # pandas is imported only for frames
        parts = [b"frame", repr(list(result.columns)).encode(), repr(list(result.index)).encode()]
        for label in result.columns:
            column = result[label]
            parts.append(str(column.dtype).encode())
            if column.dtype == np.float64:
                parts.append(np.ascontiguousarray(column.to_numpy()).tobytes())
            else:
                parts.extend(_cell_bytes(v) for v in column.tolist())
        return b"|".join(parts)
    assert isinstance(result, np.ndarray)
    parts = [b"array", str(result.dtype).encode(), repr(result.shape).encode()]
    if result.dtype == np.float64:
        parts.append(np.ascontiguousarray(result).tobytes())
    else:
        parts.extend(_cell_bytes(v) for v in result.ravel().tolist())
    return b"|".join(parts)


def outcome_digest(generator, data, rate):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = generator(data, rate)
            body = table_bytes(result)
        except nanpunch.InternalError as error:
            body = b"failure:" + str(error).encode()
    messages = "\n".join(f"{w.category.__name__}: {w.message}" for w in caught)
    return hashlib.sha256(body + b"|warnings:" + messages.encode()).hexdigest()


def compute(selected=None):
    """{case id: [digest of each call]} for every case (or the given ids)."""
    digests = {}
    built = {}
    for ident, input_name, cls, kwargs, seed, rates in cases():
        if selected is not None and ident not in selected:
            continue
        if input_name not in built:
            built[input_name] = INPUTS[input_name]()
        data = built[input_name]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            generator = getattr(nanpunch, cls)(random_seed=seed, **kwargs)
        digests[ident] = [outcome_digest(generator, data, rate) for rate in rates]
    return digests


def load():
    return json.loads(GOLDEN_FILE.read_text())


if __name__ == "__main__":
    if sys.argv[1:] == ["--write"]:
        GOLDEN_FILE.write_text(json.dumps(compute(), indent=1, sort_keys=True) + "\n")
    else:
        json.dump(compute(), sys.stdout, sort_keys=True)
