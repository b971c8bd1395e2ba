// SPDX-License-Identifier: MIT
#include "lapack_reference.h"
#include "svd_harness.h"

#include <cstddef>
#include <stdexcept>
#include <string>

// LAPACK ships no C header here: the Fortran routine, with the string lengths gfortran
// appends for the two character arguments.
extern "C" void zgesvd_(const char *jobu, const char *jobvt, const int *m, const int *n, std::complex<double> *a,
                        const int *lda, double *s, std::complex<double> *u, const int *ldu, std::complex<double> *vt,
                        const int *ldvt, std::complex<double> *work, const int *lwork, double *rwork, int *info,
                        std::size_t jobu_len, std::size_t jobvt_len);

// No string lengths follow info here, because this routine takes no character arguments.
extern "C" void zgelsd_(const int *m, const int *n, const int *nrhs, std::complex<double> *a, const int *lda,
                        std::complex<double> *b, const int *ldb, double *s, const double *rcond, int *rank,
                        std::complex<double> *work, const int *lwork, double *rwork, int *iwork, int *info);

// Optimised LAPACK builds (OpenBLAS behind Debian's liblapack.so.3) read vector kernels
// past the end of their operands; every array gets this much slack.
constexpr std::size_t kSlack = 64;

// Calls zgesvd twice, first to ask for the workspace size and then to compute. The matrix is
// column-major with m rows. It is taken by value because the routine destroys its input. The
// result has n entries in descending order; zgesvd writes only min(m, n) of them, so for m < n the
// rest keep their initial zeros.
std::vector<double> lapack_singular_values(std::vector<std::complex<double>> a, int m, int n)
{
    a.resize(a.size() + kSlack);
    const int lda = m;
    const int one = 1;
    std::vector<double> s(static_cast<std::size_t>(n) + kSlack);
    std::vector<double> rwork(static_cast<std::size_t>(5 * n) + kSlack);
    std::complex<double> dummy;
    std::complex<double> query;
    // A length of -1 makes the first call a query: it leaves the matrix alone and puts the best
    // workspace size in the real part of query.
    int lwork = -1;
    int info = 0;
    // Job "N" twice asks for no vectors, so dummy is never referenced, but the leading dimensions
    // must still be at least 1.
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

// Minimum-norm least-squares solution of a x = b for r right-hand sides, packed n rows to a
// column. Singular values at or below rcond times the largest count as zero, and the number above
// that goes to *rank.
std::vector<std::complex<double>> lapack_least_squares(std::vector<std::complex<double>> a, int m, int n,
                                                       const std::vector<std::complex<double>> &b, int r,
                                                       double rcond, int *rank)
{
    a.resize(a.size() + kSlack);
    const int lda = m;
    const int ldb = m > n ? m : n;
    // B is overwritten by x in place, so it needs max(m, n) rows.
    std::vector<std::complex<double>> bx(static_cast<std::size_t>(ldb) * static_cast<std::size_t>(r) + kSlack);
    // The column stride changes from m to ldb: with m = 2 and n = 3, column 1 starts at b[2] but
    // at bx[3].
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < m; ++i)
            bx[static_cast<std::size_t>(j * ldb + i)] = b[static_cast<std::size_t>(j * m + i)];
    std::vector<double> s(static_cast<std::size_t>(m < n ? m : n) + kSlack);
    std::complex<double> work_query;
    double rwork_query = 0;
    int iwork_query = 0;
    int lwork = -1;
    int info = 0;
    // This query sizes all three work arrays, not just the complex one.
    zgelsd_(&m, &n, &r, a.data(), &lda, bx.data(), &ldb, s.data(), &rcond, rank, &work_query, &lwork, &rwork_query,
            &iwork_query, &info);
    if (info != 0) throw std::runtime_error("zgelsd workspace query failed, info = " + std::to_string(info));
    lwork = static_cast<int>(work_query.real());
    std::vector<std::complex<double>> work(static_cast<std::size_t>(lwork) + kSlack);
    std::vector<double> rwork(static_cast<std::size_t>(rwork_query) + kSlack);
    std::vector<int> iwork(static_cast<std::size_t>(iwork_query) + kSlack);
    zgelsd_(&m, &n, &r, a.data(), &lda, bx.data(), &ldb, s.data(), &rcond, rank, work.data(), &lwork, rwork.data(),
            iwork.data(), &info);
    if (info != 0) throw std::runtime_error("zgelsd failed, info = " + std::to_string(info));
    // Only the first n rows of each column are the solution; when m > n the rows below are left
    // behind.
    std::vector<std::complex<double>> x(static_cast<std::size_t>(n) * static_cast<std::size_t>(r));
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < n; ++i)
            x[static_cast<std::size_t>(j * n + i)] = bx[static_cast<std::size_t>(j * ldb + i)];
    return x;
}

// Widens the float entries to double, which is exact, so the reference is computed for the very
// same matrix.
std::vector<double> reference_singular_values(const Storage &input, int m, int n)
{
    std::vector<std::complex<double>> a(static_cast<std::size_t>(m * n));
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            const ComplexF z = at(input, i, j);
            // Column-major order for LAPACK: with m = 3, element (1, 2) goes to index 7.
            a[static_cast<std::size_t>(j * m + i)] = std::complex<double>(z.re, z.im);
        }
    }
    return lapack_singular_values(a, m, n);
}
