# SPDX-License-Identifier: MIT
"""Dask arrays: lazy results chunk by chunk (svd, pinv, matrix_rank, cond), the in-process
bits, the checks when the graph is built, and a two-process cluster."""
import signal
from contextlib import contextmanager

import numpy as np
import pytest

import csvd
from support import random_complex, same_bits

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

MODES = [dict(full_matrices=True), dict(full_matrices=False), dict(compute_uv=False)]


def parts(result):
    return tuple(result) if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("kwargs", MODES, ids=str)
def test_dask_result_is_lazy_and_has_the_in_process_bits(kwargs):
    x = random_complex(np.random.default_rng(1), (12, 10, 5, 3))
    built = []

    def make():
        built.append(1)
        return x

    a = da.from_delayed(dask.delayed(make)(), x.shape, dtype=x.dtype).rechunk((5, 4, 5, 3))
    result = csvd.svd(a, **kwargs)
    assert all(isinstance(p, da.Array) for p in parts(result)) and not built
    assert all(p.numblocks[:2] == (3, 3) for p in parts(result))
    got = dask.compute(*parts(result), scheduler="threads")
    for g, w in zip(got, parts(csvd.svd(x, **kwargs))):
        assert same_bits(g, w)
    if kwargs.get("compute_uv", True):
        assert isinstance(result, csvd.SVDResult)


def test_a_matrix_split_over_chunks_is_gathered_first():
    x = random_complex(np.random.default_rng(2), (40, 8, 6))
    a = da.from_array(x, chunks=(10, 3, 4))
    got = dask.compute(*csvd.svd(a, workers=2), scheduler="threads")
    for g, w in zip(got, csvd.svd(x)):
        assert same_bits(g, w)


def test_dask_errors_are_raised_when_the_graph_is_built():
    with pytest.raises(ValueError, match=r"min\(M, N\) <= 8"):
        csvd.svd(da.zeros((10, 16, 9), chunks=5))
    with pytest.raises(TypeError, match="not numeric"):
        csvd.svd(da.from_array(np.zeros((4, 2, 2), object), chunks=2))
    with pytest.raises(ValueError, match="two-dimensional"):
        csvd.svd(da.zeros(5))


@pytest.mark.parametrize("kwargs", MODES, ids=str)
def test_real_tall_dask_array_gives_real_completed_factors(kwargs):
    # Real input: float32 U and Vh, declared so in the graph; full U of a tall matrix completed.
    x = np.random.default_rng(4).standard_normal((6, 12, 3))
    result = csvd.svd(da.from_array(x, chunks=(2, 12, 3)), **kwargs)
    got = dask.compute(*parts(result), scheduler="threads")
    for lazy, g, w in zip(parts(result), got, parts(csvd.svd(x, **kwargs))):
        assert lazy.dtype == g.dtype and lazy.shape == g.shape
        assert same_bits(g, w)


def test_hermitian_non_square_dask_array_is_refused_when_the_graph_is_built():
    with pytest.raises(csvd.LinAlgError, match="square"):
        csvd.svd(da.zeros((4, 3, 2), chunks=2), hermitian=True)


# --- pinv, matrix_rank and cond ------------------------------------------------------------

def derived_stack(kind):
    """(12, 10, 4, 3) of random matrices with a zero, a rank-one, a NaN and an infinite matrix."""
    rng = np.random.default_rng(11)
    x = random_complex(rng, (12, 10, 4, 3))
    x[0, 1] = 0
    x[2, 3] = np.outer(x[2, 3][:, 0], x[2, 3][0, :])
    x[5, 5, 1, 1] = np.nan
    x[7, 2, 0, 0] = np.inf
    return x.real.copy() if kind == "real" else x


RCOND = np.linspace(-1.0, 0.5, 10)  # one cut-off per column of the stack, negative ones included
TOL = np.linspace(0.0, 3.0, 10)
DERIVED = [
    ("pinv", lambda a: csvd.pinv(a)),
    ("pinv rcond", lambda a: csvd.pinv(a, rcond=0.3)),
    ("pinv rcond per matrix", lambda a: csvd.pinv(a, RCOND)),
    ("pinv rcond broadcast", lambda a: csvd.pinv(a, rcond=RCOND[None, :1])),
    ("matrix_rank", lambda a: csvd.matrix_rank(a)),
    ("matrix_rank tol per matrix", lambda a: csvd.matrix_rank(a, TOL)),
    ("matrix_rank of one matrix, tols", lambda a: csvd.matrix_rank(a[3, 4], tol=TOL)),
    ("cond", lambda a: csvd.cond(a)),
    ("cond 2", lambda a: csvd.cond(a, 2)),
    ("cond -2", lambda a: csvd.cond(a, -2, workers=2)),
    ("cond of one matrix", lambda a: csvd.cond(a[3, 4])),
    ("matrix_rank of a vector", lambda a: csvd.matrix_rank(a[3, 4, 0])),
]


@pytest.mark.parametrize("kind", ["complex", "real"])
@pytest.mark.parametrize("name, call", DERIVED, ids=[d[0] for d in DERIVED])
def test_derived_functions_are_lazy_and_have_the_in_process_bits(name, call, kind):
    x = derived_stack(kind)
    built = []

    def make():
        built.append(1)
        return x

    # Chunks of 5 by 4 matrices, each matrix split over two chunks: gathered first.
    a = da.from_delayed(dask.delayed(make)(), x.shape, dtype=x.dtype).rechunk((5, 4, 2, 3))
    lazy = call(a)
    assert isinstance(lazy, da.Array) and not built, name
    want = call(x)
    if lazy.ndim >= 2 and x.ndim - lazy.ndim <= 2:
        assert lazy.numblocks[:2] == (3, 3)  # one task per chunk of the stack
    got = lazy.compute(scheduler="threads")
    assert len(built) == 1
    assert lazy.shape == np.shape(want) and lazy.dtype == np.asarray(want).dtype
    assert same_bits(np.asarray(got), np.asarray(want)), name


def test_a_dask_rcond_stays_lazy_and_is_checked_chunk_by_chunk():
    x = derived_stack("complex")
    a = da.from_array(x, chunks=(4, 5, 4, 3))
    cut = da.from_array(RCOND, chunks=3)
    got = csvd.pinv(a, cut)
    assert same_bits(got.compute(scheduler="sync"), csvd.pinv(x, RCOND))
    nan = csvd.pinv(a, da.from_array(np.full(10, np.nan), chunks=5))  # NaN is seen when computed
    with pytest.raises(ValueError, match="rcond is NaN"):
        nan.compute(scheduler="sync")


@pytest.mark.parametrize("function", [csvd.pinv, csvd.matrix_rank, csvd.cond], ids=lambda f: f.__name__)
def test_derived_functions_of_an_empty_dask_stack(function):
    x = np.ones((0, 3, 2), np.float32)
    lazy = function(da.from_array(x, chunks=(1, 3, 2)))
    want = function(x)
    assert isinstance(lazy, da.Array) and (lazy.shape, lazy.dtype) == (want.shape, want.dtype)
    assert same_bits(lazy.compute(scheduler="sync"), want)


def nine_by_twelve(a):
    """The (4, 4) matrices of a stack repeated into (12, 12) ones, beyond the routine's 8."""
    wide = da.concatenate([a] * 3, axis=-1)
    return da.concatenate([wide] * 3, axis=-2)


# Each call numpy arrays refuse, refused for a Dask array as the graph is built, before any
# element is computed.
DERIVED_ERRORS = [
    (lambda a: csvd.pinv(a[..., :3, :2], hermitian=True), csvd.LinAlgError, "square"),
    (lambda a: csvd.matrix_rank(a[..., :3, :2], hermitian=True), csvd.LinAlgError, "square"),
    (lambda a: csvd.pinv(a[0, 0, 0]), csvd.LinAlgError, "two-dimensional"),
    (lambda a: csvd.cond(a[0, 0, 0]), csvd.LinAlgError, "two-dimensional"),
    (lambda a: csvd.cond(a[..., :0, :]), csvd.LinAlgError, "not defined on empty arrays"),
    (lambda a: csvd.cond(a, 1), ValueError, "numpy.linalg.cond"),
    (lambda a: csvd.pinv(nine_by_twelve(a)), ValueError, r"min\(M, N\) <= 8"),
    (lambda a: csvd.matrix_rank(nine_by_twelve(a)), ValueError, r"min\(M, N\) <= 8"),
    (lambda a: csvd.cond(nine_by_twelve(a)), ValueError, r"min\(M, N\) <= 8"),
    (lambda a: csvd.pinv(a, rcond=np.nan), ValueError, "rcond is NaN"),
    (lambda a: csvd.pinv(a, rcond=np.ones(3)), ValueError, "rcond of shape"),
    (lambda a: csvd.pinv(a, rcond=np.ones((2, 4, 5))), ValueError, "rcond of shape"),  # would add a dimension
    (lambda a: csvd.matrix_rank(a, tol=np.ones(3)), ValueError, "tol of shape"),
    (lambda a: csvd.matrix_rank(a, tol="1"), TypeError, "tol must be a real number"),
    (lambda a: csvd.pinv(a, rcond=da.ones(5, dtype=bool)), TypeError, "rcond must be a real number"),
    (lambda a: csvd.cond(a.astype(object)), TypeError, "not numeric"),
    (lambda a: csvd.matrix_rank(a, workers=0), ValueError, "workers"),
    (lambda a: csvd.pinv(a, workers=1.5), TypeError, "workers"),
]


@pytest.mark.parametrize("call, error, message", DERIVED_ERRORS, ids=[f"{i}-{e[2]}" for i, e in enumerate(DERIVED_ERRORS)])
def test_derived_dask_errors_are_raised_when_the_graph_is_built(call, error, message):
    built = []

    def make():
        built.append(1)
        return np.ones((4, 5, 4, 4), np.float32)

    a = da.from_delayed(dask.delayed(make)(), (4, 5, 4, 4), dtype=np.float32).rechunk((2, 5, 4, 4))
    with pytest.raises(error, match=message):
        call(a)
    assert not built


@contextmanager
def time_limit(seconds):
    def expire(signum, frame):
        raise TimeoutError(f"the Dask cluster test took more than {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def test_local_cluster_of_two_processes_gives_the_in_process_bits():
    distributed = pytest.importorskip("distributed")
    count, chunk = 100_000, 10_000
    x = random_complex(np.random.default_rng(3), (count, 4, 4))
    want = csvd.svd(x)
    a = da.from_array(x, chunks=(chunk, 4, 4))
    assert a.numblocks[0] >= 8
    with time_limit(240):
        with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                      dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
            assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
            workers = client.scheduler_info()["workers"]
            assert len(workers) == 2 and all(w.startswith("tcp://127.0.0.1:") for w in workers)
            # pinv, matrix_rank and cond on the first chunks: their tasks reach the workers too.
            head = a[: 2 * chunk]
            lazy = list(csvd.svd(a)) + [csvd.pinv(head), csvd.matrix_rank(head, tol=0.5), csvd.cond(head, -2)]
            futures = client.compute(lazy)
            got = client.gather(futures)
    derived = [csvd.pinv(x[: 2 * chunk]), csvd.matrix_rank(x[: 2 * chunk], tol=0.5), csvd.cond(x[: 2 * chunk], -2)]
    for name, g, w in zip("U S Vh pinv matrix_rank cond".split(), got, list(want) + derived):
        assert same_bits(g, w), name
