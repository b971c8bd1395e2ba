# SPDX-License-Identifier: MIT
"""Benchmark of the Python package: csvd.svd against numpy.linalg.svd, in one run.

  .venv/bin/python bench/bench_python.py [--repeats 7] [--scale 1.0] [--no-dask]

Prints, per matrix, one thread, the median time of each over interleaved repetitions on the
same complex64 stack and the ratio numpy/csvd (above 1: csvd is faster), with U and V (full
up to 8x8, thin for 16x8 and 64x8) and for singular values only; the same against
torch.linalg.svd where Debian's python3-torch is installed (skipped with a message
otherwise); the fast routine (exact=False) beside the exact one and numpy; then pinv, cond and
matrix_rank against numpy's on a (10,000, 4, 4) stack; then the time per matrix of
csvd.svd as `workers` grows to the cores this process may use; then a Dask LocalCluster's
time per matrix on a large stack beside the in-process call. A benchmark, never a test.
The tables also go into docs/benchmark-results.md, and a line of the ratios into the
README's summary (--no-write: output only).
"""
import argparse
import contextlib
import io
import os
import statistics
import sys
import time

# One thread for numpy's LAPACK, as for csvd.svd with workers=1. Set before numpy loads.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import csvd  # noqa: E402
import results_page  # noqa: E402

# (M, N, full_matrices) and the stack size at scale 1, about 0.1 s per numpy call.
SHAPES = [(2, 2, True, 40000), (3, 3, True, 20000), (4, 4, True, 20000), (5, 5, True, 15000), (5, 4, True, 20000),
          (6, 6, True, 10000), (8, 8, True, 8000), (8, 4, True, 15000), (16, 8, False, 5000), (64, 8, False, 3000)]


def random_stack(rng, count, m, n):
    return (rng.standard_normal((count, m, n)) + 1j * rng.standard_normal((count, m, n))).astype(np.complex64)


def median_seconds_per_matrix(calls, count, repeats):
    """Median time of each callable over `repeats` rounds, the callables interleaved."""
    times = [[] for _ in calls]
    for _ in range(repeats):
        for t, call in zip(times, calls):
            start = time.perf_counter()
            call()
            t.append(time.perf_counter() - start)
    return [statistics.median(t) / count for t in times]


def compare_with_numpy(rng, repeats, scale):
    print("Per matrix, one thread, complex64: median µs (numpy / csvd; above 1, csvd is faster)\n")
    print("| shape | U, V | numpy | csvd | numpy/csvd | S only: numpy | csvd | numpy/csvd |")
    print("|---|---|---|---|---|---|---|---|")
    rows = []
    for m, n, full, count in SHAPES:
        count = max(100, int(count * scale))
        a = random_stack(rng, count, m, n)
        calls = [lambda: np.linalg.svd(a, full_matrices=full), lambda: csvd.svd(a, full_matrices=full),
                 lambda: np.linalg.svd(a, compute_uv=False), lambda: csvd.svd(a, compute_uv=False)]
        np_uv, cs_uv, np_s, cs_s = (t * 1e6 for t in median_seconds_per_matrix(calls, count, repeats))
        print(f"| {m}x{n} | {'full' if full else 'thin'} | {np_uv:.2f} | {cs_uv:.3f} | {np_uv / cs_uv:.1f} "
              f"| {np_s:.2f} | {cs_s:.3f} | {np_s / cs_s:.1f} |")
        rows.append((f"{m}x{n}", np_uv / cs_uv, np_s / cs_s))
    return rows


def torch_or_none():
    """torch with one thread, as csvd.svd with workers=1, or None where it is not installed."""
    try:
        import torch
    except ImportError:
        return None
    torch.set_num_threads(1)
    return torch


def compare_with_torch(rng, repeats, scale):
    """csvd.svd against torch.linalg.svd (Debian's python3-torch) on the same complex64 stacks,
    one thread each; skipped with a message where torch is not installed."""
    torch = torch_or_none()
    if torch is None:
        print("\ntorch is not installed (Debian's python3-torch): its comparison is skipped")
        return
    print(f"\nPer matrix, one thread, complex64, torch {torch.__version__}: median µs (torch / csvd)\n")
    print("| shape | U, V | torch | csvd | torch/csvd | S only: torch | csvd | torch/csvd |")
    print("|---|---|---|---|---|---|---|---|")
    for m, n, full, count in SHAPES:
        count = max(100, int(count * scale))
        a = random_stack(rng, count, m, n)
        t = torch.from_numpy(a)
        calls = [lambda: torch.linalg.svd(t, full_matrices=full), lambda: csvd.svd(a, full_matrices=full),
                 lambda: torch.linalg.svdvals(t), lambda: csvd.svd(a, compute_uv=False)]
        to_uv, cs_uv, to_s, cs_s = (x * 1e6 for x in median_seconds_per_matrix(calls, count, repeats))
        print(f"| {m}x{n} | {'full' if full else 'thin'} | {to_uv:.2f} | {cs_uv:.3f} | {to_uv / cs_uv:.1f} "
              f"| {to_s:.2f} | {cs_s:.3f} | {to_s / cs_s:.1f} |")


def fast_against_exact(rng, repeats, scale):
    """csvd.svd(exact=False), the float-accurate routine, beside the exact one and numpy."""
    print("\nThe fast routine, per matrix, one thread, complex64: median µs (numpy / fast)\n")
    print("| shape | U, V | numpy | csvd | csvd, exact=False | numpy/fast | csvd/fast |")
    print("|---|---|---|---|---|---|---|")
    for m, n, full, count in SHAPES:
        count = max(100, int(count * scale))
        a = random_stack(rng, count, m, n)
        calls = [lambda: np.linalg.svd(a, full_matrices=full), lambda: csvd.svd(a, full_matrices=full),
                 lambda: csvd.svd(a, full_matrices=full, exact=False)]
        np_t, exact_t, fast_t = (x * 1e6 for x in median_seconds_per_matrix(calls, count, repeats))
        print(f"| {m}x{n} | {'full' if full else 'thin'} | {np_t:.2f} | {exact_t:.3f} | {fast_t:.3f} "
              f"| {np_t / fast_t:.1f} | {exact_t / fast_t:.1f} |")


def derived_against_numpy(rng, repeats, scale):
    """csvd.pinv, cond and matrix_rank against numpy's on one (10,000, 4, 4) complex64 stack,
    csvd with one thread and with every core (numpy's LAPACK calls are one per matrix)."""
    count = max(100, int(10000 * scale))
    a = random_stack(rng, count, 4, 4)
    rows = [("pinv", np.linalg.pinv, csvd.pinv), ("cond", np.linalg.cond, csvd.cond),
            ("matrix_rank", np.linalg.matrix_rank, csvd.matrix_rank)]
    calls = []
    for _, numpy_call, csvd_call in rows:
        calls += [lambda f=numpy_call: f(a), lambda f=csvd_call: f(a), lambda f=csvd_call: f(a, workers=-1)]
    times = median_seconds_per_matrix(calls, count, repeats)
    cores = len(os.sched_getaffinity(0))
    print(f"\nFunctions of the SVD, {count} matrices 4x4 complex64: median µs per matrix\n")
    print(f"| function | numpy | csvd, 1 thread | numpy/csvd | csvd, workers=-1 ({cores}) | numpy/csvd |")
    print("|---|---|---|---|---|---|")
    for (name, _, _), numpy_t, one_t, all_t in zip(rows, times[0::3], times[1::3], times[2::3]):
        print(f"| {name} | {numpy_t * 1e6:.2f} | {one_t * 1e6:.3f} | {numpy_t / one_t:.1f} "
              f"| {all_t * 1e6:.3f} | {numpy_t / all_t:.1f} |")


def worker_counts(cores):
    counts, w = [], 1
    while w < cores:
        counts.append(w)
        w *= 2
    return counts + [cores]


def scaling_with_workers(rng, repeats, scale):
    cores = len(os.sched_getaffinity(0))
    count = max(1000, int(400000 * scale))
    a = random_stack(rng, count, 4, 4)
    counts = worker_counts(cores)
    calls = [lambda w=w: csvd.svd(a, workers=w) for w in counts]
    times = median_seconds_per_matrix(calls, count, repeats)
    print(f"\ncsvd.svd with workers, {count} matrices 4x4, full U and V ({cores} cores in the affinity mask)\n")
    print("| workers | µs per matrix | speed-up |")
    print("|---|---|---|")
    for w, t in zip(counts, times):
        print(f"| {w} | {t * 1e6:.3f} | {times[0] / t:.2f} |")


def dask_cluster(rng, n_workers, scale):
    import dask.array as da
    import distributed

    count, chunks = max(16000, int(2_000_000 * scale)), 16
    chunk = count // chunks
    count = chunk * chunks
    a = random_stack(rng, count, 4, 4)
    start = time.perf_counter()
    csvd.svd(a)
    in_process = (time.perf_counter() - start) / count
    start = time.perf_counter()
    csvd.svd(a, workers=n_workers)
    in_process_threads = (time.perf_counter() - start) / count

    with distributed.LocalCluster(n_workers=n_workers, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        # Data made on the workers: the decomposition alone, results kept there.
        resident = da.random.RandomState(1).standard_normal((count, 4, 4, 2), chunks=(chunk, 4, 4, 2))
        resident = (resident[..., 0] + 1j * resident[..., 1]).astype(np.complex64)
        resident = client.persist(resident)
        distributed.wait(resident)
        start = time.perf_counter()
        result = client.persist(list(csvd.svd(resident)))
        distributed.wait(result)
        on_workers = (time.perf_counter() - start) / count
        del result
        # A numpy stack from the client, the results gathered back.
        start = time.perf_counter()
        client.gather(client.compute(list(csvd.svd(da.from_array(a, chunks=(chunk, 4, 4))))))
        round_trip = (time.perf_counter() - start) / count

    print(f"\nDask LocalCluster, {n_workers} worker processes x 1 thread, {count} matrices 4x4 in {chunks} chunks,"
          " full U and V\n")
    print("| run | µs per matrix |")
    print("|---|---|")
    print(f"| in process, workers=1 | {in_process * 1e6:.3f} |")
    print(f"| in process, workers={n_workers} | {in_process_threads * 1e6:.3f} |")
    print(f"| cluster, data and results on the workers | {on_workers * 1e6:.3f} |")
    print(f"| cluster, numpy stack in, results gathered to the client | {round_trip * 1e6:.3f} |")


class Tee(io.StringIO):
    """Standard output, kept as well for the results page."""

    def write(self, text):
        sys.__stdout__.write(text)
        return super().write(text)


def numpy_summary(rows):
    """The README's line: the range of numpy / csvd over the shapes, each mode."""
    def span(values):
        return f"{min(values):.1f} to {max(values):.1f}"
    uv, s = [r[1] for r in rows], [r[2] for r in rows]
    return (f"`csvd.svd` from Python is {span(uv)} times as fast as `numpy.linalg.svd` per matrix with U and V "
            f"({uv[0]:.1f} at {rows[0][0].replace('x', '×')}, {uv[-1]:.1f} at {rows[-1][0].replace('x', '×')}), {span(s)} for singular values only.")


def goals(rows):
    """The ratios numpy / csvd with U and V the speed work aims at, each with whether this run meets it."""
    lines = []
    for shapes, bound in ((("2x2", "3x3", "4x4", "5x5", "5x4", "6x6", "8x8", "8x4"), 5), (("16x8",), 3),
                          (("64x8",), 1.5)):
        worst = min((uv, shape) for shape, uv, _ in rows if shape in shapes)
        met = "met" if worst[0] >= bound else "NOT met"
        lines.append(f"{met}: numpy / csvd with U and V >= {bound} at {', '.join(shapes)} "
                     f"(lowest {worst[0]:.1f} at {worst[1]})")
    return lines


def publish(text, rows):
    results_page.replace_section(results_page.RESULTS, "python", results_page.dated(text))
    results_page.replace_section(results_page.README, "speed-python", numpy_summary(rows))
    print(f"\nwritten: {results_page.RESULTS}, the README's summary", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=7, help="interleaved repetitions per measurement")
    parser.add_argument("--scale", type=float, default=1.0, help="factor on every stack size")
    parser.add_argument("--dask-workers", type=int, default=2, help="worker processes of the Dask cluster")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask cluster")
    parser.add_argument("--no-write", action="store_true", help="print only; leave the pages")
    args = parser.parse_args()
    if not args.no_write:
        results_page.require_sections(results_page.RESULTS, ["python"])
        results_page.require_sections(results_page.README, ["speed-python"])
    rng = np.random.default_rng(2026)
    with contextlib.redirect_stdout(Tee()) as out:
        print(f"csvd {csvd.__version__}, numpy {np.__version__}\n")
        rows = compare_with_numpy(rng, args.repeats, args.scale)
        compare_with_torch(rng, args.repeats, args.scale)
        fast_against_exact(rng, args.repeats, args.scale)
        derived_against_numpy(rng, args.repeats, args.scale)
        scaling_with_workers(rng, args.repeats, args.scale)
        if not args.no_dask:
            dask_cluster(rng, args.dask_workers, args.scale)
    print("\n" + "\n".join(goals(rows)))
    if not args.no_write:
        publish(out.getvalue(), rows)


if __name__ == "__main__":
    main()
