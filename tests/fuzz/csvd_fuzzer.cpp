// SPDX-License-Identifier: MIT
// libFuzzer target: input bytes become a shape and matrix entries of any bit pattern. The
// call must return, write nothing outside the documented regions, and, for finite input,
// give sorted non-negative singular values and a backward-stable decomposition with
// unitary factors; for non-finite input, NaN results and an unchanged A.
// The bytes that follow make a batch of that shape around the matrix (a count, its
// position, a stride layout, and the other matrices), and CSVDBatch must give every matrix
// the bits of its single call, writing nothing outside the matrices' regions. Every input
// runs at each instruction level this processor has.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch_harness.h"
#include "instruction_levels.h"
#include "svd_harness.h"

extern "C" void CSVD_wide_reference(ComplexF *A, int m, int n, int p, int nu, int nv, float *s, ComplexF *U,
                                    ComplexF *V);

namespace {

class Bytes {
public:
    Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool exhausted() const { return pos_ >= size_; }
    float any_float()
    {
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits = bits << 8 | byte();
        float x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

Shape decode_shape(Bytes &in)
{
    Shape sh{};
    const std::uint8_t rows = in.byte();
    sh.m = rows >= 240 ? 64 : 1 + rows % 20;
    sh.n = 1 + in.byte() % std::min(sh.m, static_cast<int>(MaxDim));
    sh.p = in.byte() % (MaxDim + 1 - sh.n);
    const int top = std::min(sh.m, static_cast<int>(MaxDim));
    const int choice = in.byte() % (top - sh.n + 2);  // 0, or n..top
    sh.nu = choice == 0 ? 0 : sh.n + choice - 1;
    sh.nv = in.byte() % 2 ? sh.n : 0;
    return sh;
}

[[noreturn]] void fail(const Shape &sh, const std::string &what)
{
    std::fprintf(stderr, "CSVD fuzz finding (%s): %s\n", sh.str().c_str(), what.c_str());
    std::abort();
}

bool finite_columns(const Storage &a, int m, int n)
{
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            if (!std::isfinite(at(a, i, j).re) || !std::isfinite(at(a, i, j).im)) return false;
    return true;
}

void check_finite_result(const GuardedCall &call, const Storage &a)
{
    const Shape &sh = call.shape();
    for (int k = 0; k < sh.n; ++k) {
        if (std::isnan(call.s(k)) || call.s(k) < 0) fail(sh, "singular value NaN or negative");
        if (k > 0 && call.s(k) > call.s(k - 1)) fail(sh, "singular values not sorted");
    }
    for (int i = 0; i < sh.m; ++i)
        for (int j = 0; j < sh.nu; ++j)
            if (!std::isfinite(call.u(i, j).re) || !std::isfinite(call.u(i, j).im)) fail(sh, "U not finite");
    for (int i = 0; sh.nv > 0 && i < sh.n; ++i)
        for (int j = 0; j < sh.n; ++j)
            if (!std::isfinite(call.v(i, j).re) || !std::isfinite(call.v(i, j).im)) fail(sh, "V not finite");

    const std::vector<double> sigma = reference_singular_values(a, sh.m, sh.n);
    Ratios r = measure(call, a, std::isinf(call.s(0)) ? std::vector<double>{} : sigma);
    if (std::isinf(call.s(0))) {
        // Only a singular value above the largest float may come back infinite.
        if (!(sigma[0] >= FLT_MAX * (1 - kMaxSvRatio * kEps))) fail(sh, "infinite singular value below FLT_MAX");
        r.recon = 0;  // not measurable
    }
    r.extra = 0;  // the extra columns hold arbitrary values, overflow there is legitimate
    const std::string over = ratios_over_thresholds(r);
    if (!over.empty()) fail(sh, over);
}

void check_non_finite_result(const GuardedCall &call, const Storage &a)
{
    const Shape &sh = call.shape();
    for (int k = 0; k < sh.n; ++k)
        if (!std::isnan(call.s(k))) fail(sh, "non-finite input gave a number");
    for (int i = 0; i < sh.m; ++i) {
        for (int j = 0; j < sh.n + sh.p; ++j)
            if (!same_bits(call.a(i, j), at(a, i, j))) fail(sh, "non-finite input changed A");
        for (int j = 0; j < sh.nu; ++j)
            if (!std::isnan(call.u(i, j).re) || !std::isnan(call.u(i, j).im)) fail(sh, "U not NaN");
    }
    for (int i = 0; sh.nv > 0 && i < sh.n; ++i)
        for (int j = 0; j < sh.n; ++j)
            if (!std::isnan(call.v(i, j).re) || !std::isnan(call.v(i, j).im)) fail(sh, "V not NaN");
}

// Same bits, except that any NaN matches any NaN: x87 and SSE propagate NaN payloads and
// signs differently, and a NaN in the extra columns carries no information either way.
bool same_result(float x, float y) { return same_bits(x, y) || (std::isnan(x) && std::isnan(y)); }
bool same_result(ComplexF x, ComplexF y) { return same_result(x.re, y.re) && same_result(x.im, y.im); }

// The vectorised path must give the bits of the wide arithmetic.
void check_same_as_wide_arithmetic(const GuardedCall &call, const Storage &a)
{
    const Shape &sh = call.shape();
    Storage wa = a;
    Storage wu = make_storage(sh.m);
    Storage wv = make_storage(sh.n);
    float ws[MaxDim];
    CSVD_wide_reference(wa.data(), sh.m, sh.n, sh.p, sh.nu, sh.nv, ws, wu.data(), wv.data());
    for (int k = 0; k < sh.n; ++k)
        if (!same_result(ws[k], call.s(k))) fail(sh, "s differs from the wide arithmetic");
    for (int i = 0; i < sh.m; ++i) {
        for (int j = 0; j < sh.n + sh.p; ++j)
            if (!same_result(at(wa, i, j), call.a(i, j))) fail(sh, "A differs from the wide arithmetic");
        for (int j = 0; j < sh.nu; ++j)
            if (!same_result(at(wu, i, j), call.u(i, j))) fail(sh, "U differs from the wide arithmetic");
    }
    for (int i = 0; sh.nv > 0 && i < sh.n; ++i)
        for (int j = 0; j < sh.n; ++j)
            if (!same_result(at(wv, i, j), call.v(i, j))) fail(sh, "V differs from the wide arithmetic");
}

// Another matrix of the batch: from the input while it lasts, then the fuzzed matrix with
// its entries rotated by k places and its exponents shifted, so that its non-finite and
// extreme entries reach every lane in other positions.
Storage batch_member(Bytes &in, const Shape &sh, const Storage &a, int k)
{
    Storage b = make_storage(sh.m);
    const int cols = sh.n + sh.p;
    const int entries = sh.m * cols;
    for (int e = 0; e < entries; ++e) {
        ComplexF &z = at(b, e / cols, e % cols);
        if (!in.exhausted()) {
            z = ComplexF{in.any_float(), in.any_float()};
        } else {
            const int from = (e + 7 * k) % entries;
            const ComplexF x = at(a, from / cols, from % cols);
            const int shift = (k % 2 ? 1 : -1) * 10 * k;
            z = ComplexF{std::ldexp(x.re, shift), std::ldexp(x.im, -shift)};
        }
    }
    return b;
}

void check_batch(Bytes &in, const Shape &sh, const Storage &a)
{
    constexpr int kMaxCount = 19;  // two groups of 8 lanes and a tail
    const int count = 1 + in.byte() % kMaxCount;
    const int position = in.byte() % count;
    const std::vector<BatchLayout> &layouts = batch_layouts();
    const BatchLayout &layout = layouts[in.byte() % layouts.size()];
    std::vector<Storage> inputs;
    for (int k = 0; k < count; ++k) inputs.push_back(k == position ? a : batch_member(in, sh, a, k));
    GuardedBatch batch(sh, inputs, layout);
    batch.run();
    const std::string differences = batch.differences_from_single_calls();
    if (!differences.empty()) fail(sh, std::string("CSVDBatch, layout ") + layout.name + ": " + differences);
}

void check_input(const std::uint8_t *data, std::size_t size)
{
    Bytes in(data, size);
    const Shape sh = decode_shape(in);
    Storage a = make_storage(sh.m);
    for (int i = 0; i < sh.m; ++i)
        for (int j = 0; j < sh.n + sh.p; ++j) at(a, i, j) = ComplexF{in.any_float(), in.any_float()};

    GuardedCall call(sh, a);
    call.run();
    const std::string outside = call.writes_outside_regions();
    if (!outside.empty()) fail(sh, outside);
    if (finite_columns(a, sh.m, sh.n)) {
        check_finite_result(call, a);
        check_same_as_wide_arithmetic(call, a);
    } else {
        check_non_finite_result(call, a);
    }
    check_batch(in, sh, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    for (const csvd_levels::Level level : library_levels()) {
        if (!csvd_levels::supported(level)) continue;
        const RunAt at(level);
        check_input(data, size);
    }
    return 0;
}
