#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every build and check of the project, in one command:
#  - each compiler and build type that is shipped, built warning-free (warnings are errors)
#    and tested, because the routine's results are defined to the bit and only the tests
#    prove the bits; the Release build also runs QuarnelRun under valgrind's memcheck;
#  - the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#  - the Python package, installed offline into a scratch virtual environment with Debian's
#    interpreter, and its tests (bits held to the shared library of the `shared` preset);
#  - the tests of the bits on the other platforms: cross-built for AArch64, POWER, s390x
#    and RISC-V and run under qemu-user, built and run natively for 32-bit x86 and for
#    x86-64 with a 64-bit long double (scripts/check_platforms.sh);
#  - the libFuzzer target for a bounded time (FUZZ_SECONDS, default 60) from the committed
#    seed corpus; any finding fails the run.
# A plain configure builds the library, QuarnelRun and the examples; the presets turn on what the checks need
# (CSVD_BUILD_TESTS in all, the benchmarks and memcheck in release, the fuzzer in fuzz), and
# each preset's tests include a plain configure that finds no test dependency.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=(release debug relwithdebinfo clang-release clang-debug shared portable sanitize)

for preset in "${presets[@]}"; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  ctest --preset "${preset}"
done

CSVD_C_LIBRARY="${PWD}/build/shared/svd/libcsvd.so" scripts/check_python.sh

scripts/check_platforms.sh

echo "=== fuzz ==="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
mkdir -p "${work}/corpus"
trap 'rm -rf "${work}"' EXIT
# New inputs go to the scratch directory; the committed corpus is only read. Any non-zero
# exit (a finding, or a fuzzer that did not run) fails the check.
status=0
build/fuzz/tests/csvd_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="${work}/" "${work}/corpus" tests/fuzz/corpus >"${work}/log" 2>&1 || status=$?
grep -E 'stat::number_of_executed_units|Done|finding|ERROR|SUMMARY' "${work}/log" || true
if [ "${status}" -ne 0 ]; then
  tail -n 40 "${work}/log" >&2
  echo "The fuzzer failed (exit ${status}): see above" >&2
  exit 1
fi

echo "All builds and tests passed: ${presets[*]} python platforms fuzz"
