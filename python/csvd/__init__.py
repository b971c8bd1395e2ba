# SPDX-License-Identifier: MIT
"""Singular value decomposition of stacks of small complex matrices.

``csvd.svd`` decomposes every matrix of a stack ``(..., M, N)`` with ``min(M, N) <= 8``
through the single-precision complex routine ``CSVD``, with the conventions of
``numpy.linalg.svd``; ``csvd.lstsq`` solves small least-squares problems with it, with the
conventions of ``numpy.linalg.lstsq``; ``csvd.pinv``, ``csvd.matrix_rank`` and ``csvd.cond``
are numpy.linalg's namesakes on its singular values. Dask arrays are decomposed lazily, chunk
by chunk.

The routine computes in single precision: complex64 input is used in place, any other
numeric input is converted to complex64 first. Complex input gives complex64 U, Vh and x,
real input (of any real dtype) float32 ones; S and the residuals are float32.
"""

# The package's public names only; each topic is a module of its own, and the modules import
# each other downhill (_arguments, then _lazy, then _svd and _lstsq, then _derived), never
# from the package itself.
from ._arguments import MAX_DIM, LinAlgError
from ._core import __version__, instruction_level, instruction_request
from ._derived import cond, matrix_rank, pinv
from ._lstsq import lstsq
from ._svd import SVDResult, svd

__all__ = [
    "svd", "lstsq", "pinv", "matrix_rank", "cond", "SVDResult", "LinAlgError", "MAX_DIM", "instruction_level",
    "instruction_request", "__version__",
]
