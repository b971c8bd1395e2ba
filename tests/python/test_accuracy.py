# SPDX-License-Identifier: MIT
"""csvd.svd against numpy's double-precision SVD, as ratios in units of eps = 2^-23.

Bounds as the C library's: singular values within 8 eps s_max of the double-precision ones,
backward error ||A - U S Vh||_F / (||A||_F max(M, N) eps) < 8, and unitarity
||I - U^H U||_F / (M eps), ||I - Vh Vh^H||_F / (N eps) < 8.
"""
import numpy as np
import pytest

import csvd
from support import EPS, random_complex

BOUND = 8.0
SHAPES = [(1, 1), (2, 2), (3, 3), (4, 4), (5, 4), (4, 5), (6, 6), (8, 8), (8, 4), (3, 8), (16, 8), (64, 8), (8, 64),
          (20, 1), (2, 7)]
COUNT = 200


def random_stack(rng, m, n):
    return random_complex(rng, (COUNT, m, n))


def rank_deficient_stack(rng, m, n):
    """Rank r = 1 .. K-1 (products of thin factors), rounded to complex64."""
    k = min(m, n)
    out = np.empty((COUNT, m, n), np.complex64)
    for q in range(COUNT):
        r = 1 + q % max(k - 1, 1)
        out[q] = random_complex(rng, (m, r)) @ random_complex(rng, (r, n))
    return out


def graded_stack(rng, m, n):
    """Rows and columns scaled by powers of ten down to 1e-6: singular values spread widely."""
    rows = 10.0 ** -rng.uniform(0, 3, (COUNT, m, 1))
    cols = 10.0 ** -rng.uniform(0, 3, (COUNT, 1, n))
    return (random_stack(rng, m, n) * rows * cols).astype(np.complex64)


KINDS = [random_stack, rank_deficient_stack, graded_stack]


def frobenius(x):
    return np.sqrt(np.sum(np.abs(x) ** 2, axis=(-2, -1)))


def unitarity_ratio(gram, size):
    eye = np.eye(gram.shape[-1])
    return frobenius(eye - gram) / (size * EPS)


@pytest.mark.parametrize("kind", KINDS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_accuracy_against_double_precision(shape, kind):
    m, n = shape
    rng = np.random.default_rng(1000 * m + n)
    a = kind(rng, m, n)
    ad = a.astype(np.complex128)
    sigma = np.linalg.svd(ad, compute_uv=False)
    full = max(m, n) <= csvd.MAX_DIM
    U, S, Vh = csvd.svd(a, full_matrices=full)
    k = min(m, n)
    Ud, Vhd = U.astype(np.complex128), Vh.astype(np.complex128)

    s_ratio = np.max(np.abs(S - sigma), axis=-1) / (sigma[..., 0] * EPS)
    assert np.all(np.diff(S, axis=-1) <= 0), "S not non-increasing"
    assert np.all(S >= 0)
    residual = ad - (Ud[..., :, :k] * S[..., None, :]) @ Vhd[..., :k, :]
    backward = frobenius(residual) / (frobenius(ad) * max(m, n) * EPS)
    u_ratio = unitarity_ratio(np.conj(np.swapaxes(Ud, -1, -2)) @ Ud, m)
    v_ratio = unitarity_ratio(Vhd @ np.conj(np.swapaxes(Vhd, -1, -2)), n)
    worst = {"singular values": s_ratio.max(), "backward error": backward.max(), "unitarity of U": u_ratio.max(),
             "unitarity of Vh": v_ratio.max()}
    assert all(r < BOUND for r in worst.values()), f"{m}x{n} {kind.__name__}: {worst}"
    # Values alone are the same values.
    assert np.array_equal(csvd.svd(a, compute_uv=False), S)
