// SPDX-License-Identifier: MIT
// float_lanes.h - the float vectors the fast batch (jacobi.h) runs on, one type per
// instruction level, all with the same operations, so that the method is written once:
//
//   FloatAvx512Lanes       sixteen floats (ZMM), masks __mmask16
//   FloatAvx2Lanes         eight floats (YMM), masks float vectors of all ones or zeros
//   FloatPortableLanes<W>  W floats with the compiler's vector extensions, in parts of 128 bits
//                          (SSE2, NEON, VSX, the z vector facility, RISC-V's where the target has
//                          them); plain arrays element by element where the compiler has none
//
// Only IEEE basic operations (add, sub, mul, div, sqrt: correctly rounded on every target) and
// exact ones (comparisons, selections, |x|): no reciprocal or root estimates, no fused
// multiply-add (the library is built without contraction), so every type gives every lane the
// same bits. max(a, b) is a > b ? a : b, the x86 instruction's rule, on every type.
//
// Internal to the fast batch and its tests.
#ifndef CSVD_JACOBI_FLOAT_LANES_H
#define CSVD_JACOBI_FLOAT_LANES_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "arithmetic/fast_path.h"  // CSVD_SSE2_FAST_PATH: x86-64 with its intrinsics

#if CSVD_SSE2_FAST_PATH
#include <immintrin.h>
// Lets one function use AVX2 instructions while the rest of the build keeps its baseline. The
// compiler does not inline such a function into a caller without the same features, so the loops
// that use these lanes need the attribute too, and must run only on a processor that has the
// instructions.
#define CSVD_JACOBI_AVX2_TARGET __attribute__((target("avx2")))
#define CSVD_JACOBI_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))
#endif

namespace csvd_jacobi {
namespace {

#if CSVD_SSE2_FAST_PATH

// Holds no state: callers take the type as a parameter and keep their vectors in F. Loads and
// stores between lanes and memory go through aligned instructions, so lane arrays have to start on
// a 64-byte boundary; only the caller's rows may lie anywhere.
struct FloatAvx512Lanes {
    static constexpr int kWidth = 16;
    using F = __m512;
    using Mask = __mmask16;

    CSVD_JACOBI_AVX512_TARGET static F load(const float *p) { return _mm512_load_ps(p); }
    CSVD_JACOBI_AVX512_TARGET static void store(float *p, F x) { _mm512_store_ps(p, x); }
    CSVD_JACOBI_AVX512_TARGET static F set(float x) { return _mm512_set1_ps(x); }
    CSVD_JACOBI_AVX512_TARGET static F zero() { return _mm512_setzero_ps(); }
    CSVD_JACOBI_AVX512_TARGET static F add(F a, F b) { return _mm512_add_ps(a, b); }
    CSVD_JACOBI_AVX512_TARGET static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    CSVD_JACOBI_AVX512_TARGET static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    CSVD_JACOBI_AVX512_TARGET static F div(F a, F b) { return _mm512_div_ps(a, b); }
    // With all sixteen mask bits set, the zero-masked form computes the same roots as the plain
    // one.
    CSVD_JACOBI_AVX512_TARGET static F sqrt(F a) { return _mm512_maskz_sqrt_ps(0xFFFF, a); }  // g++ 12: the plain form reads an undefined vector
    CSVD_JACOBI_AVX512_TARGET static F abs(F a)
    {
        // Clears the sign bit through the integer view, so -0 becomes +0 and no rounding can
        // occur.
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7FFFFFFF)));
    }
    CSVD_JACOBI_AVX512_TARGET static F negate(F a)
    {
        // Flips the sign bit instead of subtracting from zero: 0 - (+0) would give +0, while the
        // flip gives -0, as unary minus does.
        return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
    }
    // The order of the arguments matters when a lane holds a NaN: the comparison is then false and
    // b is returned, so max(NaN, 1) is 1 but max(1, NaN) is NaN.
    CSVD_JACOBI_AVX512_TARGET static F max(F a, F b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
    // The ordered comparisons (greater, less, equal) are false in a lane where either operand is a
    // NaN.
    CSVD_JACOBI_AVX512_TARGET static Mask greater(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    CSVD_JACOBI_AVX512_TARGET static Mask less(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    CSVD_JACOBI_AVX512_TARGET static Mask equal(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    // Unordered, unlike the three above: true where either operand is a NaN, so not_equal(x, x)
    // marks exactly the NaN lanes. This matches != on floats in the portable type.
    CSVD_JACOBI_AVX512_TARGET static Mask not_equal(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_NEQ_UQ); }
    // The & of two 16-bit masks is computed as int, hence the cast back. No vector instruction is
    // involved, so the mask helpers need no target attribute.
    static Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
    static Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
    static Mask none() { return 0; }
    static bool any(Mask m) { return m != 0; }
    static bool all(Mask m) { return m == 0xFFFF; }
    // The intrinsic takes the value for clear mask bits first, so no and yes change places here.
    CSVD_JACOBI_AVX512_TARGET static F select(Mask m, F yes, F no) { return _mm512_mask_blend_ps(m, no, yes); }

    // r[k][l] <- r[l][k]: sixteen vectors of sixteen floats transposed in registers (the
    // zero-masked forms where g++ 12's plain ones read an undefined vector).
    CSVD_JACOBI_AVX512_TARGET static void transpose(F r[16])
    {
        F t[16], u[16];
        for (int k = 0; k < 16; k += 2) {
            // Interleaves neighbouring rows inside each 128-bit block b: t[k] holds elements 4b
            // and 4b + 1 of rows k and k + 1, t[k + 1] holds elements 4b + 2 and 4b + 3.
            t[k] = _mm512_maskz_unpacklo_ps(0xFFFF, r[k], r[k + 1]);
            t[k + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, r[k], r[k + 1]);
        }
        // u[4g + c], block b: element 4b + c of rows 4g .. 4g + 3.
        for (int g = 0; g < 16; g += 4) {
            const __m512d t0 = _mm512_castps_pd(t[g]), t1 = _mm512_castps_pd(t[g + 1]), t2 = _mm512_castps_pd(t[g + 2]),
                          t3 = _mm512_castps_pd(t[g + 3]);
            // Treating float pairs as doubles joins two rows' pairs with the next two rows' pairs.
            // t0 and t2 carry elements 4b and 4b + 1, t1 and t3 carry 4b + 2 and 4b + 3, which
            // fixes the order of the four results.
            u[g] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xFF, t0, t2));
            u[g + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xFF, t0, t2));
            u[g + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xFF, t1, t3));
            u[g + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xFF, t1, t3));
        }
        for (int c = 0; c < 4; ++c) {
            // Now whole 128-bit blocks move. 0x44 takes blocks 0 and 1 of both operands, 0xEE
            // blocks 2 and 3, so v0 and v1 serve the columns below 8 and w0 and w1 those from 8
            // on.
            const F v0 = _mm512_maskz_shuffle_f32x4(0xFFFF, u[c], u[4 + c], 0x44), w0 = _mm512_maskz_shuffle_f32x4(0xFFFF, u[c], u[4 + c], 0xEE);
            const F v1 = _mm512_maskz_shuffle_f32x4(0xFFFF, u[8 + c], u[12 + c], 0x44), w1 = _mm512_maskz_shuffle_f32x4(0xFFFF, u[8 + c], u[12 + c], 0xEE);
            // 0x88 keeps blocks 0 and 2 of each operand, 0xDD blocks 1 and 3. For c = 1, r[1]
            // collects block 0 of u[1], u[5], u[9] and u[13], which is element 1 of rows 0 to 15;
            // the next three lines give elements 5, 9 and 13.
            r[c] = _mm512_maskz_shuffle_f32x4(0xFFFF, v0, v1, 0x88);
            r[4 + c] = _mm512_maskz_shuffle_f32x4(0xFFFF, v0, v1, 0xDD);
            r[8 + c] = _mm512_maskz_shuffle_f32x4(0xFFFF, w0, w1, 0x88);
            r[12 + c] = _mm512_maskz_shuffle_f32x4(0xFFFF, w0, w1, 0xDD);
        }
    }
    // out[k * 16 + l] = rows[l][k] for k < count (<= 16), zeros where rows[l] is null; reads
    // nothing beyond each row's count floats.
    CSVD_JACOBI_AVX512_TARGET static void rows_to_lanes(const float *const *rows, int count, float *out)
    {
        // One bit for each float in use: count 3 gives 0x0007, count 16 gives 0xFFFF. The shift is
        // done in 32 bits, so 16 does not overflow it.
        const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1u);
        F r[16];
        // A masked load does not touch the elements whose bit is clear, so a row may end right at
        // the end of its memory. rows itself must hold sixteen pointers, null ones included.
        for (int l = 0; l < 16; ++l) r[l] = rows[l] ? _mm512_maskz_loadu_ps(mask, rows[l]) : _mm512_setzero_ps();
        transpose(r);
        // After the transposition, vector k holds element k of every row. Vectors from count on
        // are only padding and are not stored, so out needs room for 16 * count floats.
        for (int k = 0; k < count; ++k) _mm512_store_ps(out + 16 * k, r[k]);
    }
    // rows[l][k] = in[k * 16 + l] for k < count, where rows[l] is not null; writes nothing else.
    CSVD_JACOBI_AVX512_TARGET static void lanes_to_rows(const float *in, int count, float *const *rows)
    {
        const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1u);
        F r[16];
        // Vectors past count are not read from in, but they still enter the transposition and so
        // need a defined value. The zeros end up in row elements that the store mask leaves out.
        for (int k = 0; k < 16; ++k) r[k] = k < count ? _mm512_load_ps(in + 16 * k) : _mm512_setzero_ps();
        transpose(r);
        for (int l = 0; l < 16; ++l)
            if (rows[l]) _mm512_mask_storeu_ps(rows[l], mask, r[l]);
    }
};

// Eight-lane counterpart with the same contract, except that lane arrays need 32-byte alignment.
// AVX2 has no mask registers, so a mask is a vector whose lanes are all ones or all zeros, and
// combining masks is bitwise logic on vectors.
struct FloatAvx2Lanes {
    static constexpr int kWidth = 8;
    using F = __m256;
    using Mask = __m256;

    CSVD_JACOBI_AVX2_TARGET static F load(const float *p) { return _mm256_load_ps(p); }
    CSVD_JACOBI_AVX2_TARGET static void store(float *p, F x) { _mm256_store_ps(p, x); }
    CSVD_JACOBI_AVX2_TARGET static F set(float x) { return _mm256_set1_ps(x); }
    CSVD_JACOBI_AVX2_TARGET static F zero() { return _mm256_setzero_ps(); }
    CSVD_JACOBI_AVX2_TARGET static F add(F a, F b) { return _mm256_add_ps(a, b); }
    CSVD_JACOBI_AVX2_TARGET static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    CSVD_JACOBI_AVX2_TARGET static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    CSVD_JACOBI_AVX2_TARGET static F div(F a, F b) { return _mm256_div_ps(a, b); }
    CSVD_JACOBI_AVX2_TARGET static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    // andnot inverts its first operand, and -0.0f has only the sign bit set, so everything but the
    // sign is kept.
    CSVD_JACOBI_AVX2_TARGET static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    CSVD_JACOBI_AVX2_TARGET static F negate(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    CSVD_JACOBI_AVX2_TARGET static F max(F a, F b) { return _mm256_max_ps(a, b); }
    CSVD_JACOBI_AVX2_TARGET static Mask greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    CSVD_JACOBI_AVX2_TARGET static Mask less(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    CSVD_JACOBI_AVX2_TARGET static Mask equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    CSVD_JACOBI_AVX2_TARGET static Mask not_equal(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
    CSVD_JACOBI_AVX2_TARGET static Mask both(Mask a, Mask b) { return _mm256_and_ps(a, b); }
    CSVD_JACOBI_AVX2_TARGET static Mask either(Mask a, Mask b) { return _mm256_or_ps(a, b); }
    CSVD_JACOBI_AVX2_TARGET static Mask none() { return _mm256_setzero_ps(); }
    // movemask gathers the sign bit of each lane into an integer. That is enough because all bits
    // of a mask lane are equal.
    CSVD_JACOBI_AVX2_TARGET static bool any(Mask m) { return _mm256_movemask_ps(m) != 0; }
    CSVD_JACOBI_AVX2_TARGET static bool all(Mask m) { return _mm256_movemask_ps(m) == 0xFF; }
    // blendv looks only at each lane's sign bit and takes its second operand where it is set,
    // hence no before yes.
    CSVD_JACOBI_AVX2_TARGET static F select(Mask m, F yes, F no) { return _mm256_blendv_ps(no, yes, m); }

    // r[k][l] <- r[l][k]: eight vectors of eight floats transposed in registers.
    CSVD_JACOBI_AVX2_TARGET static void transpose(F r[8])
    {
        F t[8], u[8];
        for (int k = 0; k < 8; k += 2) {
            // Same first step as with sixteen lanes, on two 128-bit blocks: t[k] gets elements 4b
            // and 4b + 1 of the row pair, t[k + 1] elements 4b + 2 and 4b + 3.
            t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
            t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
        }
        for (int g = 0; g < 8; g += 4) {
            // 0x44 joins the lower float pairs of both operands and 0xEE the upper ones, so u[g +
            // c] holds element 4b + c of rows g to g + 3 in block b.
            u[g] = _mm256_shuffle_ps(t[g], t[g + 2], 0x44);
            u[g + 1] = _mm256_shuffle_ps(t[g], t[g + 2], 0xEE);
            u[g + 2] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0x44);
            u[g + 3] = _mm256_shuffle_ps(t[g + 1], t[g + 3], 0xEE);
        }
        for (int c = 0; c < 4; ++c) {
            // 0x20 joins the low halves, giving element c of rows 0 to 7; 0x31 joins the high
            // halves, giving element 4 + c.
            r[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
            r[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
        }
    }
    // The lanes' mask of floats 0 .. count - 1 of eight (count may exceed 8).
    CSVD_JACOBI_AVX2_TARGET static __m256i first(int count)
    {
        // A lane is selected where count exceeds its index: 3 selects lanes 0 to 2, and 12 selects
        // all eight.
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // As FloatAvx512Lanes': sixteen floats a row at most, in two halves of eight.
    CSVD_JACOBI_AVX2_TARGET static void rows_to_lanes(const float *const *rows, int count, float *out)
    {
        // The second half runs only when count exceeds 8, so shorter rows are not addressed past
        // their end. With count 10, the first pass uses a full mask and the second first(2).
        for (int half = 0; half < 2 && 8 * half < count; ++half) {
            const __m256i mask = first(count - 8 * half);
            F r[8];
            for (int l = 0; l < 8; ++l) r[l] = rows[l] ? _mm256_maskload_ps(rows[l] + 8 * half, mask) : _mm256_setzero_ps();
            transpose(r);
            // Element 8 * half + k owns eight consecutive floats of out. With count 10, the second
            // pass stores only elements 8 and 9, at out + 64 and out + 72.
            for (int k = 0; k < 8 && 8 * half + k < count; ++k) _mm256_store_ps(out + 8 * (8 * half + k), r[k]);
        }
    }
    CSVD_JACOBI_AVX2_TARGET static void lanes_to_rows(const float *in, int count, float *const *rows)
    {
        for (int half = 0; half < 2 && 8 * half < count; ++half) {
            const __m256i mask = first(count - 8 * half);
            F r[8];
            // Loads only the vectors that exist; zeros fill the rest of the square so that the
            // transposition has defined input.
            for (int k = 0; k < 8; ++k) r[k] = 8 * half + k < count ? _mm256_load_ps(in + 8 * (8 * half + k)) : _mm256_setzero_ps();
            transpose(r);
            for (int l = 0; l < 8; ++l)
                if (rows[l]) _mm256_maskstore_ps(rows[l] + 8 * half, mask, r[l]);
        }
    }
};

#endif  // CSVD_SSE2_FAST_PATH

// The portable lanes' operations are always inlined in an optimized build (a call would pass
// the parts through memory).
#if defined(__OPTIMIZE__)
#define CSVD_FLOAT_LANE_OP inline __attribute__((always_inline))
#else
#define CSVD_FLOAT_LANE_OP inline
#endif

#if defined(__GNUC__) && !defined(CSVD_PLAIN_LANES)
// Defining CSVD_PLAIN_LANES selects the plain arrays even on a compiler that has the extensions.
#define CSVD_FLOAT_VECTOR_EXTENSIONS 1
typedef float JacobiVector4f __attribute__((vector_size(16)));
typedef std::int32_t JacobiVector4i __attribute__((vector_size(16)));
#else
#define CSVD_FLOAT_VECTOR_EXTENSIONS 0
#endif

// In both layouts F is W consecutive floats and Mask W consecutive 32-bit integers, each 0 or -1.
// The operations after the #endif rely on this: they copy bytes and work for either layout.
template <int W>
struct FloatPortableLanes {
    static constexpr int kWidth = W;
#if CSVD_FLOAT_VECTOR_EXTENSIONS
    static_assert(W % 4 == 0, "the portable float lanes come in parts of four");
    static constexpr int kParts = W / 4;
    struct F {
        JacobiVector4f p[kParts];
    };
    struct Mask {
        JacobiVector4i p[kParts];
    };
    // Applies op to matching parts. The caller names only the result type R, which lets the same
    // helper build an F or a Mask; one-operand operations pass their argument twice and ignore the
    // second.
    template <class R, class X, class Y, class Op>
    CSVD_FLOAT_LANE_OP static R by_parts(const X &a, const Y &b, Op op)
    {
        R r;
        for (int k = 0; k < kParts; ++k) r.p[k] = op(a.p[k], b.p[k]);
        return r;
    }
    CSVD_FLOAT_LANE_OP static F add(F a, F b) { return by_parts<F>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x + y; }); }
    CSVD_FLOAT_LANE_OP static F sub(F a, F b) { return by_parts<F>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x - y; }); }
    CSVD_FLOAT_LANE_OP static F mul(F a, F b) { return by_parts<F>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x * y; }); }
    CSVD_FLOAT_LANE_OP static F div(F a, F b) { return by_parts<F>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x / y; }); }
    CSVD_FLOAT_LANE_OP static F max(F a, F b)
    {
        // On vectors, ?: chooses lane by lane. A NaN makes the comparison false and yields y, the
        // same rule as the x86 types.
        return by_parts<F>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x > y ? x : y; });
    }
    CSVD_FLOAT_LANE_OP static F abs(F a)
    {
        return by_parts<F>(a, a, [](JacobiVector4f x, JacobiVector4f) {
            // A cast between vectors of equal size reinterprets the bits without converting
            // values, and the scalar constant is spread over all four lanes.
            return reinterpret_cast<JacobiVector4f>(reinterpret_cast<JacobiVector4i>(x) & INT32_MAX);
        });
    }
    CSVD_FLOAT_LANE_OP static F negate(F a)
    {
        return by_parts<F>(a, a, [](JacobiVector4f x, JacobiVector4f) {
            return reinterpret_cast<JacobiVector4f>(reinterpret_cast<JacobiVector4i>(x) ^ INT32_MIN);
        });
    }
    // Comparing float vectors yields an integer vector with -1 in true lanes and 0 in false ones,
    // which is directly the mask encoding.
    CSVD_FLOAT_LANE_OP static Mask greater(F a, F b) { return by_parts<Mask>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x > y; }); }
    CSVD_FLOAT_LANE_OP static Mask less(F a, F b) { return by_parts<Mask>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x < y; }); }
    CSVD_FLOAT_LANE_OP static Mask equal(F a, F b) { return by_parts<Mask>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x == y; }); }
    CSVD_FLOAT_LANE_OP static Mask not_equal(F a, F b) { return by_parts<Mask>(a, b, [](JacobiVector4f x, JacobiVector4f y) { return x != y; }); }
    CSVD_FLOAT_LANE_OP static Mask both(Mask a, Mask b) { return by_parts<Mask>(a, b, [](JacobiVector4i x, JacobiVector4i y) { return x & y; }); }
    CSVD_FLOAT_LANE_OP static Mask either(Mask a, Mask b) { return by_parts<Mask>(a, b, [](JacobiVector4i x, JacobiVector4i y) { return x | y; }); }
    CSVD_FLOAT_LANE_OP static F select(Mask m, F yes, F no)
    {
        F r;
        for (int k = 0; k < kParts; ++k) r.p[k] = m.p[k] ? yes.p[k] : no.p[k];
        return r;
    }
#else
    struct F {
        float p[W];
    };
    struct Mask {
        std::int32_t p[W];
    };
    template <class R, class X, class Y, class Op>
    CSVD_FLOAT_LANE_OP static R by_parts(const X &a, const Y &b, Op op)
    {
        R r;
        for (int l = 0; l < W; ++l) r.p[l] = op(a.p[l], b.p[l]);
        return r;
    }
    CSVD_FLOAT_LANE_OP static F add(F a, F b) { return by_parts<F>(a, b, [](float x, float y) { return x + y; }); }
    CSVD_FLOAT_LANE_OP static F sub(F a, F b) { return by_parts<F>(a, b, [](float x, float y) { return x - y; }); }
    CSVD_FLOAT_LANE_OP static F mul(F a, F b) { return by_parts<F>(a, b, [](float x, float y) { return x * y; }); }
    CSVD_FLOAT_LANE_OP static F div(F a, F b) { return by_parts<F>(a, b, [](float x, float y) { return x / y; }); }
    CSVD_FLOAT_LANE_OP static F max(F a, F b) { return by_parts<F>(a, b, [](float x, float y) { return x > y ? x : y; }); }
    CSVD_FLOAT_LANE_OP static F abs(F a) { return by_parts<F>(a, a, [](float x, float) { return std::fabs(x); }); }
    CSVD_FLOAT_LANE_OP static F negate(F a) { return by_parts<F>(a, a, [](float x, float) { return -x; }); }
    // True is -1, all bits set, and not 1: both and either work bitwise, and all compares its
    // result with -1.
    CSVD_FLOAT_LANE_OP static Mask greater(F a, F b) { return by_parts<Mask>(a, b, [](float x, float y) { return x > y ? -1 : 0; }); }
    CSVD_FLOAT_LANE_OP static Mask less(F a, F b) { return by_parts<Mask>(a, b, [](float x, float y) { return x < y ? -1 : 0; }); }
    CSVD_FLOAT_LANE_OP static Mask equal(F a, F b) { return by_parts<Mask>(a, b, [](float x, float y) { return x == y ? -1 : 0; }); }
    CSVD_FLOAT_LANE_OP static Mask not_equal(F a, F b) { return by_parts<Mask>(a, b, [](float x, float y) { return x != y ? -1 : 0; }); }
    CSVD_FLOAT_LANE_OP static Mask both(Mask a, Mask b) { return by_parts<Mask>(a, b, [](std::int32_t x, std::int32_t y) { return x & y; }); }
    CSVD_FLOAT_LANE_OP static Mask either(Mask a, Mask b) { return by_parts<Mask>(a, b, [](std::int32_t x, std::int32_t y) { return x | y; }); }
    CSVD_FLOAT_LANE_OP static F select(Mask m, F yes, F no)
    {
        // no was passed by value, so it can be overwritten and returned without changing the
        // caller's vector.
        for (int l = 0; l < W; ++l)
            if (m.p[l]) no.p[l] = yes.p[l];
        return no;
    }
#endif
    // A byte copy makes no demand on alignment, unlike the aligned loads of the x86 types; code
    // meant for every type still has to align its arrays.
    CSVD_FLOAT_LANE_OP static F load(const float *p)
    {
        F x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    CSVD_FLOAT_LANE_OP static void store(float *p, F x) { std::memcpy(p, &x, sizeof x); }
    // Goes through a plain array so that one body serves both layouts of F.
    CSVD_FLOAT_LANE_OP static F set(float v)
    {
        float x[W];
        for (int l = 0; l < W; ++l) x[l] = v;
        return load(x);
    }
    CSVD_FLOAT_LANE_OP static F zero() { return set(0.0f); }
    // Lane by lane: the square root is correctly rounded in each (the compilers turn the loop
    // into the targets' vector root where they have one).
    CSVD_FLOAT_LANE_OP static F sqrt(F a)
    {
        float x[W];
        store(x, a);
        for (int l = 0; l < W; ++l) x[l] = std::sqrt(x[l]);
        return load(x);
    }
    CSVD_FLOAT_LANE_OP static Mask none()
    {
        Mask m;
        std::memset(&m, 0, sizeof m);
        return m;
    }
    CSVD_FLOAT_LANE_OP static bool any(Mask m)
    {
        std::int32_t x[W];
        std::memcpy(x, &m, sizeof m);
        // A nonzero lane leaves bits in the OR, so the result is zero only if no lane is set.
        std::int32_t o = 0;
        for (int l = 0; l < W; ++l) o |= x[l];
        return o != 0;
    }
    // As FloatAvx512Lanes', element by element.
    static void rows_to_lanes(const float *const *rows, int count, float *out)
    {
        // Lane l takes every W-th float of out, starting at l: with W = 8, element 3 of row 2 goes
        // to out[26]. A null row fills its lane with zeros.
        for (int l = 0; l < W; ++l)
            for (int k = 0; k < count; ++k) out[k * W + l] = rows[l] ? rows[l][k] : 0.0f;
    }
    static void lanes_to_rows(const float *in, int count, float *const *rows)
    {
        for (int l = 0; l < W; ++l)
            if (rows[l])
                for (int k = 0; k < count; ++k) rows[l][k] = in[k * W + l];
    }
    CSVD_FLOAT_LANE_OP static bool all(Mask m)
    {
        std::int32_t x[W];
        std::memcpy(x, &m, sizeof m);
        // Starts from all ones, the neutral value of AND; a single false lane clears it to 0.
        std::int32_t a = -1;
        for (int l = 0; l < W; ++l) a &= x[l];
        return a == -1;
    }
};

}  // namespace
}  // namespace csvd_jacobi

#endif  // CSVD_JACOBI_FLOAT_LANES_H
