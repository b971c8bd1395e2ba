# SPDX-License-Identifier: MIT
"""Build of the extension csvd._core: the binding and the library's own sources.

The library's sources (every .cpp under svd/) are compiled into the extension with the flags of the
C library's build: -O3 -ffp-contract=off -fno-fast-math -fno-tree-vectorize, C++17, and no target or
value-changing options, so that the extension gives the C library's bits. The optimisation
and integer-overflow options the interpreter's build configuration would add are removed
from the compiler command line, so that the routine sees exactly those flags.
"""
import re
import sys
from glob import glob
from pathlib import Path

from setuptools import setup

MISSING_PYBIND11 = """\
csvd's build needs pybind11, which {python} cannot import.
  Debian's /usr/bin/python3 (or a venv made from it with --system-site-packages):
      sudo apt-get update && sudo apt-get install python3-pybind11
  any other interpreter or virtual environment:
      {python} -m pip install pybind11
(pip install without --no-build-isolation fetches pybind11 into the build's own environment.)"""

try:
    from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
except ImportError:
    sys.exit(MISSING_PYBIND11.format(python=sys.executable))

ROOT = Path(__file__).resolve().parent

# Flags of the library's build (CMake: Release -O3 -DNDEBUG plus csvd_exact_floating_point, whose
# -fno-tree-vectorize keeps g++'s vectoriser from dropping a double-to-float conversion).
EXACT_FLAGS = ["-O3", "-ffp-contract=off", "-fno-fast-math", "-fno-tree-vectorize"]
# Options of the interpreter's configuration that are not the library's; -O3 replaces -O2.
FOREIGN_FLAG = re.compile(r"^(-O[0-3sgz]?|-Ofast|-fwrapv|-ffast-math|-march=.*|-mtune=.*|-ffp-contract=.*)$")


def library_version():
    """The library's version, from the CSVD_VERSION_* macros of csvd.h (as the CMake build)."""
    header = (ROOT / "include" / "csvd.h").read_text()
    parts = [re.search(rf"#define\s+CSVD_VERSION_{p}\s+(\d+)", header) for p in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        raise RuntimeError("include/csvd.h defines no CSVD_VERSION_MAJOR, _MINOR and _PATCH")
    return ".".join(m.group(1) for m in parts)


class exact_build_ext(build_ext):
    """build_ext that strips the interpreter's optimisation options before compiling."""

    def build_extensions(self):
        compiler = self.compiler
        for attr in ("compiler", "compiler_so", "compiler_cxx"):
            command = getattr(compiler, attr, None)
            if command:
                setattr(compiler, attr, [a for a in command if not FOREIGN_FLAG.match(a)])
        super().build_extensions()


VERSION = library_version()

# Relative paths: setuptools wants them relative to this file. The headers are listed as
# dependencies, so that a changed header rebuilds the extension in an in-tree build.
sources = ["python/csvd/_core.cpp"] + sorted(glob("svd/**/*.cpp", recursive=True))
headers = sorted(glob("include/**/*.h*", recursive=True) + glob("svd/**/*.h*", recursive=True) + glob("python/csvd/*.h"))

extension = Pybind11Extension(
    "csvd._core",
    sources,
    include_dirs=["include", "svd"],
    depends=headers,
    cxx_std=17,
    define_macros=[("NDEBUG", None)],
    extra_compile_args=EXACT_FLAGS,
)

# At most two compile jobs unless NPY_NUM_BUILD_JOBS says otherwise.
ParallelCompile("NPY_NUM_BUILD_JOBS", default=2).install()

setup(
    version=VERSION,
    packages=["csvd"],
    package_dir={"": "python"},
    ext_modules=[extension],
    cmdclass={"build_ext": exact_build_ext},
    zip_safe=False,
    # setuptools builds into build/ by default, which is where the CMake quick start puts its
    # tree: the package's objects, copies and wheel staging go to a folder of their own.
    options={"build": {"build_base": "build-python"}},
)
