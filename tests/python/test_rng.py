"""The random stream as seen through MAR calls, at the places where a stream
implementation typically slips: word alignment across block and buffer
boundaries, the second word of a biased integer draw, and the seed extremes."""

import nanpunch
import numpy as np
import pytest
from models import MARModel, Source, chacha_block


def hex_block(rounds: int) -> str:
    words = chacha_block([0] * 8, 0, rounds)
    return b"".join(w.to_bytes(4, "little") for w in words).hex()


def test_model_keystream_matches_published_vectors():
    # The reference model is only worth comparing against if it is right.
    assert hex_block(12) == (
        "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
        "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"
    )
    assert hex_block(20) == (
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
    )


def run_both(data, rate, calls=1, **kwargs):
    seed = kwargs.pop("random_seed")
    generator = nanpunch.MAR(random_seed=seed, **kwargs)
    model = MARModel(seed=seed, **kwargs)
    for _ in range(calls):
        expected, failure, warnings = model(data, rate)
        assert failure is None
        assert not warnings
        assert not model.ambiguous
        np.testing.assert_array_equal(generator(data, rate), expected)
    return model


def test_uniform_draws_straddle_block_and_buffer_boundaries(rng):
    # With two columns the permutation takes one word, so every later 64-bit
    # value of the Gaussian samples starts at an odd word and each block
    # boundary falls inside one. 80 passes of one sample (four words each)
    # read 321 words, past any buffering of up to twenty blocks; the second
    # call goes on from an odd position.
    data = rng.integers(0, 1000, size=(100, 2)).astype(float)
    model = run_both(data, 0.4, variance=0.4, random_seed=11)
    assert model.source.consumed == 321
    run_both(data, 0.4, calls=2, variance=0.4, random_seed=11)


@pytest.mark.parametrize(
    ("seed", "draw"),
    [(3133, "with a carry into the result"), (8627, "without a carry")],
    ids=["carry", "no-carry"],
)
def test_integer_draw_in_the_biased_zone_takes_a_second_word(seed, draw):
    # For these seeds one draw of the 2000-column permutation lands in the
    # biased zone of the widening multiply and needs a second word (`draw`
    # says whether it changes the result); every later draw is shifted by one
    # word. One row and rate 0.25 make the mask the first 500 columns of the
    # permutation.
    source = Source(seed)
    source.permutation(list(range(2000)))
    assert source.second_words == 1
    data = np.arange(2000, dtype=float).reshape(1, 2000)
    run_both(data, 0.25, mode="MAX", random_seed=seed)


@pytest.mark.parametrize("seed", [0, 1, 2**63, 2**64 - 1])
def test_seed_expansion_at_the_extremes(rng, seed):
    data = rng.integers(0, 50, size=(12, 5)).astype(float)
    run_both(data, 0.4, calls=2, variance=0.25, random_seed=seed)
