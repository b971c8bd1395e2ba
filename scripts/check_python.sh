#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python package's check: installs it into a scratch virtual environment made with
# Debian's interpreter (not the first python3 on PATH, which may lack numpy), offline and
# without build isolation, so that the build uses Debian's setuptools, pybind11 and numpy;
# then runs the Python tests against the installed package.
#   scripts/check_python.sh [pytest arguments]
# CSVD_C_LIBRARY may name a built libcsvd.so for the bit-identity tests; without it they
# compile the library's sources themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

echo "=== python: install into a scratch venv ==="
"${python}" -m venv --system-site-packages "${work}/venv"
"${work}/venv/bin/pip" install --quiet --no-index --no-build-isolation .

# The tests must exercise the installed package, not the sources.
installed=$("${work}/venv/bin/python" -c 'import csvd, os; print(os.path.dirname(csvd.__file__))')
case "${installed}" in
  "${work}"/venv/*) ;;
  *) echo "csvd imported from ${installed}, not from the scratch venv" >&2; exit 1 ;;
esac

echo "=== python: tests ==="
"${work}/venv/bin/python" -m pytest -p no:cacheprovider -q tests/python "$@"
