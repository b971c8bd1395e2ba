#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per matrix from callgrind, which repeat exactly where times do not: for each
# shape, CSVDBatch on a batch of 64 matrices and a loop of 64 CSVD calls, both modes where
# asked. Each count is the difference between runs of 128 and 64 matrices (count_calls),
# divided by 64, so that start-up, the inputs' set-up and the first call's cold misses drop
# out.
# Prints the table and makes it the section "instructions" of docs/benchmark-results.md, or
# "instructions-portable" for the build of the portable preset (--no-write: print only).
#   bench/count_instructions.sh [--no-write] [build-dir]   (default build/release)
set -euo pipefail
write=yes
if [ "${1:-}" = --no-write ]; then write=; shift; fi
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
section=instructions
if [ "$(basename "${build}")" = portable ]; then section=instructions-portable; fi
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

count() {  # routine mode m n calls -> total instructions
  valgrind --tool=callgrind --callgrind-out-file="${work}/out" \
    "${build}/bench/count_calls" "$1" "$2" "$3" "$4" "$5" >/dev/null 2>&1
  grep -E '^summary:' "${work}/out" | awk '{print $2}'
}

per_matrix() {  # routine mode m n
  local a b
  a=$(count "$1" "$2" "$3" "$4" 64)
  b=$(count "$1" "$2" "$3" "$4" 128)
  echo $(( (b - a) / 64 ))
}

table() {
  echo "Instructions per matrix (callgrind, the difference between 128 and 64 matrices over 64) of ${build}:"
  if [ "${section}" = instructions ]; then
    echo "valgrind offers no AVX-512, so the library runs its AVX2 level here"
  else
    echo "the portable arithmetic, the batch in its portable lanes"
  fi
  echo
  echo "| shape | mode | CSVDBatch | loop of CSVD |"
  echo "|---|---|---|---|"
  for case in "2 2 UV" "4 4 UV" "5 5 S" "8 8 UV" "64 8 UV" "5 5 UV" "8 8 S" "64 8 S"; do
    set -- ${case}
    echo "| $1x$2 | $3 | $(per_matrix CSVDBatch "$3" "$1" "$2") | $(per_matrix CSVD "$3" "$1" "$2") |"
  done
}

text=$(table)
printf '%s\n' "${text}"
if [ -n "${write}" ]; then printf '%s\n' "${text}" | /usr/bin/python3 "${here}/results_page.py" "${section}"; fi
