# SPDX-License-Identifier: MIT
"""Least squares on the routine: numpy.linalg.lstsq's conventions for one matrix and its
right-hand sides, solved by the extension; the empty problems answered here, as numpy
answers them."""
import numpy as np

from ._arguments import MAX_DIM, LinAlgError, as_complex64, lstsq_cut_off, wrapper
from ._core import lstsq as _solve


def lstsq(a, b, rcond=None):
    """Least-squares solution of ``a @ x = b``.

    Minimises ``||b - a @ x||`` column by column through the singular value decomposition
    of ``a`` by the single-precision complex routine, with the return convention of
    ``numpy.linalg.lstsq``. Among the minimisers (``a`` rank-deficient or wide), x is the
    one of least norm.

    Parameters
    ----------
    a : array_like, shape (M, N)
        Real or complex numbers, ``min(M, N) <= 8``, any M or N beyond that. Converted to
        complex64 unless it is complex64 (single-precision routine).
    b : array_like, shape (M,) or (M, R)
        Right-hand sides, converted in the same way. A tall ``a`` is decomposed once for
        all the columns of ``b``. When they are few (R <= 8 - N) each column travels beside
        ``a`` through the routine, scaled by a power of two on its way (and ``a`` by a power
        of 4 when its largest part is beyond 2**64 or below 2**-64), so that a finite
        problem whose solution is representable in float32 gets it: ``b`` near 3e38 or
        subnormal, ``a`` tiny or huge; more columns are solved from U's first N columns,
        with ``U^H b`` summed in double, which needs no scaling of ``b``.
    rcond : float or None, optional
        Singular values at or below ``rcond * S[0]`` count as zero. None (default), or a
        negative value, means ``eps * max(M, N)`` with eps = 2**-23, single precision's
        machine epsilon: the routine computes S in single precision, accurate to about
        ``eps * S[0]``, so a smaller singular value cannot be told from zero. numpy 1.24
        differs: it computes even float32 and complex64 input in double; its default
        (``rcond`` not given) warns with a FutureWarning and passes -1 to LAPACK's gelsd,
        which then cuts at double's machine precision, ``2**-53 * S[0]``; ``rcond=None``
        cuts at ``2**-52 * max(M, N) * S[0]``. Either may find a larger rank than
        float32's cut-off does. A bool, a string or another non-real is a TypeError, NaN or a number
        beyond float's range a ValueError.

    Returns
    -------
    x : ndarray, shape (N,) or (N, R)
        The least-squares solution: float32 when ``a`` and ``b`` are both real, else
        complex64. Of the type of ``b`` when that is a subclass of ndarray (numpy's wrap).
    residuals : ndarray, float32, shape (1,), (R,) or (0,)
        Squared 2-norm of each column of ``b - a @ x``, when rank == N and M > N; empty
        otherwise.
    rank : numpy.int32
        Number of singular values above the cut-off (numpy's type for it).
    s : ndarray, float32, shape (min(M, N),)
        Singular values of ``a``, non-increasing, those of ``csvd.svd``; infinite where
        beyond float32's range (``a`` near 3e38), x being solved all the same.

    Raises
    ------
    LinAlgError
        If ``a`` is not two-dimensional, ``b`` not one- or two-dimensional, or their row
        counts differ, as numpy (csvd.LinAlgError is also a ValueError).
    ValueError
        If ``min(M, N)`` is above 8, or ``rcond`` is NaN or beyond float's range.
    TypeError
        If a dtype is not numeric, or ``rcond`` not a real number or None.

    Notes
    -----
    An empty problem gives what numpy gives: M = 0, x zeros (N, R); N = 0, x of shape
    (0, R) and, for M > 0, residuals the squared norms of the columns of ``b``; rank 0 and
    S empty both ways.

    A NaN or an infinity in ``a`` gives x all NaN, rank 0, S all NaN and no residuals,
    without an exception or a warning. numpy differs there: numpy 1.24 (Debian 12) does not
    return for ``eye(3)`` with a NaN anywhere, and for an infinity either does not return
    (at [0, 0]) or raises ``SystemError`` (elsewhere).
    A NaN or an infinity in ``b`` makes its own column of x NaN.

    With ``M >= N`` the residuals are the squared norms of the part of each column of ``b``
    outside the range of ``a``, summed in double and rounded once: infinite when beyond
    float32's range.

    Examples
    --------
    >>> import numpy as np, csvd
    >>> a = np.array([[1, 0], [0, 1], [1, 1]], dtype=np.complex64)
    >>> x, residuals, rank, s = csvd.lstsq(a, np.array([1, 1, 1]))
    >>> np.round(x.real, 4), int(rank)
    (array([0.6667, 0.6667], dtype=float32), 2)
    """
    a, a_real = as_complex64(a, "a")
    b_in = b
    b, b_real = as_complex64(b, "b")
    wrap = wrapper(b_in, b)
    if a.ndim != 2:
        raise LinAlgError(f"csvd.lstsq: a must be two-dimensional (M, N), got shape {a.shape}")
    if b.ndim not in (1, 2):
        raise LinAlgError(f"csvd.lstsq: b must be (M,) or (M, R), got shape {b.shape}")
    m, n = a.shape
    if b.shape[0] != m:
        raise LinAlgError(f"csvd.lstsq: incompatible dimensions: a is {a.shape}, b is {b.shape}")
    if min(m, n) > MAX_DIM:
        raise ValueError(
            f"csvd.lstsq: min(M, N) = {min(m, n)} for a of shape {a.shape}; the routine needs "
            f"min(M, N) <= {MAX_DIM}; use numpy.linalg.lstsq for larger problems"
        )
    cut = lstsq_cut_off(rcond)
    columns = b if b.ndim == 2 else b[:, None]
    if m >= n and columns.shape[1] > MAX_DIM - n:
        columns = np.asfortranarray(columns)  # solved from U column by column: each read in one run
    if min(m, n) == 0:
        x, residuals, rank, s = _empty_lstsq(n, columns)
    else:
        x, residuals, rank, s = _solve(a, columns, cut)
    if a_real and b_real:
        x = np.ascontiguousarray(x.real)
    if b.ndim == 1:
        x = x[:, 0]
    if not (rank == n and m > n):
        residuals = np.empty(0, dtype=np.float32)
    return wrap(x), wrap(residuals), np.int32(rank), s


def _empty_lstsq(n, b):
    """numpy's results for a with no rows or no columns: x zeros, rank 0, no singular value;
    with no columns, each residual is the squared norm of its column of b."""
    x = np.zeros((n, b.shape[1]), np.complex64)
    residuals = (np.abs(b.astype(np.complex128)) ** 2).sum(axis=0).astype(np.float32)
    return x, residuals, 0, np.empty(0, np.float32)
