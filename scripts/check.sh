#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every build and check of the project, in one command:
#   scripts/check.sh [stage ...]   (default: every stage; the names are printed by a bad one)
# Before any stage starts, scripts/prerequisites.sh checks that the machine has what the
# stages need; when it lacks anything, it names the Debian packages and the line that
# installs them, and nothing is run (exit status 3).
#  - each compiler and build type that is shipped, built warning-free (warnings are errors)
#    and tested, because the routine's results are defined to the bit and only the tests
#    prove the bits; the Release build also runs QuarnelRun under valgrind's memcheck;
#  - the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#  - the Python package, installed offline into a scratch virtual environment with Debian's
#    interpreter, and its tests (bits held to the shared library of the `shared` preset);
#  - the tests of the bits on the other platforms: cross-built for AArch64, POWER, s390x
#    and RISC-V and run under qemu-user, built and run natively for 32-bit x86 and for
#    x86-64 with a 64-bit long double (scripts/check_platforms.sh, one stage per platform);
#  - the libFuzzer target for a bounded time (FUZZ_SECONDS, default 60) from the committed
#    seed corpus; any finding fails the run.
# A plain configure builds the library, QuarnelRun and the examples; the presets turn on what the checks need
# (CSVD_BUILD_TESTS in all, the benchmarks and memcheck in release, the fuzzer in fuzz), and
# each preset's tests include a plain configure that finds no test dependency.
#
# Each stage (a preset, the Python package, a platform, the fuzzer) builds in its own
# directory, so independent stages run at the same time: CHECK_STAGES at once (default: a
# third of the cores, at most 6 and at most the number of stages), each building and
# testing with CHECK_JOBS jobs (default: its share of the cores). The defaults count the
# available memory as cores too, at 1 GiB per compiler job. Each stage writes its whole output to build/logs/<stage>.log and prints one
# line when it ends: its name, pass or FAIL, and its time; a failing stage shows the tail of
# its log. Every stage runs whatever others do; the script fails at the end, naming the
# stages that failed.
set -euo pipefail
cd "$(dirname "$0")/.."

platforms=(aarch64 ppc64le s390x riscv64 i686 x86_64-long-double-64)
logs=build/logs

# --- What each stage does (each runs in its own process group, its output in its log) ---

run_preset() {
  local preset=$1
  cmake --preset "${preset}"
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
}

run_python() {
  CSVD_C_LIBRARY="${PWD}/build/shared/svd/libcsvd.so" scripts/check_python.sh
}

run_platform() {
  JOBS="${jobs}" scripts/check_platforms.sh "$1"
}

run_fuzz() {
  cmake --preset fuzz
  cmake --build --preset fuzz -j "${jobs}"
  fuzz_work=$(mktemp -d)   # not local: the stage's EXIT trap, after the function, removes it
  trap 'rm -rf "${fuzz_work}"' EXIT
  mkdir -p "${fuzz_work}/corpus"
  # New inputs go to the scratch directory; the committed corpus is only read. Any non-zero
  # exit (a finding, or a fuzzer that did not run) fails the stage.
  build/fuzz/tests/csvd_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="${fuzz_work}/" "${fuzz_work}/corpus" tests/fuzz/corpus
}

# --- The schedule ---

# Stage names in the order they start, the longest first: `shared` before all, since it and
# `python`, which needs its library, are the longest chain (1.5 and 2.5 minutes on 15 cores),
# then release and sanitize (3.5 each). Every name but python, fuzz and platform-* is a preset.
stages=(shared release sanitize debug clang-debug python clang-release portable relwithdebinfo fuzz)
for name in "${platforms[@]}"; do stages+=("platform-${name}"); done
declare -A needs=([python]=shared)

# Arguments name the stages to run (default: all); `python` alone uses the library of an
# earlier `shared` stage. `--stages` prints the names, one a line.
if [ "${1:-}" = --stages ]; then
  printf '%s\n' "${stages[@]}"
  exit 0
fi
if [ $# -gt 0 ]; then
  for name in "$@"; do
    [[ " ${stages[*]} " == *" ${name} "* ]] || { echo "unknown stage ${name} (known: ${stages[*]})" >&2; exit 2; }
  done
  stages=("$@")
fi

# What the stages need from the machine (scripts/packages.txt), checked before any starts:
# a missing command or package is named with the line that installs it (exit status 3),
# rather than failing its stage later with a build's message, or with none.
scripts/prerequisites.sh "${stages[@]}"

stage_command() {
  case "$1" in
    python) echo run_python ;;
    fuzz) echo run_fuzz ;;
    platform-*) echo "run_platform ${1#platform-}" ;;
    *) echo "run_preset $1" ;;
  esac
}

cores=$(nproc)
memory_gib=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
budget=$(( cores < memory_gib ? cores : memory_gib ))
[ "${budget}" -ge 1 ] || budget=1
at_once=${CHECK_STAGES:-$(( budget / 3 < 1 ? 1 : (budget / 3 > 6 ? 6 : budget / 3) ))}
[[ "${at_once}" =~ ^[1-9][0-9]*$ ]] || { echo "CHECK_STAGES must be a positive integer" >&2; exit 2; }
[ "${at_once}" -le "${#stages[@]}" ] || at_once=${#stages[@]}
jobs=${CHECK_JOBS:-$(( budget / at_once < 1 ? 1 : budget / at_once ))}
[[ "${jobs}" =~ ^[1-9][0-9]*$ ]] || { echo "CHECK_JOBS must be a positive integer" >&2; exit 2; }
# libFuzzer reads a bad time as 0, which means no limit.
[[ "${FUZZ_SECONDS:-60}" =~ ^[1-9][0-9]*$ ]] || { echo "FUZZ_SECONDS must be a positive integer" >&2; exit 2; }

mkdir -p "${logs}"   # each stage's log is replaced when it runs; the others' stay
echo "scripts/check.sh: ${#stages[@]} stages, ${at_once} at a time with ${jobs} jobs each; logs in ${logs}/"

# Background stages get their own process groups (job control), so that each can be stopped
# as a whole and none inherits the SIGINT a script's background job otherwise ignores.
set -m
declare -A running=()   # pid -> stage
declare -A started=()   # stage -> start time (s)
declare -A result=()    # stage -> pass | FAIL | skipped
failed=()
start_time=${SECONDS}

stop_running() {
  local pid
  for pid in "${!running[@]}"; do kill -TERM -- "-${pid}" 2>/dev/null || true; done
}
trap 'stop_running' EXIT
trap 'echo "interrupted: stopping the running stages" >&2; exit 130' INT TERM

start_stage() {
  local name=$1
  started[${name}]=${SECONDS}
  # shellcheck disable=SC2046 # the command is a function name and its arguments
  ( set -euo pipefail; $(stage_command "${name}") ) >"${logs}/${name}.log" 2>&1 </dev/null &
  running[$!]=${name}
}

report_stage() {
  local name=$1 status=$2
  local seconds=$(( SECONDS - ${started[${name}]:-${SECONDS}} ))
  if [ "${status}" = pass ]; then
    printf '%-30s pass %6d s\n' "${name}" "${seconds}"
    return
  fi
  failed+=("${name}")
  if [ "${status}" = skipped ]; then
    printf '%-30s FAIL %6s    (not run: needs %s)\n' "${name}" - "${needs[${name}]}"
    return
  fi
  printf '%-30s FAIL %6d s  (%s; its last lines follow)\n' "${name}" "${seconds}" "${logs}/${name}.log"
  tail -n 40 "${logs}/${name}.log" | sed 's/^/    | /'
}

selected() { [[ " ${stages[*]} " == *" $1 "* ]]; }

# The first waiting stage whose prerequisite has passed (or is not among the stages run);
# prints nothing when no stage can start now.
next_stage() {
  local name need
  for name in "${stages[@]}"; do
    [ -z "${result[${name}]+set}" ] && [ -z "${started[${name}]+set}" ] || continue
    need=${needs[${name}]:-}
    if [ -z "${need}" ] || ! selected "${need}" || [ "${result[${need}]:-}" = pass ]; then
      echo "${name}"
      return
    fi
  done
}

# A stage whose prerequisite failed is reported as failed, not run.
skip_blocked_stages() {
  local name need
  for name in "${stages[@]}"; do
    need=${needs[${name}]:-}
    if [ -n "${need}" ] && [ -z "${result[${name}]+set}" ] && [ -n "${result[${need}]:-}" ] \
       && [ "${result[${need}]}" != pass ]; then
      result[${name}]=skipped
      report_stage "${name}" skipped
    fi
  done
}

while :; do
  skip_blocked_stages
  while [ "${#running[@]}" -lt "${at_once}" ]; do
    name=$(next_stage)
    [ -n "${name}" ] || break
    start_stage "${name}"
  done
  [ "${#running[@]}" -gt 0 ] || break
  status=0
  wait -n -p finished "${!running[@]}" || status=$?
  name=${running[${finished}]}
  unset "running[${finished}]"
  if [ "${status}" -eq 0 ]; then result[${name}]=pass; else result[${name}]=FAIL; fi
  report_stage "${name}" "${result[${name}]}"
done

elapsed=$(( SECONDS - start_time ))
time_text="$(( elapsed / 60 )) min $(( elapsed % 60 )) s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${#failed[@]} of ${#stages[@]} stages (${failed[*]}) in ${time_text}; logs in ${logs}/" >&2
  exit 1
fi
echo "All ${#stages[@]} stages passed in ${time_text}: ${stages[*]}"
