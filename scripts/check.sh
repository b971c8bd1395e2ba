#!/usr/bin/env bash
# Every build and check of the project, in one command: each compiler and build type that
# is shipped is configured, built warning-free (warnings are errors) and tested, because
# the routine's results are defined to the bit and only the tests prove the bits.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=(release debug relwithdebinfo clang-release clang-debug)

for preset in "${presets[@]}"; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  ctest --preset "${preset}"
done
echo "All builds and tests passed: ${presets[*]}"
