# SPDX-License-Identifier: MIT
"""csvd.svd gives CSVD's bits, matrix by matrix, whatever the memory layout of the stack.

The reference is the C library called once per matrix through ctypes (see support.py).
"""
import itertools

import numpy as np
import pytest

import csvd
from support import random_complex, same_bits

SQUARE_AND_SMALL = [(m, n) for m, n in itertools.product(range(1, 9), repeat=2)]
TALL = [(9, 1), (12, 5), (16, 8), (33, 3), (64, 8)]
SHAPES = SQUARE_AND_SMALL + TALL + [(n, m) for m, n in TALL]
STACK = (3, 4)


def stack_of_cases(seed, m, n):
    """A (3, 4, m, n) stack: random, real, zero, rank-one, scaled far down and up (the routine
    rescales those), repeated singular values, and one NaN and one infinite entry."""
    rng = np.random.default_rng(seed)
    x = random_complex(rng, STACK + (m, n)).reshape(-1, m, n)
    x[1] = x[1].real
    x[2] = 0
    x[3] = np.outer(x[3][:, 0], x[3][0, :].conj())
    x[4] *= np.float32(2.0**-70)
    x[5] *= np.float32(2.0**60)
    x[6] = np.eye(m, n, dtype=np.complex64) * (1 - 2j)
    x[7][m // 2, n // 2] = np.nan
    x[8][0, n - 1] = -np.inf
    return x.reshape(STACK + (m, n))


def c_order(x):
    return np.ascontiguousarray(x)


def fortran_order(x):
    return np.asfortranarray(x)


def strided_view(x):
    """Every other row and every third column of a larger array, columns reversed, the two
    stack axes swapped in memory."""
    m, n = x.shape[-2:]
    big = np.zeros((x.shape[1], x.shape[0], 2 * m, 3 * n), np.complex64)
    view = np.swapaxes(big, 0, 1)[..., ::2, 3 * n - 2 :: -3]
    view[...] = x
    return view


def stack_axis_last(x):
    """Matrices interleaved: the stack index varies fastest in memory."""
    return np.moveaxis(np.ascontiguousarray(np.moveaxis(x, (0, 1), (-2, -1))), (-2, -1), (0, 1))


LAYOUTS = [c_order, fortran_order, strided_view, stack_axis_last]


def modes(m, n):
    yield "full", dict(full_matrices=True, compute_uv=True)
    yield "thin", dict(full_matrices=False, compute_uv=True)
    yield "values", dict(compute_uv=False)


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_bits_equal_csvd_per_matrix(c_library, shape, layout):
    m, n = shape
    cases = stack_of_cases(seed=100 * m + n, m=m, n=n)
    a = layout(cases)
    assert np.array_equal(a, cases, equal_nan=True)
    for mode, kwargs in modes(m, n):
        if mode == "full" and max(m, n) > csvd.MAX_DIM:
            continue
        got = csvd.svd(a, **kwargs)
        for idx in np.ndindex(*STACK):
            want = c_library.numpy_convention(cases[idx], kwargs.get("full_matrices", True), kwargs["compute_uv"])
            if kwargs["compute_uv"]:
                for name, g, w in zip("U S Vh".split(), got, want):
                    assert same_bits(g[idx], w), f"{layout.__name__} {m}x{n} {mode}: {name} of matrix {idx}"
            else:
                assert same_bits(got[idx], want), f"{layout.__name__} {m}x{n} {mode}: S of matrix {idx}"


@pytest.mark.parametrize("shape", [(m, n) for m, n in SQUARE_AND_SMALL if m > n], ids=lambda s: f"{s[0]}x{s[1]}")
def test_thin_u_is_the_first_columns_of_the_full_u(c_library, shape):
    m, n = shape
    cases = stack_of_cases(seed=7 * m + n, m=m, n=n).reshape(-1, m, n)
    thin = csvd.svd(cases, full_matrices=False).U
    for q, a in enumerate(cases):
        _, full_u, _ = c_library.csvd(a, m, n)
        assert same_bits(thin[q], full_u[:, :n]), f"{m}x{n}: matrix {q}"


def test_non_finite_matrix_leaves_its_neighbours_alone():
    cases = stack_of_cases(seed=3, m=5, n=4)
    alone = [csvd.svd(cases[idx]) for idx in np.ndindex(*STACK)]
    stacked = csvd.svd(cases)
    for idx, single in zip(np.ndindex(*STACK), alone):
        for g, w in zip(stacked, single):
            assert same_bits(g[idx], w), f"matrix {idx}"
    for idx in [(1, 3), (2, 0)]:  # the NaN and the infinite case
        assert all(np.isnan(part[idx]).all() for part in stacked), f"matrix {idx}"
