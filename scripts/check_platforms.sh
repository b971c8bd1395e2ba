#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bits on every platform the library builds on: each configuration below is built
# (Release, warnings as errors, statically linked) with the tests of the bits only
# (the digest of every output bit, single calls and batches; the fast path against the
# wide arithmetic; the software extended format against the x87 where there is one; both
# reports of QuarnelRun) and runs them: natively for 32-bit x86 and for x86-64 with a
# 64-bit long double, under qemu-user for the others.
#   scripts/check_platforms.sh [configuration ...]   (default: all)
# Needs Debian's cross compilers (g++-aarch64-linux-gnu, g++-powerpc64le-linux-gnu,
# g++-s390x-linux-gnu, g++-riscv64-linux-gnu, g++-i686-linux-gnu), qemu-user-static and
# libgtest-dev (GoogleTest's sources, built here with each compiler).
set -euo pipefail
cd "$(dirname "$0")/.."

# name: compiler prefix, CMAKE_SYSTEM_PROCESSOR, emulator, extra compiler flags
declare -A prefix=([aarch64]=aarch64-linux-gnu- [ppc64le]=powerpc64le-linux-gnu- [s390x]=s390x-linux-gnu-
                   [riscv64]=riscv64-linux-gnu- [i686]=i686-linux-gnu- [x86_64-long-double-64]="")
declare -A processor=([aarch64]=aarch64 [ppc64le]=ppc64le [s390x]=s390x [riscv64]=riscv64 [i686]=i686
                      [x86_64-long-double-64]=x86_64)
declare -A emulator=([aarch64]=qemu-aarch64-static [ppc64le]=qemu-ppc64le-static [s390x]=qemu-s390x-static
                     [riscv64]=qemu-riscv64-static [i686]="" [x86_64-long-double-64]="")
declare -A flags=([x86_64-long-double-64]=-mlong-double-64)
all=(aarch64 ppc64le s390x riscv64 i686 x86_64-long-double-64)
configurations=("$@")
[ ${#configurations[@]} -gt 0 ] || configurations=("${all[@]}")

# The static links draw one linker warning per test program: GoogleTest can stream its
# results to a socket (--gtest_stream_result_to, which these runs never use), and glibc's
# static getaddrinfo warns that it needs the shared libraries of the glibc that linked it at
# run time. The note is about a code path that never runs here, so the build's output drops
# exactly that warning and the line naming GoogleTest's function before it; every other line,
# warning or error, stays.
without_getaddrinfo_note() {
  awk '
    /libgtest[.]a[(]gtest-all[.]cc[.]o[)]: in function .*StreamingListener.*MakeConnection/ { held = $0; next }
    /warning: Using .getaddrinfo. in statically linked applications/ { held = ""; next }
    { if (held != "") print held; held = ""; print }
    END { if (held != "") print held }'
}

for name in "${configurations[@]}"; do
  [ -n "${processor[${name}]+set}" ] || { echo "unknown configuration ${name} (known: ${all[*]})" >&2; exit 2; }
done
# The cross compilers and emulators, each named with its package when missing (they are the
# stages platform-NAME of scripts/check.sh).
scripts/prerequisites.sh "${configurations[@]/#/platform-}"

for name in "${configurations[@]}"; do
  echo "=== platform ${name} ==="
  build="build/platform-${name}"
  options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
           -DCMAKE_C_COMPILER="${prefix[${name}]}gcc" -DCMAKE_CXX_COMPILER="${prefix[${name}]}g++"
           -DCMAKE_C_FLAGS="${flags[${name}]:-}" -DCMAKE_CXX_FLAGS="${flags[${name}]:-}"
           -DCMAKE_EXE_LINKER_FLAGS=-static
           -DCSVD_BUILD_TESTS=ON -DCSVD_BIT_TESTS_ONLY=ON -DCSVD_BUILD_EXAMPLES=OFF -DCSVD_INSTALL=OFF)
  if [ -n "${emulator[${name}]}" ]; then
    options+=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="${processor[${name}]}"
              -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v "${emulator[${name}]}")")
  fi
  cmake -S . -B "${build}" "${options[@]}" >/dev/null
  cmake --build "${build}" -j "${JOBS:-2}" 2>&1 | without_getaddrinfo_note
  ctest --test-dir "${build}" --output-on-failure -j "${JOBS:-2}" --no-tests=error
done
echo "All platforms passed: ${configurations[*]}"
