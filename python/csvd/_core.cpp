// SPDX-License-Identifier: MIT
// _core.cpp - the extension behind the Python package: numpy stacks (..., M, N) decomposed
// through csvd::svd_batch, and csvd::lstsq.
//
// __init__.py checks shapes, dtypes and arguments and converts the input to complex64; this
// layer takes the array as it is, with its own strides, walks its stack in C order, releases
// the GIL and shares the stack among threads in chunks between which Ctrl-C is noticed
// (_chunked_run.h).
// Outputs are new C-contiguous arrays: U (..., M, M or K), S (..., K) and Vh (..., N or K, N),
// complex64, or float32 (their real parts) for a real input. The routine returns V; Vh = V^H
// is obtained by writing V through a transposed view of Vh and negating the imaginary parts,
// which is exact, so every bit is the routine's. Memory beyond the input and the outputs is
// svd_batch's workspace of one CSVDBatch call per thread (one matrix when it is tall), and
// for real input a complex scratch of one chunk's U and Vh.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "_chunked_run.h"
#include "csvd.h"
#include "csvd.hpp"

namespace py = pybind11;
namespace detail = csvd::detail;

namespace {

using csvd::Complex;
using csvd::MatrixView;
using csvd::Vectors;
using csvd::VectorView;

using csvd_python::ChunkedRun;
using csvd_python::g_failing_thread_start;
using csvd_python::Outcome;

using ComplexArray = py::array_t<Complex, py::array::c_style>;
using RealArray = py::array_t<float, py::array::c_style>;

#define CSVD_PY_STRINGIFY2(x) #x
#define CSVD_PY_STRINGIFY(x) CSVD_PY_STRINGIFY2(x)

// The library's version, MAJOR.MINOR.PATCH from csvd.h.
constexpr const char *kLibraryVersion = CSVD_PY_STRINGIFY(CSVD_VERSION_MAJOR) "." CSVD_PY_STRINGIFY(
    CSVD_VERSION_MINOR) "." CSVD_PY_STRINGIFY(CSVD_VERSION_PATCH);

// Stride of dimension d in elements; numpy counts bytes. A dimension of extent 1 is never
// stepped over, and numpy may give it any stride.
std::ptrdiff_t element_stride(const py::array &x, int d)
{
    if (x.shape(d) <= 1) return 0;
    const std::ptrdiff_t bytes = x.strides(d);
    if (bytes % std::ptrdiff_t(sizeof(Complex)) != 0)
        throw std::invalid_argument("csvd: strides must be multiples of the complex64 item size");
    return bytes / std::ptrdiff_t(sizeof(Complex));
}

// The stack dimensions (all but the last two) of an array, outermost first, with strides in
// elements. Dimensions of extent 1 are dropped and neighbours merged where the outer stride
// steps exactly over the inner dimension, so that the innermost dimension is as long a run
// of evenly spaced matrices as the layout allows.
struct Stack {
    std::vector<std::ptrdiff_t> extent, stride;
    std::ptrdiff_t count = 1;

    explicit Stack(const py::array &a)
    {
        for (int d = 0; d + 2 < a.ndim(); ++d) {
            const std::ptrdiff_t e = a.shape(d);
            count *= e;
            if (e == 1) continue;
            const std::ptrdiff_t st = element_stride(a, d);
            if (!extent.empty() && stride.back() == st * e) {
                extent.back() *= e;
                stride.back() = st;
            } else {
                extent.push_back(e);
                stride.push_back(st);
            }
        }
        if (extent.empty()) {
            extent.push_back(1);
            stride.push_back(0);
        }
    }

    std::ptrdiff_t inner_extent() const { return extent.back(); }
    std::ptrdiff_t inner_stride() const { return stride.back(); }

    // Element offset of matrix number `flat` in C order.
    std::ptrdiff_t offset(std::ptrdiff_t flat) const
    {
        std::ptrdiff_t off = 0;
        for (std::size_t d = extent.size(); d-- > 0;) {
            off += (flat % extent[d]) * stride[d];
            flat /= extent[d];
        }
        return off;
    }
};

// A single matrix of at most this many elements is decomposed under the GIL: a few
// microseconds at most (64 by 8).
constexpr std::ptrdiff_t kElementsUnderTheGil = 512;

// Below this many matrices per thread, starting a thread costs more than it saves.
constexpr std::ptrdiff_t kMinMatricesPerThread = 64;

int threads_for(std::ptrdiff_t count, int workers)
{
    const std::ptrdiff_t useful = std::max<std::ptrdiff_t>(1, count / kMinMatricesPerThread);
    return int(std::min<std::ptrdiff_t>(workers, useful));
}

// Matrices per chunk: about 2^16 elements of A, a few milliseconds of work whatever the shape
// (the longest wait for a look at the signals), and at least one CSVDBatch call's worth (for
// matrices over 2048 rows, one matrix). Several threads share the stack in at least
// kChunksPerThread chunks each, so that one slowed by the machine does not hold the others up
// at the end, in whole groups of 16 matrices (two groups of the widest lanes). A matrix is
// never split: one of 10^6 rows is one chunk.
constexpr std::ptrdiff_t kChunksPerThread = 4;
constexpr std::ptrdiff_t kMatricesPerChunkStep = 16;

std::ptrdiff_t chunk_for(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t count, int threads)
{
    const std::ptrdiff_t one_call = detail::batch_chunk(PTRDIFF_MAX, int(std::max(m, n)));
    const std::ptrdiff_t for_signals = std::max<std::ptrdiff_t>(one_call, (std::ptrdiff_t{1} << 16) / std::max<std::ptrdiff_t>(1, m * n));
    if (threads <= 1) return for_signals;
    const std::ptrdiff_t shared = (count + kChunksPerThread * threads - 1) / (kChunksPerThread * threads);
    const std::ptrdiff_t whole_groups = (shared + kMatricesPerChunkStep - 1) / kMatricesPerChunkStep * kMatricesPerChunkStep;
    return std::max<std::ptrdiff_t>(1, std::min(for_signals, whole_groups));
}

// Python's signal handlers run on its main thread only: elsewhere there is nothing to poll.
bool on_main_thread()
{
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void conjugate(Complex *z, std::ptrdiff_t count)
{
    // std::complex<float> is layout-compatible with float[2].
    float *f = reinterpret_cast<float *>(z);
    for (std::ptrdiff_t i = 0; i < count; ++i) f[2 * i + 1] = -f[2 * i + 1];
}

// The routine reads the array in place: native complex64, aligned for its float parts.
void check_complex64(const py::array &x, const char *name)
{
    if (!x.dtype().equal(py::dtype::of<Complex>()))
        throw py::type_error(std::string("csvd._core: ") + name + " must be native complex64");
    if (reinterpret_cast<std::uintptr_t>(x.data()) % alignof(float) != 0)
        throw py::value_error(std::string("csvd._core: ") + name + " must be aligned");
}

std::vector<py::ssize_t> stack_shape(const py::array &a, std::initializer_list<py::ssize_t> core)
{
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim() - 2);
    shape.insert(shape.end(), core);
    return shape;
}

// The real parts of count complex numbers into `to`: U and Vh of a real matrix, whose
// imaginary parts the routine leaves zero.
void copy_real_parts(const Complex *from, std::ptrdiff_t count, float *to)
{
    for (std::ptrdiff_t i = 0; i < count; ++i) to[i] = from[i].real();
}

// Where one call of `decompose` writes: S, U and Vh of its first matrix, C-contiguous,
// consecutive matrices after it (u and vh null without vectors).
struct Destination {
    float *s;
    Complex *u, *vh;
};

// svd(a, vectors, workers, real, exact): a is a complex64 array (..., M, N) with
// 1 <= min(M, N) <= 8 (and max(M, N) <= 8 for full vectors); vectors 0 none, 1 thin, 2 full.
// Returns S, or (U, S, Vh); U and Vh are float32, the real parts of the routine's, when `real`
// (a holds real numbers), else complex64. exact: CSVD's method (csvd::Method::exact), else the
// fast batch's (csvd::Method::fast).
py::object svd(const py::array &a, int vectors_code, int workers, bool real, bool exact)
{
    check_complex64(a, "a");
    if (a.ndim() < 2) throw py::value_error("csvd._core.svd: a must have at least two dimensions");
    if (vectors_code < 0 || vectors_code > 2) throw py::value_error("csvd._core.svd: vectors must be 0, 1 or 2");
    if (workers < 1) throw py::value_error("csvd._core.svd: workers must be positive");
    const auto vectors = Vectors(vectors_code);
    const auto method = exact ? csvd::Method::exact : csvd::Method::fast;
    const bool with_vectors = vectors != Vectors::none;
    const std::ptrdiff_t m = a.shape(a.ndim() - 2), n = a.shape(a.ndim() - 1), k = std::min(m, n);
    const std::ptrdiff_t ucols = vectors == Vectors::full ? m : k, vrows = vectors == Vectors::full ? n : k;
    const std::ptrdiff_t rs = element_stride(a, a.ndim() - 2), cs = element_stride(a, a.ndim() - 1);
    const Stack stack(a);

    RealArray s(stack_shape(a, {k}));
    ComplexArray u, vh;
    RealArray u_real, vh_real;
    if (with_vectors && real) {
        u_real = RealArray(stack_shape(a, {m, ucols}));
        vh_real = RealArray(stack_shape(a, {vrows, n}));
    } else if (with_vectors) {
        u = ComplexArray(stack_shape(a, {m, ucols}));
        vh = ComplexArray(stack_shape(a, {vrows, n}));
    }
    const auto *base = static_cast<const Complex *>(a.data());
    float *s_out = s.mutable_data();
    Complex *u_out = with_vectors && !real ? u.mutable_data() : nullptr;
    Complex *vh_out = with_vectors && !real ? vh.mutable_data() : nullptr;
    float *u_real_out = with_vectors && real ? u_real.mutable_data() : nullptr;
    float *vh_real_out = with_vectors && real ? vh_real.mutable_data() : nullptr;
    const std::ptrdiff_t u_size = m * ucols, vh_size = vrows * n;

    // Matrices [begin, end) in C order into `to`, one run of evenly spaced matrices at a time.
    auto decompose = [&](std::ptrdiff_t begin, std::ptrdiff_t end, Destination to) {
        for (std::ptrdiff_t done = 0; begin + done < end;) {
            const std::ptrdiff_t first = begin + done;
            const std::ptrdiff_t run = std::min(stack.inner_extent() - first % stack.inner_extent(), end - first);
            const MatrixView<const Complex> av{base + stack.offset(first), m, n, rs, cs};
            const VectorView sv{to.s + done * k, k, 1};
            MatrixView<Complex> uv{}, vv{};
            if (with_vectors) {
                uv = MatrixView<Complex>{to.u + done * u_size, m, ucols, ucols, 1};
                // V (n by vrows) written through the transpose of Vh (vrows by n).
                vv = MatrixView<Complex>{to.vh + done * vh_size, n, vrows, 1, n};
            }
            if (run == 1)
                csvd::svd(av, sv, uv, vv, vectors, method);  // the same bits, without the batch's workspace
            else
                csvd::svd_batch(run, av, stack.inner_stride(), sv, k, uv, u_size, vv, vh_size, vectors, method);
            if (with_vectors) conjugate(to.vh + done * vh_size, run * vh_size);
            done += run;
        }
    };
    // Real results pass through a scratch of one chunk's complex U and Vh.
    auto part = [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        if (!with_vectors || !real) {
            decompose(begin, end, Destination{s_out + begin * k, u_out ? u_out + begin * u_size : nullptr,
                                              vh_out ? vh_out + begin * vh_size : nullptr});
            return;
        }
        const std::ptrdiff_t count = end - begin;
        std::vector<Complex> scratch(static_cast<std::size_t>(count * (u_size + vh_size)));
        decompose(begin, end, Destination{s_out + begin * k, scratch.data(), scratch.data() + count * u_size});
        copy_real_parts(scratch.data(), count * u_size, u_real_out + begin * u_size);
        copy_real_parts(scratch.data() + count * u_size, count * vh_size, vh_real_out + begin * vh_size);
    };
    if (stack.count == 1) {
        // One matrix runs to its end once started, wherever the signal arrives: no threads
        // and no polling. A small one keeps the GIL, which costs less to keep than to give
        // up and take back.
        if (m * n <= kElementsUnderTheGil) {
            part(0, 1);
        } else {
            py::gil_scoped_release unlocked;
            part(0, 1);
        }
    } else {
        const int threads = threads_for(stack.count, workers);
        ChunkedRun chunked(stack.count, threads, chunk_for(m, n, stack.count, threads));
        const bool poll_signals = on_main_thread();
        Outcome outcome;
        {
            py::gil_scoped_release unlocked;
            outcome = chunked.run(part, poll_signals);
        }
        if (outcome == Outcome::interrupted) throw py::error_already_set();  // KeyboardInterrupt, as a rule
    }
    if (!with_vectors) return std::move(s);
    if (real) return py::make_tuple(u_real, s, vh_real);
    return py::make_tuple(u, s, vh);
}

// The pseudo-inverse V diag(w) U^H of each matrix of a stack from its thin factors: u
// (..., M, K), w (..., K) and vh (..., K, N), C-contiguous, give (..., N, M). One pass per
// matrix with its sums in the element type, as numpy's matmul of the same factors; the
// stack loop of numpy's matmul costs several times the arithmetic at these sizes.
template <class T>
py::array pseudo_inverse_of(const py::array_t<T, py::array::c_style> &u, const RealArray &w,
                            const py::array_t<T, py::array::c_style> &vh)
{
    const py::ssize_t d = u.ndim();
    if (d < 2 || vh.ndim() != d || w.ndim() != d - 1)
        throw py::value_error("csvd._core.pinv_from_factors: u, w and vh must be stacks of one shape");
    const std::ptrdiff_t m = u.shape(d - 2), k = u.shape(d - 1), n = vh.shape(d - 1);
    if (vh.shape(d - 2) != k || w.shape(d - 2) != k)
        throw py::value_error("csvd._core.pinv_from_factors: the factors' inner sizes differ");
    std::vector<py::ssize_t> shape(u.shape(), u.shape() + d);
    for (py::ssize_t i = 0; i + 2 < d; ++i)
        if (vh.shape(i) != shape[i] || w.shape(i) != shape[i])
            throw py::value_error("csvd._core.pinv_from_factors: the factors' stacks differ");
    shape[d - 2] = n;
    shape[d - 1] = m;
    py::array_t<T, py::array::c_style> x(shape);
    const std::ptrdiff_t count = m == 0 || k == 0 || n == 0 ? 0 : u.size() / (m * k);
    const T *up = u.data();
    const float *wp = w.data();
    const T *vp = vh.data();
    T *xp = x.mutable_data();
    if (count == 0) std::fill(xp, xp + x.size(), T(0));
    {
        py::gil_scoped_release unlocked;
        for (std::ptrdiff_t c = 0; c < count; ++c, up += m * k, wp += k, vp += k * n, xp += n * m)
            for (std::ptrdiff_t j = 0; j < n; ++j)
                for (std::ptrdiff_t i = 0; i < m; ++i) {
                    // x[j][i] = sum_t conj(vh[t][j]) w[t] conj(u[i][t])
                    T sum(0);
                    for (std::ptrdiff_t t = 0; t < k; ++t) sum += vp[t * n + j] * (wp[t] * up[i * k + t]);
                    if constexpr (std::is_same_v<T, Complex>) sum = std::conj(sum);
                    xp[j * m + i] = sum;
                }
    }
    return std::move(x);
}

// More right-hand sides than the 8 - N columns beside a tall A: csvd::lstsq would decompose
// A once per group of 8 - N columns (1,000 columns and N = 7 make 1,000 decompositions).
// Decomposed once with U's first N columns instead, every column is solved from the same
// factors, U^H b summed in double, as csvd::lstsq solves N = 8.
bool solve_with_u(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t r)
{
    return m >= n && n < csvd::max_dim && r > csvd::max_dim - n;
}

// lstsq(a, b, rcond): a complex64 (M, N), b complex64 (M, R). Returns (x (N, R), residuals
// (R,), rank, s (K,)); residuals are meaningful only when rank == N < M.
py::tuple lstsq(const py::array &a, const py::array &b, float rcond)
{
    check_complex64(a, "a");
    check_complex64(b, "b");
    if (a.ndim() != 2 || b.ndim() != 2 || b.shape(0) != a.shape(0))
        throw py::value_error("csvd._core.lstsq: a must be (M, N) and b (M, R)");
    const std::ptrdiff_t m = a.shape(0), n = a.shape(1), r = b.shape(1), k = std::min(m, n);
    ComplexArray x({py::ssize_t(n), py::ssize_t(r)});
    RealArray residuals(std::vector<py::ssize_t>{r}), s(std::vector<py::ssize_t>{k});
    std::fill_n(residuals.mutable_data(), r, 0.0f);
    const MatrixView<const Complex> av{static_cast<const Complex *>(a.data()), m, n, element_stride(a, 0),
                                       element_stride(a, 1)};
    const MatrixView<const Complex> bv{static_cast<const Complex *>(b.data()), m, r, element_stride(b, 0),
                                       element_stride(b, 1)};
    const MatrixView<Complex> xv{x.mutable_data(), n, r, r, 1};
    const VectorView sv{s.mutable_data(), k, 1}, rv{residuals.mutable_data(), r, 1};
    int rank = 0;
    {
        py::gil_scoped_release unlocked;
        if (solve_with_u(m, n, r)) {
            detail::check_sizes("lstsq", m, n);
            const float cut = detail::relative_cutoff("lstsq", rcond, m, n);
            rank = detail::solve_tall_with_u(av, bv, xv, sv, cut, rv);
        } else {
            rank = csvd::lstsq(av, bv, xv, sv, rcond, rv);
        }
    }
    return py::make_tuple(x, residuals, rank, s);
}

}  // namespace

PYBIND11_MODULE(_core, mod)
{
    mod.doc() = "Binding of the csvd library; use the functions of the package csvd.";
    mod.attr("__version__") = kLibraryVersion;
    mod.attr("identification") = std::string(csvd_cversion);
    mod.attr("MAX_DIM") = int(CSVD_MAX_DIM);
    mod.def("svd", &svd, py::arg("a"), py::arg("vectors"), py::arg("workers"), py::arg("real") = false,
            py::arg("exact") = true,
            "Decompose a complex64 stack (..., M, N); vectors 0 none, 1 thin, 2 full. Returns S or (U, S, Vh), "
            "U and Vh float32 (the real parts) when real is true; exact false: the fast batch's method.");
    mod.def(
        "_fail_next_thread_start", [](int number) { g_failing_thread_start = number; }, py::arg("number"),
        "Test hook: on the next call that starts threads, starting worker thread `number` (1-based) fails "
        "as std::thread fails at the process's limit of threads; 0 clears it.");
    mod.def("pinv_from_factors", &pseudo_inverse_of<Complex>, py::arg("u").noconvert(), py::arg("w").noconvert(),
            py::arg("vh").noconvert(),
            "V diag(w) U^H for complex64 thin factors u (..., M, K), w (..., K), vh (..., K, N).");
    mod.def("pinv_from_factors", &pseudo_inverse_of<float>, py::arg("u").noconvert(), py::arg("w").noconvert(),
            py::arg("vh").noconvert(),
            "The same for float32 factors.");
    mod.def("lstsq", &lstsq, py::arg("a"), py::arg("b"), py::arg("rcond"),
            "Least squares for complex64 a (M, N), b (M, R). Returns (x, residuals, rank, s).");
    mod.def(
        "instruction_level", [] { return std::string(CSVDInstructionLevel()); },
        "The instruction level the library runs: 'AVX512', 'AVX2', 'SSE2' or 'portable' (CSVDInstructionLevel).");
    mod.def(
        "instruction_request", [] { return std::string(CSVDInstructionRequest()); },
        "What the library made of CSVD_ENABLE_INSTRUCTIONS: 'AVX512', 'AVX2' or 'SSE2' when understood, '' when "
        "unset or blank, 'unknown' for a value it does not understand (CSVDInstructionRequest).");
}
