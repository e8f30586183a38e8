// bfloat16 of the CPU runtime under the toolkit's names: __nv_bfloat16 and
// __nv_bfloat162, their conversions in the four rounding modes, the
// arithmetic, comparisons and math intrinsics, the C++ operators, warp
// shuffles and atomicAdd. Include <cuda_bf16.h>.
//
// Every result is the GPU's: conversions and + - * / fma sqrt are correctly
// rounded (see detail/narrow_float.hpp for why); a NaN result is the
// canonical 0x7fff. __CUDA_NO_BFLOAT16_OPERATORS__ and
// __CUDA_NO_BFLOAT16_CONVERSIONS__ take away the operators and the implicit
// conversions, as with the toolkit.
#pragma once

#include "qorcurt/runtime.hpp"
#include "qorcurt/detail/narrow_float.hpp"
#include "qorcurt/cuda/vector_types.h"

// Only the 16 bits, with no constructors or operators. Functions that have computed a bit pattern
// return it through this type, so that it is not taken for a number to convert.
struct __nv_bfloat16_raw {
    unsigned short x;
};
// The bits of a pair: x is the low half, y the high half.
struct __nv_bfloat162_raw {
    unsigned short x, y;
};

// The class body below calls these conversions, so they are declared while the type is still
// incomplete. Their definitions follow once the type and its format_of specialization exist.
struct __nv_bfloat16;
__nv_bfloat16 __float2bfloat16(float a);
__nv_bfloat16 __double2bfloat16(double a);
float __bfloat162float(__nv_bfloat16 a);

struct alignas(2) __nv_bfloat16 {
    // Trivial: a plain local variable has indeterminate bits, while empty braces give zero.
    __nv_bfloat16() = default;
    // Takes the bits as they are, without rounding: 0x3f80 becomes 1.0. It is implicit so that
    // functions returning this type can simply return a raw value.
    constexpr __nv_bfloat16(const __nv_bfloat16_raw& r) : __x(r.x) {}
    // For a raw operand this non-template overload is preferred to the assignment template below,
    // so the bits are stored unchanged.
    __nv_bfloat16& operator=(const __nv_bfloat16_raw& r)
    {
        __x = r.x;
        return *this;
    }
    // The way out for the bits, since __x is protected; the pair's own raw conversion uses it too.
    operator __nv_bfloat16_raw() const { return {__x}; }
#if !defined(__CUDA_NO_BFLOAT16_CONVERSIONS__)
    // From a number: rounded to nearest even. To an integer: toward zero,
    // saturated; a NaN gives 0.
    __nv_bfloat16(float f) : __nv_bfloat16(__float2bfloat16(f)) {}
    // Going through float could round twice. For 1 + 2^-8 + 2^-40 the float is 1 + 2^-8, a tie
    // that goes to 0x3f80, while rounding the double directly sees a value above the tie and gives
    // 0x3f81.
    __nv_bfloat16(double f) : __nv_bfloat16(__double2bfloat16(f)) {}
    __nv_bfloat16(short v) : __nv_bfloat16(from_integer(v)) {}
    __nv_bfloat16(unsigned short v) : __nv_bfloat16(from_integer(v)) {}
    // Arguments of type char, signed char and bool also arrive here, because promotion to int is
    // preferred to the other integer conversions.
    __nv_bfloat16(int v) : __nv_bfloat16(from_integer(v)) {}
    __nv_bfloat16(unsigned int v) : __nv_bfloat16(from_integer(v)) {}
    __nv_bfloat16(long v) : __nv_bfloat16(from_integer(v)) {}
    __nv_bfloat16(unsigned long v) : __nv_bfloat16(from_integer(v)) {}
    __nv_bfloat16(long long v) : __nv_bfloat16(from_integer(v)) {}
    __nv_bfloat16(unsigned long long v) : __nv_bfloat16(from_integer(v)) {}
    template <typename From>
    __nv_bfloat16& operator=(From v)
    {
        // The right side already has the class type, so the implicit assignment is chosen over
        // this template and the call does not recurse.
        return *this = __nv_bfloat16(v);
    }
    // Exact, since every bfloat16 value is also a float.
    operator float() const { return __bfloat162float(*this); }
    // Out of range values stop at the limits of the type: 300 gives 127 here and 255 for unsigned
    // char, and -1 gives 0 for the unsigned types.
    operator signed char() const { return to_integer<signed char>(); }
    operator char() const { return to_integer<char>(); }
    operator unsigned char() const { return to_integer<unsigned char>(); }
    operator short() const { return to_integer<short>(); }
    operator unsigned short() const { return to_integer<unsigned short>(); }
    operator int() const { return to_integer<int>(); }
    operator unsigned int() const { return to_integer<unsigned int>(); }
    operator long() const { return to_integer<long>(); }
    operator unsigned long() const { return to_integer<unsigned long>(); }
    operator long long() const { return to_integer<long long>(); }
    operator unsigned long long() const { return to_integer<unsigned long long>(); }
    // Either zero is false; anything else, NaN included, is true.
    constexpr operator bool() const { return (__x & 0x7fffu) != 0; }
#endif

protected:
    // The whole state: one sign bit, eight exponent bits and seven fraction bits, laid out like
    // the upper half of a float.
    unsigned short __x;

private:
    // Rounds the integer to the eight significant bits of the format. 257 lies halfway between 256
    // and 258 and goes to 256, whose last fraction bit is even; 259 goes to 260. The result is
    // wrapped as raw because a bare unsigned short would enter the number constructor and be
    // converted again.
    template <typename I>
    static __nv_bfloat16 from_integer(I v)
    {
        return __nv_bfloat16_raw{
            qorcurt::detail::round_integer<qorcurt::detail::bfloat16>(v, qorcurt::detail::rounding::nearest_even)};
    }
    // Widens the bits first, then cuts off the fraction: 2.75 gives 2 and -2.75 gives -2. No NaN
    // value is passed, so the default of 0 applies.
    template <typename I>
    I to_integer() const
    {
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::widen<qorcurt::detail::bfloat16>(__x),
                                                     qorcurt::detail::rounding::toward_zero);
    }
};

// Two 2-byte halves aligned to 4, so that a pair fills exactly one aligned 32-bit word. The halves
// are independent numbers.
struct alignas(4) __nv_bfloat162 {
    __nv_bfloat16 x, y;
    __nv_bfloat162() = default;
    constexpr __nv_bfloat162(const __nv_bfloat16& a, const __nv_bfloat16& b) : x(a), y(b) {}
    // Each half is wrapped as raw again. Passed directly, r.x is an unsigned short and would
    // select the number constructor, turning 0x3f80 into 16256 instead of 1.0.
    constexpr __nv_bfloat162(const __nv_bfloat162_raw& r) : x(__nv_bfloat16_raw{r.x}), y(__nv_bfloat16_raw{r.y}) {}
    // Builds a pair first and then uses the implicit assignment, which keeps the handling of the
    // bits in the constructor alone.
    __nv_bfloat162& operator=(const __nv_bfloat162_raw& r) { return *this = __nv_bfloat162(r); }
    operator __nv_bfloat162_raw() const
    {
        // The bits are read through the raw conversion because __x is not accessible from this
        // struct.
        return {static_cast<__nv_bfloat16_raw>(x).x, static_cast<__nv_bfloat16_raw>(y).x};
    }
};

using nv_bfloat16 = __nv_bfloat16;
using nv_bfloat162 = __nv_bfloat162;

// Ties the class to its format tag and its raw struct for the shared templates. A specialization
// must be declared before anything instantiates the template for this type, so it stands ahead of
// the functions below.
template <>
struct qorcurt::detail::format_of<__nv_bfloat16> {
    using type = bfloat16;
    using raw = __nv_bfloat16_raw;
};

// Ties go to the even last bit: 1.00390625 is halfway between 0x3f80 and 0x3f81 and gives 0x3f80,
// while 1.01171875 gives 0x3f82. The largest finite float rounds up to infinity, 0x7f80.
inline __nv_bfloat16 __float2bfloat16_rn(float a)
{
    return qorcurt::detail::rounded<__nv_bfloat16>(a, qorcurt::detail::rounding::nearest_even);
}
inline __nv_bfloat16 __float2bfloat16(float a) { return __float2bfloat16_rn(a); }
// Never grows in magnitude: 1.00390625 gives 0x3f80, -1.00390625 gives 0xbf80, and the largest
// finite float gives 0x7f7f instead of infinity.
inline __nv_bfloat16 __float2bfloat16_rz(float a)
{
    return qorcurt::detail::rounded<__nv_bfloat16>(a, qorcurt::detail::rounding::toward_zero);
}
// Toward negative infinity, so the sign matters: 1.00390625 gives 0x3f80, but -1.00390625 gives
// 0xbf81.
inline __nv_bfloat16 __float2bfloat16_rd(float a)
{
    return qorcurt::detail::rounded<__nv_bfloat16>(a, qorcurt::detail::rounding::down);
}
// The mirror of rounding down: 1.00390625 gives 0x3f81 and -1.00390625 gives 0xbf80.
inline __nv_bfloat16 __float2bfloat16_ru(float a)
{
    return qorcurt::detail::rounded<__nv_bfloat16>(a, qorcurt::detail::rounding::up);
}
// Rounded once from the double, not through float.
inline __nv_bfloat16 __double2bfloat16(double a) { return qorcurt::detail::rounded<__nv_bfloat16>(a); }
// Exact; a NaN keeps its sign and payload, quieted.
inline float __bfloat162float(__nv_bfloat16 a) { return static_cast<float>(qorcurt::detail::value_of(a)); }

// The same rounded value goes into both halves.
inline __nv_bfloat162 __float2bfloat162_rn(float a)
{
    return __nv_bfloat162(__float2bfloat16_rn(a), __float2bfloat16_rn(a));
}
// The first argument becomes the low half x and the second the high half y, an order the other
// pair builders keep.
inline __nv_bfloat162 __floats2bfloat162_rn(float a, float b)
{
    return __nv_bfloat162(__float2bfloat16_rn(a), __float2bfloat16_rn(b));
}
inline __nv_bfloat162 __float22bfloat162_rn(float2 a) { return __floats2bfloat162_rn(a.x, a.y); }
inline float2 __bfloat1622float2(__nv_bfloat162 a) { return {__bfloat162float(a.x), __bfloat162float(a.y)}; }
inline float __low2float(__nv_bfloat162 a) { return __bfloat162float(a.x); }
inline float __high2float(__nv_bfloat162 a) { return __bfloat162float(a.y); }
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 a) { return a.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 a) { return a.y; }
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 a, __nv_bfloat16 b) { return __nv_bfloat162(a, b); }
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 a) { return __nv_bfloat162(a, a); }
inline __nv_bfloat162 __low2bfloat162(__nv_bfloat162 a) { return __nv_bfloat162(a.x, a.x); }
inline __nv_bfloat162 __high2bfloat162(__nv_bfloat162 a) { return __nv_bfloat162(a.y, a.y); }
// Picks one half from each argument: the one from a becomes the low half of the result and the one
// from b the high half.
inline __nv_bfloat162 __lows2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) { return __nv_bfloat162(a.x, b.x); }
inline __nv_bfloat162 __highs2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) { return __nv_bfloat162(a.y, b.y); }
inline __nv_bfloat162 __lowhigh2highlow(__nv_bfloat162 a) { return __nv_bfloat162(a.y, a.x); }
inline __nv_bfloat162 make_bfloat162(__nv_bfloat16 x, __nv_bfloat16 y) { return __nv_bfloat162(x, y); }

// Reinterprets the bits and does not convert the value: 1.0 gives 16256 (0x3f80), and -1.0, with
// bits 0xbf80, gives -16512.
inline short __bfloat16_as_short(__nv_bfloat16 h) { return static_cast<short>(qorcurt::detail::bits_of(h)); }
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) { return qorcurt::detail::bits_of(h); }
// The cast keeps the bit pattern of a negative v and avoids a narrowing conversion, which the
// braces would reject.
inline __nv_bfloat16 __short_as_bfloat16(short v) { return __nv_bfloat16_raw{static_cast<unsigned short>(v)}; }
// The raw wrapper is essential: returning v itself would convert the number, so 0x3f80 would
// become 16256.0 and not 1.0.
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short v) { return __nv_bfloat16_raw{v}; }

// Integer conversions: to an integer saturated, a NaN gives 0 (the sign bit
// alone for the 64-bit types); from an integer rounded in the named mode.
#define QORCURT_BFLOAT16_INTEGER_CONVERSIONS(name, I, nan_value)                                                    \
    inline I __bfloat162##name##_rn(__nv_bfloat16 h)                                                                \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h),                                  \
                                                     qorcurt::detail::rounding::nearest_even, nan_value);           \
    }                                                                                                               \
    inline I __bfloat162##name##_rz(__nv_bfloat16 h)                                                                \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h),                                  \
                                                     qorcurt::detail::rounding::toward_zero, nan_value);            \
    }                                                                                                               \
    inline I __bfloat162##name##_rd(__nv_bfloat16 h)                                                                \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h), qorcurt::detail::rounding::down, \
                                                     nan_value);                                                    \
    }                                                                                                               \
    inline I __bfloat162##name##_ru(__nv_bfloat16 h)                                                                \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h), qorcurt::detail::rounding::up,   \
                                                     nan_value);                                                    \
    }                                                                                                               \
    inline __nv_bfloat16 __##name##2bfloat16_rn(I v)                                                                \
    {                                                                                                               \
        return __nv_bfloat16_raw{                                                                                   \
            qorcurt::detail::round_integer<qorcurt::detail::bfloat16>(v, qorcurt::detail::rounding::nearest_even)}; \
    }                                                                                                               \
    inline __nv_bfloat16 __##name##2bfloat16_rz(I v)                                                                \
    {                                                                                                               \
        return __nv_bfloat16_raw{                                                                                   \
            qorcurt::detail::round_integer<qorcurt::detail::bfloat16>(v, qorcurt::detail::rounding::toward_zero)};  \
    }                                                                                                               \
    inline __nv_bfloat16 __##name##2bfloat16_rd(I v)                                                                \
    {                                                                                                               \
        return __nv_bfloat16_raw{                                                                                   \
            qorcurt::detail::round_integer<qorcurt::detail::bfloat16>(v, qorcurt::detail::rounding::down)};         \
    }                                                                                                               \
    inline __nv_bfloat16 __##name##2bfloat16_ru(I v)                                                                \
    {                                                                                                               \
        return __nv_bfloat16_raw{                                                                                   \
            qorcurt::detail::round_integer<qorcurt::detail::bfloat16>(v, qorcurt::detail::rounding::up)};           \
    }
// Each line defines eight functions, four per direction; this one gives __bfloat162short_rn and
// __short2bfloat16_rn among others. To an integer, 2.5 gives 2, 2, 2 and 3 for rn, rz, rd and ru,
// and -2.5 gives -2, -2, -3 and -2. 65536 saturates to 32767 as a short and to 65535 as a ushort.
// From an integer, 257 gives 258 with ru and 256 with the other three.
QORCURT_BFLOAT16_INTEGER_CONVERSIONS(short, short, 0)
QORCURT_BFLOAT16_INTEGER_CONVERSIONS(ushort, unsigned short, 0)
QORCURT_BFLOAT16_INTEGER_CONVERSIONS(int, int, 0)
QORCURT_BFLOAT16_INTEGER_CONVERSIONS(uint, unsigned int, 0)
QORCURT_BFLOAT16_INTEGER_CONVERSIONS(ll, long long, static_cast<long long>(0x8000000000000000ull))
QORCURT_BFLOAT16_INTEGER_CONVERSIONS(ull, unsigned long long, 0x8000000000000000ull)
#undef QORCURT_BFLOAT16_INTEGER_CONVERSIONS
inline signed char __bfloat162char_rz(__nv_bfloat16 h)
{
    // Saturates to the 8-bit range after dropping the fraction: 300 gives 127 and -200 gives -128.
    return qorcurt::detail::narrow_to_integer<signed char>(qorcurt::detail::value_of(h),
                                                           qorcurt::detail::rounding::toward_zero);
}
inline unsigned char __bfloat162uchar_rz(__nv_bfloat16 h)
{
    // Here 300 gives 255, and a negative value gives 0.
    return qorcurt::detail::narrow_to_integer<unsigned char>(qorcurt::detail::value_of(h),
                                                             qorcurt::detail::rounding::toward_zero);
}

// The shared macros stamp out the remaining functions for this type and its pair. Shuffles are
// given functions that turn a value into bits and back, so that no rounding takes part. Defining
// __CUDA_NO_BFLOAT16_OPERATORS__ drops just the three operator lines; the named functions and the
// atomic adds stay. The order operators are mapped to the named comparisons, with != on the
// unordered __hneu, so a NaN differs from itself.
QORCURT_NARROW_ARITHMETIC(__nv_bfloat16)
QORCURT_NARROW_COMPARISONS(__nv_bfloat16)
QORCURT_NARROW_MATH(__nv_bfloat16)
QORCURT_NARROW_PAIRS(__nv_bfloat16, __nv_bfloat162)
QORCURT_NARROW_SHUFFLES(__nv_bfloat16, qorcurt::detail::bits_of, qorcurt::detail::from_bits<__nv_bfloat16>)
QORCURT_NARROW_SHUFFLES(__nv_bfloat162, qorcurt::detail::pair_bits_of, qorcurt::detail::pair_from_bits<__nv_bfloat162>)
#if !defined(__CUDA_NO_BFLOAT16_OPERATORS__)
QORCURT_NARROW_OPERATORS(__nv_bfloat16)
QORCURT_NARROW_ORDER_OPERATORS(__nv_bfloat16, __heq, __hneu, __hlt, __hle, __hgt, __hge)
QORCURT_NARROW_PAIR_OPERATORS(__nv_bfloat162)
#endif
QORCURT_NARROW_ATOMIC_ADD(__nv_bfloat16, __hadd)
QORCURT_NARROW_ATOMIC_ADD(__nv_bfloat162, __hadd2)

#define CUDART_INF_BF16 __ushort_as_bfloat16(0x7f80u)
#define CUDART_NAN_BF16 __ushort_as_bfloat16(0x7fffu)
#define CUDART_MIN_DENORM_BF16 __ushort_as_bfloat16(0x0001u)
#define CUDART_MAX_NORMAL_BF16 __ushort_as_bfloat16(0x7f7fu)
#define CUDART_NEG_ZERO_BF16 __ushort_as_bfloat16(0x8000u)
#define CUDART_ZERO_BF16 __ushort_as_bfloat16(0x0000u)
#define CUDART_ONE_BF16 __ushort_as_bfloat16(0x3f80u)
