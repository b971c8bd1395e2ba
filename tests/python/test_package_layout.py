# SPDX-License-Identifier: MIT
"""The package's layout: its public names and nothing else, modules that import each other
downhill (never from the package itself), every module of the source tree installed, the
public signatures, and public types that pickle under their public names (Dask's workers
receive them)."""
import ast
import doctest
import inspect
import pickle
import types
from pathlib import Path

import numpy as np
import pytest

import csvd
from support import REPO

INSTALLED = Path(csvd.__file__).resolve().parent
PUBLIC = [
    "LinAlgError", "MAX_DIM", "SVDResult", "cond", "instruction_level", "instruction_request", "lstsq", "matrix_rank",
    "pinv", "svd",
]


def test_dir_shows_the_public_names_and_the_packages_own_modules_only():
    assert [n for n in dir(csvd) if not n.startswith("_")] == PUBLIC
    assert sorted(csvd.__all__) == sorted(PUBLIC + ["__version__"])
    private = [n for n in dir(csvd) if n.startswith("_") and not (n.startswith("__") and n.endswith("__"))]
    assert private, "the package's own modules are attributes of it once imported"
    for name in private:
        value = getattr(csvd, name)
        assert isinstance(value, types.ModuleType) and value.__name__ == f"csvd.{name}", name


def module_imports(path):
    """The package modules a module imports (relative imports), and whether it imports from
    the package itself (`from . import x` or `import csvd`)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    imported, from_package = set(), []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level:
            if node.module is None or node.level > 1:
                from_package.append(ast.unparse(node))
            else:
                imported.add(node.module.split(".")[0])
        elif isinstance(node, ast.ImportFrom) and (node.module or "").split(".")[0] == "csvd":
            from_package.append(ast.unparse(node))
        elif isinstance(node, ast.Import) and any(a.name.split(".")[0] == "csvd" for a in node.names):
            from_package.append(ast.unparse(node))
    return imported, from_package


def test_modules_import_each_other_downhill_and_never_from_the_package():
    modules = {p.stem: p for p in INSTALLED.glob("*.py")}
    graph = {}
    for name, path in modules.items():
        imported, from_package = module_imports(path)
        assert not from_package, f"{name}.py imports from the package itself: {from_package}"
        assert imported <= set(modules) | {"_core"}, f"{name}.py imports {imported - set(modules)}"
        graph[name] = imported - {"_core"}
    assert "__init__" not in set().union(*graph.values())
    # Kahn's algorithm: every module is reached once the modules it imports are; a cycle is left over.
    order, ready = [], sorted(n for n, deps in graph.items() if not deps)
    remaining = {n: set(deps) for n, deps in graph.items() if deps}
    while ready:
        done = ready.pop()
        order.append(done)
        for n in sorted(remaining):
            remaining[n].discard(done)
            if not remaining[n]:
                ready.append(n)
                del remaining[n]
    assert not remaining, f"import cycle among {sorted(remaining)}"
    assert order[-1] == "__init__"


def test_the_installed_package_has_every_module_of_the_source_tree():
    source = sorted(p.name for p in (REPO / "python" / "csvd").glob("*.py"))
    assert {"__init__.py", "_arguments.py", "_svd.py", "_lstsq.py", "_derived.py"} <= set(source)
    assert sorted(p.name for p in INSTALLED.glob("*.py")) == source
    for path in INSTALLED.glob("_*.py"):
        assert path.read_text(encoding="utf-8") == (REPO / "python" / "csvd" / path.name).read_text(encoding="utf-8")


SIGNATURES = {
    "svd": "(a, full_matrices=True, compute_uv=True, hermitian=False, *, workers=1, exact=True)",
    "lstsq": "(a, b, rcond=None)",
    "pinv": "(a, rcond=None, hermitian=False, *, workers=1, exact=True)",
    "matrix_rank": "(A, tol=None, hermitian=False, *, workers=1, exact=True)",
    "cond": "(x, p=None, *, workers=1, exact=True)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_public_signatures(name):
    assert str(inspect.signature(getattr(csvd, name))) == SIGNATURES[name]


def test_public_types_pickle_under_their_public_names():
    error = pickle.loads(pickle.dumps(csvd.LinAlgError("csvd.svd: a message")))
    assert type(error) is csvd.LinAlgError and str(error) == "csvd.svd: a message"
    assert csvd.LinAlgError.__module__ == csvd.SVDResult.__module__ == "csvd"
    result = csvd.svd(np.eye(2, dtype=np.complex64))
    again = pickle.loads(pickle.dumps(result))
    assert type(again) is csvd.SVDResult and all(np.array_equal(a, b) for a, b in zip(again, result))


@pytest.mark.parametrize("module", ["_svd", "_lstsq"])
def test_docstring_examples_run_as_written(module):
    result = doctest.testmod(getattr(csvd, module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted >= 2 and result.failed == 0
