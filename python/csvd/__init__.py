# SPDX-License-Identifier: MIT
"""Singular value decomposition of stacks of small complex matrices.

``csvd.svd`` decomposes every matrix of a stack ``(..., M, N)`` with ``min(M, N) <= 8``
through the single-precision complex routine ``CSVD``, with the conventions of
``numpy.linalg.svd``; ``csvd.lstsq`` solves small least-squares problems with it, with the
conventions of ``numpy.linalg.lstsq``. Dask arrays are decomposed lazily, chunk by chunk.

The routine computes in single precision: complex64 input is used in place, any other
numeric input is converted to complex64 first. Complex input gives complex64 U, Vh and x,
real input (of any real dtype) float32 ones; S and the residuals are float32.
"""
import numbers
import operator
import os
import sys
from collections import namedtuple

import numpy as np

from . import _core

__version__ = _core.__version__
__all__ = ["svd", "lstsq", "SVDResult", "LinAlgError", "MAX_DIM", "__version__"]

#: Largest min(M, N) the routine decomposes; also the largest max(M, N) whose full U and Vh
#: are the routine's own (beyond it, full matrices are completed, see :func:`svd`).
MAX_DIM = _core.MAX_DIM


class LinAlgError(np.linalg.LinAlgError, ValueError):
    """Raised where numpy.linalg raises LinAlgError: an input of too few dimensions, or
    arguments of lstsq whose dimensions do not fit. Also a ValueError, the type these errors
    had before, so that callers that catch either keep working."""

SVDResult = namedtuple("SVDResult", ["U", "S", "Vh"])
SVDResult.__doc__ = """Result of :func:`csvd.svd`: ``a = (U * S[..., None, :]) @ Vh``."""

_VECTORS_NONE, _VECTORS_THIN, _VECTORS_FULL = 0, 1, 2


def svd(a, full_matrices=True, compute_uv=True, hermitian=False, *, workers=1):
    """Singular value decomposition of a matrix or a stack of matrices.

    Each matrix ``a[..., :, :]`` is factored as ``a = U @ diag(S) @ Vh`` by the
    single-precision complex routine, with the conventions of ``numpy.linalg.svd``.

    Parameters
    ----------
    a : array_like or dask.array.Array, shape (..., M, N)
        Real or complex numbers, ``min(M, N) <= 8``. complex64 is used as it is, with its
        strides and without a copy. Any other numeric dtype (integer, bool, float16 to
        float64, complex128, ...) is converted to complex64 first, because the routine
        computes in single precision: a conversion loses what float32 cannot hold, and
        values beyond its range become infinite. A subclass of ndarray (``np.matrix``) gets
        U and Vh of its own type, through its ``__array_prepare__`` or ``__array_wrap__``,
        as numpy wraps them.
    full_matrices : bool, optional
        If True (default), U is (..., M, M) and Vh is (..., N, N); otherwise U is
        (..., M, K) and Vh is (..., K, N), K = min(M, N). With ``max(M, N) <= 8`` the full
        U and Vh are the routine's. Beyond, the first K columns of U (rows of Vh for a wide
        matrix) are those of ``full_matrices=False``, bit for bit, and the other M - K
        (N - K) an orthonormal completion: the trailing columns of the complete QR
        factorisation of the thin U, computed by ``numpy.linalg.qr`` in double and rounded
        once, so that the whole U is as unitary as its first K columns.
    compute_uv : bool, optional
        If False, only S is computed and returned (``full_matrices`` is then ignored).
    hermitian : bool, optional
        Accepted for numpy's signature; the matrices are decomposed by the SVD either way.
        numpy's ``hermitian=True`` computes them with ``eigh``; its S equals this S up to
        rounding, and its U and Vh differ from these, as any two SVDs of a matrix may, by
        a unit phase per singular vector (for repeated singular values, by a unitary mix).
        The result here does not depend on ``hermitian``, to the bit.
    workers : int or None, optional, keyword only
        Number of threads the stack is split over (default 1; None means 1). Negative values
        count back from the number of cores the process may run on (its affinity mask where
        the platform has one, else ``os.cpu_count()``): -1 is all of them. A value above
        that number is clamped to it. The results do not depend on it, to the bit. The GIL
        is released during the computation. Ctrl-C (``KeyboardInterrupt``) is noticed
        between matrices, every thread joined: a stack of small matrices stops within a few
        milliseconds, but one matrix, once started, runs to its end: the routine's work on
        a matrix is not split, as its bits depend on its order. Measured with U, about
        0.1 us a row for N = 1 and 0.65 to 0.8 us a row for N = 8 (half that for S
        alone): 1.3 to 1.7 s for one (2 * 10**6, 8) matrix.

    Returns
    -------
    SVDResult or ndarray
        With ``compute_uv=True`` the namedtuple ``(U, S, Vh)``: S float32 of shape (..., K),
        non-negative and non-increasing; U and Vh complex64 for complex input, float32 for
        real input (the routine's reflections and phases stay real for a real matrix: its U
        and V have imaginary parts exactly zero, and these are their real parts). With
        ``compute_uv=False``, S alone. For a Dask array, Dask arrays of the same shapes.

    Raises
    ------
    LinAlgError
        If ``a`` has fewer than two dimensions (as numpy). csvd.LinAlgError is both a
        ``numpy.linalg.LinAlgError`` and a ``ValueError``.
    ValueError
        If ``min(M, N) > 8`` (use ``numpy.linalg.svd``); for a ``workers`` of 0 or below
        minus the number of cores.
    TypeError
        If the dtype of ``a`` is not numeric (object, string, datetime, ...), or if
        ``workers`` is not an integer (a bool is not taken for one).
    RuntimeError
        If a worker thread cannot be started (the process is at its limit of threads): the
        threads already started are joined first, and no result is returned; ``workers=1``
        computes on the calling thread alone.
    KeyboardInterrupt
        At Ctrl-C (or whatever a SIGINT handler raises) during the computation, when called
        from the main thread.

    Notes
    -----
    For ``M >= N`` the results are those of the C routine ``CSVD`` bit for bit: S its
    singular values, U its U (the first K columns when thin), and Vh the conjugate
    transpose of its V. A wide matrix (``M < N``) is decomposed through its conjugate
    transpose. A matrix holding NaN or infinity gives NaN in all of its S, U and Vh,
    without an exception, and the other matrices of the stack are unaffected: a choice, so
    that one bad matrix does not cost a stack its results. numpy differs there: its svd
    raises ``LinAlgError("SVD did not converge")`` for the whole stack.

    A Dask array is decomposed lazily with ``dask.array.apply_gufunc``, one task per chunk
    of the stack dimensions; the two matrix dimensions are first gathered into one chunk.

    Examples
    --------
    >>> import numpy as np, csvd
    >>> rng = np.random.default_rng(1)
    >>> h = (rng.standard_normal((64, 4, 4)) + 1j * rng.standard_normal((64, 4, 4))).astype(np.complex64)
    >>> U, S, Vh = csvd.svd(h)
    >>> U.shape, S.shape, Vh.shape, S.dtype
    ((64, 4, 4), (64, 4), (64, 4, 4), dtype('float32'))
    >>> bool(np.allclose((U * S[..., None, :]) @ Vh, h, atol=1e-5))
    True
    >>> csvd.svd(np.zeros((9, 2))).U.shape
    (9, 9)
    """
    if _is_dask_array(a):
        return _dask_svd(a, full_matrices, compute_uv, workers)
    x, real = _as_complex64(a, "a")
    wrap = _wrapper(a, x)
    if x.ndim < 2:
        raise LinAlgError(
            f"csvd.svd: a has {x.ndim} dimension(s); it must be at least two-dimensional, (..., M, N)"
        )
    m, n = x.shape[-2:]
    _check_svd_shape(m, n)
    threads = _resolve_workers(workers)
    if min(m, n) == 0:
        result = _empty_svd(x.shape, full_matrices, compute_uv, real)
    else:
        completed = compute_uv and full_matrices and max(m, n) > MAX_DIM
        routine_full = compute_uv and full_matrices and not completed
        vectors = _VECTORS_NONE if not compute_uv else _VECTORS_FULL if routine_full else _VECTORS_THIN
        result = _core.svd(x, vectors, threads, real)
        if completed:
            result = _completed(*result)
    if not compute_uv:
        return result
    u, s, vh = result
    return SVDResult(wrap(u), s, wrap(vh))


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
    rank : int
        Number of singular values above the cut-off.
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
    >>> np.round(x.real, 4), rank
    (array([0.6667, 0.6667], dtype=float32), 2)
    """
    a, a_real = _as_complex64(a, "a")
    b_in = b
    b, b_real = _as_complex64(b, "b")
    wrap = _wrapper(b_in, b)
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
    cut = _cut_off(rcond)
    columns = b if b.ndim == 2 else b[:, None]
    if m >= n and columns.shape[1] > MAX_DIM - n:
        columns = np.asfortranarray(columns)  # solved from U column by column: each read in one run
    if min(m, n) == 0:
        x, residuals, rank, s = _empty_lstsq(n, columns)
    else:
        x, residuals, rank, s = _core.lstsq(a, columns, cut)
    if a_real and b_real:
        x = np.ascontiguousarray(x.real)
    if b.ndim == 1:
        x = x[:, 0]
    if not (rank == n and m > n):
        residuals = np.empty(0, dtype=np.float32)
    return wrap(x), wrap(residuals), rank, s


def _cut_off(rcond):
    """The rcond of the routine's solver: -1 (its default) for None or a negative number."""
    if rcond is None:
        return -1.0
    if isinstance(rcond, (bool, np.bool_)) or not isinstance(rcond, numbers.Real):
        kind = "a bool" if isinstance(rcond, (bool, np.bool_)) else type(rcond).__name__
        raise TypeError(f"csvd.lstsq: rcond must be a real number or None, got {rcond!r:.40}, {kind}")
    try:
        cut = float(rcond)
    except OverflowError:
        raise ValueError(f"csvd.lstsq: rcond = {rcond!r:.40} is beyond float's range") from None
    if np.isnan(cut):
        raise ValueError("csvd.lstsq: rcond is NaN; pass None for the default cut-off, eps * max(M, N)")
    return cut


def _empty_lstsq(n, b):
    """numpy's results for a with no rows or no columns: x zeros, rank 0, no singular value;
    with no columns, each residual is the squared norm of its column of b."""
    x = np.zeros((n, b.shape[1]), np.complex64)
    residuals = (np.abs(b.astype(np.complex128)) ** 2).sum(axis=0).astype(np.float32)
    return x, residuals, 0, np.empty(0, np.float32)


def _as_complex64(a, name):
    """(a as an ndarray the routine can read in place, whether a holds real numbers):
    complex64 as it is, any other numeric dtype converted."""
    x = np.asarray(a)
    if x.dtype.kind not in "biufc":
        raise TypeError(
            f"csvd: {name} has dtype {x.dtype}, which is not numeric; the routine takes real "
            "or complex numbers (converted to complex64)"
        )
    real = x.dtype.kind != "c"
    if x.dtype == np.complex64 and x.flags.aligned and _steps_whole_items(x):
        return x, real
    # Values beyond float32's range become infinite, and the routine's NaN results say so.
    with np.errstate(over="ignore", invalid="ignore"):
        return x.astype(np.complex64), real


def _wrapper(a, x):
    """numpy.linalg's wrapping of results in the type of its argument a (an np.matrix stays
    one): a's __array_prepare__, else its __array_wrap__, else that of x = asarray(a)."""
    return getattr(a, "__array_prepare__", None) or getattr(a, "__array_wrap__", None) or x.__array_wrap__


def _steps_whole_items(x):
    """True when every stride the routine may step over is a whole number of items."""
    return all(st % x.itemsize == 0 for st, e in zip(x.strides, x.shape) if e > 1)


def _check_svd_shape(m, n):
    k = min(m, n)
    if k > MAX_DIM:
        raise ValueError(
            f"csvd.svd: matrices of shape ({m}, {n}) have min(M, N) = {k}; the routine decomposes "
            f"matrices with min(M, N) <= {MAX_DIM}; use numpy.linalg.svd for larger matrices"
        )


def _completed(u, s, vh):
    """Full U and Vh from thin ones whose long side is beyond 8: the thin factor's columns
    (rows of Vh) as they are, then an orthonormal completion. NaN matrices stay all NaN."""
    failed = np.isnan(s).any(axis=-1)
    m, n = u.shape[-2], vh.shape[-1]
    if m > n:
        return _completed_columns(u, failed), s, vh
    return u, s, np.conj(np.swapaxes(_completed_columns(np.conj(np.swapaxes(vh, -1, -2)), failed), -1, -2))


def _completed_columns(q, failed):
    """q (..., M, K) with orthonormal columns, completed to (..., M, M): the trailing M - K
    columns of the complete QR factorisation of q, in double, span the orthogonal
    complement of q's columns to double's precision, and are rounded once."""
    m, k = q.shape[-2:]
    wide = q.astype(np.float64 if q.dtype == np.float32 else np.complex128)
    wide[failed] = 0  # QR of NaN would not be read, and LAPACK need not see it
    full = np.empty(q.shape[:-1] + (m,), q.dtype)
    full[..., :k] = q
    full[..., k:] = np.linalg.qr(wide, mode="complete")[0][..., k:]
    full[failed] = np.nan
    return full


def _available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


def _resolve_workers(workers):
    """Thread count for `workers`, scipy.fft's convention: -1 all cores, -2 all but one;
    clamped to the cores the process may use."""
    if workers is None:
        return 1
    if isinstance(workers, (bool, np.bool_)):
        raise TypeError(f"csvd.svd: workers must be an integer, got {workers!r}, a bool")
    try:
        w = operator.index(workers)
    except TypeError:
        raise TypeError(f"csvd.svd: workers must be an integer, got {type(workers).__name__}") from None
    cores = _available_cores()
    if w == 0:
        raise ValueError("csvd.svd: workers must not be 0; use 1 for the calling thread only")
    if w < 0:
        if w < -cores:
            raise ValueError(
                f"csvd.svd: workers = {w} is below -{cores}, minus the number of cores this process may use; "
                "-1 means all of them"
            )
        w += cores + 1
    return min(w, cores)


def _empty_svd(shape, full_matrices, compute_uv, real):
    """numpy's results for matrices with no rows or no columns."""
    stack, (m, n) = shape[:-2], shape[-2:]
    s = np.empty(stack + (0,), dtype=np.float32)
    if not compute_uv:
        return s
    dtype = np.float32 if real else np.complex64
    if full_matrices:
        u = np.broadcast_to(np.eye(m, dtype=dtype), stack + (m, m)).copy()
        vh = np.broadcast_to(np.eye(n, dtype=dtype), stack + (n, n)).copy()
    else:
        u = np.empty(stack + (m, 0), dtype=dtype)
        vh = np.empty(stack + (0, n), dtype=dtype)
    return u, s, vh


def _is_dask_array(a):
    # A Dask array exists only once dask.array is imported: no import of Dask otherwise.
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(a, da.Array)


def _dask_svd(a, full_matrices, compute_uv, workers):
    """svd of a Dask array: one call per chunk of the stack, through apply_gufunc."""
    import dask.array as da

    if a.ndim < 2:
        raise LinAlgError(
            f"csvd.svd: a has {a.ndim} dimension(s); it must be at least two-dimensional, (..., M, N)"
        )
    if a.dtype.kind not in "biufc":
        raise TypeError(f"csvd: a has dtype {a.dtype}, which is not numeric")
    m, n = a.shape[-2:]
    if np.isnan(m) or np.isnan(n):
        raise ValueError("csvd.svd: the matrix dimensions of a Dask array must be known (call compute_chunk_sizes)")
    _check_svd_shape(m, n)
    _resolve_workers(workers)
    k = min(m, n)
    vectors = np.float32 if a.dtype.kind != "c" else np.complex64
    # Each matrix must lie within one chunk: its two dimensions are gathered first.
    if len(a.chunks[-2]) > 1 or len(a.chunks[-1]) > 1:
        a = a.rechunk({a.ndim - 2: -1, a.ndim - 1: -1})
    kwargs = dict(full_matrices=full_matrices, compute_uv=compute_uv, workers=workers)
    if not compute_uv:
        return da.apply_gufunc(
            _svd_block, "(m,n)->(k)", a, meta=np.empty((0,), np.float32), output_sizes={"k": k}, **kwargs
        )
    signature = "(m,n)->(m,m),(k),(n,n)" if full_matrices else "(m,n)->(m,k),(k),(k,n)"
    u, s, vh = da.apply_gufunc(
        _svd_block,
        signature,
        a,
        meta=(np.empty((0, 0), vectors), np.empty((0,), np.float32), np.empty((0, 0), vectors)),
        output_sizes={"k": k},
        **kwargs,
    )
    return SVDResult(u, s, vh)


def _svd_block(block, full_matrices, compute_uv, workers):
    """One chunk of a Dask array (a numpy array): a plain tuple, as apply_gufunc expects."""
    result = svd(block, full_matrices, compute_uv, workers=workers)
    return tuple(result) if compute_uv else result


from ._derived import cond, matrix_rank, pinv  # noqa: E402  (they call svd, defined above)

__all__ += ["pinv", "matrix_rank", "cond"]
