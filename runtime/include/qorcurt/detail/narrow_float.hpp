// The 16-bit floating-point formats of the CPU runtime (binary16 and
// bfloat16): rounding into them in the four IEEE modes, widening out of them,
// and the conversions to integers. Include <cuda_fp16.h> or <cuda_bf16.h>.
//
// Every rounding goes through one exact step: the value is m * 2^e with an
// integer m, and the integer arithmetic below picks the neighbour the mode
// asks for. Arithmetic is done in double and rounded once: double has more
// than 2p + 2 bits for both formats, so +, -, *, / and sqrt rounded twice are
// still correctly rounded; fma rounds the double sum to odd first, which makes
// the second rounding exact too (the double result of an fma is not).
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/narrow_float.hpp is private: include <cuda_fp16.h> or <cuda_bf16.h>"
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qorcurt::detail {

// The modes name directions on the number line, while round_scaled works on a magnitude with a
// separate sign. So down enlarges the magnitude of a negative value and cuts that of a positive
// one, and up does the reverse.
enum class rounding { nearest_even, toward_zero, down, up };

// A format of 1 sign bit, ExponentBits exponent bits and the rest significand.
template <int ExponentBits>
struct narrow_format {
    // 10 for binary16 and 7 for bfloat16. These are the stored bits; a normal number has one more
    // significant bit, the implicit leading 1.
    static constexpr int fraction_bits = 15 - ExponentBits;
    // 15 for binary16 and 127 for bfloat16, the latter being the same as float's.
    static constexpr int bias = (1 << (ExponentBits - 1)) - 1;
    // -14 for binary16 and -126 for bfloat16. Subnormals share this exponent, so their spacing is
    // that of the smallest normals.
    static constexpr int min_exponent = 1 - bias;  // of the smallest normal
    // Exponent field all ones and fraction zero: 0x7c00 for binary16, 0x7f80 for bfloat16. With
    // the sign bit masked off, a larger pattern is a NaN and a smaller one is finite, which lets
    // widen and round_scaled classify with one integer comparison.
    static constexpr std::uint16_t infinity = ((1u << ExponentBits) - 1u) << fraction_bits;
    // Patterns of one sign are ordered like their values, so the one just below infinity is the
    // largest finite number: 0x7bff (65504) for binary16, 0x7f7f for bfloat16.
    static constexpr std::uint16_t max_finite = infinity - 1u;
    // What conversions and arithmetic give for a NaN, as the GPU does.
    static constexpr std::uint16_t canonical_nan = 0x7fff;
};
using binary16 = narrow_format<5>;
using bfloat16 = narrow_format<8>;

// (-1)^negative * m * 2^e rounded into Format by mode; m > 0.
template <typename Format>
std::uint16_t round_scaled(bool negative, std::uint64_t m, int e, rounding mode)
{
    constexpr int fraction = Format::fraction_bits;
    // __builtin_clzll is undefined for 0, which is why m must be positive and callers deal with
    // zero themselves. For 1.0 taken from a double, m is 2^52 and e is -52, so clz is 11 and lead
    // is 0.
    const int lead = e + 63 - __builtin_clzll(m);  // exponent of the leading bit
    // The weight of the last bit kept, as a power of two. Clamping at min_exponent gives
    // subnormals their fixed spacing, 2^-24 in binary16, so they lose leading bits instead of
    // getting a smaller exponent. For 1.0 in binary16 scale is -10 and shift becomes 42, leaving
    // units = 1024.
    const int scale = (lead > Format::min_exponent ? lead : Format::min_exponent) - fraction;
    int shift = scale - e;  // m * 2^e = (m >> shift) units of 2^scale, plus a rest
    std::uint64_t units;
    bool above_half = false, at_half = false, inexact = false;
    if (shift <= 0) {
        // The source has no bits below the last one kept, so all three rest flags stay false and
        // no mode changes the value. Integer 3 into binary16 has lead 1, scale -9 and shift -9, so
        // units is 3 << 9 = 1536.
        units = m << -shift;  // exact: at most fraction + 1 bits
    } else {
        // Past 65 bits every rest is a nonzero amount below half a unit.
        unsigned __int128 wide = m;
        if (shift > 65) {
            wide = 1;
            shift = 65;
        }
        const unsigned __int128 rest = wide & ((static_cast<unsigned __int128>(1) << shift) - 1);
        // shift is at least 1 in this branch, so shift - 1 is a valid count.
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        // The cast loses nothing: scale was chosen so that at most fraction + 1 bits remain.
        units = static_cast<std::uint64_t>(wide >> shift);
        above_half = rest > half;
        at_half = rest == half;
        inexact = rest != 0;
    }
    // nearest_even is counted as away from zero for the overflow case at the end, where it must
    // give infinity and not the largest finite value. The increment below tests nearest_even
    // first, so there this does not turn it into a directed mode.
    const bool away_from_zero = mode == rounding::nearest_even || mode == (negative ? rounding::down : rounding::up);
    // A tie goes to the even neighbour. In binary16, 2049 gives units 1024 and a rest of exactly
    // half; 1024 is even, so the result is 2048. 2051 gives units 1025 with the same rest, and
    // since 1025 is odd it becomes 1026, which is 2052. The directed modes look at whether there
    // is a rest, not at its size.
    if (mode == rounding::nearest_even ? above_half || (at_half && (units & 1u) != 0) : inexact && away_from_zero)
        ++units;
    // A carry out of the significand moves into the exponent field by itself.
    const std::uint64_t magnitude =
        (static_cast<std::uint64_t>(scale + fraction + Format::bias - 1) << fraction) + units;
    // The exponent term of magnitude is one too low on purpose, because the leading bit of units
    // adds the missing one. For 1.0 in binary16 it is (14 << 10) + 1024 = 0x3c00. A subnormal has
    // scale + fraction equal to min_exponent, which makes the term 0, so units itself is the
    // pattern; if rounding carries units up to 1 << fraction, the result is the smallest normal.
    const std::uint16_t sign = negative ? 0x8000u : 0u;
    // A tiny value rounded to zero keeps its sign, so a small negative input gives -0. In a
    // directed mode that moves away from zero, units is already 1 here and the smallest subnormal
    // is returned instead.
    if (units == 0) return sign;
    // Overflow is judged after rounding. In binary16, 65520 lies halfway between 65504 and 65536:
    // units goes from the odd 2047 to 2048 and magnitude is (29 << 10) + 2048 = 0x7c00, so
    // nearest_even gives infinity. Modes that cut the magnitude stop at max_finite, so down turns
    // a huge positive value into 65504.
    if (magnitude >= Format::infinity) return sign | (away_from_zero ? Format::infinity : Format::max_finite);
    return static_cast<std::uint16_t>(sign | magnitude);
}

// Takes the double apart into an integer significand and a power of two, with no floating-point
// operation, so that round_scaled does the one rounding. NaN, infinity and zero have no such form
// with m > 0 and are answered first.
template <typename Format>
std::uint16_t round_double(double x, rounding mode)
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const std::uint64_t exponent = (bits >> 52) & 0x7ffu;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    // An infinite input stays infinite in each mode, even toward_zero, because it is exact and not
    // an overflow. A NaN loses its sign and payload here, so arithmetic on a NaN ends in
    // canonical_nan.
    if (exponent == 0x7ffu) return fraction != 0 ? Format::canonical_nan : (negative ? 0x8000u : 0u) | Format::infinity;
    if (exponent == 0 && fraction == 0) return negative ? 0x8000u : 0u;
    // A subnormal double has no implicit leading bit, and its last bit weighs 2^-1074.
    if (exponent == 0) return round_scaled<Format>(negative, fraction, -1074, mode);
    // Putting back the implicit bit makes the significand an integer scaled by 2^52, so the power
    // of two is exponent - 1023 - 52. For 1.0 the field is 1023, which gives m = 2^52 and e = -52.
    return round_scaled<Format>(negative, fraction | (std::uint64_t{1} << 52), static_cast<int>(exponent) - 1075, mode);
}

// Hands the integer to round_scaled directly instead of going through double, which would round a
// 64-bit value beyond 2^53 a first time and could then produce a false tie.
template <typename Format, typename I>
std::uint16_t round_integer(I value, rounding mode)
{
    // Zero has no leading bit for round_scaled to find; an integer zero gives +0 in each mode.
    if (value == 0) return 0;
    const bool negative = value < 0;
    // The conversion sign-extends a negative value, and subtracting it from 0 in unsigned
    // arithmetic yields its magnitude without signed overflow. The smallest 64-bit integer becomes
    // 2^63 and 0 - 2^63 is again 2^63, the right magnitude.
    const auto u = static_cast<std::uint64_t>(value);
    return round_scaled<Format>(negative, negative ? 0 - u : u, 0, mode);
}

// The exact value of a pattern; a NaN keeps its sign and payload, quieted.
template <typename Format>
double widen(std::uint16_t h)
{
    constexpr int fraction = Format::fraction_bits;
    const bool negative = (h & 0x8000u) != 0;
    const unsigned exponent = (h & 0x7fffu) >> fraction;
    const unsigned significand = h & ((1u << fraction) - 1u);
    double magnitude;
    // A full exponent field means infinity or NaN, and the fraction tells them apart.
    if ((h & 0x7fffu) >= Format::infinity) {
        if (significand == 0)
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        // Builds the double NaN from bits, as arithmetic would not reliably carry the sign and
        // payload. The fraction moves to the top of the 52-bit field, by 42 for binary16 and 45
        // for bfloat16, so its highest bit lands on the double's quiet bit, which the constant
        // sets in any case.
        const std::uint64_t bits = (negative ? std::uint64_t{1} << 63 : 0) | 0x7ff8000000000000u |
                                   static_cast<std::uint64_t>(significand) << (52 - fraction);
        double nan;
        std::memcpy(&nan, &bits, sizeof nan);
        return nan;
    }
    // Subnormals and zero have no implicit bit and use the exponent of the smallest normal:
    // pattern 0x0001 in binary16 is 1 * 2^-24. A normal number gets the bit back: 0x3c00 has
    // significand 1024 and exponent 15 - 15 - 10 = -10, which is 1.0. Both results are exact in
    // double.
    if (exponent == 0)
        magnitude = std::ldexp(static_cast<double>(significand), Format::min_exponent - fraction);
    else
        magnitude = std::ldexp(static_cast<double>(significand | (1u << fraction)),
                               static_cast<int>(exponent) - Format::bias - fraction);
    // Negating, instead of computing 0 - magnitude, keeps the sign of -0.
    return negative ? -magnitude : magnitude;
}

// p + c rounded to odd: of the two doubles around the exact sum, the one with
// an odd last bit (the sum itself when exact). p is an exact product.
inline double sum_rounded_to_odd(double p, double c)
{
    // The steps recover what the addition lost, so they depend on plain double evaluation in this
    // order: a compiler allowed to reassociate floating-point arithmetic could reduce error to 0,
    // and the function would return the ordinary rounded sum.
    const double s = p + c;
    const double p_part = s - c;
    const double error = (p - p_part) + (c - (s - p_part));  // exact: s + error == p + c
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    // s is already one of the two doubles around the exact sum, so if its last bit is odd it is
    // the wanted one.
    if (error == 0 || (bits & 1u) != 0) return s;
    // Neighbouring doubles alternate between even and odd, so one step towards the exact sum
    // reaches the odd one. If s is infinite, error is a NaN: +infinity steps down to the largest
    // double and -infinity stays. That is harmless because the caller rounds to nearest, which
    // takes the largest double back to infinity in both formats.
    return std::nextafter(
        s, error > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
}

// The product is exact in double, as it needs at most 22 bits for binary16 and 16 for bfloat16.
// The odd rounding leaves a trace of a tiny c. In bfloat16, 3 * 87 + 2^-60 is just above 261, the
// midpoint of 260 and 262; a plain double sum is 261, a tie that goes to 260. The odd sum is 261 +
// 2^-44, which rounds up to 262 as it should.
template <typename Format>
std::uint16_t fused_multiply_add(double a, double b, double c)
{
    return round_double<Format>(sum_rounded_to_odd(a * b, c), rounding::nearest_even);
}

// A named function because QORCURT_NARROW_MATH_FUNCTION needs something it can call. A zero gives
// an infinity of the same sign.
inline double reciprocal(double x) { return 1.0 / x; }
// Rounds twice in double before the final rounding to 16 bits, so it is close but not guaranteed
// to be correctly rounded.
inline double reciprocal_sqrt(double x) { return 1.0 / std::sqrt(x); }
// Standard C++ has exp and exp2 but no exp10, hence pow.
inline double exp10(double x) { return std::pow(10.0, x); }

// The integer the rounded value gives, saturated to I's range; a NaN gives
// nan_value (0 for the narrow types, the sign bit alone for the 64-bit ones).
template <typename I>
I narrow_to_integer(double value, rounding mode, I nan_value = 0)
{
    // Tested first because the rounding functions below hand a NaN on unchanged, and a NaN has no
    // place in I's range to saturate to.
    if (std::isnan(value)) return nan_value;
    switch (mode) {
    // nearbyint follows the thread's current floating-point rounding mode, so this case relies on
    // the default, nearest even: 2.5 gives 2 and 3.5 gives 4. The other cases do not depend on
    // that mode.
    case rounding::nearest_even: return saturate_to<I>(std::nearbyint(value));
    case rounding::toward_zero: return saturate_to<I>(std::trunc(value));
    case rounding::down: return saturate_to<I>(std::floor(value));
    case rounding::up: break;
    }
    // The up case breaks out to here, so the function returns a value on every path without a
    // default label.
    return saturate_to<I>(std::ceil(value));
}

// What the public types share: T is a 16-bit scalar type whose format_of
// names its Format and its raw struct; T2 a pair of them, x the low half.
template <typename T>
struct format_of;

// Reads the pattern through T's conversion to its raw struct, so these helpers need nothing of T
// but that conversion and a constructor from raw.
template <typename T>
std::uint16_t bits_of(T h)
{
    return static_cast<typename format_of<T>::raw>(h).x;
}
// The inverse of bits_of: the pattern is taken as it is, without rounding or NaN handling.
template <typename T>
T from_bits(std::uint16_t b)
{
    return T(typename format_of<T>::raw{b});
}
// x goes in the low half and y in the high half. With binary16 halves, the pair (1.0, 2.0) is
// 0x3c00 and 0x4000, packed as 0x40003c00.
template <typename T2>
std::uint32_t pair_bits_of(T2 h)
{
    return bits_of(h.x) | static_cast<std::uint32_t>(bits_of(h.y)) << 16;
}
template <typename T2>
T2 pair_from_bits(std::uint32_t b)
{
    using T = decltype(T2().x);
    // The first cast drops the high half, so y's bits do not reach x.
    return T2(from_bits<T>(static_cast<std::uint16_t>(b)), from_bits<T>(static_cast<std::uint16_t>(b >> 16)));
}

// Widening is exact, so comparing two of these doubles gives the same answer as comparing the
// 16-bit numbers.
template <typename T>
double value_of(T h)
{
    return widen<typename format_of<T>::type>(bits_of(h));
}
// The one way back from double to T. Callers should compute in double and call this once at the
// end, since rounding in between would add an error.
template <typename T>
T rounded(double x, rounding mode = rounding::nearest_even)
{
    return from_bits<T>(round_double<typename format_of<T>::type>(x, mode));
}
template <typename T>
T fma_of(T a, T b, T c)
{
    return from_bits<T>(fused_multiply_add<typename format_of<T>::type>(value_of(a), value_of(b), value_of(c)));
}

// The _sat forms: clamped to [0, 1], a NaN to +0.
template <typename T>
T saturated(T h)
{
    const double v = value_of(h);
    // Written as a negation so that a NaN, for which v > 0.0 is false, joins the negative values
    // and -0 in giving +0.
    if (!(v > 0.0)) return from_bits<T>(0);
    // A value inside the range is returned as the same bits; 1.0 and above, including infinity,
    // become 1.0.
    return v < 1.0 ? h : rounded<T>(1.0);
}

// max and min ignore one NaN and order -0 below +0; the _nan forms give
// the canonical NaN for any NaN operand.
template <typename T>
T maximum(T a, T b, bool nan_wins)
{
    const double x = value_of(a), y = value_of(b);
    if (std::isnan(x) || std::isnan(y)) {
        // With at least one NaN operand x + y is a NaN, and rounded turns that into the canonical
        // pattern whatever the operands' payloads were.
        if (nan_wins || (std::isnan(x) && std::isnan(y))) return rounded<T>(x + y);
        return std::isnan(x) ? b : a;
    }
    // Equal doubles with different signs can only be the two zeros. If a is -0 the answer is b, so
    // (-0, +0) and (+0, -0) both give +0.
    if (x == y) return std::signbit(x) ? b : a;
    return x > y ? a : b;
}
// Mirrors maximum, with the same NaN handling; the order test and the choice between zeros are
// reversed.
template <typename T>
T minimum(T a, T b, bool nan_wins)
{
    const double x = value_of(a), y = value_of(b);
    if (std::isnan(x) || std::isnan(y)) {
        if (nan_wins || (std::isnan(x) && std::isnan(y))) return rounded<T>(x + y);
        return std::isnan(x) ? b : a;
    }
    // If a is -0 it is the answer, otherwise b is, so either order of -0 and +0 gives -0.
    if (x == y) return std::signbit(x) ? a : b;
    return x < y ? a : b;
}

// Clears the bits outside mask, then flips those in flip. Negation uses 0xffff and 0x8000,
// absolute value 0x7fff and 0. Working on bits keeps a NaN's payload, which going through rounded
// would replace with the canonical one.
template <typename T>
T with_sign_bits(T h, std::uint16_t mask, std::uint16_t flip)
{
    return from_bits<T>(static_cast<std::uint16_t>((bits_of(h) & mask) ^ flip));
}

// f applied to each half of pairs.
template <typename T2, typename F>
T2 lanewise(T2 a, F f)
{
    // The order in which the two calls run is unspecified, so f must not depend on it.
    return T2(f(a.x), f(a.y));
}
template <typename T2, typename F>
T2 lanewise(T2 a, T2 b, F f)
{
    return T2(f(a.x, b.x), f(a.y, b.y));
}

}  // namespace qorcurt::detail

// The functions and operators the toolkit declares alike for __half and
// __nv_bfloat16 (T) and their pairs (T2), written once.
#define QORCURT_NARROW_ARITHMETIC(T)                                                                     \
    inline T __hadd(T a, T b)                                                                            \
    {                                                                                                    \
        return qorcurt::detail::rounded<T>(qorcurt::detail::value_of(a) + qorcurt::detail::value_of(b)); \
    }                                                                                                    \
    inline T __hsub(T a, T b)                                                                            \
    {                                                                                                    \
        return qorcurt::detail::rounded<T>(qorcurt::detail::value_of(a) - qorcurt::detail::value_of(b)); \
    }                                                                                                    \
    inline T __hmul(T a, T b)                                                                            \
    {                                                                                                    \
        return qorcurt::detail::rounded<T>(qorcurt::detail::value_of(a) * qorcurt::detail::value_of(b)); \
    }                                                                                                    \
    inline T __hdiv(T a, T b)                                                                            \
    {                                                                                                    \
        return qorcurt::detail::rounded<T>(qorcurt::detail::value_of(a) / qorcurt::detail::value_of(b)); \
    }                                                                                                    \
    inline T __hadd_rn(T a, T b) { return __hadd(a, b); }                                                \
    inline T __hsub_rn(T a, T b) { return __hsub(a, b); }                                                \
    inline T __hmul_rn(T a, T b) { return __hmul(a, b); }                                                \
    inline T __hfma(T a, T b, T c) { return qorcurt::detail::fma_of(a, b, c); }                          \
    inline T __hadd_sat(T a, T b) { return qorcurt::detail::saturated(__hadd(a, b)); }                   \
    inline T __hsub_sat(T a, T b) { return qorcurt::detail::saturated(__hsub(a, b)); }                   \
    inline T __hmul_sat(T a, T b) { return qorcurt::detail::saturated(__hmul(a, b)); }                   \
    inline T __hfma_sat(T a, T b, T c) { return qorcurt::detail::saturated(__hfma(a, b, c)); }           \
    inline T __hfma_relu(T a, T b, T c)                                                                  \
    {                                                                                                    \
        const T r = __hfma(a, b, c);                                                                     \
        return qorcurt::detail::value_of(r) < 0.0 ? qorcurt::detail::from_bits<T>(0) : r;                \
    }                                                                                                    \
    inline T __hneg(T a) { return qorcurt::detail::with_sign_bits(a, 0xffffu, 0x8000u); }                \
    inline T __habs(T a) { return qorcurt::detail::with_sign_bits(a, 0x7fffu, 0u); }                     \
    inline T __hmax(T a, T b) { return qorcurt::detail::maximum(a, b, false); }                          \
    inline T __hmin(T a, T b) { return qorcurt::detail::minimum(a, b, false); }                          \
    inline T __hmax_nan(T a, T b) { return qorcurt::detail::maximum(a, b, true); }                       \
    inline T __hmin_nan(T a, T b) { return qorcurt::detail::minimum(a, b, true); }

// Ordered comparisons are false with a NaN operand, the unordered (u) ones true.
#define QORCURT_NARROW_COMPARE(T, name, op)                                              \
    inline bool __h##name(T a, T b)                                                      \
    {                                                                                    \
        const double x = qorcurt::detail::value_of(a), y = qorcurt::detail::value_of(b); \
        return !std::isnan(x) && !std::isnan(y) && x op y;                               \
    }                                                                                    \
    inline bool __h##name##u(T a, T b)                                                   \
    {                                                                                    \
        const double x = qorcurt::detail::value_of(a), y = qorcurt::detail::value_of(b); \
        return std::isnan(x) || std::isnan(y) || x op y;                                 \
    }
// Each compare line defines an ordered and an unordered function, for instance __heq and __hequ,
// by pasting the name. QORCURT_NARROW_PAIR_COMPARE pastes the same names, so this must be expanded
// for T before QORCURT_NARROW_PAIRS.
#define QORCURT_NARROW_COMPARISONS(T)                                              \
    QORCURT_NARROW_COMPARE(T, eq, ==)                                              \
    QORCURT_NARROW_COMPARE(T, ne, !=)                                              \
    QORCURT_NARROW_COMPARE(T, lt, <)                                               \
    QORCURT_NARROW_COMPARE(T, le, <=)                                              \
    QORCURT_NARROW_COMPARE(T, gt, >)                                               \
    QORCURT_NARROW_COMPARE(T, ge, >=)                                              \
    inline bool __hisnan(T a) { return std::isnan(qorcurt::detail::value_of(a)); } \
    inline int __hisinf(T a)                                                       \
    {                                                                              \
        const double x = qorcurt::detail::value_of(a);                             \
        return std::isinf(x) ? (x < 0 ? -1 : 1) : 0;                               \
    }

// The math functions, computed in double and rounded once: the square root is
// correctly rounded; the others lie within the GPU's bounds but need not be
// its bits.
#define QORCURT_NARROW_MATH_FUNCTION(T, name, f) \
    inline T name(T a) { return qorcurt::detail::rounded<T>(f(qorcurt::detail::value_of(a))); }
// Each f is called with a double, which selects the double overload of the std functions. A result
// that is a NaN, such as hsqrt(-1), comes out as canonical_nan. hceil, hfloor, htrunc and hrint
// give integers the format can hold, so the final rounding leaves them unchanged; hrint follows
// the thread's current rounding mode.
#define QORCURT_NARROW_MATH(T)                                                \
    QORCURT_NARROW_MATH_FUNCTION(T, hsqrt, std::sqrt)                         \
    QORCURT_NARROW_MATH_FUNCTION(T, hrsqrt, qorcurt::detail::reciprocal_sqrt) \
    QORCURT_NARROW_MATH_FUNCTION(T, hrcp, qorcurt::detail::reciprocal)        \
    QORCURT_NARROW_MATH_FUNCTION(T, hexp, std::exp)                           \
    QORCURT_NARROW_MATH_FUNCTION(T, hexp2, std::exp2)                         \
    QORCURT_NARROW_MATH_FUNCTION(T, hexp10, qorcurt::detail::exp10)           \
    QORCURT_NARROW_MATH_FUNCTION(T, hlog, std::log)                           \
    QORCURT_NARROW_MATH_FUNCTION(T, hlog2, std::log2)                         \
    QORCURT_NARROW_MATH_FUNCTION(T, hlog10, std::log10)                       \
    QORCURT_NARROW_MATH_FUNCTION(T, hsin, std::sin)                           \
    QORCURT_NARROW_MATH_FUNCTION(T, hcos, std::cos)                           \
    QORCURT_NARROW_MATH_FUNCTION(T, htanh, std::tanh)                         \
    QORCURT_NARROW_MATH_FUNCTION(T, hceil, std::ceil)                         \
    QORCURT_NARROW_MATH_FUNCTION(T, hfloor, std::floor)                       \
    QORCURT_NARROW_MATH_FUNCTION(T, htrunc, std::trunc)                       \
    QORCURT_NARROW_MATH_FUNCTION(T, hrint, std::nearbyint)

// The pair forms: each half on its own. A comparison gives 1.0 or 0.0 per
// half (hb: true when both hold; _mask: 0xffff per half that holds).
#define QORCURT_NARROW_PAIR_BINARY(T2, name, scalar)                                         \
    inline T2 name(T2 a, T2 b)                                                               \
    {                                                                                        \
        return qorcurt::detail::lanewise(a, b, [](auto x, auto y) { return scalar(x, y); }); \
    }
// The scalar function is wrapped in a lambda because an overloaded name, declared for more than
// one T, cannot be passed as a template argument by itself.
#define QORCURT_NARROW_PAIR_UNARY(T2, name, scalar)                            \
    inline T2 name(T2 a)                                                       \
    {                                                                          \
        return qorcurt::detail::lanewise(a, [](auto x) { return scalar(x); }); \
    }
// name may carry the u of an unordered comparison: equ makes __hequ2, __hbequ2 and __hequ2_mask.
// The mask places x in the low half as pair_bits_of does, so a comparison that holds for x alone
// gives 0x0000ffff.
#define QORCURT_NARROW_PAIR_COMPARE(T, T2, name)                                                 \
    inline T2 __h##name##2(T2 a, T2 b)                                                           \
    {                                                                                            \
        const auto one = [](bool v) { return qorcurt::detail::rounded<T>(v ? 1.0 : 0.0); };      \
        return T2(one(__h##name(a.x, b.x)), one(__h##name(a.y, b.y)));                           \
    }                                                                                            \
    inline bool __hb##name##2(T2 a, T2 b) { return __h##name(a.x, b.x) && __h##name(a.y, b.y); } \
    inline unsigned int __h##name##2_mask(T2 a, T2 b)                                            \
    {                                                                                            \
        return (__h##name(a.x, b.x) ? 0xffffu : 0u) | (__h##name(a.y, b.y) ? 0xffff0000u : 0u);  \
    }
// Expand after the arithmetic, comparison and math macros for T, whose functions these call. The
// _rn forms use the plain scalar functions, which already round to nearest even. The fma forms are
// written out because lanewise takes one or two pairs, not three.
#define QORCURT_NARROW_PAIRS(T, T2)                                                                                 \
    QORCURT_NARROW_PAIR_BINARY(T2, __hadd2, __hadd)                                                                 \
    QORCURT_NARROW_PAIR_BINARY(T2, __hsub2, __hsub)                                                                 \
    QORCURT_NARROW_PAIR_BINARY(T2, __hmul2, __hmul)                                                                 \
    QORCURT_NARROW_PAIR_BINARY(T2, __h2div, __hdiv)                                                                 \
    QORCURT_NARROW_PAIR_BINARY(T2, __hadd2_rn, __hadd)                                                              \
    QORCURT_NARROW_PAIR_BINARY(T2, __hsub2_rn, __hsub)                                                              \
    QORCURT_NARROW_PAIR_BINARY(T2, __hmul2_rn, __hmul)                                                              \
    QORCURT_NARROW_PAIR_BINARY(T2, __hadd2_sat, __hadd_sat)                                                         \
    QORCURT_NARROW_PAIR_BINARY(T2, __hsub2_sat, __hsub_sat)                                                         \
    QORCURT_NARROW_PAIR_BINARY(T2, __hmul2_sat, __hmul_sat)                                                         \
    QORCURT_NARROW_PAIR_BINARY(T2, __hmax2, __hmax)                                                                 \
    QORCURT_NARROW_PAIR_BINARY(T2, __hmin2, __hmin)                                                                 \
    QORCURT_NARROW_PAIR_BINARY(T2, __hmax2_nan, __hmax_nan)                                                         \
    QORCURT_NARROW_PAIR_BINARY(T2, __hmin2_nan, __hmin_nan)                                                         \
    inline T2 __hfma2(T2 a, T2 b, T2 c) { return T2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)); }                \
    inline T2 __hfma2_sat(T2 a, T2 b, T2 c) { return T2(__hfma_sat(a.x, b.x, c.x), __hfma_sat(a.y, b.y, c.y)); }    \
    inline T2 __hfma2_relu(T2 a, T2 b, T2 c) { return T2(__hfma_relu(a.x, b.x, c.x), __hfma_relu(a.y, b.y, c.y)); } \
    QORCURT_NARROW_PAIR_UNARY(T2, __hneg2, __hneg)                                                                  \
    QORCURT_NARROW_PAIR_UNARY(T2, __habs2, __habs)                                                                  \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, eq)                                                                          \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, ne)                                                                          \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, lt)                                                                          \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, le)                                                                          \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, gt)                                                                          \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, ge)                                                                          \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, equ)                                                                         \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, neu)                                                                         \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, ltu)                                                                         \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, leu)                                                                         \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, gtu)                                                                         \
    QORCURT_NARROW_PAIR_COMPARE(T, T2, geu)                                                                         \
    inline T2 __hisnan2(T2 a)                                                                                       \
    {                                                                                                               \
        const auto one = [](bool v) { return qorcurt::detail::rounded<T>(v ? 1.0 : 0.0); };                         \
        return T2(one(__hisnan(a.x)), one(__hisnan(a.y)));                                                          \
    }                                                                                                               \
    QORCURT_NARROW_PAIR_UNARY(T2, h2sqrt, hsqrt)                                                                    \
    QORCURT_NARROW_PAIR_UNARY(T2, h2rsqrt, hrsqrt)                                                                  \
    QORCURT_NARROW_PAIR_UNARY(T2, h2rcp, hrcp)                                                                      \
    QORCURT_NARROW_PAIR_UNARY(T2, h2exp, hexp)                                                                      \
    QORCURT_NARROW_PAIR_UNARY(T2, h2exp2, hexp2)                                                                    \
    QORCURT_NARROW_PAIR_UNARY(T2, h2exp10, hexp10)                                                                  \
    QORCURT_NARROW_PAIR_UNARY(T2, h2log, hlog)                                                                      \
    QORCURT_NARROW_PAIR_UNARY(T2, h2log2, hlog2)                                                                    \
    QORCURT_NARROW_PAIR_UNARY(T2, h2log10, hlog10)                                                                  \
    QORCURT_NARROW_PAIR_UNARY(T2, h2sin, hsin)                                                                      \
    QORCURT_NARROW_PAIR_UNARY(T2, h2cos, hcos)                                                                      \
    QORCURT_NARROW_PAIR_UNARY(T2, h2tanh, htanh)                                                                    \
    QORCURT_NARROW_PAIR_UNARY(T2, h2ceil, hceil)                                                                    \
    QORCURT_NARROW_PAIR_UNARY(T2, h2floor, hfloor)                                                                  \
    QORCURT_NARROW_PAIR_UNARY(T2, h2trunc, htrunc)                                                                  \
    QORCURT_NARROW_PAIR_UNARY(T2, h2rint, hrint)

// C++ operators: arithmetic rounds as the intrinsics do; == and the orders are
// ordered, != is unordered (true with a NaN), as for float. The pair
// comparisons hold when they hold for both halves.
#define QORCURT_NARROW_OPERATORS(T)                                              \
    inline T operator+(const T& a, const T& b) { return __hadd(a, b); }          \
    inline T operator-(const T& a, const T& b) { return __hsub(a, b); }          \
    inline T operator*(const T& a, const T& b) { return __hmul(a, b); }          \
    inline T operator/(const T& a, const T& b) { return __hdiv(a, b); }          \
    inline T& operator+=(T& a, const T& b) { return a = a + b; }                 \
    inline T& operator-=(T& a, const T& b) { return a = a - b; }                 \
    inline T& operator*=(T& a, const T& b) { return a = a * b; }                 \
    inline T& operator/=(T& a, const T& b) { return a = a / b; }                 \
    inline T operator+(const T& a) { return a; }                                 \
    inline T operator-(const T& a) { return __hneg(a); }                         \
    inline T& operator++(T& a) { return a += qorcurt::detail::rounded<T>(1.0); } \
    inline T& operator--(T& a) { return a -= qorcurt::detail::rounded<T>(1.0); } \
    inline T operator++(T& a, int)                                               \
    {                                                                            \
        const T old = a;                                                         \
        ++a;                                                                     \
        return old;                                                              \
    }                                                                            \
    inline T operator--(T& a, int)                                               \
    {                                                                            \
        const T old = a;                                                         \
        --a;                                                                     \
        return old;                                                              \
    }
// Takes the comparison functions by name so that scalars and pairs can share it. The function
// given for ne has to be an unordered one if != is to be true with a NaN.
#define QORCURT_NARROW_ORDER_OPERATORS(T, eq, ne, lt, le, gt, ge)       \
    inline bool operator==(const T& a, const T& b) { return eq(a, b); } \
    inline bool operator!=(const T& a, const T& b) { return ne(a, b); } \
    inline bool operator<(const T& a, const T& b) { return lt(a, b); }  \
    inline bool operator<=(const T& a, const T& b) { return le(a, b); } \
    inline bool operator>(const T& a, const T& b) { return gt(a, b); }  \
    inline bool operator>=(const T& a, const T& b) { return ge(a, b); }
// Needs the functions of QORCURT_NARROW_PAIRS. Because a comparison must hold in both halves, !=
// is not the negation of ==: for (1, 2) and (1, 3) both are false. Likewise, a < b being false
// does not imply a >= b.
#define QORCURT_NARROW_PAIR_OPERATORS(T2)                                   \
    inline T2 operator+(const T2& a, const T2& b) { return __hadd2(a, b); } \
    inline T2 operator-(const T2& a, const T2& b) { return __hsub2(a, b); } \
    inline T2 operator*(const T2& a, const T2& b) { return __hmul2(a, b); } \
    inline T2 operator/(const T2& a, const T2& b) { return __h2div(a, b); } \
    inline T2& operator+=(T2& a, const T2& b) { return a = a + b; }         \
    inline T2& operator-=(T2& a, const T2& b) { return a = a - b; }         \
    inline T2& operator*=(T2& a, const T2& b) { return a = a * b; }         \
    inline T2& operator/=(T2& a, const T2& b) { return a = a / b; }         \
    inline T2 operator+(const T2& a) { return a; }                          \
    inline T2 operator-(const T2& a) { return __hneg2(a); }                 \
    QORCURT_NARROW_ORDER_OPERATORS(T2, __hbeq2, __hbneu2, __hblt2, __hble2, __hbgt2, __hbge2)

// Warp shuffles of the 16-bit types and their pairs move the bits.
#define QORCURT_NARROW_SHUFFLE(T, to_bits, from, name, op, Operand)                            \
    inline T name(unsigned int mask, T var, Operand operand, int width = warpSize)             \
    {                                                                                          \
        return from(qorcurt::detail::shuffle(qorcurt::detail::warp_op::op, mask, to_bits(var), \
                                             static_cast<int>(operand), width));               \
    }
// to_bits and from must undo each other, as bits_of and from_bits do, so that a value arrives with
// its exact pattern, NaN payload included. The up and down forms take an unsigned operand, which
// is cast to int for the shared shuffle call.
#define QORCURT_NARROW_SHUFFLES(T, to_bits, from)                                       \
    QORCURT_NARROW_SHUFFLE(T, to_bits, from, __shfl_sync, shfl, int)                    \
    QORCURT_NARROW_SHUFFLE(T, to_bits, from, __shfl_up_sync, shfl_up, unsigned int)     \
    QORCURT_NARROW_SHUFFLE(T, to_bits, from, __shfl_down_sync, shfl_down, unsigned int) \
    QORCURT_NARROW_SHUFFLE(T, to_bits, from, __shfl_xor_sync, shfl_xor, int)

// atomicAdd of a value or of a pair (the GPU makes each half atomic on its
// own; here the whole word is); returns the old contents.
#define QORCURT_NARROW_ATOMIC_ADD(T, add)                                                           \
    inline T atomicAdd(T* address, T value)                                                         \
    {                                                                                               \
        return qorcurt::detail::atomic_update(address, [value](T old) { return add(old, value); }); \
    }
