# SPDX-License-Identifier: MIT
"""Singular values of a 4x4 MIMO channel on every subcarrier of a 64-subcarrier OFDM system.

The channel is a random tapped delay line: 6 taps, each a 4x4 matrix of independent complex
Gaussian gains with an exponentially decaying power profile. Its frequency response on
subcarrier k is H[k] = sum_l h[l] exp(-2 pi i k l / 64), one 4x4 matrix per subcarrier; the
whole (64, 4, 4) stack is decomposed in one call, and every fourth subcarrier is printed. The
singular values are the gains of the spatial streams the subcarrier carries (precoding with
V, combining with U^H).

  python3 examples/python_example.py
"""
import numpy as np

import csvd

SUBCARRIERS, RX, TX, TAPS = 64, 4, 4, 6


def channel_per_subcarrier(rng):
    power = np.exp(-np.arange(TAPS) / 2.0)
    power /= power.sum()
    taps = (rng.standard_normal((TAPS, RX, TX)) + 1j * rng.standard_normal((TAPS, RX, TX))) / np.sqrt(2)
    taps *= np.sqrt(power)[:, None, None]
    k = np.arange(SUBCARRIERS)[:, None]
    phases = np.exp(-2j * np.pi * k * np.arange(TAPS) / SUBCARRIERS)  # (subcarrier, tap)
    return np.einsum("kl,lrt->krt", phases, taps).astype(np.complex64)


def main():
    h = channel_per_subcarrier(np.random.default_rng(7))
    U, S, Vh = csvd.svd(h)  # U (64, 4, 4), S (64, 4), Vh (64, 4, 4)

    print("subcarrier   s1      s2      s3      s4     condition (dB)")
    for k in range(0, SUBCARRIERS, 4):
        values = "  ".join(f"{s:6.3f}" for s in S[k])
        print(f"{k:6d}     {values}   {20 * np.log10(S[k, 0] / S[k, -1]):6.1f}")

    error = np.abs((U * S[:, None, :]) @ Vh - h).max() / np.abs(h).max()
    print(f"\nlargest |H - U S Vh| / max |H| over all subcarriers: {error:.1e}")


if __name__ == "__main__":
    main()
