# SPDX-License-Identifier: MIT
"""The arguments of csvd's functions: conversion to what the routine reads, and their checks.

Every function of the package takes its arrays and parameters through here, so that each
kind of argument is converted and refused in one way, with one kind of exception: a
non-numeric dtype is a TypeError, dimensions that do not fit are csvd.LinAlgError (as in
numpy.linalg), the routine's size limit and bad parameter values are ValueError.
"""
import numbers
import operator
import os

import numpy as np

from ._core import MAX_DIM  # the largest min(M, N) the routine decomposes (and max(M, N) of its full U, Vh)

#: float32's machine epsilon, 2**-23: the resolution of the routine's singular values.
EPS = float(np.finfo(np.float32).eps)


class LinAlgError(np.linalg.LinAlgError, ValueError):
    """Raised where numpy.linalg raises LinAlgError: an input of too few dimensions, or
    arguments of lstsq whose dimensions do not fit. Also a ValueError, the type these errors
    had before, so that callers that catch either keep working."""


LinAlgError.__module__ = "csvd"  # its public name, in tracebacks and reprs


# --- arrays ---------------------------------------------------------------------------------

def check_numeric(dtype, what):
    """TypeError unless dtype holds numbers the routine can take (bool, integers, reals,
    complex); `what` names the argument in the message ("csvd: a")."""
    if dtype.kind not in "biufc":
        raise TypeError(
            f"{what} has dtype {dtype}, which is not numeric; the routine takes real or complex numbers "
            "(converted to complex64)"
        )


def as_complex64(a, name):
    """(a as an ndarray the routine can read in place, whether a holds real numbers):
    complex64 as it is, any other numeric dtype converted."""
    x = np.asarray(a)
    check_numeric(x.dtype, f"csvd: {name}")
    real = x.dtype.kind != "c"
    if x.dtype == np.complex64 and x.flags.aligned and _steps_whole_items(x):
        return x, real
    # Values beyond float32's range become infinite, and the routine's NaN results say so.
    with np.errstate(over="ignore", invalid="ignore"):
        return x.astype(np.complex64), real


def _steps_whole_items(x):
    """True when every stride the routine may step over is a whole number of items (a
    contiguous array's are)."""
    if x.flags.c_contiguous or x.flags.f_contiguous:
        return True
    return all(st % x.itemsize == 0 for st, e in zip(x.strides, x.shape) if e > 1)


def wrapper(a, x):
    """numpy.linalg's wrapping of results in the type of its argument a (an np.matrix stays
    one): a's __array_prepare__, else its __array_wrap__, else that of x = asarray(a)."""
    return getattr(a, "__array_prepare__", None) or getattr(a, "__array_wrap__", None) or x.__array_wrap__


def check_stacked(shape, name, hermitian=False):
    """The checks of a stack (..., M, N) that numpy.linalg makes, then the routine's limit:
    at least two dimensions (LinAlgError), square matrices for hermitian=True (LinAlgError,
    as numpy, whose hermitian path reads one triangle of a square matrix), min(M, N) <= 8
    (ValueError). Returns (M, N)."""
    if len(shape) < 2:
        raise LinAlgError(
            f"csvd.{name}: a has {len(shape)} dimension(s); it must be at least two-dimensional, (..., M, N)"
        )
    m, n = shape[-2:]
    if hermitian and m != n:
        raise LinAlgError(
            f"csvd.{name}: hermitian=True needs square matrices, got ({m}, {n}); the last two dimensions "
            "must be equal"
        )
    k = min(m, n)
    if k > MAX_DIM:
        raise ValueError(
            f"csvd.{name}: matrices of shape ({m}, {n}) have min(M, N) = {k}; the routine decomposes "
            f"matrices with min(M, N) <= {MAX_DIM}; use numpy.linalg.{name} for larger matrices"
        )
    return m, n


# --- threads --------------------------------------------------------------------------------

def available_cores():
    """The cores this process may run on: its affinity mask where the platform has one."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


def resolve_workers(workers):
    """Thread count for `workers`, scipy.fft's convention: -1 all cores, -2 all but one;
    clamped to the cores the process may use."""
    if workers is None or (type(workers) is int and workers == 1):
        return 1
    if isinstance(workers, (bool, np.bool_)):
        raise TypeError(f"csvd.svd: workers must be an integer, got {workers!r}, a bool")
    try:
        w = operator.index(workers)
    except TypeError:
        raise TypeError(f"csvd.svd: workers must be an integer, got {type(workers).__name__}") from None
    cores = available_cores()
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


def check_exact(exact):
    """`exact` must be a bool (numpy's included): a number or a string would be a slip."""
    if not isinstance(exact, (bool, np.bool_)):
        raise TypeError(f"csvd: exact must be True or False, got {type(exact).__name__}")


# --- parameters -----------------------------------------------------------------------------

def is_real_number(v):
    """A real number that is not a bool (numpy's bool_ included)."""
    return isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))


def lstsq_cut_off(rcond):
    """The rcond of the routine's solver: -1 (its default) for None or a negative number."""
    if rcond is None:
        return -1.0
    if not is_real_number(rcond):
        kind = "a bool" if isinstance(rcond, (bool, np.bool_)) else type(rcond).__name__
        raise TypeError(f"csvd.lstsq: rcond must be a real number or None, got {rcond!r:.40}, {kind}")
    try:
        cut = float(rcond)
    except OverflowError:
        raise ValueError(f"csvd.lstsq: rcond = {rcond!r:.40} is beyond float's range") from None
    if np.isnan(cut):
        raise ValueError("csvd.lstsq: rcond is NaN; pass None for the default cut-off, eps * max(M, N)")
    return cut


def check_real_dtype(dtype, name):
    if dtype.kind not in "iuf":
        raise TypeError(f"csvd: {name} must be a real number or an array of them, got dtype {dtype}")


def real_parameter(value, name):
    """value as a float64 array: real numbers only (no bool, string or complex), no NaN."""
    v = np.asarray(value)
    check_real_dtype(v.dtype, name)
    v = v.astype(np.float64)
    if np.isnan(v).any():
        raise ValueError(f"csvd: {name} is NaN")
    return v


def check_broadcast(shape, stack, name, within=False):
    """ValueError unless a parameter of the given shape broadcasts against the stack's
    shape; with `within`, also unless the broadcast shape is the stack's own (a parameter
    may then not add dimensions to the result)."""
    try:
        joined = np.broadcast_shapes(tuple(shape), tuple(stack))
    except ValueError:
        joined = None
    if joined is None or (within and joined != tuple(stack)):
        raise ValueError(
            f"csvd: {name} of shape {tuple(shape)} does not broadcast against the stack {tuple(stack)}"
        )
