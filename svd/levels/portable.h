// SPDX-License-Identifier: MIT
// portable.h - the portable level, standard C++ only: the batch's lane type W doubles wide
// (PortableLanes<W>, the compiler's vector extensions where it has them, plain arrays
// otherwise) and the single call's kernels one element at a time. What every platform but
// x86-64 runs, and x86-64's batch at the SSE2 level. Internal to the library.
#ifndef CSVD_LEVELS_PORTABLE_H
#define CSVD_LEVELS_PORTABLE_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "arithmetic/fast_path.h"
#include "levels/instruction_level.h"

namespace csvd_fast {
namespace {

// The formulas one element at a time in portable code: the single call's kernels on
// platforms without the vector instructions of the other levels.
namespace portable {

// Each step q_r + conj(a) b of a projection is a formula of its own, rounded when q_r is
// stored: an uncertain step is evaluated wide alone, and the projection goes on.
template <class Vector, class Targets>
void project(Vector v, Targets x, int len, int r0, int count, ComplexF *q)
{
    for (int r = 0; r < count; ++r) q[r] = ComplexF{0.0f, 0.0f};
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) {
            const ComplexF b = x(r0 + r, t);
            bool certain = true;
            const float re = round_sum(q[r].re, static_cast<double>(a.re) * b.re + static_cast<double>(a.im) * b.im, certain);
            const float im = round_sum(q[r].im, static_cast<double>(a.re) * b.im - static_cast<double>(a.im) * b.re, certain);
            q[r] = certain ? ComplexF{re, im} : narrow(add(q[r], conj_mul(a, b)));
        }
    }
}

template <class Vector, class Targets>
void update(Vector v, Targets x, int len, int r0, int count, const ComplexF *q)
{
    for (int t = 0; t < len; ++t) {
        const ComplexF a = v(t);
        for (int r = 0; r < count; ++r) {
            ComplexF &e = x(r0 + r, t);  // e - q_r a
            bool certain = true;
            const float re = round_sum(e.re, -(static_cast<double>(q[r].re) * a.re - static_cast<double>(q[r].im) * a.im), certain);
            const float im = round_sum(e.im, -(static_cast<double>(q[r].re) * a.im + static_cast<double>(q[r].im) * a.re), certain);
            e = certain ? ComplexF{re, im} : narrow(sub(e, mul(q[r], a)));
        }
    }
}

// a / d, each part: in double (d rounded to double, within 2^-53 of itself) the quotient
// is within 2^-52 |t| of the exact a / d, in extended within 2^-64 |t|; the bound 2^-50 |t|.
// `divisor` is d rounded to double, for callers that divide several numbers by one d.
inline ComplexF quotient(ComplexF a, Wide d, double divisor)
{
    const double re = a.re / divisor, im = a.im / divisor;
    bool re_certain, im_certain;
    const ComplexF f{rounded_result_if_certain(re, re_certain), rounded_result_if_certain(im, im_certain)};
    return re_certain && im_certain ? f : narrow(divide(a, d));
}

inline ComplexF quotient(ComplexF a, Wide d) { return quotient(a, d, static_cast<double>(d)); }

}  // namespace portable

#if !CSVD_SSE2_FAST_PATH
inline ComplexF quotient(ComplexF a, Wide d) { return portable::quotient(a, d); }
#endif

}  // namespace
}  // namespace csvd_fast

namespace csvd_batch {
namespace {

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
    static constexpr csvd_levels::Level kSingleCallLevel = csvd_levels::Level::portable;  // the single call's copy at this level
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
    // W complex floats side by side as lanes of real and of imaginary parts in order, and back.
    CSVD_PORTABLE_OP static void load_split(const ComplexF *z, D &re, D &im)
    {
        float r[W], i[W];
        for (int l = 0; l < W; ++l) {
            r[l] = z[l].re;
            i[l] = z[l].im;
        }
        re = widen(loadf(r));
        im = widen(loadf(i));
    }
    CSVD_PORTABLE_OP static void store_split(ComplexF *z, F re, F im)
    {
        float r[W], i[W];
        storef(r, re);
        storef(i, im);
        for (int l = 0; l < W; ++l) z[l] = ComplexF{r[l], i[l]};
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
    // set(x) built in registers: set goes through memory, and its store of each lane before a
    // load of the whole vector stalls where the value is needed at once (the single call's
    // rotations, lane_kernels.h). set stays as the batch's code was measured with.
    CSVD_PORTABLE_OP static D broadcast(double x)
    {
#if CSVD_VECTOR_EXTENSIONS
        D r;
        for (int k = 0; k < kDoubleParts; ++k) r.p[k] = Vector2d{x, x};
        return r;
#else
        return set(x);
#endif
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

#endif  // CSVD_LEVELS_PORTABLE_H
