// SPDX-License-Identifier: MIT
#include "batch_harness.h"

#include <cstring>
#include <iomanip>
#include <sstream>

namespace {

// Prepares guarded buffers for one CSVDBatch call and the exact image they must hold afterwards,
// then compares the two word by word. The constructor fills both images with the sentinel, writes
// the inputs into got and the results of one CSVD call per matrix into want. run() then lets the
// batch work on got in place, so the comparison means something only after it. Since both images
// share guard and strides, a stray write anywhere in a buffer meets a sentinel in want.
constexpr std::uint32_t kSentinelBits = 0x7F80DEADu;  // signalling NaN, payload 0xDEAD

ComplexF complex_sentinel() { return ComplexF{batch_sentinel(), batch_sentinel()}; }

// Where a buffer's matrix k has its documented region: rows 0..rows-1, columns 0..cols-1 of
// row length 8 (row_length 1 and rows 1 for s).
struct RegionShape {
    const char *array;
    int rows, cols, row_length;
};

template <typename T>
constexpr int words_per_element()
{
    return static_cast<int>(sizeof(T) / sizeof(float));
}

// Word idx of a buffer of floats or ComplexF, as its bits.
template <typename T>
std::uint32_t word(const std::vector<T> &v, std::size_t idx)
{
    static_assert(sizeof(T) % sizeof(std::uint32_t) == 0, "elements are whole floats");
    std::uint32_t b;
    // Comparing bits keeps NaN payloads apart and lets a sentinel equal itself, which a float
    // comparison never would.
    std::memcpy(&b, reinterpret_cast<const unsigned char *>(v.data()) + idx * sizeof b, sizeof b);
    return b;
}

// Appends the first differences between got and want to out, each located; returns how many
// words differ.
template <typename T>
std::size_t describe_differences(std::ostringstream &out, const std::vector<T> &got, const std::vector<T> &want,
                                 std::ptrdiff_t guard, std::ptrdiff_t stride, std::ptrdiff_t count,
                                 const RegionShape &region, std::size_t already_reported)
{
    constexpr int kWords = words_per_element<T>();
    constexpr std::size_t kReportAtMost = 8;
    if (std::memcmp(got.data(), want.data(), got.size() * sizeof(T)) == 0) return 0;
    const std::size_t total = got.size() * kWords;
    std::size_t differing = 0;
    for (std::size_t idx = 0; idx < total; ++idx) {
        const std::uint32_t g = word(got, idx), w = word(want, idx);
        if (g == w) continue;
        // differing goes on counting past the limit, which all four arrays share: after 6
        // differences in s, only the first 2 in A are printed.
        if (already_reported + differing++ >= kReportAtMost) continue;
        // Counted from the pointer the call receives: with guard 24, word 51 of a ComplexF buffer
        // is element 25 - 24 = 1, its .im half.
        const std::ptrdiff_t element = static_cast<std::ptrdiff_t>(idx) / kWords - guard;
        const char *part = kWords == 1 ? "" : (idx % 2 == 0 ? ".re" : ".im");
        out << region.array;
        // Must precede the divisions below: an array that is not passed has stride 0, and element
        // -1 would truncate into matrix 0.
        if (element < 0 || stride == 0 || element >= count * stride) {
            out << " outside the batch, element " << element;
        } else {
            // With stride 45 and row length 8, element 100 is matrix 2, offset 10, hence row 1,
            // column 2.
            const std::ptrdiff_t k = element / stride, offset = element % stride;
            const std::ptrdiff_t i = offset / region.row_length, j = offset % region.row_length;
            // False for unused columns and for the padding after the last row, where i reaches
            // rows.
            const bool inside = i < region.rows && j < region.cols;
            out << " of matrix " << k << " at (" << i << ", " << j << ")" << part
                << (inside ? "" : " outside its region");
        }
        out << ": bits 0x" << std::hex << std::setw(8) << std::setfill('0') << g << ", expected 0x"
            << std::setw(8) << w << std::dec << std::setfill(' ') << "; ";
    }
    return differing;
}

template <typename T>
std::vector<T> sentinel_buffer(std::ptrdiff_t count, std::ptrdiff_t stride, std::ptrdiff_t guard, T fill)
{
    return std::vector<T>(static_cast<std::size_t>(2 * guard + count * stride), fill);
}

}  // namespace

float batch_sentinel()
{
    float x;
    std::memcpy(&x, &kSentinelBits, sizeof x);
    return x;
}

const std::vector<BatchLayout> &batch_layouts()
{
    static const std::vector<BatchLayout> layouts = {
        {"minimal", 0, 0, 0, 0, false},
        {"odd_padding", 5, 3, 11, 7, true},
        {"row_padding", 2 * MaxDim, MaxDim, 3 * MaxDim, MaxDim, false},
    };
    return layouts;
}

GuardedBatch::GuardedBatch(const Shape &shape, const std::vector<Storage> &inputs, const BatchLayout &layout)
    : shape_(shape), count_(static_cast<std::ptrdiff_t>(inputs.size()))
{
    const std::ptrdiff_t row = MaxDim;
    stride_a_ = row * shape.m + layout.pad_a;
    stride_s_ = shape.n + layout.pad_s;
    const bool pass_u = shape.nu > 0 || layout.pass_unrequested;
    const bool pass_v = shape.nv > 0 || layout.pass_unrequested;
    // U's stride spans m full rows of 8 even if nu is smaller: m = 5 with padding 11 gives 51.
    stride_u_ = pass_u ? row * shape.m + layout.pad_u : 0;
    stride_v_ = pass_v ? row * shape.n + layout.pad_v : 0;

    a_.got = sentinel_buffer(count_, stride_a_, kGuard, complex_sentinel());
    s_.got = sentinel_buffer(count_, stride_s_, kGuard, batch_sentinel());
    u_.got = sentinel_buffer(count_, stride_u_, kGuard, complex_sentinel());
    v_.got = sentinel_buffer(count_, stride_v_, kGuard, complex_sentinel());
    a_.passed = s_.passed = true;
    u_.passed = pass_u;
    v_.passed = pass_v;
    // Copied before any input is stored, so gaps, guards and unrequested factors are expected to
    // remain sentinel.
    a_.want = a_.got;
    s_.want = s_.got;
    u_.want = u_.got;
    v_.want = v_.got;

    // The expected image: CSVD on a copy of each input, its outputs placed into the regions
    // of matrix k.
    for (std::ptrdiff_t k = 0; k < count_; ++k) {
        const Storage &in = inputs[static_cast<std::size_t>(k)];
        // CSVD overwrites its matrix, and the untouched input is still needed below to fill got.
        Storage a = in;
        Storage u = make_storage(shape.m);
        Storage v = make_storage(shape.n);
        float s[MaxDim];
        CSVD(a.data(), shape.m, shape.n, shape.p, shape.nu, shape.nv, s, shape.nu > 0 ? u.data() : nullptr,
             shape.nv > 0 ? v.data() : nullptr);
        ComplexF *a_got = a_.got.data() + kGuard + k * stride_a_;
        ComplexF *a_want = a_.want.data() + kGuard + k * stride_a_;
        for (int i = 0; i < shape.m; ++i) {
            for (int j = 0; j < shape.n + shape.p; ++j) {
                a_got[i * MaxDim + j] = at(in, i, j);
                a_want[i * MaxDim + j] = at(a, i, j);
            }
            // Only want receives U, V and s; got keeps its sentinel there, so an output the batch
            // fails to write is reported too.
            for (int j = 0; j < shape.nu; ++j) u_.want[static_cast<std::size_t>(kGuard + k * stride_u_ + i * MaxDim + j)] = at(u, i, j);
        }
        // nv acts as a switch here, the column count being n; without V the buffer may be nothing
        // but guard zones.
        for (int i = 0; shape.nv > 0 && i < shape.n; ++i)
            for (int j = 0; j < shape.n; ++j) v_.want[static_cast<std::size_t>(kGuard + k * stride_v_ + i * MaxDim + j)] = at(v, i, j);
        for (int j = 0; j < shape.n; ++j) s_.want[static_cast<std::size_t>(kGuard + k * stride_s_ + j)] = s[j];
    }
}

void GuardedBatch::run()
{
    CSVDBatch(count_, a_.data(), stride_a_, shape_.m, shape_.n, shape_.p, shape_.nu, shape_.nv, s_.data(), stride_s_,
              u_.data(), stride_u_, v_.data(), stride_v_);
}

std::string GuardedBatch::differences_from_single_calls() const
{
    std::ostringstream out;
    std::size_t n = 0;
    // The huge row length puts every offset of s in row 0, so for n = 4 offset 5 prints as (0, 5),
    // outside its region.
    n += describe_differences(out, s_.got, s_.want, kGuard, stride_s_, count_, {"s", 1, shape_.n, 1 << 30}, n);
    n += describe_differences(out, a_.got, a_.want, kGuard, stride_a_, count_,
                              {"A", shape_.m, shape_.n + shape_.p, MaxDim}, n);
    n += describe_differences(out, u_.got, u_.want, kGuard, stride_u_, count_, {"U", shape_.m, shape_.nu, MaxDim}, n);
    n += describe_differences(out, v_.got, v_.want, kGuard, stride_v_, count_,
                              {"V", shape_.n, shape_.nv > 0 ? shape_.n : 0, MaxDim}, n);
    if (n == 0) return "";
    // The total is known only after all four arrays are scanned, so the heading is built last and
    // put in front.
    std::ostringstream head;
    head << n << " words differ from CSVD or the sentinel (" << shape_.str() << ", count " << count_ << "): ";
    return head.str() + out.str();
}
