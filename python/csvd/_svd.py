# SPDX-License-Identifier: MIT
"""The singular value decomposition of a stack: numpy.linalg.svd's conventions on the routine.

For M >= N the routine's own results; a wide matrix through its conjugate transpose (done by
the extension); full U or Vh beyond 8 rows completed here; empty matrices answered here, as
numpy answers them; a Dask array decomposed chunk by chunk.
"""
from collections import namedtuple

import numpy as np

from ._arguments import MAX_DIM, as_complex64, check_exact, check_stacked, resolve_workers, wrapper
from ._core import svd as _decompose
from ._lazy import check_matrices, is_dask_array, over_stack

SVDResult = namedtuple("SVDResult", ["U", "S", "Vh"], module="csvd")
SVDResult.__doc__ = """Result of :func:`csvd.svd`: ``a = (U * S[..., None, :]) @ Vh``."""

_VECTORS_NONE, _VECTORS_THIN, _VECTORS_FULL = 0, 1, 2


def svd(a, full_matrices=True, compute_uv=True, hermitian=False, *, workers=1, exact=True):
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
        numpy's promise that each matrix is Hermitian: as in numpy, the matrices must then
        be square (``LinAlgError`` otherwise). They are decomposed by the SVD either way.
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
    exact : bool, optional, keyword only
        True (default): the routine ``CSVD``'s method and bits. False: the C library's fast
        batch ``CSVDBatchFast`` (one-sided Jacobi rotations in float, sixteen matrices at a
        time with AVX-512), several times faster for stacks of small matrices, with float
        accuracy relative to the largest singular value (within ``8 * K * eps * S[0]`` for S,
        U and V unitary within ``8 * K * eps``, eps = 2**-23) instead of the exact routine's
        bits; its results too are the same bits for a matrix whatever its stack, ``workers``,
        instruction level or platform. A full U or Vh beyond 8 rows is completed as for
        ``exact=True``.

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
        If ``a`` has fewer than two dimensions, or if ``hermitian`` is true and its matrices
        are not square (as numpy). csvd.LinAlgError is both a ``numpy.linalg.LinAlgError``
        and a ``ValueError``.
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
    For ``M >= N`` (and ``exact=True``) the results are those of the C routine ``CSVD`` bit
    for bit (with ``exact=False``, of ``CSVDBatchFast`` with one matrix): S its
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
    check_exact(exact)
    if type(a) is np.ndarray:  # the usual case, first: no Dask array, no subclass to wrap U and Vh in
        wrap = None
    elif is_dask_array(a):
        return _dask_svd(a, full_matrices, compute_uv, hermitian, workers, exact)
    x, real = as_complex64(a, "a")
    if type(a) is not np.ndarray:
        wrap = wrapper(a, x)
    m, n = check_stacked(x.shape, "svd", hermitian)
    threads = resolve_workers(workers)
    if min(m, n) == 0:
        result = _empty_svd(x.shape, full_matrices, compute_uv, real)
    else:
        completed = compute_uv and full_matrices and max(m, n) > MAX_DIM
        routine_full = compute_uv and full_matrices and not completed
        vectors = _VECTORS_NONE if not compute_uv else _VECTORS_FULL if routine_full else _VECTORS_THIN
        result = _decompose(x, vectors, threads, real, exact)
        if completed:
            result = _completed(*result)
    if not compute_uv:
        return result
    u, s, vh = result
    if wrap is None:
        return SVDResult(u, s, vh)
    return SVDResult(wrap(u), s, wrap(vh))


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


def _dask_svd(a, full_matrices, compute_uv, hermitian, workers, exact):
    """svd of a Dask array: one call per chunk of the stack, through apply_gufunc."""
    check_matrices(a, "svd")
    m, n = check_stacked(a.shape, "svd", hermitian)
    resolve_workers(workers)
    k = min(m, n)
    vectors = np.float32 if a.dtype.kind != "c" else np.complex64
    kwargs = dict(full_matrices=full_matrices, compute_uv=compute_uv, workers=workers, exact=exact)
    if not compute_uv:
        return over_stack(_svd_block, "(m,n)->(k)", a, meta=np.empty((0,), np.float32), output_sizes={"k": k},
                          **kwargs)
    signature = "(m,n)->(m,m),(k),(n,n)" if full_matrices else "(m,n)->(m,k),(k),(k,n)"
    u, s, vh = over_stack(
        _svd_block,
        signature,
        a,
        meta=(np.empty((0, 0), vectors), np.empty((0,), np.float32), np.empty((0, 0), vectors)),
        output_sizes={"k": k},
        **kwargs,
    )
    return SVDResult(u, s, vh)


def _svd_block(block, full_matrices, compute_uv, workers, exact):
    """One chunk of a Dask array (a numpy array): a plain tuple, as apply_gufunc expects."""
    result = svd(block, full_matrices, compute_uv, workers=workers, exact=exact)
    return tuple(result) if compute_uv else result
