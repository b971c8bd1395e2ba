# SPDX-License-Identifier: MIT
"""The Python example runs and reconstructs its channel to float precision."""
import re
import subprocess
import sys

from support import REPO


def test_python_example_runs():
    out = subprocess.run([sys.executable, str(REPO / "examples" / "python_example.py")], capture_output=True,
                         text=True, check=True).stdout
    rows = [line for line in out.splitlines() if re.match(r"\s+\d+\s+\d", line)]
    assert len(rows) == 16
    error = float(re.search(r"max \|H\| over all subcarriers: (\S+)", out).group(1))
    assert error < 1e-5
