# SPDX-License-Identifier: MIT
"""lstsq near the ends of float32's range, against numpy in double on the same float data,
and its documented departures from numpy: the rcond default and non-finite input."""
import numpy as np
import pytest

import csvd
from support import EPS

HALF_SUBNORMAL_SPACING = 2.0**-150


def unitary(rng, n):
    q, _ = np.linalg.qr(rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))
    return q


def with_spectrum(rng, m, n, sigma):
    """X diag(sigma) Y^H in double, X and Y with orthonormal columns."""
    k = min(m, n)
    return unitary(rng, m)[:, :k] @ np.diag(sigma) @ unitary(rng, n)[:, :k].conj().T


def scaled_to(x, exponent):
    """x scaled by a power of two so that its largest real or imaginary part lies in
    [2^(exponent-1), 2^exponent), rounded to complex64."""
    largest = max(np.abs(x.real).max(), np.abs(x.imag).max())
    return (x * 2.0 ** (exponent - np.frexp(largest)[1])).astype(np.complex64)


SHAPES = [  # m, n, r, spectrum
    (6, 3, 2, [1.0, 0.6, 0.2]),  # b beside a's columns in the routine
    (6, 3, 9, [1.0, 0.6, 0.2]),  # more columns than fit beside a: solved through U
    (12, 8, 2, [1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1]),  # eight columns: through U
    (8, 8, 1, [1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1]),
    (3, 7, 2, [1.0, 0.5, 0.25]),  # wide
]
SHAPES = [pytest.param(*shape, id=f"{shape[0]}x{shape[1]}_r{shape[2]}") for shape in SHAPES]
SCALES = {  # largest part of a, of b: 2^exponent
    "b_near_3e38": (0, 128),
    "b_near_1e-38": (0, -125),
    "b_subnormal": (0, -135),
    "a_tiny_x_huge": (-120, 0),
    "a_huge_x_tiny": (120, 0),
    "a_and_b_near_3e38": (126, 128),
    "a_near_3e38_s_beyond_float": (128, 0),
    "a_and_b_near_1e-38": (-126, -126),
}


@pytest.mark.parametrize("scale", SCALES, ids=str)
@pytest.mark.parametrize("m, n, r, sigma", SHAPES)
def test_lstsq_near_the_ends_of_the_float_range_agrees_with_numpy_in_double(m, n, r, sigma, scale):
    rng = np.random.default_rng(7 * m + n)
    a1 = with_spectrum(rng, m, n, sigma)
    x0 = rng.standard_normal((n, r)) + 1j * rng.standard_normal((n, r))
    noise = 0.1 * (rng.standard_normal((m, r)) + 1j * rng.standard_normal((m, r))) if m > n else 0
    a_exponent, b_exponent = SCALES[scale]
    a = scaled_to(a1, a_exponent)
    b = scaled_to(a1 @ x0 + noise, b_exponent)

    x, residuals, rank, s = csvd.lstsq(a, b)
    ad, bd = a.astype(np.complex128), b.astype(np.complex128)
    xd, res_d, rank_d, sd = np.linalg.lstsq(ad, bd, rcond=EPS * max(m, n))
    assert rank == rank_d == min(m, n)
    assert np.isfinite(x).all(), x
    kappa = sd[0] / sd[-1]
    rho = np.linalg.norm(bd - ad @ xd) / (sd[0] * np.linalg.norm(xd))
    bound = np.linalg.norm(xd) * EPS * max(m, n) * kappa * (1 + kappa * rho) + np.sqrt(xd.size) * HALF_SUBNORMAL_SPACING
    assert np.linalg.norm(x - xd) / bound < 8
    # A singular value beyond float32's range is infinite (within 8 eps of its end, either),
    # and s is svd's, to the bit, whatever the scale.
    largest = float(np.finfo(np.float32).max)
    s_tolerance = 8 * EPS * min(sd[0], largest)
    assert np.all(np.where(np.isinf(s), sd >= largest - s_tolerance, np.abs(s - sd) <= s_tolerance)), (s, sd)
    assert np.array_equal(s, csvd.svd(a, compute_uv=False))
    assert residuals.shape == res_d.shape
    if residuals.size:  # float32's residual: infinite beyond its range
        with np.errstate(over="ignore"):
            want = res_d.astype(np.float32)
        finite = np.isfinite(want)
        assert np.array_equal(np.isinf(residuals), ~finite), (residuals, res_d)
        tolerance = max(8 * EPS * m * np.linalg.norm(bd) ** 2, np.finfo(np.float32).smallest_subnormal)
        assert np.all(np.abs(residuals[finite] - res_d[finite]) <= tolerance), (residuals, res_d)


def test_two_identity_columns_and_b_near_the_largest_float():
    x, residuals, rank, s = csvd.lstsq(np.eye(3, 2), [3e38, 3e38, 0])
    assert rank == 2 and np.array_equal(x, np.array([3e38, 3e38], np.complex64)) and np.array_equal(residuals, [0])


def test_random_5x3_with_b_of_1e38_is_finite_and_numpys():
    rng = np.random.default_rng(5)
    a = rng.standard_normal((5, 3)).astype(np.float32)
    b = np.full(5, 1e38, np.float32)
    x, residuals, rank, s = csvd.lstsq(a, b)
    xd, res_d, _, sd = np.linalg.lstsq(a.astype(np.float64), b.astype(np.float64), rcond=None)
    assert np.isfinite(x).all()
    # The squared residual, near 1e76, is beyond float32: infinite, as numpy's in float32.
    assert res_d[0] > np.finfo(np.float32).max and np.isinf(residuals[0])
    kappa = sd[0] / sd[-1]
    assert np.linalg.norm(x - xd) / np.linalg.norm(xd) < 8 * 5 * kappa**2 * EPS


def test_default_rcond_is_single_precisions_not_numpys():
    # A third singular value of 1e-9 is below float32's resolution: rounding a to complex64
    # leaves one near 1e-8 (noise), which numpy, computing in double with double's eps,
    # counts and csvd does not.
    rng = np.random.default_rng(3)
    a = with_spectrum(rng, 6, 3, [1.0, 0.5, 1e-9]).astype(np.complex64)
    b = rng.standard_normal(6).astype(np.complex64)
    x, _, rank, s = csvd.lstsq(a, b)
    assert rank == 2 and s[2] <= 3 * EPS * 6 * s[0]
    assert np.linalg.lstsq(a, b, rcond=None)[2] == 3
    assert csvd.lstsq(a, b, rcond=0)[2] == 3


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_a_gives_nan_x_and_rank_zero(bad):
    for m, n in [(6, 8), (9, 8), (8, 6)]:  # wide, tall through U, tall in the extra columns
        a = np.ones((m, n), np.complex64) + np.eye(m, n)
        a[3, 5] = bad
        x, residuals, rank, s = csvd.lstsq(a, np.ones((m, 2)))
        assert np.isnan(x).all() and np.isnan(s).all() and rank == 0 and residuals.shape == (0,), (m, n)


def test_nan_in_b_stays_in_its_column():
    a = np.eye(5, 3, dtype=np.complex64) + 0.5
    b = np.ones((5, 2))
    b[2, 1] = np.nan
    x, residuals, rank, s = csvd.lstsq(a, b)
    assert np.isfinite(x[:, 0]).all() and np.isnan(x[:, 1]).all() and rank == 3
