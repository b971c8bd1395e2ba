# SPDX-License-Identifier: MIT
"""How the accuracy of CSVD depends on the number of rows: Gaussian m x n complex matrices,
decomposed with U and V, against numpy's double-precision SVD of the same float values.

  /usr/bin/python3 scripts/measure_accuracy.py [--library build/shared/svd/libcsvd.so]
                                              [--columns 1,4,8] [--max-rows 4000000] [--seeds-scale 1]

Calls the C library through ctypes (a shared build: `cmake --preset shared && cmake --build
--preset shared --target csvd`), so it measures exactly the routine's bits. For each n and m it
prints the worst over its seeds of, in units of eps = 2^-23:
  sv     max |s_i - sigma_i| / (sigma_1 eps)         sigma from numpy in complex128
  orth   ||I - U^H U||_F / eps                       (not divided by m)
  orth/m ||I - U^H U||_F / (m eps)
  recon  ||A - U S V^H||_F / (||A||_F max(m, n) eps)
then the stated bound of the singular values, SV_BOUND(m), at each m, and whether every
measurement is below it (exit status 1 if one is not). A measurement, never a test: about a
minute and 3 GB at the defaults.
"""
import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from support import EPS, CLibrary  # noqa: E402  (CSVD through ctypes, as the Python tests call it)


def sv_bound(m):
    """The bound csvd.h states for max |s_i - sigma_i| / (sigma_1 eps) at m rows: a constant
    for small matrices; sqrt(m) for the roundings of the sums over the rows, each partial sum
    stored as a float; m^2 once a sum is so much larger than its terms that their low bits are
    lost at every step (it takes over at a few hundred thousand rows)."""
    return 8.0 + math.sqrt(m) / 4 + m * m / 1e9


def gaussian(rng, m, n):
    """A Gaussian complex m x n matrix of floats."""
    return (rng.standard_normal((m, n), dtype=np.float32)
            + 1j * rng.standard_normal((m, n), dtype=np.float32)).astype(np.complex64)


def ratios(a, n, s, u, v):
    """The four ratios of one call, every product in double."""
    m = a.shape[0]
    a64 = a.astype(np.complex128)
    sigma = np.linalg.svd(a64, compute_uv=False)
    sv = float(np.max(np.abs(s.astype(np.float64) - sigma)) / (sigma[0] * EPS))
    u64 = u.astype(np.complex128)
    orth = float(np.linalg.norm(np.eye(n) - u64.conj().T @ u64) / EPS)
    residual = a64 - (u64 * s.astype(np.float64)) @ v.astype(np.complex128).conj().T
    recon = float(np.linalg.norm(residual) / (np.linalg.norm(a64) * max(m, n) * EPS))
    return sv, orth, orth / m, recon


def row_counts(max_rows):
    """8 to max_rows, four to a decade."""
    ms = [8, 16, 32, 64]
    k = 8  # 10^(8/4) = 100
    while round(10 ** (k / 4)) <= max_rows:
        ms.append(int(round(10 ** (k / 4))))
        k += 1
    return ms


def seeds_for(m, scale):
    """Many seeds where a call is cheap, a few for the tallest matrices."""
    seeds = 40 if m <= 1000 else 20 if m <= 10 ** 4 else 8 if m <= 10 ** 5 else 3 if m <= 10 ** 6 else 2
    return max(1, int(seeds * scale))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--library", default=os.path.join(here, "..", "build", "shared", "svd", "libcsvd.so"))
    parser.add_argument("--columns", default="1,4,8", help="the values of n, comma-separated")
    parser.add_argument("--max-rows", type=int, default=4 * 10 ** 6)
    parser.add_argument("--seeds-scale", type=float, default=1.0)
    args = parser.parse_args()

    lib = CLibrary(args.library)
    worst_fraction = 0.0
    start = time.monotonic()
    for n in (int(c) for c in args.columns.split(",")):
        worst_fraction = max(worst_fraction, measure_columns(lib, n, args.max_rows, args.seeds_scale))
    print(f"largest sv / bound: {worst_fraction:.3f} ({time.monotonic() - start:.0f} s)")
    return 0 if worst_fraction < 1 else 1


def measure_columns(lib, n, max_rows, seeds_scale):
    """Prints the table of n columns; returns the largest sv / bound in it."""
    print(f"Gaussian m x {n}, U and V requested; worst over the seeds, in units of eps = 2^-23")
    print(f"{'m':>8} {'seeds':>5} {'sv':>8} {'orth':>9} {'orth/m':>7} {'recon':>6} {'bound':>8} {'sv/bound':>8}")
    worst_fraction = 0.0
    for m in row_counts(max_rows):
        if m < n:
            continue
        count = seeds_for(m, seeds_scale)
        worst = [0.0, 0.0, 0.0, 0.0]
        for seed in range(count):
            rng = np.random.default_rng([m, n, seed])
            a = gaussian(rng, m, n)
            s, u, v = lib.csvd(a, n, n)
            worst = [max(w, r) for w, r in zip(worst, ratios(a, n, s, u, v))]
        bound = sv_bound(m)
        worst_fraction = max(worst_fraction, worst[0] / bound)
        print(f"{m:>8} {count:>5} {worst[0]:>8.2f} {worst[1]:>9.1f} {worst[2]:>7.3f} {worst[3]:>6.3f} "
              f"{bound:>8.1f} {worst[0] / bound:>8.3f}", flush=True)
    return worst_fraction


if __name__ == "__main__":
    sys.exit(main())
