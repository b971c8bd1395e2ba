# SPDX-License-Identifier: MIT
"""What is computed from the singular values of a stack: pseudo-inverse, rank, 2-norm condition.

Each function is ``numpy.linalg``'s namesake with numpy 1.24's signature, over stacks
``(..., M, N)`` with ``min(M, N) <= 8``, and each makes one call of :func:`csvd.svd` for the
whole stack: singular values alone where they suffice (``matrix_rank``, ``cond``), thin
factors for ``pinv``. The cut-offs are single precision's: the routine's singular values are
accurate to about ``eps * S[0]`` with eps = 2**-23, so a smaller one cannot be told from zero.
Given a Dask array, each returns a Dask array: one call per chunk of the stack, built when
the result is computed.
"""
import numpy as np

from ._arguments import (
    EPS,
    LinAlgError,
    check_broadcast,
    check_exact,
    check_numeric,
    check_real_dtype,
    check_stacked,
    is_real_number,
    real_parameter,
    resolve_workers,
    wrapper,
)
from ._core import pinv_from_factors
from ._lazy import check_matrices, is_dask_array, over_stack
from ._svd import svd

__all__ = ["pinv", "matrix_rank", "cond"]


def pinv(a, rcond=None, hermitian=False, *, workers=1, exact=True):
    """The pseudo-inverse of a matrix or of each matrix of a stack.

    ``pinv(a) = V @ diag(1 / S) @ U^H`` from one thin :func:`csvd.svd` of the stack, the
    singular values at or below the cut-off counting as zero. numpy 1.24's signature; only the
    default of ``rcond`` differs (see below).

    Parameters
    ----------
    a : array_like or dask.array.Array, shape (..., M, N)
        Real or complex numbers, ``min(M, N) <= 8``, converted as :func:`csvd.svd` converts
        them: real input gives a float32 result, complex input complex64.
    rcond : array_like of float, optional
        Relative cut-off, broadcast against the stack ``a.shape[:-2]``: singular values
        ``S[i] <= rcond * S[0]`` count as zero. None (default) means ``max(M, N) * eps``,
        eps = 2**-23 (float32's). numpy's default, 1e-15, is meant for double precision:
        below about ``eps * S[0]`` the routine's singular values are rounding noise, and
        inverting them would amplify it by up to 1/eps. A negative value keeps every
        non-zero singular value; a zero one is never inverted.
    hermitian : bool, optional
        Passed to :func:`csvd.svd`: the matrices must then be square, as in numpy.
    workers : int, optional, keyword only
        Threads of the decomposition, as for :func:`csvd.svd`.
    exact : bool, optional, keyword only
        The decomposition's method, as for :func:`csvd.svd`: True (default) the exact
        routine's, False the fast batch's (float accuracy, several times faster).

    Returns
    -------
    ndarray or dask.array.Array, shape (..., N, M)
        The pseudo-inverses; a subclass of ndarray given as ``a`` (``numpy.matrix``) is kept.
        A matrix holding NaN or infinity gives NaN throughout its pseudo-inverse. For a Dask
        array, a Dask array computed chunk by chunk of the stack when asked, with the bits of
        the call on the computed array.

    Raises
    ------
    csvd.LinAlgError
        If ``a`` has fewer than two dimensions, or ``hermitian`` is true and its matrices are
        not square.
    ValueError
        If ``min(M, N) > 8``, if ``rcond`` is NaN or does not broadcast against the stack
        (it may not add dimensions to the result).
    TypeError
        If a dtype is not numeric, or ``rcond`` is not a real number (a bool is not one).

    Examples
    --------
    >>> import numpy as np, csvd
    >>> h = np.array([[1, 2j], [0, 1], [1, 0]], dtype=np.complex64)
    >>> g = csvd.pinv(h)
    >>> g.shape, bool(np.allclose(g @ h, np.eye(2), atol=1e-6))
    ((2, 3), True)
    """
    check_exact(exact)
    if is_dask_array(a):
        return _dask_pinv(a, rcond, hermitian, workers, exact)
    x = np.asarray(a)
    check_numeric(x.dtype, "csvd.pinv: the input")
    wrap = wrapper(a, x)
    m, n = check_stacked(x.shape, "pinv", hermitian)
    if rcond is None:
        cut = np.float64(max(m, n) * EPS)
    else:
        cut = real_parameter(rcond, "rcond")
        check_broadcast(cut.shape, x.shape[:-2], "rcond", within=True)
        cut = cut[..., None]
    u, s, vh = svd(x, full_matrices=False, hermitian=hermitian, workers=workers, exact=exact)
    # A zero singular value is never inverted, whatever rcond (a negative one keeps the rest).
    keep = (s > cut * s[..., :1]) & (s > 0)
    inverse = np.divide(1, s, out=np.zeros_like(s), where=keep)
    # V diag(1/S) U^H in one pass over each matrix (zeros of shape (..., N, M) for empty
    # matrices, as numpy).
    result = pinv_from_factors(
        np.ascontiguousarray(u), np.ascontiguousarray(inverse, dtype=np.float32), np.ascontiguousarray(vh)
    )
    return wrap(result)


def matrix_rank(A, tol=None, hermitian=False, *, workers=1, exact=True):
    """Number of singular values above a tolerance, for a matrix or each matrix of a stack.

    numpy 1.24's ``matrix_rank``, from the singular values of one :func:`csvd.svd` call.

    Parameters
    ----------
    A : array_like or dask.array.Array, shape (..., M, N), or of fewer than two dimensions
        Real or complex numbers, ``min(M, N) <= 8``. Input of fewer than two dimensions has
        rank 1 unless every element is zero, as in numpy.
    tol : array_like of float, optional
        Absolute threshold, broadcast against the stack: singular values ``S[i] > tol`` are
        counted. None (default) means ``S[0] * max(M, N) * eps`` with eps = 2**-23, numpy's
        formula with the routine's precision (numpy uses the eps of its own S, also float32's
        for float32 input).
    hermitian : bool, optional
        Passed to :func:`csvd.svd`: the matrices must then be square, as in numpy.
    workers : int, optional, keyword only
        Threads of the decomposition, as for :func:`csvd.svd`.
    exact : bool, optional, keyword only
        The decomposition's method, as for :func:`csvd.svd`: True (default) the exact
        routine's, False the fast batch's (float accuracy, several times faster).

    Returns
    -------
    int or ndarray of int, shape A.shape[:-2]
        The ranks. A matrix with no rows or no columns has rank 0. A matrix holding NaN or
        infinity has rank 0 (its singular values are NaN, and NaN is above no threshold).
        For a Dask array, a Dask array of the same shape, computed chunk by chunk of the
        stack when asked (of fewer than two dimensions: a 0-d Dask array).

    Raises
    ------
    csvd.LinAlgError
        If ``hermitian`` is true and the matrices are not square.
    ValueError
        If ``min(M, N) > 8``, if ``tol`` is NaN or does not broadcast against the stack.
    TypeError
        If a dtype is not numeric, or ``tol`` is not a real number.

    Examples
    --------
    >>> import numpy as np, csvd
    >>> a = np.array([[1, 2, 3], [2, 4, 6], [0, 1, 1]], dtype=np.float32)
    >>> int(csvd.matrix_rank(a)), csvd.matrix_rank(np.stack([a, np.eye(3), np.zeros((3, 3))])).tolist()
    (2, [2, 3, 0])
    """
    check_exact(exact)
    if is_dask_array(A):
        return _dask_matrix_rank(A, tol, hermitian, workers, exact)
    x = np.asarray(A)
    if x.ndim < 2:
        return int(not np.all(x == 0))
    check_numeric(x.dtype, "csvd.matrix_rank: the input")
    m, n = check_stacked(x.shape, "matrix_rank", hermitian)
    if tol is not None:
        threshold = real_parameter(tol, "tol")
        check_broadcast(threshold.shape, x.shape[:-2], "tol")
        threshold = threshold[..., None]
    s = svd(x, compute_uv=False, hermitian=hermitian, workers=workers, exact=exact)
    if tol is None:
        threshold = s[..., :1] * (max(m, n) * EPS)
    # Matrices with no rows or no columns have no singular value: rank 0.
    return _scalar_if_0d(np.count_nonzero(s > threshold, axis=-1))


def cond(x, p=None, *, workers=1, exact=True):
    """2-norm condition number of a matrix or of each matrix of a stack.

    ``S[0] / S[-1]`` (``p`` None or 2) or ``S[-1] / S[0]`` (``p`` -2) from the singular values
    of one :func:`csvd.svd` call, with numpy 1.24's conventions for the results.

    Parameters
    ----------
    x : array_like or dask.array.Array, shape (..., M, N)
        Real or complex numbers, ``min(M, N) <= 8``; M and N may differ.
    p : {None, 2, -2}, optional
        The norm. numpy's other orders (1, -1, inf, -inf, 'fro') need the inverse of a square
        matrix, not its singular values: they raise ``ValueError`` here, pointing to
        ``numpy.linalg.cond``.
    workers : int, optional, keyword only
        Threads of the decomposition, as for :func:`csvd.svd`.
    exact : bool, optional, keyword only
        The decomposition's method, as for :func:`csvd.svd`: True (default) the exact
        routine's, False the fast batch's (float accuracy, several times faster).

    Returns
    -------
    float32 or ndarray of float32, shape x.shape[:-2]
        The condition numbers; a scalar for one matrix. As in numpy, a singular matrix gives
        inf for ``p`` None or 2 and 0 for ``p`` -2, and 0 / 0 (a zero matrix) gives inf for
        every ``p``. A matrix holding NaN gives NaN; one holding an infinity but no NaN gives
        inf. An empty stack of matrices gives an empty array of the stack's shape. For a Dask
        array, a Dask array of the stack's shape, computed chunk by chunk when asked.

    Raises
    ------
    csvd.LinAlgError
        If ``x`` has fewer than two dimensions, or if its matrices have no row or no column
        (as numpy: ``cond`` is not defined on empty matrices; an empty stack of non-empty
        matrices is no error).
    ValueError
        If ``p`` is not None, 2 or -2, or if ``min(M, N) > 8``.
    TypeError
        If the dtype of ``x`` is not numeric.

    Examples
    --------
    >>> import numpy as np, csvd
    >>> float(csvd.cond(np.diag([4, 2, 0.5]).astype(np.float32)))
    8.0
    >>> csvd.cond(np.stack([np.eye(2), [[1, 0], [0, 0]]]).astype(np.float32), -2).tolist()
    [1.0, 0.0]
    """
    _check_norm(p)
    check_exact(exact)
    if is_dask_array(x):
        return _dask_cond(x, p, workers, exact)
    a = np.asarray(x)  # numpy.linalg.cond returns ndarrays for matrices too
    check_numeric(a.dtype, "csvd.cond: the input")
    _check_not_empty(check_stacked(a.shape, "cond"))
    s = svd(a, compute_uv=False, workers=workers, exact=exact)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.asarray(s[..., -1] / s[..., 0] if p == -2 else s[..., 0] / s[..., -1])
    # 0 / 0 comes from a zero matrix, whose condition is infinite; a NaN of the input stays NaN.
    undefined = np.isnan(r) & ~np.isnan(a).any(axis=(-2, -1))
    r[undefined] = np.inf
    return _scalar_if_0d(r)


def _check_norm(p):
    if p is not None and not (is_real_number(p) and p in (2, -2)):
        raise ValueError(
            f"csvd.cond: p = {p!r}; csvd computes the 2-norm condition numbers (p None, 2 or -2) from the "
            "singular values; use numpy.linalg.cond for the norms that need the inverse (1, -1, inf, -inf, 'fro')"
        )


def _check_not_empty(shape):
    """numpy's cond: LinAlgError for matrices with no element (an empty stack is no error)."""
    m, n = shape
    if m * n == 0:
        raise LinAlgError("csvd.cond: cond is not defined on empty arrays")


def _scalar_if_0d(r):
    """numpy's convention: one matrix gives a scalar, a stack an array."""
    return r[()] if r.ndim == 0 else r


# --- Dask arrays: the checks when the graph is built, the function itself on each chunk ----

def _lazy_parameter(value, name, stack, within=False):
    """rcond or tol for a Dask stack, as a float64 array that broadcasts against it (a Dask
    array stays one, its values checked chunk by chunk when computed)."""
    if is_dask_array(value):
        check_real_dtype(value.dtype, name)
        v = value.astype(np.float64)
    else:
        v = real_parameter(value, name)
    if not any(np.isnan(d) for d in tuple(stack) + v.shape):  # unknown chunk sizes: Dask's check
        check_broadcast(v.shape, stack, name, within)
    return v


def _dask_pinv(a, rcond, hermitian, workers, exact):
    check_matrices(a, "pinv")
    check_stacked(a.shape, "pinv", hermitian)
    resolve_workers(workers)
    meta = np.empty((0, 0), np.complex64 if a.dtype.kind == "c" else np.float32)
    kwargs = dict(hermitian=hermitian, workers=workers, exact=exact)
    if rcond is None:
        return over_stack(_pinv_block, "(m,n)->(n,m)", a, meta=meta, **kwargs)
    cut = _lazy_parameter(rcond, "rcond", a.shape[:-2], within=True)
    return over_stack(_pinv_block, "(m,n),()->(n,m)", a, cut, meta=meta, **kwargs)


def _pinv_block(block, rcond=None, *, hermitian, workers, exact):
    return pinv(block, rcond, hermitian, workers=workers, exact=exact)


def _dask_matrix_rank(a, tol, hermitian, workers, exact):
    if a.ndim < 2:
        return (a != 0).any().astype(np.intp)  # numpy's rank of a vector or a number
    check_matrices(a, "matrix_rank")
    check_stacked(a.shape, "matrix_rank", hermitian)
    resolve_workers(workers)
    meta = np.empty((), np.intp)
    kwargs = dict(hermitian=hermitian, workers=workers, exact=exact)
    if tol is None:
        return over_stack(_matrix_rank_block, "(m,n)->()", a, meta=meta, **kwargs)
    threshold = _lazy_parameter(tol, "tol", a.shape[:-2])
    return over_stack(_matrix_rank_block, "(m,n),()->()", a, threshold, meta=meta, **kwargs)


def _matrix_rank_block(block, tol=None, *, hermitian, workers, exact):
    return np.asarray(matrix_rank(block, tol, hermitian, workers=workers, exact=exact), dtype=np.intp)


def _dask_cond(a, p, workers, exact):
    check_matrices(a, "cond")
    _check_not_empty(check_stacked(a.shape, "cond"))
    resolve_workers(workers)
    return over_stack(_cond_block, "(m,n)->()", a, meta=np.empty((), np.float32), p=p, workers=workers, exact=exact)


def _cond_block(block, *, p, workers, exact):
    return np.asarray(cond(block, p, workers=workers, exact=exact))
