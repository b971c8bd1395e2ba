# SPDX-License-Identifier: MIT
"""numpy.linalg's conventions in csvd.svd and csvd.lstsq: real factors for real input, full
matrices of any shape, LinAlgError, empty problems, subclasses and hermitian=, each against
numpy in double where numpy has an answer."""
import itertools
import warnings

import numpy as np
import pytest

import csvd
from support import EPS, random_complex, same_bits

VECTORS = {"none": 0, "thin": 1, "full": 2}
SHAPES = [(m, n) for m, n in itertools.product(range(1, 9), repeat=2)] + [
    (9, 1), (12, 5), (16, 8), (33, 3), (64, 8), (1, 9), (5, 12), (8, 16), (3, 33), (8, 64)]


def real_corpus(seed, m, n):
    """Real matrices as complex64: Gaussian, integer (repeated and zero singular values),
    zero, rank one, scaled far down and far up (the routine rescales those), the identity,
    and columns spanning 2^-40 to 2^40."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((16, m, n))
    g[1:4] = np.round(g[1:4] * 2)
    g[4] = 0
    g[5] = np.outer(g[5][:, 0], g[5][0, :])
    g[6] *= 2.0**-70
    g[7] *= 2.0**60
    g[8] = np.eye(m, n)
    g[9] *= 2.0 ** np.linspace(-40, 40, n)
    g[10] *= 2.0 ** np.linspace(40, -40, m)[:, None]
    return g.astype(np.complex64)


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_real_matrices_keep_the_routine_real_and_give_float32_factors(shape):
    # The routine's reflections and phases stay real for a real matrix: every imaginary part
    # of its U and V is an exact zero, so the float32 factors lose nothing.
    m, n = shape
    corpus = real_corpus(7 * m + n, m, n)
    for mode, code in VECTORS.items():
        if code == 0 or (mode == "full" and max(m, n) > csvd.MAX_DIM):
            continue
        u, s, vh = csvd._core.svd(corpus, code, 1, False)
        assert not u.imag.any() and not vh.imag.any(), f"{m}x{n} {mode}"
        real = csvd.svd(corpus.real, full_matrices=mode == "full")
        assert [p.dtype for p in real] == [np.float32] * 3
        for name, g, w in zip("U S Vh".split(), real, (u.real, s, vh.real)):
            assert same_bits(g, w), f"{m}x{n} {mode}: {name}"


@pytest.mark.parametrize("m, n, r", [(6, 3, 2), (6, 3, 40), (64, 8, 3), (3, 6, 2), (40, 7, 1), (40, 7, 100)])
def test_real_least_squares_keeps_the_solver_real_and_gives_float32_x(m, n, r):
    corpus = real_corpus(m + n + r, m, n)
    b = np.random.default_rng(r).standard_normal((m, r)).astype(np.complex64)
    for a in corpus:
        x, residuals, rank, s = csvd._core.lstsq(a, b, -1.0)
        assert not x.imag.any()
        got = csvd.lstsq(a.real, b.real)
        assert got[0].dtype == np.float32 and same_bits(got[0], x.real)
        assert got[2] == rank and same_bits(got[3], s)
    assert csvd.lstsq(corpus[0].real, b)[0].dtype == np.complex64  # complex b: complex x


def non_finite_real(m, n):
    a = np.ones((2, m, n), np.float32)
    a[0, 0, 0], a[1, -1, -1] = np.nan, -np.inf
    return a


def test_real_non_finite_matrix_gives_nan_factors():
    for full in (True, False):
        assert all(np.isnan(p).all() for p in csvd.svd(non_finite_real(5, 3), full_matrices=full))


# --- full matrices beyond 8 ----------------------------------------------------------------

FULL_SHAPES = [(9, 2), (9, 1), (12, 5), (64, 8), (100, 3), (2, 9), (5, 12), (8, 64), (1, 20)]


def unitarity(q):
    """max over the stack of ||I - Q^H Q||_F / (rows eps), in double."""
    q = q.astype(np.complex128)
    gram = np.conj(np.swapaxes(q, -1, -2)) @ q
    return (np.linalg.norm(gram - np.eye(q.shape[-1]), axis=(-2, -1)) / (q.shape[-2] * EPS)).max()


@pytest.mark.parametrize("kind", ["complex", "real"])
@pytest.mark.parametrize("shape", FULL_SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_full_matrices_beyond_8_are_the_thin_ones_completed_to_orthonormal(shape, kind):
    m, n = shape
    rng = np.random.default_rng(m * n)
    a = random_complex(rng, (20, m, n))
    a[3] = 0
    a[4] = np.outer(a[4][:, 0], a[4][0, :].conj())
    if kind == "real":
        a = a.real.copy()
    full, thin = csvd.svd(a), csvd.svd(a, full_matrices=False)
    want = np.linalg.svd(a.astype(np.complex128 if kind == "complex" else np.float64))
    assert [p.shape for p in full] == [p.shape for p in want]
    assert full.U.dtype == full.Vh.dtype == (np.complex64 if kind == "complex" else np.float32)
    k = min(m, n)
    assert same_bits(full.U[..., :k], thin.U) and same_bits(full.S, thin.S)
    assert same_bits(full.Vh[..., :k, :], thin.Vh)
    # As unitary as the routine's own thin factor, within the bound of the accuracy tests.
    assert unitarity(full.U) < 8 and unitarity(np.swapaxes(full.Vh, -1, -2)) < 8
    assert unitarity(full.U) <= max(unitarity(thin.U), 1.0)
    assert unitarity(np.swapaxes(full.Vh, -1, -2)) <= max(unitarity(np.swapaxes(thin.Vh, -1, -2)), 1.0)


def test_full_matrices_of_a_nan_matrix_are_nan_and_its_neighbours_complete():
    a = random_complex(np.random.default_rng(1), (3, 10, 2))
    a[1, 4, 1] = np.nan
    U, S, Vh = csvd.svd(a)
    assert np.isnan(U[1]).all() and np.isnan(S[1]).all() and np.isnan(Vh[1]).all()
    assert unitarity(U[[0, 2]]) < 8


def test_full_matrices_of_an_empty_stack_of_tall_matrices():
    got = csvd.svd(np.zeros((0, 9, 2), np.complex64))
    assert [p.shape for p in got] == [(0, 9, 9), (0, 2), (0, 2, 2)]


# --- LinAlgError ----------------------------------------------------------------------------

def test_linalg_error_is_numpys_and_a_value_error():
    assert issubclass(csvd.LinAlgError, np.linalg.LinAlgError) and issubclass(csvd.LinAlgError, ValueError)


# Calls numpy answers with LinAlgError: csvd raises csvd.LinAlgError for each.
LINALG_ERRORS = [
    ("svd", (np.zeros(4, np.float32),)),
    ("svd", (np.float32(1),)),
    ("lstsq", (np.zeros(3, np.float32), np.zeros(3, np.float32))),
    ("lstsq", (np.zeros((2, 3, 3), np.float32), np.zeros((2, 3), np.float32))),
    ("lstsq", (np.zeros((3, 3), np.float32), np.zeros((3, 2, 2), np.float32))),
    ("lstsq", (np.zeros((3, 3), np.float32), np.zeros(4, np.float32))),
    ("lstsq", (np.zeros((3, 2), np.float32), np.zeros((2, 5), np.float32))),
    # hermitian=True promises square matrices, whatever the stack holds
    ("svd", (np.ones((3, 5), np.float32), True, True, True)),
    ("svd", (np.ones((2, 4, 3), np.complex64), False, False, True)),
    ("svd", (np.ones((0, 3, 5), np.float32), True, True, True)),
    ("svd", (np.ones((3, 0), np.float32), True, True, True)),
    ("pinv", (np.ones((3, 5), np.float32), 1e-5, True)),
    ("pinv", (np.ones((0, 2, 3), np.complex64), 1e-5, True)),
    ("matrix_rank", (np.ones((4, 3), np.float32), None, True)),
    ("matrix_rank", (np.ones((2, 0, 3), np.float32), None, True)),
    # cond is not defined on matrices without elements (an empty stack of matrices is fine)
    ("cond", (np.ones((2, 0, 3), np.float32),)),
    ("cond", (np.ones((0, 0, 3), np.complex64),)),
    ("cond", (np.ones((3, 0), np.float32), -2)),
    ("cond", (np.ones(3, np.float32),)),
]


@pytest.mark.parametrize("function, args", LINALG_ERRORS, ids=lambda x: str([getattr(a, "shape", a) for a in x])
                         if isinstance(x, tuple) else x)
def test_linalg_error_where_numpy_raises_it(function, args):
    with pytest.raises(np.linalg.LinAlgError):
        getattr(np.linalg, function)(*args)
    with pytest.raises(csvd.LinAlgError, match=f"csvd.{function}: "):
        getattr(csvd, function)(*args)


# --- empty problems -------------------------------------------------------------------------

EMPTY_SVD = [(0, 4), (4, 0), (0, 0), (0, 3, 3), (2, 0, 3), (2, 3, 0), (0, 9, 2), (3, 0, 12)]


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("shape", EMPTY_SVD, ids=str)
def test_empty_svd_gives_what_numpy_gives(shape, dtype):
    a = np.zeros(shape, dtype)
    for kwargs in (dict(), dict(full_matrices=False), dict(compute_uv=False)):
        want = np.linalg.svd(a, **kwargs)
        got = csvd.svd(a, **kwargs)
        if not kwargs.get("compute_uv", True):
            want, got = (want,), (got,)
        for g, w in zip(got, want):
            assert (g.shape, g.dtype) == (w.shape, w.dtype) and np.array_equal(g, w), kwargs


EMPTY_LSTSQ = [((0, 4), (0,)), ((0, 4), (0, 3)), ((4, 0), (4,)), ((4, 0), (4, 2)), ((0, 0), (0,)),
               ((0, 0), (0, 2)), ((4, 2), (4, 0)), ((2, 4), (2, 0))]


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("a_shape, b_shape", EMPTY_LSTSQ, ids=str)
def test_empty_lstsq_gives_what_numpy_gives(a_shape, b_shape, dtype):
    rng = np.random.default_rng(3)
    a = (rng.standard_normal(a_shape) + 1).astype(dtype)
    b = (rng.standard_normal(b_shape) - 2).astype(dtype)
    x, residuals, rank, s = csvd.lstsq(a, b)
    xd, res_d, rank_d, s_d = np.linalg.lstsq(a, b, rcond=None)
    assert (x.shape, x.dtype) == (xd.shape, xd.dtype)
    assert (residuals.shape, residuals.dtype) == (res_d.shape, res_d.dtype)
    assert np.allclose(x, xd, atol=1e-5) and np.allclose(residuals, res_d, rtol=1e-6)
    if min(a_shape) == 0:
        assert rank == rank_d == 0 and s.shape == s_d.shape == (0,)


# The derived functions on stacks that hold no matrix, and on stacks of empty matrices where
# numpy answers: numpy's type, shape, dtype and values. (matrix_rank of an empty matrix, which
# numpy refuses with a ValueError, is 0 here: tests/python/test_derived.py.)
EMPTY_DERIVED = [
    ("pinv", {}), ("pinv", {"rcond": 0.5}), ("matrix_rank", {}), ("matrix_rank", {"tol": 0.5}),
    ("cond", {}), ("cond", {"p": 2}), ("cond", {"p": -2}),
]
EMPTY_STACKS = [(0, 3, 3), (0, 2, 3), (0, 3, 2), (0, 1, 1), (2, 0, 4, 4), (0, 9, 2), (0, 2, 9)]


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("shape", EMPTY_STACKS, ids=str)
@pytest.mark.parametrize("function, kwargs", EMPTY_DERIVED, ids=str)
def test_derived_functions_on_an_empty_stack_give_what_numpy_gives(function, kwargs, shape, dtype):
    a = np.ones(shape, dtype)
    want = getattr(np.linalg, function)(a, **kwargs)
    got = getattr(csvd, function)(a, **kwargs)
    assert (type(got), got.shape, got.dtype) == (type(want), want.shape, want.dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("shape", [(3, 0), (0, 3), (0, 0), (2, 0, 3), (2, 3, 0), (0, 0, 0)], ids=str)
def test_pinv_of_empty_matrices_gives_what_numpy_gives(shape, dtype):
    a = np.ones(shape, dtype)
    want, got = np.linalg.pinv(a), csvd.pinv(a)
    assert (type(got), got.shape, got.dtype) == (type(want), want.shape, want.dtype)


@pytest.mark.parametrize("parameter", ["tol", "rcond"])
def test_a_parameter_that_does_not_fit_an_empty_stack_is_refused_as_numpy_refuses_it(parameter):
    function = "matrix_rank" if parameter == "tol" else "pinv"
    a, value = np.ones((0, 3, 3), np.float32), {parameter: np.ones(2)}
    with pytest.raises(ValueError):
        getattr(np.linalg, function)(a, **value)
    with pytest.raises(ValueError, match=f"{parameter} of shape \\(2,\\) does not broadcast against the stack \\(0,\\)"):
        getattr(csvd, function)(a, **value)


# Least-squares problems of each kind: numpy's rank is a numpy.int32, and so is csvd's.
LSTSQ_RANKS = [((5, 3), 3), ((3, 5), 3), ((4, 4), 2), ((8, 8), 8), ((0, 3), 0), ((3, 0), 0), ((40, 2), 2)]


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("shape, rank", LSTSQ_RANKS, ids=str)
def test_lstsq_rank_is_numpys_int32(shape, rank, dtype):
    rng = np.random.default_rng(sum(shape))
    a = rng.standard_normal(shape).astype(dtype)
    if shape == (4, 4):
        a[:, 2:] = 0  # rank two
    b = rng.standard_normal(shape[0]).astype(dtype)
    want = np.linalg.lstsq(a, b, rcond=None)[2]
    got = csvd.lstsq(a, b, rcond=None)[2]
    assert type(got) is type(want) is np.int32
    assert got == want == rank


# --- subclasses, hermitian= -----------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_np_matrix_stays_np_matrix_as_in_numpy():
    a = np.matrix([[3.0, 1.0], [1.0, 2.0], [0.0, 1.0]], np.float32)
    b = np.matrix([[1.0], [2.0], [3.0]], np.float32)
    for got, want in [(csvd.svd(a), np.linalg.svd(a)), (csvd.svd(a, compute_uv=False), np.linalg.svd(a, compute_uv=False)),
                      (csvd.lstsq(a, b), np.linalg.lstsq(a, b, rcond=None))]:
        got, want = (got, want) if isinstance(got, tuple) else ((got,), (want,))
        assert [type(g) for g in got] == [type(w) for w in want]  # lstsq's rank a numpy.int32 in both
        for g, w in zip(got, want):
            if isinstance(w, np.ndarray):
                assert g.shape == w.shape and np.allclose(np.abs(g), np.abs(w), atol=1e-5)


def hermitian_stack(rng, count, n):
    z = random_complex(rng, (count, n, n))
    return (z + np.conj(np.swapaxes(z, -1, -2))).astype(np.complex64)


@pytest.mark.parametrize("compute_uv", [True, False])
def test_hermitian_is_accepted_and_changes_no_bit(compute_uv):
    h = hermitian_stack(np.random.default_rng(5), 30, 5)
    got = csvd.svd(h, True, compute_uv, True)  # numpy's positional order
    same = csvd.svd(h, compute_uv=compute_uv)
    for g, w in zip(*(((got,), (same,)) if not compute_uv else (got, same))):
        assert same_bits(g, w)
    want = np.linalg.svd(h.astype(np.complex128), compute_uv=False, hermitian=True)
    s = got.S if compute_uv else got
    assert (np.abs(s - want) / (want[..., :1] * EPS)).max() < 8


# --- NaN: matrix by matrix ------------------------------------------------------------------

def test_nan_matrix_gives_nan_where_numpy_raises_for_the_stack():
    a = random_complex(np.random.default_rng(6), (3, 4, 4))
    a[1, 2, 2] = np.nan
    with pytest.raises(np.linalg.LinAlgError):
        np.linalg.svd(a)
    U, S, Vh = csvd.svd(a)
    assert [bool(np.isnan(S[q]).all()) for q in range(3)] == [False, True, False]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        good = csvd.svd(a[[0, 2]])
    for g, w in zip(good, (U[[0, 2]], S[[0, 2]], Vh[[0, 2]])):
        assert same_bits(g, w)
