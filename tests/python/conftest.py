# SPDX-License-Identifier: MIT
"""Fixtures of the Python tests."""
import os

import pytest

from support import CLibrary, compile_c_library


@pytest.fixture(scope="session")
def c_library(tmp_path_factory):
    """CSVD of the C library: CSVD_C_LIBRARY if set, else built from the sources under svd/."""
    path = os.environ.get("CSVD_C_LIBRARY")
    return CLibrary(path if path else compile_c_library(tmp_path_factory.mktemp("clib")))
