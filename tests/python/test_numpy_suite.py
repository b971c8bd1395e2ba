# SPDX-License-Identifier: MIT
"""numpy's own linalg tests, with numpy's SVD-based functions routed to csvd's.

The tests are the ones installed with the numpy this interpreter imports
(numpy/linalg/tests/test_linalg.py, numpy/matrixlib/tests/test_matrix_linalg.py and
numpy/linalg/tests/test_regression.py); nothing of them is copied here. While they run, ``svd``, ``lstsq``, ``pinv``, ``matrix_rank`` and
``cond`` of ``numpy.linalg`` (and of ``numpy.linalg.linalg``, whose ``norm``, ``pinv`` and
``cond`` call ``svd`` by that name) are replaced by a router: a call whose input is float32 or
complex64 with ``min(M, N) <= 8`` goes to csvd's function, anything else to numpy's own. The
router counts the calls, and every test item records whether one reached csvd.

numpy's suite loops over hundreds of matrices inside one test. Here each such loop becomes one
item per matrix ("case"), so that a failure names its case and the others still run.

Collected: the classes and functions whose subject calls one of the routed functions (svd,
lstsq, pinv, cond, matrix_rank, norm). The rest of the suite (solve, inv, eig, det, qr,
cholesky, ...) tests LAPACK through numpy alone and is left out.

numpy's TestMatrixRank, TestCond's stacked tests and the regression tests build their matrices
in double, which the router leaves with numpy; they run here with double input cast to single
precision (TestMatrixRank and TestCond also as written), so that they reach csvd's
matrix_rank, cond and svd.

Excused, each as an expected failure with its reason, and only where the item reached csvd:
see EXCUSED below.
"""
import collections
import inspect
import os
import types

import numpy as np
import pytest

import csvd
from support import EPS

# numpy's matrix tests use np.matrix, which warns by design (numpy's own test setup hides it).
pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")

NUMPY_DIR = os.path.dirname(os.path.abspath(np.__file__))
SINGLE = (np.float32, np.complex64)
DOUBLE_TO_SINGLE = {np.float64: np.float32, np.complex128: np.complex64}


def _load_numpy_tests(name):
    """A test module of the numpy that is imported, from numpy's own directory."""
    module = pytest.importorskip(name, reason=f"numpy's tests ({name}) are not installed")
    path = os.path.abspath(module.__file__)
    assert path.startswith(NUMPY_DIR + os.sep), f"{name} loaded from {path}, not from {NUMPY_DIR}"
    return module


numpy_linalg_tests = _load_numpy_tests("numpy.linalg.tests.test_linalg")
numpy_matrix_tests = _load_numpy_tests("numpy.matrixlib.tests.test_matrix_linalg")
numpy_regression_tests = _load_numpy_tests("numpy.linalg.tests.test_regression")


# --- the router ---------------------------------------------------------------------------

class Router:
    """numpy.linalg's functions as replacements that send single-precision work to csvd."""

    ROUTED = ("svd", "lstsq", "pinv", "matrix_rank", "cond")

    def __init__(self):
        self.numpy = {name: getattr(np.linalg, name) for name in self.ROUTED}
        self.calls = collections.Counter()  # calls that reached csvd, by function
        self.cast_double = False  # also route float64 and complex128, cast to single precision

    def total(self):
        return sum(self.calls.values())

    def _single(self, a, matrix=True):
        """a as csvd should get it, or None when the call stays with numpy."""
        if not isinstance(a, np.ndarray):
            a = np.asarray(a)
        kind = a.dtype.type
        if self.cast_double and kind in DOUBLE_TO_SINGLE:
            a = a.astype(DOUBLE_TO_SINGLE[kind])  # a subclass (np.matrix) stays what it is
        elif kind not in SINGLE:
            return None
        if matrix and (a.ndim < 2 or min(a.shape[-2:]) > csvd.MAX_DIM):
            return None
        return a

    def _reached(self, name):
        self.calls[name] += 1

    def svd(self, a, full_matrices=True, compute_uv=True, hermitian=False):
        x = self._single(a)
        if x is None:
            return self.numpy["svd"](a, full_matrices, compute_uv, hermitian)
        self._reached("svd")
        return csvd.svd(x, full_matrices, compute_uv, hermitian=hermitian)

    def lstsq(self, a, b, rcond="warn"):
        x, y = self._single(a), self._single(b, matrix=False)
        if x is None or y is None or x.ndim != 2:
            return self.numpy["lstsq"](a, b, rcond)
        self._reached("lstsq")
        # numpy's "warn" and -1 both mean its machine precision; csvd's None means its own.
        cut = None if isinstance(rcond, str) or rcond == -1 else rcond
        return csvd.lstsq(x, y, cut)

    def pinv(self, a, rcond=None, hermitian=False):
        x = self._single(a)
        if x is None:
            return self.numpy["pinv"](a, 1e-15 if rcond is None else rcond, hermitian)
        self._reached("pinv")
        return csvd.pinv(x, rcond, hermitian)

    def matrix_rank(self, A, tol=None, hermitian=False):
        x = self._single(A)
        if x is None:
            return self.numpy["matrix_rank"](A, tol, hermitian)
        self._reached("matrix_rank")
        return csvd.matrix_rank(x, tol, hermitian)

    def cond(self, x, p=None):
        a = self._single(x)
        if a is None or p not in (None, 2, -2):
            return self.numpy["cond"](x, p)
        self._reached("cond")
        return csvd.cond(a, p)


ROUTER = Router()
REACHED = {}  # nodeid of every item that reached csvd -> the functions it reached
EXCUSED_ITEMS = {}  # nodeid -> reason


@pytest.fixture(scope="module", autouse=True)
def routed_to_csvd(request):
    """numpy.linalg's functions replaced by the router while this module's tests run."""
    with pytest.MonkeyPatch.context() as patch:
        for module in (np.linalg, np.linalg.linalg):
            for name in Router.ROUTED:
                patch.setattr(module, name, getattr(ROUTER, name))
        # test_linalg.py binds matrix_rank by name at import.
        patch.setattr(numpy_linalg_tests, "matrix_rank", ROUTER.matrix_rank)
        yield ROUTER
    _report(request.config)


@pytest.fixture(autouse=True)
def counted(request, routed_to_csvd):
    """Records whether the item reached csvd; casts double input where the class asks for it."""
    before = collections.Counter(ROUTER.calls)
    ROUTER.cast_double = getattr(request.cls, "cast_double_to_single", False)
    try:
        yield
    finally:
        ROUTER.cast_double = False
        reached = ROUTER.calls - before
        if reached:
            REACHED[request.node.nodeid] = sorted(reached)


def _report(config):
    """The counts, on the terminal past pytest's capture."""
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    capture = config.pluginmanager.get_plugin("capturemanager")
    if reporter is None or capture is None:
        return
    by_function = collections.Counter(f for functions in REACHED.values() for f in functions)
    with capture.global_and_fixture_disabled():
        reporter.write_line("")
        reporter.write_line(
            f"numpy's linalg suite through csvd: {len(REACHED)} items reached csvd "
            f"({', '.join(f'{f} {c}' for f, c in sorted(by_function.items()))}; {ROUTER.total()} calls), "
            f"{len(EXCUSED_ITEMS)} of them excused as needing double precision"
        )


# --- the excused checks -------------------------------------------------------------------

def _residual_check_in_float_precision(frame_locals):
    """lstsq's residuals, compared at 6 decimals, agree to float precision: each within 64 eps
    of the squared norm of its column of b (the scale of the sums being rounded)."""
    residuals = np.asarray(frame_locals["residuals"], dtype=np.float64)
    expected = np.asarray(frame_locals["expect_resids"], dtype=np.float64).reshape(residuals.shape)
    b = np.asarray(frame_locals["b"])
    scale = (np.abs(b.astype(np.complex128)) ** 2).sum(axis=0).reshape(residuals.shape)
    return bool(np.all(np.abs(residuals - expected) <= 64 * EPS * scale))


def _solution_check_in_float_precision(frame_locals):
    """a @ x = b, compared at 6 decimals, holds to float precision: within 64 eps of
    ||a|| ||x|| in every column (a backward error of a few eps)."""
    a, b, x = (np.asarray(frame_locals[k]).astype(np.complex128) for k in "abx")
    error = np.abs(a @ x - b).reshape(b.shape[0], -1).max(axis=0)
    bound = 64 * EPS * np.linalg.norm(a) * np.linalg.norm(x.reshape(a.shape[1], -1), axis=0)
    return bool(np.all(error <= bound))


#: numpy's checks that need double precision: (the method, the line of the check, the reason,
#: the check at float precision that must hold instead). LAPACK's own cgelsd, in single
#: precision, misses both on numpy's csingle cases too.
EXCUSED = [
    (numpy_linalg_tests.LstsqCases.do, "assert_almost_equal(b, dot(a, x))",
     "TestLstsq: a @ x == b to 6 decimals (1.5e-6 absolute, 6 float32 ulps at |b| = 2) needs double "
     "precision; held to 64 eps * |a| |x|",
     _solution_check_in_float_precision),
    (numpy_linalg_tests.LstsqCases.do, "assert_almost_equal(residuals, expect_resids)",
     "TestLstsq: residuals to 6 decimals (1.5e-6 absolute, 3 float32 ulps at the residual 5.6) need double "
     "precision; held to 64 eps * |b|^2", _residual_check_in_float_precision),
]


def _excuse(error):
    """The reason for an excused failure, or None: the failing line must be an excused check
    and its replacement check must hold."""
    tb = error.__traceback__
    while tb is not None:
        frame = tb.tb_frame
        for method, line, reason, holds_instead in EXCUSED:
            if frame.f_code is method.__code__:
                source = inspect.getframeinfo(tb).code_context or [""]
                if line in source[0] and holds_instead(frame.f_locals):
                    return reason
        tb = tb.tb_next
    return None


# --- numpy's case loops, one item per case ------------------------------------------------

def _case_filter(loop):
    """(require, exclude) of one of numpy's case loops, read by calling it with a recorder."""
    recorded = {}

    def check_cases(require=set(), exclude=set()):
        recorded.update(require=set(require), exclude=set(exclude))

    loop(types.SimpleNamespace(check_cases=check_cases))
    return recorded["require"], recorded["exclude"]


def _is_case_loop(function):
    return "check_cases(" in inspect.getsource(function)


def _reaches_csvd(case):
    a = np.asarray(case.a)
    return a.dtype.type in SINGLE and a.ndim >= 2 and min(a.shape[-2:]) <= csvd.MAX_DIM


def _run_case(test, case, nodeid):
    calls = ROUTER.total()
    try:
        case.check(test.do)
    except AssertionError as error:
        reason = _excuse(error) if ROUTER.total() > calls else None
        if reason is None:
            raise
        EXCUSED_ITEMS[nodeid] = reason
        pytest.xfail(reason)
    if _reaches_csvd(case):
        assert ROUTER.total() > calls, f"{case!r} is single precision with min(M, N) <= 8 but did not reach csvd"


def _per_case(name, loop, cases):
    require, exclude = _case_filter(loop)
    chosen = [c for c in cases if c.tags & require == require and not c.tags & exclude]
    if not chosen:
        return None

    @pytest.mark.parametrize("case", chosen, ids=[c.name for c in chosen])
    def test(self, case, request):
        _run_case(self, case, request.node.nodeid)

    test.__name__ = name
    return test


def _split_into_cases(numpy_class, **extra):
    """numpy_class with each case loop replaced by one test per case; its other tests kept."""
    loops = {}
    for name in dir(numpy_class):
        function = getattr(numpy_class, name)
        if name.startswith("test") and inspect.isfunction(function) and _is_case_loop(function):
            loops[name] = _per_case(name, function, numpy_class.TEST_CASES)  # None where no case matches
    return type(numpy_class.__name__, (numpy_class,), {**loops, **extra, "__module__": __name__})


_L, _M = numpy_linalg_tests, numpy_matrix_tests

TestSVD = _split_into_cases(_L.TestSVD)
TestSVDHermitian = _split_into_cases(_L.TestSVDHermitian)
TestCond = _split_into_cases(_L.TestCond)
TestPinv = _split_into_cases(_L.TestPinv)
TestPinvHermitian = _split_into_cases(_L.TestPinvHermitian)
TestLstsq = _split_into_cases(_L.TestLstsq)
TestSVDMatrix = _split_into_cases(_M.TestSVDMatrix)
TestCondMatrix = _split_into_cases(_M.TestCondMatrix)
TestPinvMatrix = _split_into_cases(_M.TestPinvMatrix)
TestLstsqMatrix = _split_into_cases(_M.TestLstsqMatrix)

TestNormSingle, TestNormDouble, TestNormInt64 = _L.TestNormSingle, _L.TestNormDouble, _L.TestNormInt64
TestNormSingleMatrix, TestNormDoubleMatrix, TestNormInt64Matrix = (
    _M.TestNormSingleMatrix, _M.TestNormDoubleMatrix, _M.TestNormInt64Matrix)
TestNorm_NonSystematic = _L.TestNorm_NonSystematic
TestMatrixRank = _L.TestMatrixRank
test_reduced_rank = _L.test_reduced_rank
test_byteorder_check = _L.test_byteorder_check


class TestMatrixRankCastToSingle(_L.TestMatrixRank):
    """numpy's TestMatrixRank with its double matrices cast to single precision: csvd's ranks."""

    cast_double_to_single = True


class TestCondCastToSingle(_L.TestCond):
    """numpy's stacked and singular cond tests with double cast to single precision."""

    cast_double_to_single = True
    # The case loops run above, and the other norms never reach csvd.
    test_sq_cases = test_empty_sq_cases = test_generalized_sq_cases = test_generalized_empty_sq_cases = None
    test_basic_nonsvd = test_nan = None


class TestRegressionCastToSingle(numpy_regression_tests.TestRegression):
    """numpy's linalg regression tests, all in double, cast to single precision: those of svd,
    matrix_rank and norm reach csvd."""

    cast_double_to_single = True


# --- the router itself --------------------------------------------------------------------

@pytest.mark.parametrize("dtype, routed", [(np.float32, True), (np.complex64, True), (np.float64, False),
                                           (np.complex128, False), (np.int64, False)])
def test_router_sends_single_precision_to_csvd(dtype, routed):
    a = np.arange(1, 7).reshape(3, 2).astype(dtype)
    calls = ROUTER.total()
    s = np.linalg.svd(a, compute_uv=False)
    assert (ROUTER.total() > calls) == routed
    np.testing.assert_allclose(s, ROUTER.numpy["svd"](a, compute_uv=False), rtol=1e-6)


def test_router_leaves_large_matrices_to_numpy():
    a = np.ones((9, 9), np.float32)
    calls = ROUTER.total()
    np.linalg.pinv(a)
    np.linalg.norm(a, 2)
    assert ROUTER.total() == calls


def test_router_reaches_csvd_through_numpy_norm():
    calls = ROUTER.calls["svd"]
    assert np.linalg.norm(np.diag([3, 4]).astype(np.float32), 2) == 4
    assert ROUTER.calls["svd"] == calls + 1
