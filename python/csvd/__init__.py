# SPDX-License-Identifier: MIT
"""Singular value decomposition of stacks of small complex matrices.

``csvd.svd`` decomposes every matrix of a stack ``(..., M, N)`` with ``min(M, N) <= 8``
through the single-precision complex routine ``CSVD``, with the conventions of
``numpy.linalg.svd``; ``csvd.lstsq`` solves small least-squares problems with it, with the
conventions of ``numpy.linalg.lstsq``. Dask arrays are decomposed lazily, chunk by chunk.

The routine computes in single precision: complex64 input is used in place, any other
numeric input is converted to complex64 first, and the results are complex64 (U, Vh, x) and
float32 (S, residuals).
"""
import operator
import os
import sys
from collections import namedtuple

import numpy as np

from . import _core

__version__ = _core.__version__
__all__ = ["svd", "lstsq", "SVDResult", "MAX_DIM", "__version__"]

#: Largest min(M, N) the routine decomposes; also the largest max(M, N) with full matrices.
MAX_DIM = _core.MAX_DIM

SVDResult = namedtuple("SVDResult", ["U", "S", "Vh"])
SVDResult.__doc__ = """Result of :func:`csvd.svd`: ``a = (U * S[..., None, :]) @ Vh``."""

_VECTORS_NONE, _VECTORS_THIN, _VECTORS_FULL = 0, 1, 2


def svd(a, full_matrices=True, compute_uv=True, *, workers=1):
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
        values beyond its range become infinite.
    full_matrices : bool, optional
        If True (default), U is (..., M, M) and Vh is (..., N, N), which needs
        ``max(M, N) <= 8``. Otherwise U is (..., M, K) and Vh is (..., K, N), K = min(M, N).
    compute_uv : bool, optional
        If False, only S is computed and returned (``full_matrices`` is then ignored).
    workers : int, optional, keyword only
        Number of threads the stack is split over (default 1). Negative values count back
        from the number of cores the process may run on (its affinity mask where the
        platform has one, else ``os.cpu_count()``): -1 is all of them. A value above that
        number is clamped to it. The results do not depend on it, to the bit. The GIL is
        released during the computation, and a long call stops within a fraction of a
        second at Ctrl-C (``KeyboardInterrupt``), every thread joined.

    Returns
    -------
    SVDResult or ndarray
        With ``compute_uv=True`` the namedtuple ``(U, S, Vh)``: U complex64, S float32 of
        shape (..., K), non-negative and non-increasing, and Vh complex64. With
        ``compute_uv=False``, S alone. For a Dask array, Dask arrays of the same shapes.

    Raises
    ------
    ValueError
        If ``a`` has fewer than two dimensions, if ``min(M, N) > 8``, or if
        ``full_matrices=True`` with ``max(M, N) > 8`` (use ``full_matrices=False``).
        Also for a ``workers`` of 0 or below minus the number of cores.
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
    without an exception; the other matrices of the stack are unaffected.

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
    """
    if _is_dask_array(a):
        return _dask_svd(a, full_matrices, compute_uv, workers)
    x = _as_complex64(a, "a")
    if x.ndim < 2:
        raise ValueError(
            f"csvd.svd: a has {x.ndim} dimension(s); it must be at least two-dimensional, (..., M, N)"
        )
    m, n = x.shape[-2:]
    _check_svd_shape(m, n, full_matrices, compute_uv)
    threads = _resolve_workers(workers)
    if min(m, n) == 0:
        return _empty_svd(x.shape, full_matrices, compute_uv)
    vectors = _VECTORS_NONE if not compute_uv else _VECTORS_FULL if full_matrices else _VECTORS_THIN
    result = _core.svd(x, vectors, threads)
    return result if not compute_uv else SVDResult(*result)


def lstsq(a, b, rcond=None):
    """Least-squares solution of ``a @ x = b``.

    Minimises ``||b - a @ x||`` column by column through the singular value decomposition
    of ``a`` by the single-precision complex routine, with the return convention of
    ``numpy.linalg.lstsq``. Among the minimisers (``a`` rank-deficient or wide), x is the
    one of least norm.

    Parameters
    ----------
    a : array_like, shape (M, N)
        Real or complex numbers, ``1 <= min(M, N) <= 8``, any M or N beyond that. Converted
        to complex64 unless it is complex64 (single-precision routine).
    b : array_like, shape (M,) or (M, R)
        Right-hand sides, converted in the same way. Each column is scaled by a power of
        two on its way through the routine (and ``a`` by a power of 4 when its largest part
        is beyond 2**64 or below 2**-64), so that a finite problem whose solution is
        representable in float32 gets it: ``b`` near 3e38 or subnormal, ``a`` tiny or huge.
    rcond : float, optional
        Singular values at or below ``rcond * S[0]`` count as zero. None (default), or a
        negative value, means ``eps * max(M, N)`` with eps = 2**-23, single precision's
        machine epsilon: the routine computes S in single precision, accurate to about
        ``eps * S[0]``, so a smaller singular value cannot be told from zero. This is
        numpy's formula with float32's eps, not numpy's default: ``numpy.linalg.lstsq``
        computes even complex64 input in double and cuts at double's eps, 2**-52 *
        max(M, N), so on the same matrix it may find a larger rank.

    Returns
    -------
    x : ndarray, complex64, shape (N,) or (N, R)
        The least-squares solution.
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
    ValueError
        If ``a`` is not two-dimensional, ``b`` not one- or two-dimensional, their row
        counts differ, ``min(M, N)`` is outside 1..8, or ``rcond`` is NaN.
    TypeError
        If a dtype is not numeric.

    Notes
    -----
    A NaN or an infinity in ``a`` gives x all NaN, rank 0, S all NaN and no residuals,
    without an exception or a warning. numpy differs there: numpy 1.24 (Debian 12) raises
    ``SystemError`` (a ``LinAlgError`` set while LAPACK rejects its arguments) for a NaN in
    ``a``, and does not return for an infinity. A NaN or an infinity in ``b`` makes its
    own column of x NaN.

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
    a = _as_complex64(a, "a")
    b = _as_complex64(b, "b")
    if a.ndim != 2:
        raise ValueError(f"csvd.lstsq: a must be two-dimensional (M, N), got shape {a.shape}")
    if b.ndim not in (1, 2):
        raise ValueError(f"csvd.lstsq: b must be (M,) or (M, R), got shape {b.shape}")
    m, n = a.shape
    if b.shape[0] != m:
        raise ValueError(f"csvd.lstsq: incompatible dimensions: a is {a.shape}, b is {b.shape}")
    if not 1 <= min(m, n) <= MAX_DIM:
        raise ValueError(
            f"csvd.lstsq: min(M, N) = {min(m, n)} for a of shape {a.shape}; the routine needs "
            f"1 <= min(M, N) <= {MAX_DIM}; use numpy.linalg.lstsq for larger problems"
        )
    cut = -1.0 if rcond is None else float(rcond)
    if np.isnan(cut):
        raise ValueError("csvd.lstsq: rcond is NaN; pass None for the default cut-off, eps * max(M, N)")
    x, residuals, rank, s = _core.lstsq(a, b if b.ndim == 2 else b[:, None], cut)
    if b.ndim == 1:
        x = x[:, 0]
    if not (rank == n and m > n):
        residuals = np.empty(0, dtype=np.float32)
    return x, residuals, rank, s


def _as_complex64(a, name):
    """a as an ndarray the routine can read in place: complex64 as it is, else converted."""
    x = np.asarray(a)
    if x.dtype.kind not in "biufc":
        raise TypeError(
            f"csvd: {name} has dtype {x.dtype}, which is not numeric; the routine takes real "
            "or complex numbers (converted to complex64)"
        )
    if x.dtype == np.complex64 and x.flags.aligned and _steps_whole_items(x):
        return x
    # Values beyond float32's range become infinite, and the routine's NaN results say so.
    with np.errstate(over="ignore", invalid="ignore"):
        return x.astype(np.complex64)


def _steps_whole_items(x):
    """True when every stride the routine may step over is a whole number of items."""
    return all(st % x.itemsize == 0 for st, e in zip(x.strides, x.shape) if e > 1)


def _check_svd_shape(m, n, full_matrices, compute_uv):
    k = min(m, n)
    if k > MAX_DIM:
        raise ValueError(
            f"csvd.svd: matrices of shape ({m}, {n}) have min(M, N) = {k}; the routine decomposes "
            f"matrices with min(M, N) <= {MAX_DIM}; use numpy.linalg.svd for larger matrices"
        )
    if compute_uv and full_matrices and max(m, n) > MAX_DIM:
        raise ValueError(
            f"csvd.svd: full_matrices=True needs max(M, N) <= {MAX_DIM}, but the matrices are "
            f"({m}, {n}); pass full_matrices=False for U of shape (..., M, K) and Vh of shape "
            "(..., K, N), K = min(M, N)"
        )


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


def _empty_svd(shape, full_matrices, compute_uv):
    """numpy's results for matrices with no rows or no columns."""
    stack, (m, n) = shape[:-2], shape[-2:]
    s = np.empty(stack + (0,), dtype=np.float32)
    if not compute_uv:
        return s
    if full_matrices:
        u = np.broadcast_to(np.eye(m, dtype=np.complex64), stack + (m, m)).copy()
        vh = np.broadcast_to(np.eye(n, dtype=np.complex64), stack + (n, n)).copy()
    else:
        u = np.empty(stack + (m, 0), dtype=np.complex64)
        vh = np.empty(stack + (0, n), dtype=np.complex64)
    return SVDResult(u, s, vh)


def _is_dask_array(a):
    # A Dask array exists only once dask.array is imported: no import of Dask otherwise.
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(a, da.Array)


def _dask_svd(a, full_matrices, compute_uv, workers):
    """svd of a Dask array: one call per chunk of the stack, through apply_gufunc."""
    import dask.array as da

    if a.ndim < 2:
        raise ValueError(
            f"csvd.svd: a has {a.ndim} dimension(s); it must be at least two-dimensional, (..., M, N)"
        )
    if a.dtype.kind not in "biufc":
        raise TypeError(f"csvd: a has dtype {a.dtype}, which is not numeric")
    m, n = a.shape[-2:]
    if np.isnan(m) or np.isnan(n):
        raise ValueError("csvd.svd: the matrix dimensions of a Dask array must be known (call compute_chunk_sizes)")
    _check_svd_shape(m, n, full_matrices, compute_uv)
    _resolve_workers(workers)
    k = min(m, n)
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
        meta=(np.empty((0, 0), np.complex64), np.empty((0,), np.float32), np.empty((0, 0), np.complex64)),
        output_sizes={"k": k},
        **kwargs,
    )
    return SVDResult(u, s, vh)


def _svd_block(block, full_matrices, compute_uv, workers):
    """One chunk of a Dask array (a numpy array): a plain tuple, as apply_gufunc expects."""
    result = svd(block, full_matrices, compute_uv, workers=workers)
    return tuple(result) if compute_uv else result
