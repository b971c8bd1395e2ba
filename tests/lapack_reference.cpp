// SPDX-License-Identifier: MIT
#include "lapack_reference.h"

#include <cstddef>
#include <stdexcept>
#include <string>

// LAPACK ships no C header here: the Fortran routine, with the string lengths gfortran
// appends for the two character arguments.
extern "C" void zgesvd_(const char *jobu, const char *jobvt, const int *m, const int *n, std::complex<double> *a,
                        const int *lda, double *s, std::complex<double> *u, const int *ldu, std::complex<double> *vt,
                        const int *ldvt, std::complex<double> *work, const int *lwork, double *rwork, int *info,
                        std::size_t jobu_len, std::size_t jobvt_len);

// Optimised LAPACK builds (OpenBLAS behind Debian's liblapack.so.3) read vector kernels
// past the end of their operands; every array gets this much slack.
constexpr std::size_t kSlack = 64;

std::vector<double> lapack_singular_values(std::vector<std::complex<double>> a, int m, int n)
{
    a.resize(a.size() + kSlack);
    const int lda = m;
    const int one = 1;
    std::vector<double> s(static_cast<std::size_t>(n) + kSlack);
    std::vector<double> rwork(static_cast<std::size_t>(5 * n) + kSlack);
    std::complex<double> dummy;
    std::complex<double> query;
    int lwork = -1;
    int info = 0;
    zgesvd_("N", "N", &m, &n, a.data(), &lda, s.data(), &dummy, &one, &dummy, &one, &query, &lwork, rwork.data(),
            &info, 1, 1);
    lwork = static_cast<int>(query.real());
    std::vector<std::complex<double>> work(static_cast<std::size_t>(lwork) + kSlack);
    zgesvd_("N", "N", &m, &n, a.data(), &lda, s.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
            rwork.data(), &info, 1, 1);
    if (info != 0) throw std::runtime_error("zgesvd failed, info = " + std::to_string(info));
    s.resize(static_cast<std::size_t>(n));
    return s;
}
