#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks once and writes their tables into docs/benchmark-results.md (and the
# README's summary), which hold the figures of the last run:
#  - bench/levels.py: CSVD, CSVDBatch (a batch of one pool of 64 matrices and one that leaves
#    the caches) and each peer, at every instruction level the processor has, in child
#    processes of bench_svd that alternate between the levels; medians, the ratios fastest
#    peer / ours per level and mode, each level's factor over AVX2, the batch over a loop of
#    CSVD, and the chart docs/benchmark-ratios.svg;
#  - instruction counts per call at 5x5 from callgrind, which repeat where times do not;
#  - the throughput of one large batch split over 1 .. N threads (N: the cores this process
#    may use), with the speed-up over one thread.
#   bench/run.sh [--tables | --scaling] [--no-write] [build-dir]
# (default: every part, build/release, configured by `cmake --preset release`; --no-write
# prints the tables and leaves the pages)
set -euo pipefail
part=all
write=
while [ $# -gt 0 ]; do
  case "$1" in
    --tables) part=tables; shift ;;
    --scaling) part=scaling; shift ;;
    --no-write) write=--no-write; shift ;;
    *) break ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
export OPENBLAS_NUM_THREADS=1  # one call is one thread for every peer
scaling=$(mktemp)
trap 'rm -f "${scaling}" callgrind.out.count.*' EXIT
python=/usr/bin/python3

if [ "${part}" != scaling ]; then
  "${python}" "${here}/levels.py" --build "${build}" ${write}
fi

# Prints standard input and makes it section $1 of the results page (unless --no-write).
publish() {
  local text
  text=$(cat)
  printf '\n%s\n' "${text}"
  if [ -z "${write}" ]; then printf '%s\n' "${text}" | "${python}" "${here}/results_page.py" "$1"; fi
}

calls_5x5() {  # routine mode -> instructions per call, or - when it cannot be counted
  local counts=() calls
  for calls in 100 200; do
    valgrind --tool=callgrind --callgrind-out-file=callgrind.out.count.${calls} \
      "${build}/bench/count_calls" "$1" "$2" 5 5 "${calls}" >/dev/null 2>&1 || { echo -; return; }
    counts+=("$(grep -E '^summary:' callgrind.out.count.${calls} | awk '{print $2}')")
  done
  echo $(( (counts[1] - counts[0]) / 100 ))
}

if [ "${part}" != scaling ] && command -v valgrind >/dev/null; then
  {
    echo "Instructions per call at 5x5 (callgrind, the difference between 200 and 100 calls; per matrix"
    echo "for CSVDBatch; valgrind offers no AVX-512, so ours run at the AVX2 level)"
    echo
    echo "| routine | U and V | s only |"
    echo "|---|---|---|"
    for peer in CSVD CSVDBatch Eigen_JacobiSVD_fixed refLAPACK_cgesvd OpenBLAS_cgesvd; do
      echo "| ${peer} | $(calls_5x5 "${peer}" UV) | $(calls_5x5 "${peer}" S) |"
    done
  } | publish calls-5x5
fi

if [ "${part}" != tables ]; then
"${build}/bench/bench_batch_threads" --benchmark_repetitions="${SCALING_REPETITIONS:-3}" \
  --benchmark_min_time="${MIN_TIME:-0.05}" --benchmark_format=json --benchmark_out="${scaling}" >/dev/null

"${python}" - "${scaling}" <<'PY' | publish threads
import collections, json, os, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = collections.defaultdict(list)
for r in runs:
    if r.get("run_type") == "iteration" and "error_occurred" not in r:
        _, mode, shape, threads, _ = r["run_name"].split("/")
        rate[(mode, shape, int(threads))].append(r["items_per_second"])
med = {k: statistics.median(v) for k, v in rate.items()}
print("Thread scaling of one large batch (CSVDBatch, U and V, default level; the process may use "
      f"{len(os.sched_getaffinity(0))} CPUs): matrices per second (speed-up over 1 thread)\n")
shapes = sorted({(m, s) for m, s, _ in med}, key=lambda x: int(x[1].split("x")[0]) * 100 + int(x[1].split("x")[1]))
counts = sorted({t for _, _, t in med})
print("| threads | " + " | ".join(s for _, s in shapes) + " |")
print("|---" * (len(shapes) + 1) + "|")
for t in counts:
    cells = []
    for m, s in shapes:
        x, one = med.get((m, s, t)), med.get((m, s, 1))
        cells.append("-" if x is None else f"{x / 1e3:.0f} k/s ({x / one:.2f})")
    print(f"| {t} | " + " | ".join(cells) + " |")
PY
fi
