# SPDX-License-Identifier: MIT
"""CSVD_ENABLE_INSTRUCTIONS caps the instruction level the library runs in a process: each
value, and one the library does not know, gives the bits of the default.

The library reads the variable once, when it first needs the level, so each value runs in a
process of its own, started with the variable set; every process decomposes the same stacks
(a thousand matrices of each of several shapes, some with short significands, whose
formulas land on float midpoints; and one matrix alone) and prints a digest of every bit.
"""
import ast
import os
import subprocess
import sys

import pytest

DECOMPOSE = r"""
import hashlib

import numpy as np
import csvd

digest = hashlib.sha256()
rng = np.random.default_rng(20261224)
for shape in [(2, 2), (4, 4), (5, 3), (8, 8), (16, 8), (40, 6), (64, 8)]:
    x = (rng.standard_normal((1000,) + shape) + 1j * rng.standard_normal((1000,) + shape)).astype(np.complex64)
    x[3] *= np.float32(2.0**-70)
    x[5::7] = np.round(x[5::7] * 8) / 8  # short significands: exact ties and cancellations
    results = (csvd.svd(x, full_matrices=False), csvd.svd(x[0], full_matrices=False), csvd.svd(x, compute_uv=False))
    for result in results:
        for part in (result if isinstance(result, tuple) else (result,)):
            digest.update(np.ascontiguousarray(part).view(np.uint8).tobytes())
print(digest.hexdigest())
"""


def bits_with(value):
    """The digest of every output bit, from a process whose environment sets the variable to
    `value` (None: leaves it unset)."""
    env = dict(os.environ)
    env.pop("CSVD_ENABLE_INSTRUCTIONS", None)
    if value is not None:
        env["CSVD_ENABLE_INSTRUCTIONS"] = value
    done = subprocess.run([sys.executable, "-c", DECOMPOSE], env=env, capture_output=True, text=True, timeout=300,
                          check=True)
    return done.stdout.strip()


@pytest.fixture(scope="module")
def default_bits():
    return bits_with(None)


@pytest.mark.parametrize("value", ["AVX512", "AVX2", "SSE2", "avx3"])
def test_every_level_gives_the_default_bits(default_bits, value):
    assert len(default_bits) == 64
    assert bits_with(value) == default_bits


def level_with(value, function="instruction_level"):
    """csvd.instruction_level() (or another function of the package without arguments) in a
    process whose environment sets the variable to `value` (None: leaves it unset)."""
    env = dict(os.environ)
    env.pop("CSVD_ENABLE_INSTRUCTIONS", None)
    if value is not None:
        env["CSVD_ENABLE_INSTRUCTIONS"] = value
    done = subprocess.run([sys.executable, "-c", f"import csvd; print(repr(csvd.{function}()))"], env=env,
                          capture_output=True, text=True, timeout=120, check=True)
    return ast.literal_eval(done.stdout.strip())  # the repr of a str


# The level each value asks for: any case, blanks around; a value not understood asks nothing.
@pytest.mark.parametrize("value, asked", [("AVX512", "AVX512"), (" avx2 ", "AVX2"), ("Sse2", "SSE2"),
                                          ("avx3", None), ("", None)])
def test_the_level_named_is_the_one_asked_for_capped_by_the_processor(value, asked):
    default = level_with(None)
    assert default in ("AVX512", "AVX2", "SSE2", "portable")
    if default == "portable":  # no x86-64 levels: the variable has no effect
        assert level_with(value) == "portable"
        return
    rank = ["SSE2", "AVX2", "AVX512"]
    expected = default if asked is None else rank[min(rank.index(asked), rank.index(default))]
    assert level_with(value) == expected


# What the library made of the variable: the level's name when understood, "" when unset or
# blank, "unknown" for a value it does not understand (which leaves the default).
@pytest.mark.parametrize("value, understood", [(None, ""), ("", ""), (" \t", ""), ("AVX512", "AVX512"), (" avx2 ", "AVX2"),
                                            ("Sse2", "SSE2"), ("avx3", "unknown"), ("AVX 2", "unknown")])
def test_the_request_says_whether_the_variable_was_understood(value, understood):
    assert level_with(value, "instruction_request") == understood
