// SPDX-License-Identifier: MIT
// lane_types.h - the vector types the batch's lanes run on, one per instruction level, all
// with the same operations: the lane kernels (lanes.h) and the batch's phases (batch/) are
// written once over a lane type L and instantiated for each.
//
//   Avx512Lanes    eight doubles (ZMM), eight floats (YMM); masks are __mmask8
//   Avx2Lanes      four doubles (YMM), four floats (XMM); masks are float vectors
//   PortableLanes<W>  W doubles in standard C++ with the compiler's vector extensions (g++,
//                  clang++): SSE2 on x86-64, NEON, VSX, the z vector facility or RISC-V's as
//                  the target has them, plain code where it has none
//
// Every type gives the same bits for the same operation: IEEE double arithmetic, correctly
// rounded conversions to float, max(a, b) = a > b ? a : b (the second operand for two zeros
// and for NaN, as the x86 instruction), comparisons of floats as C++'s. A lane type's
// functions carry its instruction set as a target attribute; the code built over it carries
// the same attribute (CSVD_LANE_TARGET, set by the file that instantiates it), so that one
// x86-64 build holds every level and runs the one the processor has.
//
// Internal to the batch and its tests.
#ifndef CSVD_ARITHMETIC_LANE_TYPES_H
#define CSVD_ARITHMETIC_LANE_TYPES_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "arithmetic/fast_path.h"  // CSVD_SSE2_FAST_PATH: x86-64 with its intrinsics

namespace csvd_batch {
namespace {

#if CSVD_SSE2_FAST_PATH

#define CSVD_AVX2_TARGET __attribute__((target("avx2")))
#define CSVD_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

struct Avx2Lanes {
    static constexpr int kWidth = 4;
    static constexpr const char *kName = "AVX2";
    using D = __m256d;     // one double per lane
    using F = __m128;      // one float per lane
    using Mask = __m128;   // all ones or all zeros per lane
    using Same = __m128i;  // the rounding tests' verdicts: all ones while certain
    using I = __m128i;     // one 32-bit integer per lane

    CSVD_AVX2_TARGET static F loadf(const float *p) { return _mm_load_ps(p); }
    CSVD_AVX2_TARGET static void storef(float *p, F x) { _mm_store_ps(p, x); }
    CSVD_AVX2_TARGET static D loadd(const double *p) { return _mm256_load_pd(p); }
    CSVD_AVX2_TARGET static I loadi(const std::int32_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
    CSVD_AVX2_TARGET static D widen(F x) { return _mm256_cvtps_pd(x); }
    CSVD_AVX2_TARGET static F narrow(D x) { return _mm256_cvtpd_ps(x); }

    CSVD_AVX2_TARGET static D add(D a, D b) { return _mm256_add_pd(a, b); }
    CSVD_AVX2_TARGET static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    CSVD_AVX2_TARGET static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    CSVD_AVX2_TARGET static D div(D a, D b) { return _mm256_div_pd(a, b); }
    CSVD_AVX2_TARGET static D sqrt(D a) { return _mm256_sqrt_pd(a); }
    CSVD_AVX2_TARGET static D max(D a, D b) { return _mm256_max_pd(a, b); }
    CSVD_AVX2_TARGET static D abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    CSVD_AVX2_TARGET static D negate(D a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    CSVD_AVX2_TARGET static D set(double x) { return _mm256_set1_pd(x); }
    CSVD_AVX2_TARGET static D zero() { return _mm256_setzero_pd(); }

    CSVD_AVX2_TARGET static F mulf(F a, F b) { return _mm_mul_ps(a, b); }
    CSVD_AVX2_TARGET static F divf(F a, F b) { return _mm_div_ps(a, b); }
    CSVD_AVX2_TARGET static F negatef(F a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
    CSVD_AVX2_TARGET static F setf(float x) { return _mm_set1_ps(x); }
    CSVD_AVX2_TARGET static F zerof() { return _mm_setzero_ps(); }
    CSVD_AVX2_TARGET static F zero_outside(F x, Mask m) { return _mm_and_ps(x, m); }
    CSVD_AVX2_TARGET static F select(Mask m, F yes, F no) { return _mm_blendv_ps(no, yes, m); }

    CSVD_AVX2_TARGET static Mask greater(F a, F b) { return _mm_cmpgt_ps(a, b); }
    CSVD_AVX2_TARGET static Mask less(F a, F b) { return _mm_cmplt_ps(a, b); }
    CSVD_AVX2_TARGET static Mask equal(F a, F b) { return _mm_cmpeq_ps(a, b); }
    CSVD_AVX2_TARGET static Mask not_equal(F a, F b) { return _mm_cmpneq_ps(a, b); }
    CSVD_AVX2_TARGET static Mask and_not(Mask a, Mask b) { return _mm_andnot_ps(b, a); }  // a and not b
    CSVD_AVX2_TARGET static Mask all() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    CSVD_AVX2_TARGET static int bits(Mask m) { return _mm_movemask_ps(m); }

    CSVD_AVX2_TARGET static Same all_same() { return _mm_set1_epi32(-1); }
    CSVD_AVX2_TARGET static void keep_if_same(Same &s, F a, F b)
    {
        s = _mm_and_si128(s, _mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)));
    }
    CSVD_AVX2_TARGET static int uncertain(Same s, Mask active) { return _mm_movemask_ps(_mm_andnot_ps(_mm_castsi128_ps(s), active)); }
    CSVD_AVX2_TARGET static int uncertain(Same s) { return _mm_movemask_ps(_mm_castsi128_ps(s)) ^ 0xF; }

    // Lanes where top < i <= bottom.
    CSVD_AVX2_TARGET static Mask inside(I tops, I bottoms, int i)
    {
        const __m128i position = _mm_set1_epi32(i);
        return _mm_castsi128_ps(_mm_andnot_si128(_mm_cmpgt_epi32(position, bottoms), _mm_cmpgt_epi32(position, tops)));
    }
};

struct Avx512Lanes {
    static constexpr int kWidth = 8;
    static constexpr const char *kName = "AVX512";
    using D = __m512d;
    using F = __m256;
    using Mask = __mmask8;  // bit l for lane l
    using Same = __mmask8;
    using I = __m256i;

    CSVD_AVX512_TARGET static F loadf(const float *p) { return _mm256_load_ps(p); }
    CSVD_AVX512_TARGET static void storef(float *p, F x) { _mm256_store_ps(p, x); }
    CSVD_AVX512_TARGET static D loadd(const double *p) { return _mm512_load_pd(p); }
    CSVD_AVX512_TARGET static I loadi(const std::int32_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
    // The zero-masked forms where g++ 12's plain ones read an undefined vector (and warn).
    CSVD_AVX512_TARGET static D widen(F x) { return _mm512_maskz_cvtps_pd(0xFF, x); }
    CSVD_AVX512_TARGET static F narrow(D x) { return _mm512_maskz_cvtpd_ps(0xFF, x); }

    CSVD_AVX512_TARGET static D add(D a, D b) { return _mm512_add_pd(a, b); }
    CSVD_AVX512_TARGET static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    CSVD_AVX512_TARGET static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    CSVD_AVX512_TARGET static D div(D a, D b) { return _mm512_div_pd(a, b); }
    CSVD_AVX512_TARGET static D sqrt(D a) { return _mm512_maskz_sqrt_pd(0xFF, a); }
    CSVD_AVX512_TARGET static D max(D a, D b) { return _mm512_maskz_max_pd(0xFF, a, b); }
    CSVD_AVX512_TARGET static D abs(D a) { return _mm512_andnot_pd(_mm512_set1_pd(-0.0), a); }
    CSVD_AVX512_TARGET static D negate(D a) { return _mm512_xor_pd(a, _mm512_set1_pd(-0.0)); }
    CSVD_AVX512_TARGET static D set(double x) { return _mm512_set1_pd(x); }
    CSVD_AVX512_TARGET static D zero() { return _mm512_setzero_pd(); }

    CSVD_AVX512_TARGET static F mulf(F a, F b) { return _mm256_mul_ps(a, b); }
    CSVD_AVX512_TARGET static F divf(F a, F b) { return _mm256_div_ps(a, b); }
    CSVD_AVX512_TARGET static F negatef(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    CSVD_AVX512_TARGET static F setf(float x) { return _mm256_set1_ps(x); }
    CSVD_AVX512_TARGET static F zerof() { return _mm256_setzero_ps(); }
    CSVD_AVX512_TARGET static F zero_outside(F x, Mask m) { return _mm256_maskz_mov_ps(m, x); }
    CSVD_AVX512_TARGET static F select(Mask m, F yes, F no) { return _mm256_mask_blend_ps(m, no, yes); }

    // The predicates of cmpgt/cmplt/cmpeq/cmpneq_ps: ordered but for not-equal.
    CSVD_AVX512_TARGET static Mask greater(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_GT_OS); }
    CSVD_AVX512_TARGET static Mask less(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_LT_OS); }
    CSVD_AVX512_TARGET static Mask equal(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    CSVD_AVX512_TARGET static Mask not_equal(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_NEQ_UQ); }
    static Mask and_not(Mask a, Mask b) { return static_cast<Mask>(a & ~b); }
    static Mask all() { return 0xFF; }
    static int bits(Mask m) { return m; }

    static Same all_same() { return 0xFF; }
    CSVD_AVX512_TARGET static void keep_if_same(Same &s, F a, F b)
    {
        s = _mm256_mask_cmpeq_epi32_mask(s, _mm256_castps_si256(a), _mm256_castps_si256(b));
    }
    static int uncertain(Same s, Mask active) { return active & ~s & 0xFF; }
    static int uncertain(Same s) { return ~s & 0xFF; }

    CSVD_AVX512_TARGET static Mask inside(I tops, I bottoms, int i)
    {
        const __m256i position = _mm256_set1_epi32(i);
        return static_cast<Mask>(_mm256_cmpgt_epi32_mask(position, tops) & ~_mm256_cmpgt_epi32_mask(position, bottoms));
    }
};

#endif  // CSVD_SSE2_FAST_PATH

// The vectors of the portable lanes: the compiler's vector extensions where it has them
// (each operation one instruction per register of the target's vector unit, or a few where
// the vector is longer), otherwise arrays with the same operations element by element.
#if defined(__GNUC__) && !defined(CSVD_PLAIN_LANES)
template <int W>
struct PortableVectors;
template <>
struct PortableVectors<2> {
    typedef double D __attribute__((vector_size(16)));
    typedef std::int64_t DI __attribute__((vector_size(16)));
    typedef float F __attribute__((vector_size(8)));
    typedef std::int32_t I __attribute__((vector_size(8)));
};
template <>
struct PortableVectors<4> {
    typedef double D __attribute__((vector_size(32)));
    typedef std::int64_t DI __attribute__((vector_size(32)));
    typedef float F __attribute__((vector_size(16)));
    typedef std::int32_t I __attribute__((vector_size(16)));
};
template <>
struct PortableVectors<8> {
    typedef double D __attribute__((vector_size(64)));
    typedef std::int64_t DI __attribute__((vector_size(64)));
    typedef float F __attribute__((vector_size(32)));
    typedef std::int32_t I __attribute__((vector_size(32)));
};
#define CSVD_VECTOR_EXTENSIONS 1
#else
#define CSVD_VECTOR_EXTENSIONS 0
#endif

// W doubles, floats or integers as an array; the arithmetic operators element by element.
template <class T, int W>
struct PlainVector {
    T v[W];
    T &operator[](int l) { return v[l]; }
    T operator[](int l) const { return v[l]; }
};

template <class T, int W, class Op>
PlainVector<T, W> elementwise(const PlainVector<T, W> &a, const PlainVector<T, W> &b, Op op)
{
    PlainVector<T, W> r;
    for (int l = 0; l < W; ++l) r[l] = op(a[l], b[l]);
    return r;
}

template <int W>
struct PortableLanes {
#if CSVD_VECTOR_EXTENSIONS
    using D = typename PortableVectors<W>::D;
    using F = typename PortableVectors<W>::F;
    using I = typename PortableVectors<W>::I;
#else
    using D = PlainVector<double, W>;
    using F = PlainVector<float, W>;
    using I = PlainVector<std::int32_t, W>;
#endif
    using Mask = I;  // -1 or 0 per lane
    using Same = I;

    static constexpr int kWidth = W;
    static constexpr const char *kName = "portable";

    static F loadf(const float *p)
    {
        F x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    static void storef(float *p, F x) { std::memcpy(p, &x, sizeof x); }
    static D loadd(const double *p)
    {
        D x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    static I loadi(const std::int32_t *p)
    {
        I x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
#if CSVD_VECTOR_EXTENSIONS
    static D widen(F x) { return __builtin_convertvector(x, D); }
    static F narrow(D x) { return __builtin_convertvector(x, F); }
    static D add(D a, D b) { return a + b; }
    static D sub(D a, D b) { return a - b; }
    static D mul(D a, D b) { return a * b; }
    static D div(D a, D b) { return a / b; }
    static F mulf(F a, F b) { return a * b; }
    static F divf(F a, F b) { return a / b; }
    using DI = typename PortableVectors<W>::DI;
    static D max(D a, D b)
    {
        const DI m = a > b;
        return reinterpret_cast<D>((reinterpret_cast<DI>(a) & m) | (reinterpret_cast<DI>(b) & ~m));
    }
    static D abs(D a) { return reinterpret_cast<D>(reinterpret_cast<DI>(a) & ~sign_bits()); }
    static D negate(D a) { return reinterpret_cast<D>(reinterpret_cast<DI>(a) ^ sign_bits()); }
    static F negatef(F a) { return reinterpret_cast<F>(reinterpret_cast<I>(a) ^ seti(INT32_MIN)); }
    static F zero_outside(F x, Mask m) { return reinterpret_cast<F>(reinterpret_cast<I>(x) & m); }
    static F select(Mask m, F yes, F no)
    {
        return reinterpret_cast<F>((reinterpret_cast<I>(yes) & m) | (reinterpret_cast<I>(no) & ~m));
    }
    static Mask greater(F a, F b) { return a > b; }
    static Mask less(F a, F b) { return a < b; }
    static Mask equal(F a, F b) { return a == b; }
    static Mask not_equal(F a, F b) { return a != b; }
    static Mask and_not(Mask a, Mask b) { return a & ~b; }
    static void keep_if_same(Same &s, F a, F b) { s &= reinterpret_cast<I>(a) == reinterpret_cast<I>(b); }
    static Mask inside(I tops, I bottoms, int i)
    {
        const I position = seti(i);
        return (position > tops) & ~(position > bottoms);
    }

private:
    static DI sign_bits()
    {
        DI s;
        for (int l = 0; l < W; ++l) s[l] = INT64_MIN;
        return s;
    }

public:
#else
    static D widen(F x)
    {
        D r;
        for (int l = 0; l < W; ++l) r[l] = x[l];
        return r;
    }
    static F narrow(D x)
    {
        F r;
        for (int l = 0; l < W; ++l) r[l] = static_cast<float>(x[l]);
        return r;
    }
    static D add(D a, D b) { return elementwise(a, b, [](double x, double y) { return x + y; }); }
    static D sub(D a, D b) { return elementwise(a, b, [](double x, double y) { return x - y; }); }
    static D mul(D a, D b) { return elementwise(a, b, [](double x, double y) { return x * y; }); }
    static D div(D a, D b) { return elementwise(a, b, [](double x, double y) { return x / y; }); }
    static F mulf(F a, F b) { return elementwise(a, b, [](float x, float y) { return x * y; }); }
    static F divf(F a, F b) { return elementwise(a, b, [](float x, float y) { return x / y; }); }
    static D max(D a, D b) { return elementwise(a, b, [](double x, double y) { return x > y ? x : y; }); }
    static D abs(D a) { return elementwise(a, a, [](double x, double) { return std::fabs(x); }); }
    static D negate(D a) { return elementwise(a, a, [](double x, double) { return -x; }); }
    static F negatef(F a) { return elementwise(a, a, [](float x, float) { return -x; }); }
    static F zero_outside(F x, Mask m)
    {
        for (int l = 0; l < W; ++l)
            if (!m[l]) x[l] = 0.0f;
        return x;
    }
    static F select(Mask m, F yes, F no)
    {
        for (int l = 0; l < W; ++l)
            if (m[l]) no[l] = yes[l];
        return no;
    }
    template <class Op>
    static Mask compare(F a, F b, Op op)
    {
        Mask r;
        for (int l = 0; l < W; ++l) r[l] = op(a[l], b[l]) ? -1 : 0;
        return r;
    }
    static Mask greater(F a, F b) { return compare(a, b, [](float x, float y) { return x > y; }); }
    static Mask less(F a, F b) { return compare(a, b, [](float x, float y) { return x < y; }); }
    static Mask equal(F a, F b) { return compare(a, b, [](float x, float y) { return x == y; }); }
    static Mask not_equal(F a, F b) { return compare(a, b, [](float x, float y) { return x != y; }); }
    static Mask and_not(Mask a, Mask b) { return elementwise(a, b, [](std::int32_t x, std::int32_t y) { return x & ~y; }); }
    static void keep_if_same(Same &s, F a, F b)
    {
        for (int l = 0; l < W; ++l) {
            std::uint32_t x, y;
            std::memcpy(&x, &a.v[l], sizeof x);
            std::memcpy(&y, &b.v[l], sizeof y);
            if (x != y) s[l] = 0;
        }
    }
    static Mask inside(I tops, I bottoms, int i)
    {
        Mask r;
        for (int l = 0; l < W; ++l) r[l] = tops[l] < i && i <= bottoms[l] ? -1 : 0;
        return r;
    }
#endif
    static D sqrt(D a)
    {
        for (int l = 0; l < W; ++l) a[l] = std::sqrt(a[l]);
        return a;
    }
    static D set(double x)
    {
        D r;
        for (int l = 0; l < W; ++l) r[l] = x;
        return r;
    }
    static D zero() { return set(0.0); }
    static F setf(float x)
    {
        F r;
        for (int l = 0; l < W; ++l) r[l] = x;
        return r;
    }
    static F zerof() { return setf(0.0f); }
    static I seti(std::int32_t x)
    {
        I r;
        for (int l = 0; l < W; ++l) r[l] = x;
        return r;
    }
    static Mask all() { return seti(-1); }
    static int bits(Mask m)
    {
        int b = 0;
        for (int l = 0; l < W; ++l) b |= (m[l] != 0) << l;
        return b;
    }
    static Same all_same() { return seti(-1); }
    static int uncertain(Same s, Mask active) { return bits(and_not(active, s)); }
    static int uncertain(Same s) { return bits(s) ^ ((1 << W) - 1); }
};

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_ARITHMETIC_LANE_TYPES_H
