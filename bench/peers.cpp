// SPDX-License-Identifier: MIT
#include "peers.h"

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#ifdef CSVD_BENCH_HAVE_EIGEN
#include <Eigen/SVD>
#endif

namespace bench {

namespace {

using Cd = std::complex<double>;

// Columns of a random complex matrix, orthonormalised (Gram-Schmidt twice).
std::vector<std::vector<Cd>> random_orthonormal(std::mt19937 &rng, int rows, int cols)
{
    std::normal_distribution<double> normal;
    std::vector<std::vector<Cd>> q(static_cast<std::size_t>(cols));
    for (int j = 0; j < cols; ++j) {
        auto &v = q[static_cast<std::size_t>(j)];
        for (int i = 0; i < rows; ++i) v.emplace_back(normal(rng), normal(rng));
        // The second pass removes the components along earlier columns that rounding left after
        // the first. cols must not exceed rows: a further column would have nothing left but
        // rounding noise, which the division by its norm would blow up.
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < j; ++k) {
                Cd dot = 0;
                for (int i = 0; i < rows; ++i) dot += std::conj(q[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)]) * v[static_cast<std::size_t>(i)];
                for (int i = 0; i < rows; ++i) v[static_cast<std::size_t>(i)] -= dot * q[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
            }
        }
        double norm = 0;
        for (const Cd &x : v) norm += std::norm(x);
        for (Cd &x : v) x /= std::sqrt(norm);
    }
    return q;
}

}  // namespace

// Builds each input as X * Sigma * Y^H from two random orthonormal factors, so its singular values
// are known up to rounding. The generator is local and seeded by the caller, so equal arguments in
// one build repeat the same pool. m must be at least n, since X has n orthonormal columns of
// length m.
Pool make_pool(int m, int n, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    Pool pool;
    pool.m = m;
    pool.n = n;
    for (int c = 0; c < count; ++c) {
        const auto x = random_orthonormal(rng, m, n);
        const auto y = random_orthonormal(rng, n, n);
        std::vector<ComplexF> rows8(static_cast<std::size_t>(m * MaxDim), ComplexF{0, 0});
        std::vector<Cf> column_major(static_cast<std::size_t>(m * n));
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n; ++j) {
                Cd sum = 0;
                for (int k = 0; k < n; ++k) {
                    // The singular values fall geometrically from 1 to 1e-3: for n = 4 they are 1,
                    // 0.1, 0.01 and 0.001. A single column is handled apart, because k / (n - 1)
                    // would be 0 / 0.
                    const double sigma = n == 1 ? 1.0 : std::pow(1e-3, static_cast<double>(k) / (n - 1));
                    sum += x[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] * sigma *
                           std::conj(y[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)]);
                }
                const Cf z(static_cast<float>(sum.real()), static_cast<float>(sum.imag()));
                // Both layouts receive the same rounded value, so peers reading either one
                // decompose identical numbers. In a 5 by 4 matrix, element (2, 3) goes to
                // rows8[19], as rows are 8 apart, and to column_major[17], as columns are 5 apart.
                // Columns n to 7 of rows8 stay zero.
                rows8[static_cast<std::size_t>(i * MaxDim + j)] = ComplexF{z.real(), z.imag()};
                column_major[static_cast<std::size_t>(j * m + i)] = z;
            }
        }
        pool.rows8.push_back(std::move(rows8));
        pool.column_major.push_back(std::move(column_major));
    }
    return pool;
}

namespace {

// ---- CSVD ----------------------------------------------------------------------------

struct CsvdRunner : Runner {
    // Room for 64 rows of 8; prepare_csvd checks no bounds, so a pool with more rows or columns
    // must not reach it.
    ComplexF a[64 * MaxDim];
    ComplexF u[64 * MaxDim];
    ComplexF v[MaxDim * MaxDim];
    float s[MaxDim];
};

std::unique_ptr<Runner> prepare_csvd(const Pool &pool, Mode mode)
{
    auto r = std::make_unique<CsvdRunner>();
    const int m = pool.m, n = pool.n;
    const int nu = mode == Mode::Vectors ? (m <= MaxDim ? m : n) : 0;
    const int nv = mode == Mode::Vectors ? n : 0;
    // The closure is stored inside the runner it points to, so it takes a plain pointer; the
    // object keeps its heap address when the unique_ptr is moved out. pool is held by reference
    // and has to outlive the runner.
    CsvdRunner *self = r.get();
    r->call = [self, &pool, m, n, nu, nv](int k) {
        std::memcpy(self->a, pool.rows8[static_cast<std::size_t>(k)].data(), sizeof(ComplexF) * static_cast<std::size_t>(m * MaxDim));
        CSVD(self->a, m, n, 0, nu, nv, self->s, self->u, self->v);
        benchmark::DoNotOptimize(self->s);
        benchmark::ClobberMemory();
    };
    return r;
}

// ---- LAPACK (loaded at run time, so that reference LAPACK and OpenBLAS meet in one run) --

using Gesvd = void (*)(const char *, const char *, const int *, const int *, Cf *, const int *, float *, Cf *,
                       const int *, Cf *, const int *, Cf *, const int *, float *, int *, std::size_t, std::size_t);
using Gesdd = void (*)(const char *, const int *, const int *, Cf *, const int *, float *, Cf *, const int *, Cf *,
                       const int *, Cf *, const int *, float *, int *, int *, std::size_t);

struct Lapack {
    Gesvd gesvd = nullptr;
    Gesdd gesdd = nullptr;
};

// Loads the libraries in order (dependencies first, so that they are found by soname) and
// looks the routines up in the last one.
bool load_lapack(const std::vector<const char *> &libraries, Lapack &out, std::string &why)
{
    void *handle = nullptr;
    for (const char *path : libraries) {
        // RTLD_LOCAL keeps each library's symbols out of the global scope, so that the cgesvd_ of
        // one LAPACK does not stand in for that of another. RTLD_NOW resolves functions here, so
        // an unresolved one fails the load instead of a later call. The handles stay open, which
        // keeps the looked-up pointers valid.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            why = dlerror();
            return false;
        }
    }
    out.gesvd = reinterpret_cast<Gesvd>(dlsym(handle, "cgesvd_"));
    out.gesdd = reinterpret_cast<Gesdd>(dlsym(handle, "cgesdd_"));
    if (!out.gesvd || !out.gesdd) {
        why = "cgesvd_/cgesdd_ not found";
        return false;
    }
    return true;
}

struct LapackRunner : Runner {
    std::vector<Cf> a, u, vt, work;
    std::vector<float> s, rwork;
    std::vector<int> iwork;
};

std::unique_ptr<Runner> prepare_lapack(const Lapack &lib, bool divide_and_conquer, const Pool &pool, Mode mode)
{
    auto r = std::make_unique<LapackRunner>();
    const int m = pool.m, n = pool.n, mn = std::min(m, n), mx = std::max(m, n);
    const bool vectors = mode == Mode::Vectors;
    const bool full_u = m <= MaxDim;
    const int ucols = full_u ? m : n;
    r->a.resize(static_cast<std::size_t>(m * n));
    r->u.resize(static_cast<std::size_t>(m * ucols));
    r->vt.resize(static_cast<std::size_t>(n * n));
    r->s.resize(static_cast<std::size_t>(mn));
    // One size serves both routines: the larger of two bounds, plus 7 * mn. For 5 by 5 the first
    // bound wins, 150 against 105, giving 185 floats; for 64 by 8 the second does, 1160 against
    // 360, giving 1216.
    r->rwork.resize(static_cast<std::size_t>(std::max(5 * mn * mn + 5 * mn, 2 * mx * mn + 2 * mn * mn + mn) + 7 * mn));
    r->iwork.resize(static_cast<std::size_t>(8 * mn));
    const char *jobu = vectors ? (full_u ? "A" : "S") : "N";
    const char *jobvt = vectors ? "A" : "N";
    const char *jobz = vectors ? (full_u ? "A" : "S") : "N";
    // lwork = -1 makes either routine only report its best workspace size, in the real part of
    // query, without decomposing anything. The trailing ones in the calls are the hidden lengths
    // of the character arguments, one for cgesdd and two for cgesvd.
    int lwork = -1, info = 0;
    Cf query;
    r->a = pool.column_major[0];
    if (divide_and_conquer)
        lib.gesdd(jobz, &m, &n, r->a.data(), &m, r->s.data(), r->u.data(), &m, r->vt.data(), &n, &query, &lwork,
                  r->rwork.data(), r->iwork.data(), &info, 1);
    else
        lib.gesvd(jobu, jobvt, &m, &n, r->a.data(), &m, r->s.data(), r->u.data(), &m, r->vt.data(), &n, &query, &lwork,
                  r->rwork.data(), &info, 1, 1);
    // The size comes back as a float; the extra element is a margin for the truncation to an
    // integer.
    r->work.resize(static_cast<std::size_t>(query.real()) + 1);
    LapackRunner *self = r.get();
    r->call = [self, &pool, lib, divide_and_conquer, jobu, jobvt, jobz, m, n](int k) {
        // The routines destroy A, so it is refilled each time. The sizes already match, so the
        // assignment reuses the storage and allocates nothing.
        self->a = pool.column_major[static_cast<std::size_t>(k)];
        int lw = static_cast<int>(self->work.size()), inf = 0;
        if (divide_and_conquer)
            lib.gesdd(jobz, &m, &n, self->a.data(), &m, self->s.data(), self->u.data(), &m, self->vt.data(), &n,
                      self->work.data(), &lw, self->rwork.data(), self->iwork.data(), &inf, 1);
        else
            lib.gesvd(jobu, jobvt, &m, &n, self->a.data(), &m, self->s.data(), self->u.data(), &m, self->vt.data(), &n,
                      self->work.data(), &lw, self->rwork.data(), &inf, 1, 1);
        benchmark::DoNotOptimize(self->s.data());
        benchmark::ClobberMemory();
    };
    return r;
}

// ---- Eigen ---------------------------------------------------------------------------

#ifdef CSVD_BENCH_HAVE_EIGEN
template <class Matrix>
std::unique_ptr<Runner> prepare_eigen_with(const Pool &pool, Mode mode)
{
    struct EigenRunner : Runner {
        EigenRunner(int m, int n, unsigned options) : svd(m, n, options) { a.resize(m, n); }
        Matrix a;
        Eigen::JacobiSVD<Matrix> svd;  // sized once: compute() then allocates nothing
    };
    const int m = pool.m, n = pool.n;
    // Full U where m <= 8; thin above (Eigen allows thin U only with a dynamic column count).
    const unsigned options = mode == Mode::ValuesOnly ? 0u
                             : m <= MaxDim            ? unsigned(Eigen::ComputeFullU | Eigen::ComputeFullV)
                                                      : unsigned(Eigen::ComputeThinU | Eigen::ComputeFullV);
    auto r = std::make_unique<EigenRunner>(m, n, options);
    EigenRunner *self = r.get();
    r->call = [self, &pool, m, n, options](int k) {
        // Map only views the pool's data; the assignment makes the copy, which is timed as it is
        // for the other peers.
        self->a = Eigen::Map<const Eigen::Matrix<Cf, Eigen::Dynamic, Eigen::Dynamic>>(
            pool.column_major[static_cast<std::size_t>(k)].data(), m, n);
        self->svd.compute(self->a, options);
        benchmark::DoNotOptimize(self->svd.singularValues().data());
        benchmark::ClobberMemory();
    };
    return r;
}

// Fixed size where the shape is known at compile time; above 8 rows the column count is
// dynamic with a fixed maximum, so that thin U is allowed and nothing is allocated.
template <int M, int N>
using FixedMatrix = std::conditional_t<(M <= MaxDim), Eigen::Matrix<Cf, M, N>,
                                       Eigen::Matrix<Cf, M, Eigen::Dynamic, Eigen::ColMajor, M, N>>;

// Turns the run-time shape into template arguments by trying the listed pairs in turn: 5 by 4
// fails the 5 by 5 test on n and then matches FixedMatrix<5, 4>. An unlisted shape yields a null
// runner, which callers must test for.
std::unique_ptr<Runner> prepare_eigen_fixed(const Pool &pool, Mode mode)
{
#define CSVD_FIXED_SHAPE(M, N) \
    if (pool.m == M && pool.n == N) return prepare_eigen_with<FixedMatrix<M, N>>(pool, mode);
    CSVD_FIXED_SHAPE(2, 2)
    CSVD_FIXED_SHAPE(3, 3)
    CSVD_FIXED_SHAPE(4, 4)
    CSVD_FIXED_SHAPE(5, 5)
    CSVD_FIXED_SHAPE(5, 4)
    CSVD_FIXED_SHAPE(6, 6)
    CSVD_FIXED_SHAPE(8, 8)
    CSVD_FIXED_SHAPE(8, 4)
    CSVD_FIXED_SHAPE(16, 8)
    CSVD_FIXED_SHAPE(64, 8)
#undef CSVD_FIXED_SHAPE
    return nullptr;
}
#endif

}  // namespace

std::vector<Peer> available_peers()
{
    std::vector<Peer> peers;
    peers.push_back({"CSVD", prepare_csvd});

#ifdef CSVD_BENCH_HAVE_EIGEN
    peers.push_back({"Eigen_JacobiSVD_fixed", prepare_eigen_fixed});
    peers.push_back({"Eigen_JacobiSVD_dynamic", prepare_eigen_with<Eigen::MatrixXcf>});
#else
    std::fprintf(stderr, "Eigen not found at build time: its peers are skipped\n");
#endif

    const struct {
        const char *label;
        std::vector<const char *> libraries;
    } lapacks[] = {
        {"refLAPACK", {"/usr/lib/x86_64-linux-gnu/blas/libblas.so.3", "/usr/lib/x86_64-linux-gnu/lapack/liblapack.so.3"}},
        {"OpenBLAS", {"/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0"}},
    };
    for (const auto &entry : lapacks) {
        Lapack lib;
        std::string why;
        // A library that cannot be loaded costs only its own two peers. The message goes to
        // standard error, apart from any results on standard output.
        if (!load_lapack(entry.libraries, lib, why)) {
            std::fprintf(stderr, "%s not loaded (%s): its peers are skipped\n", entry.label, why.c_str());
            continue;
        }
        const std::string label = entry.label;
        // lib is captured by value, since the variable ends with this pass of the loop; the flag
        // picks cgesvd or cgesdd.
        peers.push_back({label + "_cgesvd", [lib](const Pool &p, Mode mode) { return prepare_lapack(lib, false, p, mode); }});
        peers.push_back({label + "_cgesdd", [lib](const Pool &p, Mode mode) { return prepare_lapack(lib, true, p, mode); }});
    }
    return peers;
}

}  // namespace bench
