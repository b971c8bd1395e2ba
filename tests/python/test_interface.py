# SPDX-License-Identifier: MIT
"""numpy's conventions: shapes, modes, dtypes, errors, workers, version, and lstsq."""
import re
import subprocess
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

import csvd
from support import EPS, random_complex, same_bits

# (shape of a, full_matrices, compute_uv) -> shapes of U, S, Vh (or S alone)
SHAPE_TABLE = [
    ((5, 4), True, True, ((5, 5), (4,), (4, 4))),
    ((5, 4), False, True, ((5, 4), (4,), (4, 4))),
    ((4, 5), True, True, ((4, 4), (4,), (5, 5))),
    ((4, 5), False, True, ((4, 4), (4,), (4, 5))),
    ((2, 3, 8, 8), True, True, ((2, 3, 8, 8), (2, 3, 8), (2, 3, 8, 8))),
    ((7, 64, 8), False, True, ((7, 64, 8), (7, 8), (7, 8, 8))),
    ((7, 8, 64), False, True, ((7, 8, 8), (7, 8), (7, 8, 64))),
    ((7, 64, 8), True, False, ((7, 8),)),  # full_matrices is ignored without U and V
    ((1, 1), True, True, ((1, 1), (1,), (1, 1))),
    ((0, 4, 4), True, True, ((0, 4, 4), (0, 4), (0, 4, 4))),
    ((3, 0), True, True, ((3, 3), (0,), (0, 0))),
    ((2, 0, 3), False, True, ((2, 0, 0), (2, 0), (2, 0, 3))),
]


@pytest.mark.parametrize("shape, full, uv, expected", SHAPE_TABLE, ids=lambda x: str(x))
def test_shapes_and_dtypes_follow_numpy(shape, full, uv, expected):
    a = random_complex(np.random.default_rng(1), shape)
    got = csvd.svd(a, full_matrices=full, compute_uv=uv)
    parts = got if uv else (got,)
    assert tuple(p.shape for p in parts) == expected
    assert [p.dtype for p in parts] == ([np.complex64, np.float32, np.complex64] if uv else [np.float32])
    want = np.linalg.svd(a, full_matrices=full, compute_uv=uv)
    assert tuple(p.shape for p in parts) == tuple(w.shape for w in (want if uv else (want,)))
    if uv:
        assert isinstance(got, csvd.SVDResult) and got.U is got[0] and got.S is got[1] and got.Vh is got[2]


def test_empty_matrices_give_numpy_identities():
    U, S, Vh = csvd.svd(np.zeros((2, 3, 0), np.complex64))
    assert np.array_equal(U, np.broadcast_to(np.eye(3), (2, 3, 3))) and Vh.shape == (2, 0, 0) and S.shape == (2, 0)


CONVERTED = [np.bool_, np.int8, np.uint16, np.int64, np.float16, np.float32, np.float64, np.longdouble,
             np.complex128, np.clongdouble, np.dtype(">c8"), np.dtype(">f8")]


@pytest.mark.parametrize("dtype", CONVERTED, ids=str)
def test_numeric_dtypes_are_converted_to_complex64(dtype):
    # Computed as complex64; real input gets the real parts (float32) of U and Vh.
    rng = np.random.default_rng(2)
    a = (rng.standard_normal((6, 5, 3)) * 4).astype(dtype)
    U, S, Vh = csvd.svd(a)
    vectors = np.complex64 if np.dtype(dtype).kind == "c" else np.float32
    assert (U.dtype, S.dtype, Vh.dtype) == (vectors, np.float32, vectors)
    for g, w in zip((U, S, Vh), csvd.svd(a.astype(np.complex64))):
        assert same_bits(g, w if g.dtype == w.dtype else w.real)


def test_nested_lists_are_array_like():
    assert same_bits(csvd.svd([[1, 2], [3, 4j]], compute_uv=False),
                     csvd.svd(np.array([[1, 2], [3, 4j]], np.complex64), compute_uv=False))


def test_unaligned_complex64_is_read_correctly():
    raw = np.zeros(8 * 16 + 1, np.uint8)[1:].view(np.complex64).reshape(4, 4)  # off by one byte
    raw[...] = random_complex(np.random.default_rng(3), (4, 4))
    assert not raw.flags.aligned
    assert same_bits(csvd.svd(raw, compute_uv=False), csvd.svd(raw.copy(), compute_uv=False))


def test_complex64_input_is_not_copied():
    # numpy reports its allocations to tracemalloc: a strided complex64 stack is read in
    # place, so the peak is the outputs alone, and a copy of the input would show.
    big = random_complex(np.random.default_rng(4), (20000, 4, 8))
    a = big[:, :, ::2]
    outputs = 20000 * (16 * 8 + 4 * 4 + 16 * 8)
    tracemalloc.start()
    try:
        csvd.svd(a)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert outputs <= peak < outputs + a.nbytes // 4, (peak, outputs, a.nbytes)


ERRORS = [
    (np.zeros(4, np.complex64), {}, csvd.LinAlgError, r"at least two-dimensional"),
    (np.zeros(4, np.complex64), {}, ValueError, r"at least two-dimensional"),  # as before csvd.LinAlgError
    (np.zeros((9, 9), np.complex64), {}, ValueError, r"min\(M, N\) <= 8"),
    (np.zeros((3, 9, 10)), {"full_matrices": False}, ValueError, r"min\(M, N\) <= 8.*numpy\.linalg\.svd"),
    (np.zeros((2, 2), object), {}, TypeError, r"not numeric"),
    (np.array([["a", "b"], ["c", "d"]]), {}, TypeError, r"not numeric"),
    (np.zeros((2, 2), "M8[s]"), {}, TypeError, r"not numeric"),
    (np.zeros((2, 2)), {"workers": 0}, ValueError, r"workers"),
    (np.zeros((2, 2)), {"workers": -100000}, ValueError, r"workers"),
    (np.zeros((2, 2)), {"workers": 1.5}, TypeError, r"workers"),
    (np.zeros((2, 2)), {"workers": -2**31}, ValueError, r"csvd\.svd: workers = -2147483648 is below -\d+"),
    (np.zeros((2, 2)), {"workers": True}, TypeError, r"csvd\.svd: workers must be an integer, got True, a bool"),
    (np.zeros((2, 2)), {"workers": "2"}, TypeError, r"csvd\.svd: workers must be an integer, got str"),
]


@pytest.mark.parametrize("a, kwargs, error, message", ERRORS, ids=lambda x: str(getattr(x, "shape", x)))
def test_errors(a, kwargs, error, message):
    with pytest.raises(error, match=message):
        csvd.svd(a, **kwargs)


def test_thin_factors_of_a_tall_matrix_are_allowed():
    U, S, Vh = csvd.svd(np.ones((16, 8)), full_matrices=False)
    assert U.shape == (16, 8)


def test_non_finite_input_gives_nan_without_warning_or_exception():
    a = random_complex(np.random.default_rng(5), (3, 4, 4)).astype(np.complex128)
    a[0, 1, 2] = np.nan
    a[1, 0, 0] = np.inf
    a[2, 3, 3] = 1e300  # infinite once converted to complex64
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for result in (csvd.svd(a), (csvd.svd(a, compute_uv=False),)):
            assert all(np.isnan(part).all() for part in result)


def test_workers_give_the_bits_of_one_thread():
    # A stack whose layout breaks into many runs (stack axes transposed), so that thread
    # boundaries fall inside and between runs.
    a = np.swapaxes(random_complex(np.random.default_rng(6), (37, 53, 5, 3)), 0, 1)
    one = csvd.svd(a)
    cores = csvd._arguments.available_cores()
    for workers in sorted({2, 3, 7, cores, -1, -cores, cores + 1, 2**31, 2**64}):
        for g, w in zip(csvd.svd(a, workers=workers), one):
            assert same_bits(g, w), f"workers={workers}"
    assert same_bits(csvd.svd(a, compute_uv=False, workers=-1), one.S)


@pytest.mark.parametrize("workers, threads", [(1, 1), (-1, "cores"), ("cores", "cores"), (2**31, "cores"),
                                              (10**30, "cores"), (np.int64(1), 1)])
def test_workers_above_the_usable_cores_are_clamped_to_them(workers, threads):
    cores = csvd._arguments.available_cores()
    workers = cores if workers == "cores" else workers
    assert csvd._arguments.resolve_workers(workers) == (cores if threads == "cores" else threads)


def test_the_gil_is_released_during_the_computation():
    # While one thread decomposes a large stack, the main thread keeps running Python code:
    # were the GIL held, it would stall for the whole call.
    import threading
    import time

    a = random_complex(np.random.default_rng(7), (100000, 8, 8))
    started, done = threading.Event(), threading.Event()

    def work():
        started.set()
        csvd.svd(a)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    begin = last = time.perf_counter()
    longest_stall = 0.0
    while not done.is_set():
        now = time.perf_counter()
        longest_stall, last = max(longest_stall, now - last), now
    worker.join()
    call = time.perf_counter() - begin
    assert longest_stall < call / 4, f"main thread stalled {longest_stall:.3f} s of a {call:.3f} s call"


def test_version_is_the_library_version():
    from importlib.metadata import version

    assert csvd.__version__ == version("csvd")
    # The identification string the C library compiles in, "Version 1.4.0, last revised ...".
    assert re.match(r"Version (\d+\.\d+\.\d+),", csvd._core.identification).group(1) == csvd.__version__


def test_import_and_use_without_dask():
    code = ("import sys; sys.modules['dask'] = None; import csvd, numpy as np; "
            "print(csvd.svd(np.eye(3), compute_uv=False))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "1. 1. 1." in out


# --- lstsq ---------------------------------------------------------------------------------

def normal_equations_ratio(a, b, x):
    """||A^H (A x - b)|| / (||A||^2 ||x|| max(M, N) eps): small for a least-squares solution."""
    a, b, x = (np.asarray(v, np.complex128) for v in (a, b, x))
    r = a.conj().T @ (a @ x - b)
    return np.linalg.norm(r) / (np.linalg.norm(a, 2) ** 2 * np.linalg.norm(x) * max(a.shape) * EPS)


@pytest.mark.parametrize("m, n, r", [(6, 3, 1), (7, 7, 2), (64, 7, 3), (3, 6, 2), (8, 9, 1), (5, 1, 4),
                                     (8, 8, 2), (9, 8, 1), (64, 8, 3)])
def test_lstsq_solves_like_numpy(m, n, r):
    rng = np.random.default_rng(m * n + r)
    a = random_complex(rng, (m, n))
    b = random_complex(rng, (m, r))
    x, residuals, rank, s = csvd.lstsq(a, b)
    xd, res_d, rank_d, s_d = np.linalg.lstsq(a.astype(np.complex128), b.astype(np.complex128), rcond=None)
    assert (x.dtype, residuals.dtype, s.dtype) == (np.complex64, np.float32, np.float32)
    assert rank == rank_d == min(m, n)
    assert normal_equations_ratio(a, b, x) < 8
    cond = s_d[0] / s_d[-1]
    assert np.linalg.norm(x - xd) / np.linalg.norm(xd) < 8 * max(m, n) * cond**2 * EPS
    assert residuals.shape == res_d.shape
    assert np.allclose(residuals, res_d, rtol=64 * max(m, n) * cond * EPS)
    assert np.array_equal(s, csvd.svd(a, compute_uv=False))


def test_lstsq_rank_deficient_gives_the_minimum_norm_solution():
    rng = np.random.default_rng(9)
    a = (random_complex(rng, (7, 2)) @ random_complex(rng, (2, 4))).astype(np.complex64)
    b = random_complex(rng, 7)
    x, residuals, rank, s = csvd.lstsq(a, b)
    xd, _, rank_d, _ = np.linalg.lstsq(a.astype(np.complex128), b.astype(np.complex128), rcond=1e-5)
    assert rank == rank_d == 2 and x.shape == (4,) and residuals.shape == (0,)
    assert np.linalg.norm(x - xd) / np.linalg.norm(xd) < 1e-4


def test_lstsq_vector_b_and_rcond():
    a = np.diag([1.0, 1e-3, 1e-6]).astype(np.complex64)
    a = np.vstack([a, np.zeros((1, 3), np.complex64)])
    b = np.array([1, 1, 1, 1])
    x, residuals, rank, s = csvd.lstsq(a, b)
    assert rank == 3 and residuals.shape == (1,) and np.isclose(residuals[0], 1.0)
    x, residuals, rank, s = csvd.lstsq(a, b, rcond=1e-4)
    assert rank == 2 and residuals.shape == (0,) and x[2] == 0
    assert np.allclose(x[:2], [1, 1e3])


@pytest.mark.parametrize("a, b, error", [
    (np.zeros((3, 3, 3)), np.zeros(3), csvd.LinAlgError),
    (np.zeros((3, 3)), np.zeros(4), csvd.LinAlgError),
    (np.zeros((3, 3)), np.zeros((3, 2, 2)), csvd.LinAlgError),
    (np.zeros((10, 9)), np.zeros(10), ValueError),
    (np.zeros((3, 3), object), np.zeros(3), TypeError),
])
def test_lstsq_errors(a, b, error):
    with pytest.raises(error):
        csvd.lstsq(a, b)
    with pytest.raises(ValueError if error is csvd.LinAlgError else error):  # what callers caught before
        csvd.lstsq(a, b)


def test_lstsq_rcond_nan_is_an_error():
    with pytest.raises(ValueError, match=r"csvd\.lstsq: rcond is NaN"):
        csvd.lstsq(np.eye(3), np.ones(3), rcond=float("nan"))


def test_lstsq_non_finite_a_gives_nan_without_exception():
    a = np.ones((5, 3), np.complex64)
    a[2, 1] = np.inf
    x, residuals, rank, s = csvd.lstsq(a, np.ones(5))
    assert np.isnan(x).all() and np.isnan(s).all() and rank == 0 and residuals.shape == (0,)
