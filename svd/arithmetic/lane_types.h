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
    static constexpr bool kDirectedRounding = false;
    static constexpr bool kStepStartsAtOnce = false;  // lane_qr_phase.h's start_steps: measured no faster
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
    // p1 +- p2 of exact products proven by round_result's interval: the last bits' test
    // (PortableLanes' round_once) took more instructions on four lanes, their verdicts packed
    // from 64 to 32 bits (callgrind, CSVDBatch UV per matrix: 4x4 8737 -> 9001, 8x8 39977 -> 41678).
    static constexpr bool kLastBitsInRotations = false;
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
    static constexpr bool kDirectedRounding = true;  // sum_within below
    static constexpr bool kStepStartsAtOnce = true;   // lane_qr_phase.h's start_steps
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
    // p1 +- p2 of exact products proven by round_result's interval: the last bits' test
    // (PortableLanes' round_once in opmask form: as many instructions) measured no faster,
    // CSVDBatch UV before/after medians 4x4 0.958-1.013, 8x8 0.977-1.006 (rotations alone 0.998, 0.985).
    static constexpr bool kLastBitsInRotations = false;
    static int uncertain(Same s, Mask active) { return active & ~s & 0xFF; }
    static int uncertain(Same s) { return ~s & 0xFF; }

    CSVD_AVX512_TARGET static Mask inside(I tops, I bottoms, int i)
    {
        const __m256i position = _mm256_set1_epi32(i);
        return static_cast<Mask>(_mm256_cmpgt_epi32_mask(position, tops) & ~_mm256_cmpgt_epi32_mask(position, bottoms));
    }

    // x +- (p1 +- p2) for exact products, proven by the interval that the additions' embedded
    // rounding gives (fast_path.h).
    template <bool kOuterMinus, bool kInnerMinus>
    CSVD_AVX512_TARGET static F sum_within(D x, D p1, D p2, Same &same)
    {
        return csvd_fast::avx512::sum_within<kOuterMinus, kInnerMinus>(x, p1, p2, same);
    }
};

#endif  // CSVD_SSE2_FAST_PATH

// The vectors of the portable lanes: with the compiler's vector extensions, parts of 128 bits
// (the width of SSE2, NEON, VSX and the z vector facility: one instruction per part), held in
// a struct, which every ABI passes the same way whatever the instruction set (a wider vector
// type would be passed in other registers with AVX, and the compilers warn of it); without
// them, arrays with the same operations element by element.
#if defined(__GNUC__) && !defined(CSVD_PLAIN_LANES)
#define CSVD_VECTOR_EXTENSIONS 1
typedef double Vector2d __attribute__((vector_size(16)));
typedef std::int64_t Vector2l __attribute__((vector_size(16)));
typedef float Vector4f __attribute__((vector_size(16)));
typedef std::int32_t Vector4i __attribute__((vector_size(16)));
typedef double Vector4d __attribute__((vector_size(32)));  // only inside a conversion

template <class V, int N>
struct Parts {
    V p[N];
};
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

// The portable lanes' operations are always inlined in an optimized build: each is a few
// instructions per part, and a call would pass its parts through memory. (Not without
// optimization, where each inlined copy would keep stack slots of its own.)
#if defined(__OPTIMIZE__)
#define CSVD_PORTABLE_OP inline __attribute__((always_inline))
#else
#define CSVD_PORTABLE_OP inline
#endif

template <int W>
struct PortableLanes {
#if CSVD_VECTOR_EXTENSIONS
    static_assert(W % 4 == 0, "the portable lanes come in parts of four floats");
    static constexpr int kDoubleParts = W / 2, kFloatParts = W / 4;
    using D = Parts<Vector2d, kDoubleParts>;
    using F = Parts<Vector4f, kFloatParts>;
    using I = Parts<Vector4i, kFloatParts>;
#else
    using D = PlainVector<double, W>;
    using F = PlainVector<float, W>;
    using I = PlainVector<std::int32_t, W>;
#endif
    using Mask = I;  // -1 or 0 per lane
    using Same = I;

    static constexpr int kWidth = W;
    static constexpr bool kDirectedRounding = false;
    static constexpr bool kStepStartsAtOnce = false;  // lane_qr_phase.h's start_steps: more instructions
    // p1 +- p2 of exact products proven by round_result's interval, but for the plain arrays'
    // rotations: with the vector extensions the last bits' test (round_once) took more
    // instructions, on SSE2 the float widened back and the verdicts packed (callgrind,
    // CSVDBatch UV per matrix: 4x4 16003 -> 16272, 8x8 86136 -> 87977); the plain arrays'
    // rotations took fewer (4x4 33031 -> 31850, 8x8 194888 -> 185304), their products and
    // complex products (lanes.h's multiply) more (S 8x8 72668 -> 73075 with them).
    static constexpr bool kLastBitsInRotations = !CSVD_VECTOR_EXTENSIONS;

    CSVD_PORTABLE_OP static F loadf(const float *p)
    {
        F x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    CSVD_PORTABLE_OP static void storef(float *p, F x) { std::memcpy(p, &x, sizeof x); }
    CSVD_PORTABLE_OP static D loadd(const double *p)
    {
        D x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    CSVD_PORTABLE_OP static I loadi(const std::int32_t *p)
    {
        I x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
#if CSVD_VECTOR_EXTENSIONS
    // Each operation part by part.
    template <class R, class X, class Y, class Op>
    CSVD_PORTABLE_OP static R by_parts(const X &a, const Y &b, Op op)
    {
        R r;
        for (int k = 0; k < static_cast<int>(sizeof r.p / sizeof r.p[0]); ++k) r.p[k] = op(a.p[k], b.p[k]);
        return r;
    }
    CSVD_PORTABLE_OP static D widen(F x)
    {
        D r;
        for (int k = 0; k < kFloatParts; ++k) {
            const Vector4d wide = __builtin_convertvector(x.p[k], Vector4d);
            std::memcpy(&r.p[2 * k], &wide, sizeof wide);
        }
        return r;
    }
    CSVD_PORTABLE_OP static F narrow(D x)
    {
        F r;
        for (int k = 0; k < kFloatParts; ++k) {
            Vector4d wide;
            std::memcpy(&wide, &x.p[2 * k], sizeof wide);
            r.p[k] = __builtin_convertvector(wide, Vector4f);
        }
        return r;
    }
    CSVD_PORTABLE_OP static D add(D a, D b) { return by_parts<D>(a, b, [](Vector2d x, Vector2d y) { return x + y; }); }
    CSVD_PORTABLE_OP static D sub(D a, D b) { return by_parts<D>(a, b, [](Vector2d x, Vector2d y) { return x - y; }); }
    CSVD_PORTABLE_OP static D mul(D a, D b) { return by_parts<D>(a, b, [](Vector2d x, Vector2d y) { return x * y; }); }
    CSVD_PORTABLE_OP static D div(D a, D b) { return by_parts<D>(a, b, [](Vector2d x, Vector2d y) { return x / y; }); }
    CSVD_PORTABLE_OP static F mulf(F a, F b) { return by_parts<F>(a, b, [](Vector4f x, Vector4f y) { return x * y; }); }
    CSVD_PORTABLE_OP static F divf(F a, F b) { return by_parts<F>(a, b, [](Vector4f x, Vector4f y) { return x / y; }); }
    CSVD_PORTABLE_OP static D max(D a, D b)
    {
        return by_parts<D>(a, b, [](Vector2d x, Vector2d y) { return x > y ? x : y; });
    }
    CSVD_PORTABLE_OP static D abs(D a)
    {
        return by_parts<D>(a, a, [](Vector2d x, Vector2d) {
            return reinterpret_cast<Vector2d>(reinterpret_cast<Vector2l>(x) & Vector2l{INT64_MAX, INT64_MAX});
        });
    }
    CSVD_PORTABLE_OP static D negate(D a)
    {
        return by_parts<D>(a, a, [](Vector2d x, Vector2d) {
            return reinterpret_cast<Vector2d>(reinterpret_cast<Vector2l>(x) ^ Vector2l{INT64_MIN, INT64_MIN});
        });
    }
    CSVD_PORTABLE_OP static F negatef(F a)
    {
        return by_parts<F>(a, a, [](Vector4f x, Vector4f) {
            return reinterpret_cast<Vector4f>(reinterpret_cast<Vector4i>(x) ^ Vector4i{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN});
        });
    }
    CSVD_PORTABLE_OP static F zero_outside(F x, Mask m)
    {
        return by_parts<F>(x, m, [](Vector4f v, Vector4i k) { return reinterpret_cast<Vector4f>(reinterpret_cast<Vector4i>(v) & k); });
    }
    CSVD_PORTABLE_OP static F select(Mask m, F yes, F no)
    {
        F r;
        for (int k = 0; k < kFloatParts; ++k) r.p[k] = m.p[k] ? yes.p[k] : no.p[k];
        return r;
    }
    CSVD_PORTABLE_OP static Mask greater(F a, F b) { return by_parts<Mask>(a, b, [](Vector4f x, Vector4f y) { return x > y; }); }
    CSVD_PORTABLE_OP static Mask less(F a, F b) { return by_parts<Mask>(a, b, [](Vector4f x, Vector4f y) { return x < y; }); }
    CSVD_PORTABLE_OP static Mask equal(F a, F b) { return by_parts<Mask>(a, b, [](Vector4f x, Vector4f y) { return x == y; }); }
    CSVD_PORTABLE_OP static Mask not_equal(F a, F b) { return by_parts<Mask>(a, b, [](Vector4f x, Vector4f y) { return x != y; }); }
    CSVD_PORTABLE_OP static Mask and_not(Mask a, Mask b) { return by_parts<Mask>(a, b, [](Vector4i x, Vector4i y) { return x & ~y; }); }
    CSVD_PORTABLE_OP static void keep_if_same(Same &s, F a, F b)
    {
        for (int k = 0; k < kFloatParts; ++k)
            s.p[k] &= reinterpret_cast<Vector4i>(a.p[k]) == reinterpret_cast<Vector4i>(b.p[k]);
    }
    CSVD_PORTABLE_OP static Mask inside(I tops, I bottoms, int i)
    {
        const I position = seti(i);
        Mask r;
        for (int k = 0; k < kFloatParts; ++k) r.p[k] = (position.p[k] > tops.p[k]) & ~(position.p[k] > bottoms.p[k]);
        return r;
    }
#else
    CSVD_PORTABLE_OP static D widen(F x)
    {
        D r;
        for (int l = 0; l < W; ++l) r[l] = x[l];
        return r;
    }
    CSVD_PORTABLE_OP static F narrow(D x)
    {
        F r;
        for (int l = 0; l < W; ++l) r[l] = static_cast<float>(x[l]);
        return r;
    }
    CSVD_PORTABLE_OP static D add(D a, D b) { return elementwise(a, b, [](double x, double y) { return x + y; }); }
    CSVD_PORTABLE_OP static D sub(D a, D b) { return elementwise(a, b, [](double x, double y) { return x - y; }); }
    CSVD_PORTABLE_OP static D mul(D a, D b) { return elementwise(a, b, [](double x, double y) { return x * y; }); }
    CSVD_PORTABLE_OP static D div(D a, D b) { return elementwise(a, b, [](double x, double y) { return x / y; }); }
    CSVD_PORTABLE_OP static F mulf(F a, F b) { return elementwise(a, b, [](float x, float y) { return x * y; }); }
    CSVD_PORTABLE_OP static F divf(F a, F b) { return elementwise(a, b, [](float x, float y) { return x / y; }); }
    CSVD_PORTABLE_OP static D max(D a, D b) { return elementwise(a, b, [](double x, double y) { return x > y ? x : y; }); }
    CSVD_PORTABLE_OP static D abs(D a) { return elementwise(a, a, [](double x, double) { return std::fabs(x); }); }
    CSVD_PORTABLE_OP static D negate(D a) { return elementwise(a, a, [](double x, double) { return -x; }); }
    CSVD_PORTABLE_OP static F negatef(F a) { return elementwise(a, a, [](float x, float) { return -x; }); }
    CSVD_PORTABLE_OP static F zero_outside(F x, Mask m)
    {
        for (int l = 0; l < W; ++l)
            if (!m[l]) x[l] = 0.0f;
        return x;
    }
    CSVD_PORTABLE_OP static F select(Mask m, F yes, F no)
    {
        for (int l = 0; l < W; ++l)
            if (m[l]) no[l] = yes[l];
        return no;
    }
    template <class Op>
    CSVD_PORTABLE_OP static Mask compare(F a, F b, Op op)
    {
        Mask r;
        for (int l = 0; l < W; ++l) r[l] = op(a[l], b[l]) ? -1 : 0;
        return r;
    }
    CSVD_PORTABLE_OP static Mask greater(F a, F b) { return compare(a, b, [](float x, float y) { return x > y; }); }
    CSVD_PORTABLE_OP static Mask less(F a, F b) { return compare(a, b, [](float x, float y) { return x < y; }); }
    CSVD_PORTABLE_OP static Mask equal(F a, F b) { return compare(a, b, [](float x, float y) { return x == y; }); }
    CSVD_PORTABLE_OP static Mask not_equal(F a, F b) { return compare(a, b, [](float x, float y) { return x != y; }); }
    CSVD_PORTABLE_OP static Mask and_not(Mask a, Mask b) { return elementwise(a, b, [](std::int32_t x, std::int32_t y) { return x & ~y; }); }
    CSVD_PORTABLE_OP static void keep_if_same(Same &s, F a, F b)
    {
        for (int l = 0; l < W; ++l) {
            std::uint32_t x, y;
            std::memcpy(&x, &a.v[l], sizeof x);
            std::memcpy(&y, &b.v[l], sizeof y);
            if (x != y) s[l] = 0;
        }
    }
    // A result p1 +- p2 of exact products rounded once in double, d in each lane: d's float,
    // proven by d's last bits (fast_path.h's sum_rounded_once argument). Every float midpoint
    // m is a double whose 28 last significand bits are zero: m is an odd multiple of half the
    // floats' spacing at m, at least 2^(e-24) for m in [2^e, 2^(e+1)), that is 2^28 of the
    // double's last places (2^-150, the midpoint next to zero, is a power of 2). So where d's
    // 28 last bits are not all zero, or d is a float itself (zeros included, their signs
    // those of both formats), d is no midpoint, and its float is the extended result. The
    // others go to the wide arithmetic: among the normal floats exactly the midpoints (the 29
    // last bits a one and 28 zeros); below FLT_MIN, where the midpoints have other last bits,
    // 2^-28 of the doubles, the midpoints among them, so that no other care is needed there;
    // beyond the overflow threshold (a midpoint) the same test holds, the float of d being
    // infinite.
    CSVD_PORTABLE_OP static F round_once(D d, Same &same)
    {
        const F f = narrow(d);
        for (int l = 0; l < W; ++l) {
            std::uint64_t b;
            std::memcpy(&b, &d.v[l], sizeof b);
            if ((b & 0x0FFFFFFF) == 0 && d[l] != static_cast<double>(f[l])) same[l] = 0;
        }
        return f;
    }
    CSVD_PORTABLE_OP static Mask inside(I tops, I bottoms, int i)
    {
        Mask r;
        for (int l = 0; l < W; ++l) r[l] = tops[l] < i && i <= bottoms[l] ? -1 : 0;
        return r;
    }
#endif
    // Lane by lane through arrays (the vectors' layout in memory is the lanes in order).
    template <class T, class V, class Fn>
    CSVD_PORTABLE_OP static V lane_by_lane(V v, Fn f)
    {
        T x[W];
        std::memcpy(x, &v, sizeof v);
        for (int l = 0; l < W; ++l) x[l] = f(x[l]);
        std::memcpy(&v, x, sizeof v);
        return v;
    }
    CSVD_PORTABLE_OP static D sqrt(D a) { return lane_by_lane<double>(a, [](double x) { return std::sqrt(x); }); }
    CSVD_PORTABLE_OP static D set(double x) { return lane_by_lane<double>(D{}, [x](double) { return x; }); }
    CSVD_PORTABLE_OP static D zero() { return set(0.0); }
    CSVD_PORTABLE_OP static F setf(float x) { return lane_by_lane<float>(F{}, [x](float) { return x; }); }
    CSVD_PORTABLE_OP static F zerof() { return setf(0.0f); }
    CSVD_PORTABLE_OP static I seti(std::int32_t x)
    {
        return lane_by_lane<std::int32_t>(I{}, [x](std::int32_t) { return x; });
    }
    CSVD_PORTABLE_OP static Mask all() { return seti(-1); }
    CSVD_PORTABLE_OP static int bits(Mask m)
    {
        std::int32_t x[W];
        std::memcpy(x, &m, sizeof m);
        int b = 0;
        for (int l = 0; l < W; ++l) b |= (x[l] != 0) << l;
        return b;
    }
    CSVD_PORTABLE_OP static Same all_same() { return seti(-1); }
    // The usual verdict, every rounding certain, is found with a test of whole words: the
    // lanes one by one only when some lane is uncertain.
    CSVD_PORTABLE_OP static int uncertain(Same s, Mask active)
    {
        const Mask u = and_not(active, s);
        return any(u) ? bits(u) : 0;
    }
    CSVD_PORTABLE_OP static int uncertain(Same s) { return every(s) ? 0 : bits(s) ^ ((1 << W) - 1); }

private:
    static constexpr int kWords = W * 4 / 8 > 0 ? W * 4 / 8 : 1;
    CSVD_PORTABLE_OP static bool any(I m)
    {
        std::uint64_t w[kWords] = {};
        std::memcpy(w, &m, sizeof m);
        std::uint64_t o = 0;
        for (std::uint64_t x : w) o |= x;
        return o != 0;
    }
    CSVD_PORTABLE_OP static bool every(I m)
    {
        std::uint64_t w[kWords];
        for (std::uint64_t &x : w) x = ~std::uint64_t{0};
        std::memcpy(w, &m, sizeof m);
        std::uint64_t a = ~std::uint64_t{0};
        for (std::uint64_t x : w) a &= x;
        return a == ~std::uint64_t{0};
    }
};

}  // namespace
}  // namespace csvd_batch

#endif  // CSVD_ARITHMETIC_LANE_TYPES_H
