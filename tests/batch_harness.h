// SPDX-License-Identifier: MIT
// Test harness of CSVDBatch: one batch call on guarded buffers, held bit for bit to a loop
// of CSVD calls, each on its own copy of one input.
#ifndef CSVD_TESTS_BATCH_HARNESS_H
#define CSVD_TESTS_BATCH_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "svd_harness.h"

// How a batch is laid out: each stride is the smallest allowed plus a padding, whose gap
// must stay untouched. With pass_unrequested, U (nu = 0) and V (nv = 0) still get a
// sentinel-filled buffer, which must stay untouched too; otherwise they are null, with
// stride 0.
struct BatchLayout {
    const char *name;
    std::ptrdiff_t pad_a, pad_s, pad_u, pad_v;
    bool pass_unrequested;
};

// The layouts the tests cycle through: minimal strides and null unrequested factors, odd
// paddings that break every alignment, and paddings of whole rows.
const std::vector<BatchLayout> &batch_layouts();

// The bit pattern of every element no call may write: a signalling NaN, so that a stray read
// that reaches the arithmetic also shows up as a NaN.
float batch_sentinel();

// One CSVDBatch call whose buffers are filled with the sentinel (between the matrices, in
// their unused columns and in guard zones before and after the batch), and, beside it, the
// image the buffers must have afterwards: the sentinel everywhere except in each matrix's
// documented regions, which hold what CSVD gives for that matrix alone.
class GuardedBatch {
public:
    // inputs[k]: m rows; columns 0..n+p-1 are copied in as matrix k.
    GuardedBatch(const Shape &shape, const std::vector<Storage> &inputs, const BatchLayout &layout);
    void run();

    std::ptrdiff_t count() const { return count_; }

    // Empty when every word of every buffer equals the expected image; otherwise the first
    // differences, each located (matrix, array, row and column, inside its region or not).
    std::string differences_from_single_calls() const;

    // Outputs of matrix k as the batch left them (valid after run()).
    const float *s(std::ptrdiff_t k) const { return s_.got.data() + kGuard + k * stride_s_; }
    const ComplexF *a(std::ptrdiff_t k) const { return a_.got.data() + kGuard + k * stride_a_; }
    const ComplexF *u(std::ptrdiff_t k) const { return u_.got.data() + kGuard + k * stride_u_; }
    const ComplexF *v(std::ptrdiff_t k) const { return v_.got.data() + kGuard + k * stride_v_; }

private:
    static constexpr std::ptrdiff_t kGuard = 24;  // elements before and after each buffer

    // A buffer as the batch call sees it and as it must be afterwards.
    template <typename T>
    struct Buffer {
        std::vector<T> got, want;
        bool passed = false;  // non-null in the call
        T *data() { return passed ? got.data() + kGuard : nullptr; }
    };

    Shape shape_;
    std::ptrdiff_t count_;
    std::ptrdiff_t stride_a_, stride_s_, stride_u_, stride_v_;
    Buffer<ComplexF> a_, u_, v_;
    Buffer<float> s_;
};

#endif
