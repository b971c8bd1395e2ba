# SPDX-License-Identifier: MIT
"""Helpers of the Python tests: the C library through ctypes, bit comparison, test matrices.

The reference for the bits is the C library itself, called one matrix at a time through
CSVD, independent of the package's batch path: either the shared library named by the
environment variable CSVD_C_LIBRARY (for example build/shared/svd/libcsvd.so), or one
compiled here from the sources under svd/ with the library's release flags.
"""
import ctypes
import glob
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
EPS = 2.0**-23
ROW = 8  # row length of every matrix crossing the C interface
RELEASE_FLAGS = ["-O3", "-DNDEBUG", "-ffp-contract=off", "-fno-fast-math", "-std=c++17"]


def compile_c_library(directory):
    """Builds the C library from the sources under svd/ into `directory`; returns the path."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        raise RuntimeError("no C++ compiler to build the reference library (set CSVD_C_LIBRARY)")
    target = Path(directory) / "libcsvd_reference.so"
    sources = sorted(glob.glob(str(REPO / "svd" / "**" / "*.cpp"), recursive=True))
    subprocess.run([compiler, *RELEASE_FLAGS, "-fPIC", "-shared", "-I", str(REPO / "include"), "-I", str(REPO / "svd"), "-o", str(target), *sources,
                    "-lm"], check=True)
    return target


class CLibrary:
    """CSVD of the C library, one matrix per call."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.CSVD.restype = None
        self.lib.CSVD.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.lib.CSVDBatchFast.restype = None
        p, i, d = ctypes.c_void_p, ctypes.c_int, ctypes.c_ssize_t
        self.lib.CSVDBatchFast.argtypes = [d, p, d, i, i, i, i, i, p, d, p, d, p, d]

    def csvd(self, a, nu, nv, fast=False):
        """CSVD (or CSVDBatchFast with one matrix, when fast) of one m-by-n matrix (m >= n):
        s (n,), U (m, nu), V (n, n) or None."""
        m, n = a.shape
        A = np.zeros((m, ROW), np.complex64)
        A[:, :n] = a
        s = np.zeros(n, np.float32)
        U = np.zeros((m, ROW), np.complex64)
        V = np.zeros((n, ROW), np.complex64)
        u, v = (U.ctypes.data if nu else None), (V.ctypes.data if nv else None)
        if fast:
            self.lib.CSVDBatchFast(1, A.ctypes.data, 0, m, n, 0, nu, nv, s.ctypes.data, 0, u, 0, v, 0)
        else:
            self.lib.CSVD(A.ctypes.data, m, n, 0, nu, nv, s.ctypes.data, u, v)
        return s, U[:, :nu], (V[:, :n] if nv else None)

    def numpy_convention(self, a, full_matrices, compute_uv, fast=False):
        """What csvd.svd must return for one matrix, built from CSVD's results (CSVDBatchFast's
        when fast): for M >= N S, U (its first K columns when thin) and Vh = V^H; for M < N
        the same built from CSVD of A^H, whose U is A's V and whose V is A's U."""
        m, n = a.shape
        wide = m < n
        t = a.conj().T if wide else a
        rows, k = t.shape
        if not compute_uv:
            return self.csvd(t, 0, 0, fast)[0]
        nu = rows if full_matrices else k
        s, U, V = self.csvd(t, nu, k, fast)
        if wide:
            return V, s, U.conj().T
        return U, s, V.conj().T


def random_complex(rng, shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def same_bits(x, y):
    """Equal shapes and equal bits (NaN payloads and signed zeros included)."""
    x, y = np.ascontiguousarray(x), np.ascontiguousarray(y)
    return x.shape == y.shape and x.dtype == y.dtype and np.array_equal(x.view(np.uint32), y.view(np.uint32))
