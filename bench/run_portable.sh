#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The portable arithmetic against the normal build, in one run with the repetitions
# interleaved: median time per matrix of CSVD and of a batch of 64, both builds, the
# ratios portable / normal, the operations per matrix in the software extended format, and
# the portable build's batch (its portable lanes) over its loop of CSVD.
# Prints the tables and makes them the section "portable" of docs/benchmark-results.md
# (--no-write: print only).
#   bench/run_portable.sh [--no-write] [build-dir]   (default build/release, `cmake --preset release`)
set -euo pipefail
write=yes
if [ "${1:-}" = --no-write ]; then write=; shift; fi
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
text=$(mktemp)
trap 'rm -f "${out}" "${text}"' EXIT
"${build}/bench/bench_portable" --benchmark_repetitions="${REPETITIONS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${MIN_TIME:-0.05}" --benchmark_format=json --benchmark_out="${out}" >/dev/null
/usr/bin/python3 - "${out}" <<'PY' | tee "${text}"
import json, sys, statistics, collections
US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
runs = json.load(open(sys.argv[1]))["benchmarks"]
times, ops = collections.defaultdict(list), {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    per = r.get("matrices", r.get("operations", 1.0))
    times[r["run_name"]].append(r["real_time"] * US[r["time_unit"]] / per)
    if "extended_ops" in r:
        ops[r["run_name"]] = r["extended_ops"]
med = {k: statistics.median(v) for k, v in times.items()}
shapes = ["2x2", "3x3", "4x4", "5x5", "5x4", "6x6", "8x8", "8x4", "16x8", "64x8"]
for mode, title in (("UV", "U and V"), ("S", "singular values only")):
    print(f"\n{title}: median µs per matrix; portable / normal; operations per matrix in the software format; "
          "the portable build's batch over its loop of CSVD\n")
    print("| shape | CSVD | portable | ratio | ext. ops | batch | portable batch | ratio | ext. ops | portable CSVD / batch |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for s in shapes:
        c, cp = med[f"CSVD/{mode}/{s}"], med[f"CSVDportable/{mode}/{s}"]
        b, bp = med[f"CSVDBatch/{mode}/{s}"], med[f"CSVDBatchportable/{mode}/{s}"]
        print(f"| {s} | {c:.2f} | {cp:.2f} | {cp / c:.2f} | {ops[f'CSVDportable/{mode}/{s}']:.1f} | "
              f"{b:.2f} | {bp:.2f} | {bp / b:.2f} | {ops[f'CSVDBatchportable/{mode}/{s}']:.1f} | {cp / bp:.2f} |")
print(f"\none operation of the software format: {med['ExtendedOperations'] * 1e3:.1f} ns")
PY
if [ -n "${write}" ]; then /usr/bin/python3 "${here}/results_page.py" portable <"${text}"; fi
