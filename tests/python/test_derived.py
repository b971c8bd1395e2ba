# SPDX-License-Identifier: MIT
"""csvd.pinv, csvd.matrix_rank and csvd.cond: against numpy in double on the same float data,
their cut-offs at exact singular values, numpy's conventions (shapes, dtypes, subclasses,
scalars, empty input, errors) and one decomposition per call."""
import doctest

import numpy as np
import pytest

import csvd
from support import EPS

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")

SHAPES = [(1, 1), (3, 3), (5, 3), (3, 5), (8, 8), (20, 8), (8, 20), (2, 3, 4, 4)]


def random_matrices(rng, shape, complex_):
    a = rng.standard_normal(shape) + (1j * rng.standard_normal(shape) if complex_ else 0)
    return a.astype(np.complex64 if complex_ else np.float32)


def relative_error(x, reference):
    """Largest error of the matrices of a stack, each relative to its own 2-norm."""
    x, reference = np.asarray(x, np.complex128), np.asarray(reference, np.complex128)
    return (np.linalg.norm(x - reference, 2, axis=(-2, -1)) / np.linalg.norm(reference, 2, axis=(-2, -1))).max()


# --- pinv ---------------------------------------------------------------------------------

@pytest.mark.parametrize("complex_", [True, False], ids=["complex", "real"])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_pinv_against_numpy_in_double(shape, complex_):
    rng = np.random.default_rng(sum(shape))
    a = random_matrices(rng, shape, complex_)
    exact = a.astype(np.complex128 if complex_ else np.float64)
    g = csvd.pinv(a)
    assert g.shape == shape[:-2] + (shape[-1], shape[-2])
    assert g.dtype == (np.complex64 if complex_ else np.float32)
    # Perturbation theory of the pseudo-inverse of a full-rank matrix: relative error about
    # cond(a) times the backward error, a few eps per dimension.
    condition = np.linalg.cond(exact).max()
    assert relative_error(g, np.linalg.pinv(exact)) <= 8 * max(shape[-2:]) * condition * EPS


@pytest.mark.parametrize("complex_", [True, False], ids=["complex", "real"])
def test_pinv_of_a_rank_deficient_matrix_keeps_the_range(complex_):
    rng = np.random.default_rng(7)
    a = random_matrices(rng, (7, 5), complex_)
    a[:, 3] = a[:, 0]  # exactly rank 4 in float32; computed, its fifth singular value is noise
    a[:, 4] = 0
    g = csvd.pinv(a)
    exact = a.astype(np.complex128)
    reference = np.linalg.pinv(exact, rcond=1e-5)  # the same four singular values inverted
    s = np.linalg.svd(exact, compute_uv=False)
    assert relative_error(g, reference) <= 64 * (s[0] / s[3]) * EPS
    # A g A = A and g A g = g, to float precision.
    assert relative_error(a @ g @ a, a) <= 64 * EPS
    assert relative_error(g @ a @ g, g) <= 64 * EPS


def test_pinv_cuts_at_rcond_relative_to_the_largest_singular_value():
    a = np.diag([4.0, 2.0**-10, 2.0**-20]).astype(np.float32)
    np.testing.assert_array_equal(csvd.pinv(a, rcond=2.0**-9), np.diag([0.25, 0, 0]))
    np.testing.assert_array_equal(csvd.pinv(a, rcond=2.0**-13), np.diag([0.25, 2.0**10, 0]))
    np.testing.assert_array_equal(csvd.pinv(a, rcond=-1), np.diag([0.25, 2.0**10, 2.0**20]))
    # rcond broadcasts against the stack: one cut-off per matrix.
    stack = csvd.pinv(np.stack([a, a]), rcond=[2.0**-9, 2.0**-13])
    np.testing.assert_array_equal(stack[0], np.diag([0.25, 0, 0]))
    np.testing.assert_array_equal(stack[1], np.diag([0.25, 2.0**10, 0]))


@pytest.mark.parametrize("second, kept", [(8 * EPS, True), (2 * EPS, False)], ids=["above", "below"])
def test_pinv_default_cut_is_max_m_n_times_float32_eps(second, kept):
    a = np.diag([1.0, second, 1.0, 1.0]).astype(np.float32)  # cut at 4 eps
    g = csvd.pinv(a)
    assert g[1, 1] == (np.float32(1 / np.float32(second)) if kept else 0)


def test_pinv_never_inverts_a_zero_singular_value():
    # numpy's pinv with a negative rcond divides by zero here and returns inf.
    g = csvd.pinv(np.diag([2.0, 0.0]).astype(np.float32), rcond=-1)
    np.testing.assert_array_equal(g, np.diag([0.5, 0.0]))


def test_pinv_keeps_subclasses_and_converts_dtypes():
    m = np.matrix([[1.0, 2.0], [3.0, 4.0]])
    g = csvd.pinv(m)
    assert type(g) is np.matrix and g.dtype == np.float32
    assert csvd.pinv([[1, 2], [3, 4]]).dtype == np.float32
    assert csvd.pinv(np.eye(2, dtype=np.complex128)).dtype == np.complex64
    assert type(csvd.pinv(np.eye(2))) is np.ndarray


@pytest.mark.parametrize("shape, expected", [((0, 3), (3, 0)), ((3, 0), (0, 3)), ((2, 0, 4), (2, 4, 0)),
                                             ((0, 2, 2), (0, 2, 2))])
def test_pinv_of_empty_input_has_numpy_shape(shape, expected):
    g = csvd.pinv(np.zeros(shape, np.complex64))
    assert g.shape == expected and g.dtype == np.complex64


def test_pinv_of_a_nonfinite_matrix_is_nan_and_leaves_the_others():
    a = np.stack([np.eye(3), np.eye(3)]).astype(np.float32)
    a[1, 0, 2] = np.nan
    g = csvd.pinv(a)
    np.testing.assert_array_equal(g[0], np.eye(3))
    assert np.isnan(g[1]).all()


@pytest.mark.parametrize("call, error", [
    (lambda: csvd.pinv(np.ones(3)), csvd.LinAlgError),
    (lambda: csvd.pinv(np.ones(3)), ValueError),
    (lambda: csvd.pinv(np.ones((9, 9))), ValueError),
    (lambda: csvd.pinv(np.eye(2), rcond="0.5"), TypeError),
    (lambda: csvd.pinv(np.eye(2), rcond=True), TypeError),
    (lambda: csvd.pinv(np.eye(2), rcond=1j), TypeError),
    (lambda: csvd.pinv(np.eye(2), rcond=np.nan), ValueError),
    (lambda: csvd.pinv(np.ones((3, 2, 2)), rcond=[1e-3, 1e-4]), ValueError),
    (lambda: csvd.pinv(np.array([["a"]])), TypeError),
], ids=["1-D", "1-D is a ValueError", "9x9", "rcond str", "rcond bool", "rcond complex", "rcond nan",
        "rcond shape", "strings"])
def test_pinv_errors(call, error):
    with pytest.raises(error):
        call()


# --- matrix_rank --------------------------------------------------------------------------

def _rank_deficient():
    a = np.array([[1, 2, 3], [2, 4, 6], [1, 0, 1]], np.float32)
    return a


@pytest.mark.parametrize("a, rank", [
    (np.eye(4), 4),
    (np.zeros((4, 4)), 0),
    (_rank_deficient(), 2),
    (_rank_deficient().T @ np.ones((3, 6)), 1),
    (np.ones((20, 3)), 1),
    (np.array([[1, 1j], [1j, -1]]), 1),  # rank 1 over the complex numbers
    (np.diag([1.0, 1e-3, 1e-6]), 3),
    (np.array([1, 0, 0]), 1),  # fewer than two dimensions: rank 1 unless all zero
    (np.zeros(4), 0),
    (5.0, 1),
], ids=["eye", "zeros", "rank 2", "wide rank 1", "tall rank 1", "complex rank 1", "graded", "1-D", "1-D zero",
        "scalar"])
def test_matrix_rank_of_known_matrices(a, rank):
    assert csvd.matrix_rank(a) == rank


def test_matrix_rank_of_a_stack_and_its_tolerance():
    a = np.stack([np.diag([1.0, 1e-3, 0]), np.eye(3), np.zeros((3, 3))]).astype(np.float32)
    np.testing.assert_array_equal(csvd.matrix_rank(a), [2, 3, 0])
    np.testing.assert_array_equal(csvd.matrix_rank(a, tol=1e-2), [1, 3, 0])
    np.testing.assert_array_equal(csvd.matrix_rank(a, tol=[1e-4, 2, 0]), [2, 0, 0])


@pytest.mark.parametrize("second, rank", [(8 * EPS, 2), (2 * EPS, 1)], ids=["above", "at"])
def test_matrix_rank_default_tolerance_is_numpys_formula_with_float32_eps(second, rank):
    # S[0] * max(M, N) * eps = 2 eps for a 2x2 with S[0] = 1.
    assert csvd.matrix_rank(np.diag([1.0, second]).astype(np.float32)) == rank


def test_matrix_rank_of_empty_and_nonfinite_matrices():
    assert csvd.matrix_rank(np.zeros((0, 3))) == 0
    np.testing.assert_array_equal(csvd.matrix_rank(np.zeros((2, 3, 0))), [0, 0])
    a = np.stack([np.eye(2), np.eye(2)])
    a[0, 0, 0] = np.inf
    np.testing.assert_array_equal(csvd.matrix_rank(a), [0, 2])


def test_matrix_rank_errors():
    with pytest.raises(ValueError):
        csvd.matrix_rank(np.eye(9))
    with pytest.raises(ValueError):
        csvd.matrix_rank(np.eye(2), tol=np.nan)
    with pytest.raises(TypeError):
        csvd.matrix_rank(np.eye(2), tol="1e-3")
    with pytest.raises(ValueError):
        csvd.matrix_rank(np.ones((3, 2, 2)), tol=[1, 2])


# --- cond ---------------------------------------------------------------------------------

@pytest.mark.parametrize("p", [None, 2, -2])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_cond_against_numpy_in_double(shape, p):
    rng = np.random.default_rng(100 + sum(shape))
    a = random_matrices(rng, shape, True)
    c = csvd.cond(a, p)
    reference = np.linalg.cond(a.astype(np.complex128), p)
    assert np.shape(c) == shape[:-2] and np.asarray(c).dtype == np.float32
    # The smallest singular value is accurate to about eps * S[0]: relative error eps * cond.
    condition = np.linalg.cond(a.astype(np.complex128))
    np.testing.assert_array_less(np.abs(c - reference) / reference, 8 * max(shape[-2:]) * condition * EPS)


def test_cond_of_one_matrix_is_a_scalar():
    c = csvd.cond(np.diag([4, 2, 0.5]).astype(np.float32))
    assert isinstance(c, np.float32) and c == 8
    assert csvd.cond(np.diag([4, 2, 0.5]).astype(np.float32), -2) == 0.125


def test_cond_of_singular_zero_and_nonfinite_matrices():
    a = np.stack([np.diag([1.0, 0.0]), np.zeros((2, 2)), np.eye(2), np.eye(2)]).astype(np.float32)
    a[2, 0, 1] = np.nan
    a[3, 0, 1] = np.inf
    np.testing.assert_array_equal(csvd.cond(a), [np.inf, np.inf, np.nan, np.inf])
    np.testing.assert_array_equal(csvd.cond(a, 2), [np.inf, np.inf, np.nan, np.inf])
    np.testing.assert_array_equal(csvd.cond(a, -2), [0, np.inf, np.nan, np.inf])


@pytest.mark.parametrize("p", [1, -1, np.inf, -np.inf, "fro", "nuc", 3, True])
def test_cond_refuses_the_norms_that_need_the_inverse(p):
    with pytest.raises(ValueError, match="numpy.linalg.cond"):
        csvd.cond(np.eye(2), p)


@pytest.mark.parametrize("a", [np.zeros((0, 0)), np.zeros((3, 0, 2)), np.ones(3)], ids=["0x0", "stack of 0x2", "1-D"])
def test_cond_of_empty_or_one_dimensional_input_is_a_linalg_error(a):
    with pytest.raises(np.linalg.LinAlgError):
        csvd.cond(a)


# --- one decomposition per call, and workers ----------------------------------------------

@pytest.fixture
def svd_calls(monkeypatch):
    """Every call of csvd.svd the functions make, with its keyword arguments."""
    calls = []
    original = csvd._derived.svd

    def recording(*args, **kwargs):
        calls.append(kwargs)
        return original(*args, **kwargs)

    monkeypatch.setattr(csvd._derived, "svd", recording)
    return calls


@pytest.mark.parametrize("function, values_only", [(csvd.pinv, False), (csvd.matrix_rank, True),
                                                    (csvd.cond, True)], ids=["pinv", "matrix_rank", "cond"])
def test_one_batch_call_per_stack_with_the_callers_workers(svd_calls, function, values_only):
    a = random_matrices(np.random.default_rng(3), (50, 4, 3), True)
    function(a, workers=3)
    assert len(svd_calls) == 1
    assert svd_calls[0]["workers"] == 3
    assert (svd_calls[0].get("compute_uv", True) is False) == values_only


@pytest.mark.parametrize("function", [csvd.pinv, csvd.matrix_rank, csvd.cond], ids=["pinv", "matrix_rank", "cond"])
def test_results_do_not_depend_on_workers(function):
    a = random_matrices(np.random.default_rng(4), (300, 5, 5), True)
    np.testing.assert_array_equal(function(a, workers=1), function(a, workers=-1))


def test_hermitian_is_accepted_and_changes_nothing():
    a = random_matrices(np.random.default_rng(5), (6, 4, 4), True)
    h = a + np.conj(a.swapaxes(-1, -2))
    np.testing.assert_array_equal(csvd.pinv(h, hermitian=True), csvd.pinv(h))
    np.testing.assert_array_equal(csvd.matrix_rank(h, hermitian=True), csvd.matrix_rank(h))


def test_docstring_examples_run_as_written():
    result = doctest.testmod(csvd._derived, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted >= 3 and result.failed == 0
