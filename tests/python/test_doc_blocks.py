# SPDX-License-Identifier: MIT
"""The Python code of README.md and docs/*.md runs as pasted (tests/docs/doc_blocks.py says
how blocks are found; the C, C++ and CMake blocks are a CTest test).

Each python block runs as a script with this interpreter, the installed package's. The
pages' Python commands (the virtual environment, pip, the run of the README's program) run
as they stand in a scratch copy of the source tree, whose CMake build/ folder pip must leave
alone."""
import importlib.util
import re
import subprocess
import sys

import pytest

from support import REPO

sys.path.insert(0, str(REPO / "tests" / "docs"))
import doc_blocks  # noqa: E402

PYTHON_BLOCKS = [b for page in doc_blocks.pages(REPO) for b in doc_blocks.blocks(page) if b.language == "python"]
# The Python commands of every page (the virtual environment, pip, the interpreter), README first.
PYTHON_COMMANDS = [b for page in doc_blocks.pages(REPO) for b in doc_blocks.blocks(page)
                   if b.language == "sh" and doc_blocks.command_kind(b) == "python"]
USES_DASK = re.compile(r"^\s*(import|from)\s+dask\b", re.MULTILINE)


def run(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900,
                            **kwargs)
    assert result.returncode == 0, f"exit status {result.returncode}:\n{result.stdout}"
    return result.stdout


def test_the_readme_has_a_python_quick_start():
    programs = [b for b in PYTHON_BLOCKS if b.page.name == "README.md"]
    commands = [b for b in PYTHON_COMMANDS if b.page.name == "README.md"]
    assert programs and commands, "README.md: no Python program or no commands that install and run it"


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=doc_blocks.Block.where)
def test_python_block_runs(block, tmp_path):
    if USES_DASK.search(block.text) and importlib.util.find_spec("distributed") is None:
        pytest.skip("needs dask and distributed (python3-dask python3-distributed)")
    script = tmp_path / (block.name or "block.py")
    script.write_text(block.text, encoding="utf-8")
    run([sys.executable, str(script)], cwd=tmp_path)


def test_python_commands_install_and_run_outside_cmake_build(tmp_path):
    tree = doc_blocks.copy_source(REPO, tmp_path / "csvd")
    cmake_build = tree / "build"
    cmake_build.mkdir()
    (cmake_build / "CMakeCache.txt").write_text("CMake's own\n")
    assert doc_blocks.save_named(doc_blocks.blocks(REPO / "README.md"), tree), "README.md names no program"
    out = run(["sh", "-c", doc_blocks.shell_script(PYTHON_COMMANDS)], cwd=tree)
    assert [p.name for p in cmake_build.iterdir()] == ["CMakeCache.txt"], f"pip wrote into build/:\n{out}"
    assert (cmake_build / "CMakeCache.txt").read_text() == "CMake's own\n"
