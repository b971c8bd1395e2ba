# SPDX-License-Identifier: MIT
"""exact=False: csvd.svd gives CSVDBatchFast's bits, matrix by matrix, whatever the layout, the
stack and the workers; pinv, matrix_rank and cond follow the same decomposition; and the
results are float accurate against numpy in double.

The reference for the bits is the C library's CSVDBatchFast called with one matrix through
ctypes (see support.py).
"""
import numpy as np
import pytest

import csvd
from support import EPS, random_complex, same_bits
from test_bits import LAYOUTS, STACK, modes, stack_of_cases

SHAPES = [(1, 1), (2, 2), (4, 4), (8, 8), (5, 3), (3, 5), (16, 8), (8, 16), (40, 6), (70, 2), (2, 70)]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_bits_equal_the_fast_batch_per_matrix(c_library, shape, layout):
    m, n = shape
    cases = stack_of_cases(seed=31 * m + n, m=m, n=n)
    a = layout(cases)
    for mode, kwargs in modes(m, n):
        if mode == "full" and max(m, n) > csvd.MAX_DIM:
            continue
        got = csvd.svd(a, exact=False, workers=2, **kwargs)
        for idx in np.ndindex(*STACK):
            want = c_library.numpy_convention(cases[idx], kwargs.get("full_matrices", True), kwargs["compute_uv"],
                                              fast=True)
            if kwargs["compute_uv"]:
                for name, g, w in zip("U S Vh".split(), got, want):
                    assert same_bits(g[idx], w), f"{layout.__name__} {m}x{n} {mode}: {name} of matrix {idx}"
            else:
                assert same_bits(got[idx], want), f"{layout.__name__} {m}x{n} {mode}: S of matrix {idx}"


@pytest.mark.parametrize("shape", [(4, 4), (12, 5), (6, 8)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_float_accurate_against_numpy_in_double(shape):
    m, n = shape
    k = min(m, n)
    a = random_complex(np.random.default_rng(5), (50, m, n))
    u, s, vh = csvd.svd(a, full_matrices=False, exact=False)
    sigma = np.linalg.svd(a.astype(np.complex128), compute_uv=False)
    bound = 8 * k * EPS
    assert np.all(np.abs(s - sigma) <= bound * sigma[..., :1])
    u64, vh64 = u.astype(np.complex128), vh.astype(np.complex128)
    eye = np.eye(k)
    assert np.all(np.linalg.norm(np.conj(np.swapaxes(u64, -1, -2)) @ u64 - eye, axis=(-2, -1)) <= bound)
    assert np.all(np.linalg.norm(vh64 @ np.conj(np.swapaxes(vh64, -1, -2)) - eye, axis=(-2, -1)) <= bound)
    back = (u64 * s[..., None, :]) @ vh64
    assert np.all(np.linalg.norm(back - a, axis=(-2, -1)) <= bound * np.linalg.norm(a, axis=(-2, -1)))


def test_derived_functions_use_the_fast_decomposition():
    a = random_complex(np.random.default_rng(9), (20, 6, 4))
    a[3, :, 3] = 0  # rank 3
    u, s, vh = csvd.svd(a, full_matrices=False, exact=False)
    fast_values = csvd.svd(a, compute_uv=False, exact=False)
    assert same_bits(fast_values, s)
    rank = csvd.matrix_rank(a, exact=False)
    assert rank.tolist() == np.count_nonzero(s > s[..., :1] * (6 * EPS), axis=-1).tolist()
    assert rank[3] == 3 and rank[0] == 4
    assert same_bits(csvd.cond(a, exact=False), (s[..., 0] / s[..., -1]).astype(np.float32))
    g = csvd.pinv(a, exact=False)
    want = np.linalg.pinv(a.astype(np.complex128), rcond=6 * EPS)
    assert np.allclose(g, want, rtol=0, atol=1e-3 * np.abs(want).max())


def test_default_is_the_exact_routine(c_library):
    a = stack_of_cases(seed=4, m=5, n=3)
    default, exact, fast = csvd.svd(a), csvd.svd(a, exact=True), csvd.svd(a, exact=False)
    for g, w in zip(default, exact):
        assert same_bits(g, w)
    assert not all(same_bits(g, w) for g, w in zip(default, fast)), "the two methods gave the same bits"
    for idx in np.ndindex(*STACK):
        for name, g, w in zip("U S Vh".split(), default, c_library.numpy_convention(a[idx], True, True)):
            assert same_bits(g[idx], w), f"{name} of matrix {idx}"


@pytest.mark.parametrize("function", [csvd.svd, csvd.pinv, csvd.matrix_rank, csvd.cond], ids=lambda f: f.__name__)
@pytest.mark.parametrize("value", [0, 1, "no", None])
def test_exact_must_be_a_bool(function, value):
    with pytest.raises(TypeError, match="exact must be True or False"):
        function(np.eye(3, dtype=np.complex64), exact=value)


@pytest.mark.parametrize("shape", [(4, 4), (9, 3), (3, 9)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_real_input_keeps_the_factors_real(shape):
    """Real matrices give float32 U and Vh, the real parts of the complex call's, whose
    imaginary parts the method leaves exactly zero."""
    a = np.random.default_rng(2).standard_normal((10,) + shape).astype(np.float32)
    u, s, vh = csvd.svd(a, exact=False)
    cu, cs, cvh = csvd.svd(a.astype(np.complex64), exact=False)
    assert u.dtype == np.float32 and vh.dtype == np.float32
    assert np.all(cu.imag == 0) and np.all(cvh.imag == 0)
    assert same_bits(u, cu.real) and same_bits(s, cs) and same_bits(vh, cvh.real)
