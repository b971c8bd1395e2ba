# SPDX-License-Identifier: MIT
"""Dask arrays: the functions' results built lazily, one task per chunk of the stack.

Each function of the package that takes a stack (..., M, N) takes a Dask array too: its
checks run when the graph is built, on the array's shape and dtype, and the result is a Dask
array (or a tuple of them) whose tasks call the function itself on each chunk, a numpy
array. The matrices of a stack are independent, so the chunks' results are, bit for bit,
those of one call on the whole array. Dask is imported only when a Dask array is given.
"""
import sys

import numpy as np

from ._arguments import check_numeric


def is_dask_array(a):
    """True for a Dask array. One exists only once dask.array is imported: no import of Dask
    otherwise."""
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(a, da.Array)


def check_matrices(a, name):
    """The checks of a Dask stack that need no element: a numeric dtype, and matrix
    dimensions that are known (a stack dimension may be unknown, NaN)."""
    check_numeric(a.dtype, f"csvd.{name}: a")
    if a.ndim >= 2 and any(np.isnan(d) for d in a.shape[-2:]):
        raise ValueError(
            f"csvd.{name}: the matrix dimensions of a Dask array must be known (call compute_chunk_sizes)"
        )


def over_stack(block_function, signature, a, *parameters, meta, output_sizes=None, **kwargs):
    """``dask.array.apply_gufunc(block_function, signature, a, *parameters, ...)`` with each
    matrix of a within one chunk: a's two matrix dimensions are gathered first when split.
    The parameters (numbers or arrays, core signature ``()``) broadcast against the stack."""
    import dask.array as da

    if len(a.chunks[-2]) > 1 or len(a.chunks[-1]) > 1:
        a = a.rechunk({a.ndim - 2: -1, a.ndim - 1: -1})
    operands = [_chunked_as_stack(da.asarray(p), a) for p in parameters]
    return da.apply_gufunc(block_function, signature, a, *operands, meta=meta, output_sizes=output_sizes or {},
                           **kwargs)


def _chunked_as_stack(parameter, a):
    """A parameter chunked as the stack dimensions of a that it spans (apply_gufunc needs
    equal chunks along a dimension): one chunk along the dimensions it broadcasts over
    (length 1) or adds (beyond a's stack)."""
    stack, stack_chunks = a.shape[:-2], a.chunks[:-2]
    offset = len(stack) - parameter.ndim  # the parameter's dimensions align with the stack's last ones
    chunks = []
    for i, length in enumerate(parameter.shape):
        j = i + offset
        spans = j >= 0 and length != 1 and length == stack[j]
        chunks.append(stack_chunks[j] if spans else parameter.chunks[i] if np.isnan(length) else length)
    return parameter.rechunk(tuple(chunks))
