// Half precision (binary16) of the CPU runtime under the toolkit's names:
// __half and __half2, their conversions in the four rounding modes, the
// arithmetic, comparisons and math intrinsics, the C++ operators, warp
// shuffles and atomicAdd. Include <cuda_fp16.h>.
//
// Every result is the GPU's: conversions and + - * / fma sqrt are correctly
// rounded (see detail/narrow_float.hpp for why); a NaN result is the
// canonical 0x7fff. __CUDA_NO_HALF_OPERATORS__ and
// __CUDA_NO_HALF_CONVERSIONS__ take away the operators and the implicit
// conversions, as with the toolkit.
#pragma once

#include "qorcurt/runtime.hpp"
#include "qorcurt/detail/narrow_float.hpp"
#include "qorcurt/cuda/vector_types.h"

// Stores a half as its sixteen-bit pattern and treats numbers and patterns as two separate ways in
// and out. Numbers pass through the rounding helpers of narrow_float.hpp, while patterns travel
// inside the raw structs, which skip rounding. The class comes first, then its format description,
// then the named conversions that its constructors and operators call. The macros near the end
// generate the arithmetic, comparisons, math, shuffles and atomics for the single and pair types
// from that same description. Nothing here keeps shared state.
struct __half_raw {
    unsigned short x;
};
// Two patterns side by side, x being the low half and y the high one. As a plain aggregate it can
// be brace-initialised from integers without converting them to half values.
struct __half2_raw {
    unsigned short x, y;
};

// The constructors and operator float inside the class call these functions by name, so they must
// be declared before it. An incomplete __half is enough for a declaration; the definitions follow
// once the class is complete.
struct __half;
__half __float2half(float a);
__half __double2half(double a);
float __half2float(__half a);

struct alignas(2) __half {
    // Leaves the bits indeterminate in "__half h;", while "__half h{}" gives zero. Being
    // defaulted, it does no work when arrays of halves are created.
    __half() = default;
    // Takes the bits as they are. This implicit step turns the "return __half_raw{...}" of the
    // functions below into a __half, and it stays available when the numeric conversions are
    // switched off.
    constexpr __half(const __half_raw& r) : __x(r.x) {}
    __half& operator=(const __half_raw& r)
    {
        __x = r.x;
        return *this;
    }
    // The way to the bits from outside the class, since __x is protected; __half2 uses it for its
    // own raw conversion.
    operator __half_raw() const { return {__x}; }
#if !defined(__CUDA_NO_HALF_CONVERSIONS__)
    // From a number: rounded to nearest even. To an integer: toward zero,
    // saturated; a NaN gives 0.
    __half(float f) : __half(__float2half(f)) {}
    // Goes straight from double because rounding twice can change the result. Take 1 + 2^-11 +
    // 2^-40: it lies just above the midpoint of two halves and rounds up to 0x3c01. Through float
    // it would first become exactly 1 + 2^-11, a tie, and then round to the even 0x3c00.
    __half(double f) : __half(__double2half(f)) {}
    // One constructor for each integer type from short up gives an exact match, where a missing
    // one would leave the call ambiguous among the others. Narrower types such as char promote to
    // int and use that one.
    __half(short v) : __half(from_integer(v)) {}
    __half(unsigned short v) : __half(from_integer(v)) {}
    __half(int v) : __half(from_integer(v)) {}
    __half(unsigned int v) : __half(from_integer(v)) {}
    __half(long v) : __half(from_integer(v)) {}
    __half(unsigned long v) : __half(from_integer(v)) {}
    __half(long long v) : __half(from_integer(v)) {}
    __half(unsigned long long v) : __half(from_integer(v)) {}
    template <typename From>
    __half& operator=(From v)
    {
        // The right side is already a __half, so overload resolution prefers the implicit
        // non-template assignment to this template. That is what keeps the call from recursing.
        return *this = __half(v);
    }
    // Exact, as float holds every half value. It also serves a double target: float to double is a
    // promotion, which ranks above the conversions the integer operators would need.
    operator float() const { return __half2float(*this); }
    // For example, 300.0 gives 127 here, -2.75 gives -2, and -1.0 converted to unsigned char gives
    // 0.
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
    // The binary16 pattern: sign in 0x8000, five exponent bits in 0x7c00, ten fraction bits in
    // 0x03ff. So 0x3c00 is 1.0.
    unsigned short __x;

private:
    template <typename I>
    static __half from_integer(I v)
    {
        // Halves are 2 apart from 2048 to 4096, so odd integers there are ties: 2049 becomes 2048
        // (0x6800) and 2051 becomes 2052 (0x6802). The result is wrapped as raw because a bare
        // unsigned short would be taken as a number and converted again.
        return __half_raw{
            qorcurt::detail::round_integer<qorcurt::detail::binary16>(v, qorcurt::detail::rounding::nearest_even)};
    }
    template <typename I>
    I to_integer() const
    {
        // Names binary16 directly, since format_of<__half> is specialised only after the class. No
        // NaN value is passed, so a NaN gives 0 for 64-bit types too, unlike __half2ll_rz and
        // __half2ull_rz, which give the sign bit alone.
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::widen<qorcurt::detail::binary16>(__x),
                                                     qorcurt::detail::rounding::toward_zero);
    }
};

// Four bytes aligned to four, so a pair fills one aligned 32-bit word.
struct alignas(4) __half2 {
    __half x, y;
    __half2() = default;
    constexpr __half2(const __half& a, const __half& b) : x(a), y(b) {}
    // Each member is wrapped in __half_raw first. Passing r.x itself would select the integer
    // constructor, and the pattern 0x3c00 would become the number 15360 instead of 1.0.
    constexpr __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
    __half2& operator=(const __half2_raw& r) { return *this = __half2(r); }
    // The cast to __half_raw reads the pattern. Converting x to unsigned short would truncate its
    // value, giving 1 for 1.0 instead of 0x3c00.
    operator __half2_raw() const { return {static_cast<__half_raw>(x).x, static_cast<__half_raw>(y).x}; }
};

using half = __half;
using half2 = __half2;

// Ties __half to its format and raw type for the shared templates. It must stand before the first
// use that would instantiate format_of<__half>, so keep it above the functions below.
template <>
struct qorcurt::detail::format_of<__half> {
    using type = binary16;
    using raw = __half_raw;
};

inline __half __float2half_rn(float a)
{
    return qorcurt::detail::rounded<__half>(a, qorcurt::detail::rounding::nearest_even);
}
inline __half __float2half(float a) { return __float2half_rn(a); }
inline __half __float2half_rz(float a)
{
    // Never grows the magnitude, so a finite input beyond the range stops at the largest half:
    // 70000 gives 65504 (0x7bff), where nearest-even gives infinity.
    return qorcurt::detail::rounded<__half>(a, qorcurt::detail::rounding::toward_zero);
}
// Down means toward minus infinity and up toward plus infinity, whatever the sign. For 1 + 2^-12,
// down gives 0x3c00 and up gives 0x3c01; for its negative, down gives 0xbc01 and up gives 0xbc00.
inline __half __float2half_rd(float a) { return qorcurt::detail::rounded<__half>(a, qorcurt::detail::rounding::down); }
inline __half __float2half_ru(float a) { return qorcurt::detail::rounded<__half>(a, qorcurt::detail::rounding::up); }
// Rounded once from the double, not through float.
inline __half __double2half(double a) { return qorcurt::detail::rounded<__half>(a); }
// Exact; a NaN keeps its sign and payload, quieted.
inline float __half2float(__half a) { return static_cast<float>(qorcurt::detail::value_of(a)); }

inline __half2 __float2half2_rn(float a) { return __half2(__float2half_rn(a), __float2half_rn(a)); }
inline __half2 __floats2half2_rn(float a, float b) { return __half2(__float2half_rn(a), __float2half_rn(b)); }
inline __half2 __float22half2_rn(float2 a) { return __floats2half2_rn(a.x, a.y); }
// Widening is exact, so __float22half2_rn restores the same pair, except that a NaN comes back as
// the canonical one.
inline float2 __half22float2(__half2 a) { return {__half2float(a.x), __half2float(a.y)}; }
inline float __low2float(__half2 a) { return __half2float(a.x); }
inline float __high2float(__half2 a) { return __half2float(a.y); }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
inline __half2 __halves2half2(__half a, __half b) { return __half2(a, b); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
inline __half2 __low2half2(__half2 a) { return __half2(a.x, a.x); }
inline __half2 __high2half2(__half2 a) { return __half2(a.y, a.y); }
// From a = (1, 2) and b = (3, 4), the lows give (1, 3) and the highs (2, 4); a's half always lands
// in x.
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline __half2 __lowhigh2highlow(__half2 a) { return __half2(a.y, a.x); }
inline __half2 make_half2(__half x, __half y) { return __half2(x, y); }

// Reinterprets the bits and does not convert the value: 1.0 gives 15360, and negative zero gives
// -32768.
inline short __half_as_short(__half h) { return static_cast<short>(qorcurt::detail::bits_of(h)); }
inline unsigned short __half_as_ushort(__half h) { return qorcurt::detail::bits_of(h); }
// Going through __half_raw keeps v a pattern; returning v alone would round it as a number. The
// cast is needed because braces reject a narrowing from short to unsigned short.
inline __half __short_as_half(short v) { return __half_raw{static_cast<unsigned short>(v)}; }
inline __half __ushort_as_half(unsigned short v) { return __half_raw{v}; }

// Integer conversions: to an integer saturated, a NaN gives 0 (the sign bit
// alone for the 64-bit types); from an integer rounded in the named mode.
#define QORCURT_HALF_INTEGER_CONVERSIONS(name, I, nan_value)                                                        \
    inline I __half2##name##_rn(__half h)                                                                           \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h),                                  \
                                                     qorcurt::detail::rounding::nearest_even, nan_value);           \
    }                                                                                                               \
    inline I __half2##name##_rz(__half h)                                                                           \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h),                                  \
                                                     qorcurt::detail::rounding::toward_zero, nan_value);            \
    }                                                                                                               \
    inline I __half2##name##_rd(__half h)                                                                           \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h), qorcurt::detail::rounding::down, \
                                                     nan_value);                                                    \
    }                                                                                                               \
    inline I __half2##name##_ru(__half h)                                                                           \
    {                                                                                                               \
        return qorcurt::detail::narrow_to_integer<I>(qorcurt::detail::value_of(h), qorcurt::detail::rounding::up,   \
                                                     nan_value);                                                    \
    }                                                                                                               \
    inline __half __##name##2half_rn(I v)                                                                           \
    {                                                                                                               \
        return __half_raw{                                                                                          \
            qorcurt::detail::round_integer<qorcurt::detail::binary16>(v, qorcurt::detail::rounding::nearest_even)}; \
    }                                                                                                               \
    inline __half __##name##2half_rz(I v)                                                                           \
    {                                                                                                               \
        return __half_raw{                                                                                          \
            qorcurt::detail::round_integer<qorcurt::detail::binary16>(v, qorcurt::detail::rounding::toward_zero)};  \
    }                                                                                                               \
    inline __half __##name##2half_rd(I v)                                                                           \
    {                                                                                                               \
        return __half_raw{                                                                                          \
            qorcurt::detail::round_integer<qorcurt::detail::binary16>(v, qorcurt::detail::rounding::down)};         \
    }                                                                                                               \
    inline __half __##name##2half_ru(I v)                                                                           \
    {                                                                                                               \
        return __half_raw{                                                                                          \
            qorcurt::detail::round_integer<qorcurt::detail::binary16>(v, qorcurt::detail::rounding::up)};           \
    }
// The name and the type are separate arguments because a type of two words cannot be pasted into a
// function name. For -2.5 the int set gives -2 for rn, rz and ru, and -3 for rd; for 2.5 only ru
// gives 3.
QORCURT_HALF_INTEGER_CONVERSIONS(short, short, 0)
QORCURT_HALF_INTEGER_CONVERSIONS(ushort, unsigned short, 0)
QORCURT_HALF_INTEGER_CONVERSIONS(int, int, 0)
QORCURT_HALF_INTEGER_CONVERSIONS(uint, unsigned int, 0)
QORCURT_HALF_INTEGER_CONVERSIONS(ll, long long, static_cast<long long>(0x8000000000000000ull))
QORCURT_HALF_INTEGER_CONVERSIONS(ull, unsigned long long, 0x8000000000000000ull)
#undef QORCURT_HALF_INTEGER_CONVERSIONS
inline signed char __half2char_rz(__half h)
{
    // Without a NaN argument a NaN gives 0. Values outside the range saturate, so -300 gives -128.
    return qorcurt::detail::narrow_to_integer<signed char>(qorcurt::detail::value_of(h),
                                                           qorcurt::detail::rounding::toward_zero);
}
inline unsigned char __half2uchar_rz(__half h)
{
    // Negative values end at 0, and 300 gives 255.
    return qorcurt::detail::narrow_to_integer<unsigned char>(qorcurt::detail::value_of(h),
                                                             qorcurt::detail::rounding::toward_zero);
}

// The named functions are generated whether or not the operators are switched off. The atomics
// stand outside that guard as well and are handed __hadd and __hadd2 by name, so those functions
// must be generated first.
QORCURT_NARROW_ARITHMETIC(__half)
QORCURT_NARROW_COMPARISONS(__half)
QORCURT_NARROW_MATH(__half)
QORCURT_NARROW_PAIRS(__half, __half2)
QORCURT_NARROW_SHUFFLES(__half, qorcurt::detail::bits_of, qorcurt::detail::from_bits<__half>)
QORCURT_NARROW_SHUFFLES(__half2, qorcurt::detail::pair_bits_of, qorcurt::detail::pair_from_bits<__half2>)
#if !defined(__CUDA_NO_HALF_OPERATORS__)
QORCURT_NARROW_OPERATORS(__half)
QORCURT_NARROW_ORDER_OPERATORS(__half, __heq, __hneu, __hlt, __hle, __hgt, __hge)
QORCURT_NARROW_PAIR_OPERATORS(__half2)
#endif
QORCURT_NARROW_ATOMIC_ADD(__half, __hadd)
QORCURT_NARROW_ATOMIC_ADD(__half2, __hadd2)

#define CUDART_INF_FP16 __ushort_as_half(0x7c00u)
#define CUDART_NAN_FP16 __ushort_as_half(0x7fffu)
#define CUDART_MIN_DENORM_FP16 __ushort_as_half(0x0001u)
#define CUDART_MAX_NORMAL_FP16 __ushort_as_half(0x7bffu)
#define CUDART_NEG_ZERO_FP16 __ushort_as_half(0x8000u)
#define CUDART_ZERO_FP16 __ushort_as_half(0x0000u)
#define CUDART_ONE_FP16 __ushort_as_half(0x3c00u)
