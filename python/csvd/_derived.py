# SPDX-License-Identifier: MIT
"""What is computed from the singular values of a stack: pseudo-inverse, rank, 2-norm condition.

Each function is ``numpy.linalg``'s namesake with numpy 1.24's signature, over stacks
``(..., M, N)`` with ``min(M, N) <= 8``, and each makes one call of :func:`csvd.svd` for the
whole stack: singular values alone where they suffice (``matrix_rank``, ``cond``), thin
factors for ``pinv``. The cut-offs are single precision's: the routine's singular values are
accurate to about ``eps * S[0]`` with eps = 2**-23, so a smaller one cannot be told from zero.
"""
import numbers

import numpy as np

from . import LinAlgError, _core, _wrapper, svd

#: float32's machine epsilon, 2**-23: the resolution of the routine's singular values.
EPS = float(np.finfo(np.float32).eps)

__all__ = ["pinv", "matrix_rank", "cond"]


def pinv(a, rcond=None, hermitian=False, *, workers=1):
    """The pseudo-inverse of a matrix or of each matrix of a stack.

    ``pinv(a) = V @ diag(1 / S) @ U^H`` from one thin :func:`csvd.svd` of the stack, the
    singular values at or below the cut-off counting as zero. numpy 1.24's signature; only the
    default of ``rcond`` differs (see below).

    Parameters
    ----------
    a : array_like, shape (..., M, N)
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
        Accepted for numpy's signature and passed to :func:`csvd.svd`.
    workers : int, optional, keyword only
        Threads of the decomposition, as for :func:`csvd.svd`.

    Returns
    -------
    ndarray, shape (..., N, M)
        The pseudo-inverses; a subclass of ndarray given as ``a`` (``numpy.matrix``) is kept.
        A matrix holding NaN or infinity gives NaN throughout its pseudo-inverse.

    Raises
    ------
    csvd.LinAlgError
        If ``a`` has fewer than two dimensions.
    ValueError
        If ``min(M, N) > 8``, if ``rcond`` is NaN or does not broadcast against the stack.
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
    x, wrap = _as_array(a, "pinv")
    m, n = x.shape[-2:]
    cut = _relative_cut(rcond, "rcond", m, n)
    u, s, vh = svd(x, full_matrices=False, hermitian=hermitian, workers=workers)
    _check_broadcast(cut, s, "rcond")
    # A zero singular value is never inverted, whatever rcond (a negative one keeps the rest).
    keep = (s > cut * s[..., :1]) & (s > 0)
    inverse = np.divide(1, s, out=np.zeros_like(s), where=keep)
    # V diag(1/S) U^H in one pass over each matrix (zeros of shape (..., N, M) for empty
    # matrices, as numpy).
    result = _core.pinv_from_factors(
        np.ascontiguousarray(u), np.ascontiguousarray(inverse, dtype=np.float32), np.ascontiguousarray(vh)
    )
    return wrap(result)


def matrix_rank(A, tol=None, hermitian=False, *, workers=1):
    """Number of singular values above a tolerance, for a matrix or each matrix of a stack.

    numpy 1.24's ``matrix_rank``, from the singular values of one :func:`csvd.svd` call.

    Parameters
    ----------
    A : array_like, shape (..., M, N), or of fewer than two dimensions
        Real or complex numbers, ``min(M, N) <= 8``. Input of fewer than two dimensions has
        rank 1 unless every element is zero, as in numpy.
    tol : array_like of float, optional
        Absolute threshold, broadcast against the stack: singular values ``S[i] > tol`` are
        counted. None (default) means ``S[0] * max(M, N) * eps`` with eps = 2**-23, numpy's
        formula with the routine's precision (numpy uses the eps of its own S, also float32's
        for float32 input).
    hermitian : bool, optional
        Accepted for numpy's signature and passed to :func:`csvd.svd`.
    workers : int, optional, keyword only
        Threads of the decomposition, as for :func:`csvd.svd`.

    Returns
    -------
    int or ndarray of int, shape A.shape[:-2]
        The ranks. A matrix with no rows or no columns has rank 0. A matrix holding NaN or
        infinity has rank 0 (its singular values are NaN, and NaN is above no threshold).

    Raises
    ------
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
    x = np.asarray(A)
    if x.ndim < 2:
        return int(not np.all(x == 0))
    _check_numeric(x, "matrix_rank")
    m, n = x.shape[-2:]
    if x.size == 0:
        return _scalar_if_0d(np.zeros(x.shape[:-2], dtype=np.intp))
    s = svd(x, compute_uv=False, hermitian=hermitian, workers=workers)
    if tol is None:
        threshold = s[..., :1] * (max(m, n) * EPS)
    else:
        threshold = _real_parameter(tol, "tol")[..., None]
    _check_broadcast(threshold, s, "tol")
    return _scalar_if_0d(np.count_nonzero(s > threshold, axis=-1))


def cond(x, p=None, *, workers=1):
    """2-norm condition number of a matrix or of each matrix of a stack.

    ``S[0] / S[-1]`` (``p`` None or 2) or ``S[-1] / S[0]`` (``p`` -2) from the singular values
    of one :func:`csvd.svd` call, with numpy 1.24's conventions for the results.

    Parameters
    ----------
    x : array_like, shape (..., M, N)
        Real or complex numbers, ``min(M, N) <= 8``; M and N may differ.
    p : {None, 2, -2}, optional
        The norm. numpy's other orders (1, -1, inf, -inf, 'fro') need the inverse of a square
        matrix, not its singular values: they raise ``ValueError`` here, pointing to
        ``numpy.linalg.cond``.
    workers : int, optional, keyword only
        Threads of the decomposition, as for :func:`csvd.svd`.

    Returns
    -------
    float32 or ndarray of float32, shape x.shape[:-2]
        The condition numbers; a scalar for one matrix. As in numpy, a singular matrix gives
        inf for ``p`` None or 2 and 0 for ``p`` -2, and 0 / 0 (a zero matrix) gives inf for
        every ``p``. A matrix holding NaN gives NaN; one holding an infinity but no NaN gives
        inf.

    Raises
    ------
    csvd.LinAlgError
        If ``x`` has fewer than two dimensions or holds no element.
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
    if p is not None and not (_is_number(p) and p in (2, -2)):
        raise ValueError(
            f"csvd.cond: p = {p!r}; csvd computes the 2-norm condition numbers (p None, 2 or -2) from the "
            "singular values; use numpy.linalg.cond for the norms that need the inverse (1, -1, inf, -inf, 'fro')"
        )
    a = np.asarray(x)  # numpy.linalg.cond returns ndarrays for matrices too
    _check_numeric(a, "cond")
    if a.ndim >= 2 and a.size == 0:
        raise LinAlgError("csvd.cond: cond is not defined on empty arrays")
    s = svd(a, compute_uv=False, workers=workers)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.asarray(s[..., -1] / s[..., 0] if p == -2 else s[..., 0] / s[..., -1])
    # 0 / 0 comes from a zero matrix, whose condition is infinite; a NaN of the input stays NaN.
    undefined = np.isnan(r) & ~np.isnan(a).any(axis=(-2, -1))
    r[undefined] = np.inf
    return _scalar_if_0d(r)


def _as_array(a, name):
    """a as an ndarray of at least two dimensions, and the wrap that gives results a's subclass."""
    x = np.asarray(a)
    _check_numeric(x, name)
    if x.ndim < 2:
        raise LinAlgError(
            f"csvd.{name}: a has {x.ndim} dimension(s); it must be at least two-dimensional, (..., M, N)"
        )
    return x, _wrapper(a, x)


def _check_numeric(x, name):
    if x.dtype.kind not in "biufc":
        raise TypeError(
            f"csvd.{name}: the input has dtype {x.dtype}, which is not numeric; csvd takes real or complex numbers"
        )


def _is_number(v):
    return isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))


def _real_parameter(value, name):
    """value as a float64 array: real numbers only (no bool, string or complex), no NaN."""
    v = np.asarray(value)
    if v.dtype.kind not in "iuf":
        raise TypeError(f"csvd: {name} must be a real number or an array of them, got dtype {v.dtype}")
    v = v.astype(np.float64)
    if np.isnan(v).any():
        raise ValueError(f"csvd: {name} is NaN")
    return v


def _relative_cut(rcond, name, m, n):
    """The relative cut-off of pinv, as an array that broadcasts against S[..., :1]."""
    if rcond is None:
        return np.float64(max(m, n) * EPS)
    return _real_parameter(rcond, name)[..., None]


def _check_broadcast(threshold, s, name):
    try:
        np.broadcast_shapes(threshold.shape, s.shape)
    except ValueError:
        raise ValueError(
            f"csvd: {name} of shape {threshold.shape[:-1]} does not broadcast against the stack {s.shape[:-1]}"
        ) from None


def _scalar_if_0d(r):
    """numpy's convention: one matrix gives a scalar, a stack an array."""
    return r[()] if r.ndim == 0 else r
