// SPDX-License-Identifier: MIT
// extended.h - the extended format in software: a 64-bit significand, a wide exponent and
// every operation rounded to nearest, ties to even. Internal to the library.
//
// The routine's results are defined by formulas evaluated in the x87 80-bit format and
// rounded once to float. Where that format is not the platform's long double (AArch64,
// POWER, s390x, RISC-V, MSVC-style 64-bit long double), `Extended` gives the same results
// bit for bit in standard C++: the same significand width, the same rounding of each
// operation, and an exponent range (32-bit) that contains the x87 one. The formulas never
// leave the x87 range either: their operands are floats and their depth is small, so
// neither format overflows or underflows inside a formula, and both agree on every value.
//
// Values: (-1)^negative * significand * 2^(exponent - 63), significand normalised (bit 63
// set) for finite non-zero values. Special values follow IEEE 754 as the x87 does: signed
// zeros, infinities, and an invalid operation (0/0, inf - inf, 0 * inf) gives the x87's
// default NaN (negative, quiet); a NaN operand passes through, quietened.
#ifndef CSVD_ARITHMETIC_EXTENDED_H
#define CSVD_ARITHMETIC_EXTENDED_H

#include <cstdint>
#include <cstring>

namespace csvd_extended {

// The benchmark of the portable arithmetic builds a copy of the routine that counts its
// operations in this format; the library itself never counts.
#if defined(CSVD_COUNT_EXTENDED)
extern unsigned long long extended_operations;
#define CSVD_COUNT_EXTENDED_OPERATION() (++::csvd_extended::extended_operations)
#else
#define CSVD_COUNT_EXTENDED_OPERATION() ((void)0)
#endif

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Builtin128;  // GCC and Clang on 64-bit targets
#endif

// An unsigned 128-bit integer as two halves.
struct U128 {
    std::uint64_t hi;
    std::uint64_t lo;
};

// The full product a * b in standard C++, from four 32-bit partial products.
inline U128 multiply_portable(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
    const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return U128{p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

inline U128 multiply(std::uint64_t a, std::uint64_t b)
{
#if defined(__SIZEOF_INT128__)
    const Builtin128 p = static_cast<Builtin128>(a) * b;
    return U128{static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
    return multiply_portable(a, b);
#endif
}

// floor(n / d) and the remainder, for a normalised d (bit 63 set) and n.hi < d, so that the
// quotient fits 64 bits: long division in 32-bit digits (schoolbook division for two
// quotient digits, each estimated from the divisor's top digit and corrected at most twice).
inline std::uint64_t divide_portable(U128 n, std::uint64_t d, std::uint64_t &remainder)
{
    const std::uint64_t base = std::uint64_t{1} << 32;
    const std::uint64_t d1 = d >> 32, d0 = d & 0xFFFFFFFFu;
    const std::uint64_t n1 = n.lo >> 32, n0 = n.lo & 0xFFFFFFFFu;
    const auto digit = [&](std::uint64_t top, std::uint64_t next) {
        std::uint64_t q = top / d1;
        std::uint64_t r = top - q * d1;
        while (q >= base || q * d0 > ((r << 32) | next)) {
            --q;
            r += d1;
            if (r >= base) break;
        }
        return q;
    };
    const std::uint64_t q1 = digit(n.hi, n1);
    const std::uint64_t middle = ((n.hi << 32) | n1) - q1 * d;  // below d: fits 64 bits
    const std::uint64_t q0 = digit(middle, n0);
    remainder = ((middle << 32) | n0) - q0 * d;
    return (q1 << 32) | q0;
}

inline std::uint64_t divide(U128 n, std::uint64_t d, std::uint64_t &remainder)
{
#if defined(__SIZEOF_INT128__)
    const Builtin128 wide_n = (static_cast<Builtin128>(n.hi) << 64) | n.lo;
    const auto q = static_cast<std::uint64_t>(wide_n / d);
    remainder = n.lo - q * d;  // the true remainder is below d < 2^64: exact modulo 2^64
    return q;
#else
    return divide_portable(n, d, remainder);
#endif
}

inline int leading_zeros(std::uint64_t x)
{
#if defined(__GNUC__) || defined(__clang__)
    return x == 0 ? 64 : __builtin_clzll(x);
#else
    int count = 0;
    for (std::uint64_t bit = std::uint64_t{1} << 63; bit != 0 && !(x & bit); bit >>= 1) ++count;
    return count;
#endif
}

// x >> shift, with every bit shifted out ORed into bit 0 (the sticky bit): the rounding
// of the result to 64 bits stays that of the exact value, which lies 62 or more bits below.
inline U128 shift_right_sticky(U128 x, int shift)
{
    if (shift == 0) return x;
    if (shift < 64) {
        const std::uint64_t lost = x.lo << (64 - shift);
        return U128{x.hi >> shift, (x.hi << (64 - shift)) | (x.lo >> shift) | (lost != 0)};
    }
    if (shift == 64) return U128{0, x.hi | (x.lo != 0)};
    if (shift < 128) {
        const std::uint64_t lost = (x.hi << (128 - shift)) | x.lo;
        return U128{0, (x.hi >> (shift - 64)) | (lost != 0)};
    }
    return U128{0, (x.hi | x.lo) != 0};
}

inline U128 shift_left(U128 x, int shift)
{
    if (shift == 0) return x;
    if (shift < 64) return U128{(x.hi << shift) | (x.lo >> (64 - shift)), x.lo << shift};
    return U128{x.lo << (shift - 64), 0};
}

class Extended {
public:
    enum class Kind : std::uint8_t { zero, finite, infinite, nan };

    Extended() = default;
    // Exact conversions: every float, double and small integer is an Extended value.
    Extended(float x) { *this = from_binary<std::uint32_t, 23, 8>(bits_of(x)); }
    Extended(double x) { *this = from_binary<std::uint64_t, 52, 11>(bits_of(x)); }
    Extended(int x) : Extended(static_cast<double>(x)) {}

    static Extended make(Kind kind, bool negative, std::uint64_t significand = 0, std::int32_t exponent = 0)
    {
        Extended e;
        e.kind_ = kind;
        e.negative_ = negative;
        e.significand_ = significand;
        e.exponent_ = exponent;
        return e;
    }

    Kind kind() const { return kind_; }
    bool negative() const { return negative_; }
    std::uint64_t significand() const { return significand_; }
    std::int32_t exponent() const { return exponent_; }

    // Rounded to nearest, ties to even, subnormal and overflowing results included.
    explicit operator float() const
    {
        return to_binary<float, std::uint32_t, 23, 8>();
    }
    explicit operator double() const
    {
        return to_binary<double, std::uint64_t, 52, 11>();
    }

    Extended operator-() const
    {
        Extended e = *this;
        e.negative_ = !negative_;
        return e;
    }

    friend Extended operator+(const Extended &a, const Extended &b) { return add(a, b, b.negative_); }
    friend Extended operator-(const Extended &a, const Extended &b) { return add(a, b, !b.negative_); }
    friend Extended operator*(const Extended &a, const Extended &b);
    friend Extended operator/(const Extended &a, const Extended &b);

private:
    static std::uint32_t bits_of(float x)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof x);
        return bits;
    }
    static std::uint64_t bits_of(double x)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof x);
        return bits;
    }

    static Extended invalid() { return make(Kind::nan, true, std::uint64_t{3} << 62); }

    static Extended quietened(const Extended &a)
    {
        Extended e = a;
        e.significand_ |= std::uint64_t{3} << 62;
        return e;
    }

    // A NaN operand passes through (for two, the one with the larger payload, as the x87).
    static Extended propagate(const Extended &a, const Extended &b)
    {
        if (a.kind_ == Kind::nan && b.kind_ == Kind::nan)
            return quietened((a.significand_ << 2) >= (b.significand_ << 2) ? a : b);
        return quietened(a.kind_ == Kind::nan ? a : b);
    }

    // IEEE binary format with `fraction` stored bits and `width` exponent bits.
    template <class Bits, int fraction, int width>
    static Extended from_binary(Bits bits)
    {
        const int bias = (1 << (width - 1)) - 1;
        const bool negative = (bits >> (fraction + width)) & 1;
        const int field = static_cast<int>((bits >> fraction) & ((Bits{1} << width) - 1));
        const std::uint64_t stored = bits & ((Bits{1} << fraction) - 1);
        if (field == (1 << width) - 1)
            return stored == 0 ? make(Kind::infinite, negative)
                               : make(Kind::nan, negative, (std::uint64_t{1} << 63) | (stored << (63 - fraction)));
        if (field == 0) {
            if (stored == 0) return make(Kind::zero, negative);
            const int shift = leading_zeros(stored);  // subnormal: normalise
            return make(Kind::finite, negative, stored << shift, 1 - bias - (shift - (63 - fraction)));
        }
        const std::uint64_t significand = ((std::uint64_t{1} << fraction) | stored) << (63 - fraction);
        return make(Kind::finite, negative, significand, field - bias);
    }

    // Rounds the significand to fraction + 1 bits (fewer where the result is subnormal).
    template <class Float, class Bits, int fraction, int width>
    Float to_binary() const
    {
        Bits bits;
        const int bias = (1 << (width - 1)) - 1;
        const Bits sign = static_cast<Bits>(negative_) << (fraction + width);
        const Bits infinity = ((Bits{1} << width) - 1) << fraction;
        if (kind_ == Kind::zero) {
            bits = sign;
        } else if (kind_ == Kind::infinite) {
            bits = sign | infinity;
        } else if (kind_ == Kind::nan) {
            bits = sign | infinity | (Bits{1} << (fraction - 1)) |
                   static_cast<Bits>((significand_ << 1) >> (64 - fraction));
        } else {
            // Normal: keep fraction + 1 bits. Subnormal: keep the bits at or above 2^(1 - bias - fraction).
            const int min_exponent = 1 - bias;
            int shift = 63 - fraction;
            if (exponent_ < min_exponent) shift += min_exponent - exponent_;
            std::uint64_t kept = 0;
            bool up = false;
            if (shift < 64) {
                kept = significand_ >> shift;
                const std::uint64_t rest = significand_ & ((std::uint64_t{1} << shift) - 1);
                const std::uint64_t half = std::uint64_t{1} << (shift - 1);
                up = rest > half || (rest == half && (kept & 1));
            } else if (shift == 64) {
                up = significand_ > (std::uint64_t{1} << 63);  // above half the smallest subnormal
            }
            kept += up;
            if (exponent_ < min_exponent) {
                bits = sign | static_cast<Bits>(kept);  // a carry into bit `fraction` makes it normal
            } else {
                int exponent = exponent_;
                if (kept >> (fraction + 1)) {
                    kept >>= 1;
                    ++exponent;
                }
                bits = exponent + bias >= (1 << width) - 1
                           ? sign | infinity
                           : sign | (static_cast<Bits>(exponent + bias) << fraction) |
                                 (static_cast<Bits>(kept) & ((Bits{1} << fraction) - 1));
            }
        }
        Float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

    // A 128-bit significand with bit 127 set, rounded to 64 bits.
    static Extended rounded(bool negative, std::int32_t exponent, U128 m)
    {
        const std::uint64_t half = std::uint64_t{1} << 63;
        std::uint64_t significand = m.hi;
        if (m.lo > half || (m.lo == half && (significand & 1))) {
            if (++significand == 0) {
                significand = half;
                ++exponent;
            }
        }
        return make(Kind::finite, negative, significand, exponent);
    }

    // a + b with b's sign replaced by b_negative (a - b flips it).
    static Extended add(const Extended &a, const Extended &b_in, bool b_negative)
    {
        CSVD_COUNT_EXTENDED_OPERATION();
        Extended b = b_in;
        b.negative_ = b_negative;
        if (a.kind_ == Kind::nan || b.kind_ == Kind::nan) return propagate(a, b_in);
        if (a.kind_ == Kind::infinite || b.kind_ == Kind::infinite) {
            if (a.kind_ == Kind::infinite && b.kind_ == Kind::infinite && a.negative_ != b.negative_) return invalid();
            return a.kind_ == Kind::infinite ? a : b;
        }
        if (a.kind_ == Kind::zero && b.kind_ == Kind::zero) return make(Kind::zero, a.negative_ && b.negative_);
        if (a.kind_ == Kind::zero) return b;
        if (b.kind_ == Kind::zero) return a;

        const bool a_larger = a.exponent_ > b.exponent_ || (a.exponent_ == b.exponent_ && a.significand_ >= b.significand_);
        const Extended &big = a_larger ? a : b;
        const Extended &small = a_larger ? b : a;
        const U128 x{big.significand_, 0};
        const U128 y = shift_right_sticky(U128{small.significand_, 0}, big.exponent_ - small.exponent_);
        std::int32_t exponent = big.exponent_;
        if (big.negative_ == small.negative_) {
            U128 sum{x.hi + y.hi, x.lo + y.lo};
            sum.hi += sum.lo < x.lo;
            if (sum.hi < x.hi) {  // carry out of bit 127
                sum = shift_right_sticky(sum, 1);
                sum.hi |= std::uint64_t{1} << 63;
                ++exponent;
            }
            return rounded(big.negative_, exponent, sum);
        }
        U128 difference{x.hi - y.hi - (x.lo < y.lo), x.lo - y.lo};
        if (difference.hi == 0 && difference.lo == 0) return make(Kind::zero, false);  // x - x = +0
        const int shift = difference.hi != 0 ? leading_zeros(difference.hi) : 64 + leading_zeros(difference.lo);
        difference = shift_left(difference, shift);
        return rounded(big.negative_, exponent - shift, difference);
    }

    Kind kind_;
    bool negative_;
    std::uint64_t significand_;
    std::int32_t exponent_;
};

inline Extended operator*(const Extended &a, const Extended &b)
{
    CSVD_COUNT_EXTENDED_OPERATION();
    using Kind = Extended::Kind;
    const bool negative = a.negative_ != b.negative_;
    if (a.kind_ == Kind::nan || b.kind_ == Kind::nan) return Extended::propagate(a, b);
    if (a.kind_ == Kind::infinite || b.kind_ == Kind::infinite) {
        if (a.kind_ == Kind::zero || b.kind_ == Kind::zero) return Extended::invalid();
        return Extended::make(Kind::infinite, negative);
    }
    if (a.kind_ == Kind::zero || b.kind_ == Kind::zero) return Extended::make(Kind::zero, negative);
    U128 p = multiply(a.significand_, b.significand_);  // in [2^126, 2^128)
    std::int32_t exponent = a.exponent_ + b.exponent_ + 1;
    if (!(p.hi >> 63)) {
        p = shift_left(p, 1);
        --exponent;
    }
    return Extended::rounded(negative, exponent, p);
}

inline Extended operator/(const Extended &a, const Extended &b)
{
    CSVD_COUNT_EXTENDED_OPERATION();
    using Kind = Extended::Kind;
    const bool negative = a.negative_ != b.negative_;
    if (a.kind_ == Kind::nan || b.kind_ == Kind::nan) return Extended::propagate(a, b);
    if (a.kind_ == Kind::infinite)
        return b.kind_ == Kind::infinite ? Extended::invalid() : Extended::make(Kind::infinite, negative);
    if (b.kind_ == Kind::infinite) return Extended::make(Kind::zero, negative);
    if (b.kind_ == Kind::zero)
        return a.kind_ == Kind::zero ? Extended::invalid() : Extended::make(Kind::infinite, negative);
    if (a.kind_ == Kind::zero) return Extended::make(Kind::zero, negative);
    // The quotient of the significands scaled into [2^63, 2^64), then rounded by its remainder.
    std::int32_t exponent = a.exponent_ - b.exponent_;
    U128 n{a.significand_ >> 1, a.significand_ << 63};
    if (a.significand_ < b.significand_) {
        n = U128{a.significand_, 0};
        --exponent;
    }
    std::uint64_t remainder;
    std::uint64_t q = divide(n, b.significand_, remainder);
    const std::uint64_t rest = b.significand_ - remainder;  // 2 remainder against the divisor
    if (remainder > rest || (remainder == rest && (q & 1))) {
        if (++q == 0) {
            q = std::uint64_t{1} << 63;
            ++exponent;
        }
    }
    return Extended::make(Kind::finite, negative, q, exponent);
}

}  // namespace csvd_extended

#endif  // CSVD_ARITHMETIC_EXTENDED_H
