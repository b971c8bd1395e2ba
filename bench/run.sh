#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmark once, repetitions interleaved, and prints for every shape and mode the
# median time per call of each routine and the ratio peer/CSVD (above 1: CSVD is faster);
# then instruction counts per call at 5x5 from callgrind, which repeat where times do not.
#   bench/run.sh [build-dir]      (default build/release, configured by `cmake --preset release`)
set -euo pipefail
build=${1:-build/release}
export OPENBLAS_NUM_THREADS=1  # one call is one thread for every peer
out=$(mktemp)
trap 'rm -f "${out}" callgrind.out.count.*' EXIT

"${build}/bench/bench_svd" --benchmark_repetitions="${REPETITIONS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${MIN_TIME:-0.05}" --benchmark_format=json --benchmark_out="${out}" >/dev/null

python3 - "${out}" <<'PY'
import json, sys, statistics, collections
runs = json.load(open(sys.argv[1]))["benchmarks"]
times = collections.defaultdict(list)
for r in runs:
    if r.get("run_type") == "iteration" and "error_occurred" not in r:
        times[r["run_name"]].append(r["real_time"])
med = {k: statistics.median(v) / 1000.0 for k, v in times.items()}  # microseconds
peers = sorted({k.split("/")[0] for k in med if not k.startswith("CSVD/")})
shapes = ["2x2", "3x3", "4x4", "5x5", "5x4", "6x6", "8x8", "8x4", "16x8", "64x8"]
for mode, title in (("UV", "U and V"), ("S", "singular values only")):
    print(f"\n{title}: median us per call (ratio peer/CSVD)")
    print("| shape | CSVD | " + " | ".join(peers) + " | fastest peer / CSVD |")
    print("|---" * (len(peers) + 3) + "|")
    for s in shapes:
        ours = med.get(f"CSVD/{mode}/{s}")
        if ours is None:
            continue
        cells, best = [], None
        for p in peers:
            t = med.get(f"{p}/{mode}/{s}")
            if t is None:
                cells.append("-")
                continue
            cells.append(f"{t:.2f} ({t / ours:.2f})")
            best = t if best is None else min(best, t)
        print(f"| {s} | {ours:.2f} | " + " | ".join(cells) + f" | {best / ours:.2f} |")
PY

if command -v valgrind >/dev/null; then
  echo
  echo "instructions per call at 5x5 (callgrind)"
  for peer in CSVD Eigen_JacobiSVD_fixed refLAPACK_cgesvd OpenBLAS_cgesvd; do
    line="${peer}:"
    for mode in UV S; do
      counts=()
      for calls in 100 200; do
        valgrind --tool=callgrind --callgrind-out-file=callgrind.out.count.${calls} \
          "${build}/bench/count_calls" "${peer}" "${mode}" 5 5 "${calls}" >/dev/null 2>&1 || { counts=(); break; }
        counts+=("$(grep -E '^summary:' callgrind.out.count.${calls} | awk '{print $2}')")
      done
      if [ "${#counts[@]}" -eq 2 ]; then
        line+=" ${mode} $(( (counts[1] - counts[0]) / 100 ))"
      else
        line+=" ${mode} -"
      fi
    done
    echo "${line}"
  done
fi
