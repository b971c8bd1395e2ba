# SPDX-License-Identifier: MIT
"""Edges of the package: rcond's type, lstsq with many right-hand sides, the memory of a tall
matrix, workers=None, and the build's message when pybind11 is missing."""
import json
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import csvd
from support import REPO, random_complex, same_bits


@pytest.mark.parametrize("rcond, error", [
    ("0.5", TypeError), (True, TypeError), (np.bool_(False), TypeError), (1j, TypeError), ([0.5], TypeError),
    (10**400, ValueError), (-10**400, ValueError), (float("nan"), ValueError),
], ids=repr)
def test_rcond_that_is_not_a_real_number_is_refused_naming_rcond(rcond, error):
    with pytest.raises(error, match=r"csvd\.lstsq: rcond"):
        csvd.lstsq(np.eye(3), np.ones(3), rcond=rcond)


@pytest.mark.parametrize("rcond", [0.5, 1, np.float32(0.5), np.int64(1), 10**30, float("inf")], ids=repr)
def test_rcond_of_any_real_type_cuts_as_its_float(rcond):
    a = np.diag([4.0, 1.0, 0.25]).astype(np.float32)
    rank = csvd.lstsq(a, np.ones(3), rcond=rcond)[2]
    assert rank == int(np.sum(np.array([4.0, 1.0, 0.25]) > float(rcond) * 4.0))


MANY_COLUMNS = [(50, 7, 1000), (20, 3, 6), (9, 1, 8), (64, 5, 40)]


@pytest.mark.parametrize("kind", ["complex", "real"])
@pytest.mark.parametrize("m, n, r", MANY_COLUMNS, ids=lambda x: str(x))
def test_lstsq_with_many_columns_agrees_with_numpy(m, n, r, kind):
    # More columns than fit beside a: decomposed once, every column from the same factors.
    rng = np.random.default_rng(m + n + r)
    a, b = random_complex(rng, (m, n)), random_complex(rng, (m, r))
    if kind == "real":
        a, b = a.real.copy(), b.real.copy()
    x, residuals, rank, s = csvd.lstsq(a, b)
    wide = np.complex128 if kind == "complex" else np.float64
    xd, res_d, rank_d, s_d = np.linalg.lstsq(a.astype(wide), b.astype(wide), rcond=None)
    assert x.dtype == (np.complex64 if kind == "complex" else np.float32)
    assert rank == rank_d == n and same_bits(s, csvd.svd(a, compute_uv=False))
    assert np.abs(x - xd).max() < 1e-4 and np.allclose(residuals, res_d, rtol=1e-4)
    # Each column as it is solved alone, beside a in the routine, to float32's accuracy.
    alone = csvd.lstsq(a, b[:, r // 2])
    assert np.abs(x[:, r // 2] - alone[0]).max() < 1e-5 and np.isclose(residuals[r // 2], alone[1][0], rtol=1e-5)


def test_lstsq_with_many_columns_and_a_non_finite_a_gives_nan():
    a = np.ones((20, 3), np.complex64)
    a[4, 1] = np.nan
    x, residuals, rank, s = csvd.lstsq(a, np.ones((20, 30)))
    assert np.isnan(x).all() and np.isnan(s).all() and rank == 0 and residuals.shape == (0,)


def test_workers_none_is_one_thread():
    a = random_complex(np.random.default_rng(2), (300, 4, 3))
    for g, w in zip(csvd.svd(a, workers=None), csvd.svd(a, workers=1)):
        assert same_bits(g, w)


# Peak memory of a stack of tall matrices, in a child so that its peak is that call's: the
# input and the outputs, and a workspace of one matrix in the routine's storage (rows of 8
# complex64 elements, for A and for U: 128 bytes a row), not one of 32 matrices (4 KiB a
# row) nor one of the whole stack.
MEMORY_CHILD = """
import json, resource
import numpy as np, csvd
count, m, n = 3, 150_000, 2
a = np.ones((count, m, n), np.complex64)
a[..., 1] = np.arange(m) % 7
csvd.svd(a[:, :64], full_matrices=False)  # the first call's own allocations are not the bound's
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
u, s, vh = csvd.svd(a, full_matrices=False)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"growth": after - before, "output": u.nbytes + s.nbytes + vh.nbytes, "rows": m}))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in KiB is Linux's")
def test_memory_of_tall_matrices_is_their_output_and_one_matrix_of_workspace():
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, timeout=120, check=True)
    got = json.loads(done.stdout.strip().splitlines()[-1])
    bound = got["output"] + 128 * got["rows"] + 16 * 2**20  # 16 MiB for the interpreter's own
    assert got["growth"] < bound, got


# setup.py run as pip runs it, with pybind11 hidden from the interpreter.
WITHOUT_PYBIND11 = """
import runpy, sys
sys.modules["pybind11"] = None  # import pybind11 now fails as where it is not installed
sys.argv = ["setup.py", "--version"]
runpy.run_path("setup.py", run_name="__main__")
"""


def test_build_without_pybind11_says_what_to_install():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WITHOUT_PYBIND11)], cwd=REPO, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode != 0
    assert "Traceback" not in done.stderr, done.stderr
    assert "needs pybind11" in done.stderr, done.stderr
    assert "apt-get install python3-pybind11" in done.stderr and "pip install pybind11" in done.stderr, done.stderr


def test_numpy_default_rcond_is_the_documented_one():
    # The docs state numpy 1.24's cut-offs: given no rcond it warns and cuts at 2^-53 s[0]
    # (LAPACK's machine precision of double); rcond=None cuts at 2^-52 max(M, N) s[0].
    a = np.diag([1.0, 1.5 * 2.0**-53, 1.0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        default_rank = np.linalg.lstsq(a, np.ones(3))[2]
    if not any(issubclass(w.category, FutureWarning) for w in caught):
        pytest.skip(f"numpy {np.__version__} has another default rcond")
    assert default_rank == 3 and np.linalg.lstsq(a, np.ones(3), rcond=None)[2] == 2
    assert np.linalg.lstsq(np.diag([1.0, 0.5 * 2.0**-53, 1.0]), np.ones(3), rcond=-1)[2] == 2
