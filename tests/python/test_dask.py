# SPDX-License-Identifier: MIT
"""Dask arrays: lazy results chunk by chunk, the in-process bits, and a two-process cluster."""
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
            futures = client.compute(list(csvd.svd(a)))
            got = client.gather(futures)
    for name, g, w in zip("U S Vh".split(), got, want):
        assert same_bits(g, w), name
