#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks once, repetitions interleaved, and prints
#  - for every shape and mode the median time per call of CSVD and each peer, and the ratio
#    peer/CSVD (above 1: CSVD is faster);
#  - for every shape and mode the time per matrix of CSVDBatch, for a batch of one pool (64
#    matrices) and for one that leaves the caches, beside the single call and the fastest
#    peer, with the ratios fastest peer / CSVDBatch and CSVD / CSVDBatch (above 1: the
#    batch is faster);
#  - instruction counts per call at 5x5 from callgrind, which repeat where times do not;
#  - the throughput of one large batch split over 1 .. N threads (N: the cores this process
#    may use), with the speed-up over one thread.
#   bench/run.sh [--tables | --scaling] [build-dir]
# (default: both parts, build/release, configured by `cmake --preset release`)
set -euo pipefail
part=all
case "${1:-}" in
  --tables) part=tables; shift ;;
  --scaling) part=scaling; shift ;;
esac
build=${1:-build/release}
export OPENBLAS_NUM_THREADS=1  # one call is one thread for every peer
out=$(mktemp)
scaling=$(mktemp)
trap 'rm -f "${out}" "${scaling}" callgrind.out.count.*' EXIT
python=/usr/bin/python3

if [ "${part}" != scaling ]; then
"${build}/bench/bench_svd" --benchmark_repetitions="${REPETITIONS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${MIN_TIME:-0.05}" --benchmark_format=json --benchmark_out="${out}" >/dev/null

"${python}" - "${out}" <<'PY'
import json, sys, statistics, collections
US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
runs = json.load(open(sys.argv[1]))["benchmarks"]
times, sizes = collections.defaultdict(list), {}
for r in runs:
    if r.get("run_type") == "iteration" and "error_occurred" not in r:
        # microseconds per matrix: a batch's time is divided by its size
        per = r.get("matrices", 1.0)
        times[r["run_name"]].append(r["real_time"] * US[r["time_unit"]] / per)
        sizes[r["run_name"]] = int(per)
med = {k: statistics.median(v) for k, v in times.items()}
ours = ("CSVD/", "CSVDBatch/", "CSVDBatchLarge/")
peers = sorted({k.split("/")[0] for k in med if not k.startswith(ours)})
shapes = ["2x2", "3x3", "4x4", "5x5", "5x4", "6x6", "8x8", "8x4", "16x8", "64x8"]

def fastest_peer(mode, s):
    found = [(med[f"{p}/{mode}/{s}"], p) for p in peers if f"{p}/{mode}/{s}" in med]
    return min(found) if found else (None, "-")

for mode, title in (("UV", "U and V"), ("S", "singular values only")):
    print(f"\n{title}: median us per call (ratio peer/CSVD)")
    print("| shape | CSVD | " + " | ".join(peers) + " | fastest peer / CSVD |")
    print("|---" * (len(peers) + 3) + "|")
    for s in shapes:
        single = med.get(f"CSVD/{mode}/{s}")
        if single is None:
            continue
        cells = []
        for p in peers:
            t = med.get(f"{p}/{mode}/{s}")
            cells.append("-" if t is None else f"{t:.2f} ({t / single:.2f})")
        best, _ = fastest_peer(mode, s)
        print(f"| {s} | {single:.2f} | " + " | ".join(cells) + f" | {'-' if best is None else f'{best / single:.2f}'} |")

def ratio(x, y):
    return "-" if x is None or y is None else f"{x / y:.2f}"

for mode, title in (("UV", "U and V"), ("S", "singular values only")):
    print(f"\n{title}: CSVDBatch, median us per matrix (batch of 64; large batch, its size)")
    print("| shape | CSVD | batch 64 | large batch | fastest peer | peer / batch 64 | peer / large | CSVD / batch 64 | CSVD / large |")
    print("|---" * 9 + "|")
    for s in shapes:
        single = med.get(f"CSVD/{mode}/{s}")
        small = med.get(f"CSVDBatch/{mode}/{s}")
        large = med.get(f"CSVDBatchLarge/{mode}/{s}")
        if small is None and large is None:
            continue
        best, who = fastest_peer(mode, s)
        large_cell = "-" if large is None else f"{large:.2f} ({sizes[f'CSVDBatchLarge/{mode}/{s}']})"
        print(f"| {s} | {'-' if single is None else f'{single:.2f}'} | {'-' if small is None else f'{small:.2f}'} | "
              f"{large_cell} | {'-' if best is None else f'{best:.2f} {who}'} | {ratio(best, small)} | "
              f"{ratio(best, large)} | {ratio(single, small)} | {ratio(single, large)} |")
PY
fi

if [ "${part}" != scaling ] && command -v valgrind >/dev/null; then
  echo
  echo "instructions per call at 5x5 (callgrind; per matrix for CSVDBatch)"
  for peer in CSVD CSVDBatch Eigen_JacobiSVD_fixed refLAPACK_cgesvd OpenBLAS_cgesvd; do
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

if [ "${part}" != tables ]; then
"${build}/bench/bench_batch_threads" --benchmark_repetitions="${SCALING_REPETITIONS:-3}" \
  --benchmark_min_time="${MIN_TIME:-0.05}" --benchmark_format=json --benchmark_out="${scaling}" >/dev/null

"${python}" - "${scaling}" <<'PY'
import json, sys, statistics, collections
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = collections.defaultdict(list)
for r in runs:
    if r.get("run_type") == "iteration" and "error_occurred" not in r:
        _, mode, shape, threads, _ = r["run_name"].split("/")
        rate[(mode, shape, int(threads))].append(r["items_per_second"])
med = {k: statistics.median(v) for k, v in rate.items()}
print("\nthread scaling of one large batch (CSVDBatch, U and V): matrices per second (speed-up over 1 thread)")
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
