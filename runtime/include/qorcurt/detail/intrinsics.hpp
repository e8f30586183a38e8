// Device intrinsics and math functions of the CPU runtime (private: included
// by <qorcurt/runtime.hpp>). The fast approximate forms (__sinf, __expf,
// __fdividef, ...) compute the precise function on the CPU: their results lie
// within the GPU's error bounds but are not the GPU's bits.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/intrinsics.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include <math.h>

namespace qorcurt::detail {

// A conversion that saturates as the GPU's does: out-of-range values give the
// nearest limit and NaN gives 0, where a plain C++ cast is undefined.
template <typename I, typename F>
I saturate_to(F rounded)
{
    if (std::isnan(rounded)) return 0;
    if (rounded <= static_cast<F>((std::numeric_limits<I>::min)())) return (std::numeric_limits<I>::min)();
    // 2^digits, exact in F, is the first value above the range.
    const F above = std::ldexp(F(1), std::numeric_limits<I>::digits);
    if (rounded >= above) return (std::numeric_limits<I>::max)();
    return static_cast<I>(rounded);
}

template <typename To, typename From>
To same_bits(From v)
{
    static_assert(sizeof(To) == sizeof(From), "same_bits: sizes differ");
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

}  // namespace qorcurt::detail

// The device's clocks, at cudaDeviceProp::clockRate, from one monotonic
// counter. In kernel code the C library's clock() counts these cycles too.
long long clock64();
void __nanosleep(unsigned int ns);
namespace qorcurt::detail {
// Nanoseconds since the Unix epoch: what a GPU's %globaltimer holds.
unsigned long long global_timer_ns();
}  // namespace qorcurt::detail

template <typename T>
T __ldg(const T* p)
{
    return *p;
}

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x)
{
    unsigned int r = 0;
    for (int i = 0; i < 32; ++i, x >>= 1) r = (r << 1) | (x & 1u);
    return r;
}
inline unsigned long long __brevll(unsigned long long x)
{
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32) |
           __brev(static_cast<unsigned int>(x >> 32));
}

// The low 24 bits of each operand, multiplied; the low 32 bits of the product.
inline int __mul24(int x, int y)
{
    const auto low24 = [](int v) {
        const auto u = static_cast<std::int64_t>(static_cast<std::uint32_t>(v) & 0xffffffu);
        return u >= 0x800000 ? u - 0x1000000 : u;
    };
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(low24(x) * low24(y))));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) { return (x & 0xffffffu) * (y & 0xffffffu); }
inline int __mulhi(int x, int y) { return static_cast<int>((static_cast<std::int64_t>(x) * y) >> 32); }
inline unsigned int __umulhi(unsigned int x, unsigned int y)
{
    return static_cast<unsigned int>((static_cast<std::uint64_t>(x) * y) >> 32);
}
inline long long __mul64hi(long long x, long long y)
{
    return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y)
{
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}

inline int __float_as_int(float x) { return qorcurt::detail::same_bits<int>(x); }
inline unsigned int __float_as_uint(float x) { return qorcurt::detail::same_bits<unsigned int>(x); }
inline float __int_as_float(int x) { return qorcurt::detail::same_bits<float>(x); }
inline float __uint_as_float(unsigned int x) { return qorcurt::detail::same_bits<float>(x); }
inline long long __double_as_longlong(double x) { return qorcurt::detail::same_bits<long long>(x); }
inline double __longlong_as_double(long long x) { return qorcurt::detail::same_bits<double>(x); }

// Rounding conversions: rn to nearest even, rz toward zero, ru up, rd down.
#define QORCURT_ROUNDING_CONVERSIONS(from, F, to, I)                                                  \
    inline I __##from##2##to##_rn(F x) { return qorcurt::detail::saturate_to<I>(std::nearbyint(x)); } \
    inline I __##from##2##to##_rz(F x) { return qorcurt::detail::saturate_to<I>(std::trunc(x)); }     \
    inline I __##from##2##to##_ru(F x) { return qorcurt::detail::saturate_to<I>(std::ceil(x)); }      \
    inline I __##from##2##to##_rd(F x) { return qorcurt::detail::saturate_to<I>(std::floor(x)); }
QORCURT_ROUNDING_CONVERSIONS(float, float, int, int)
QORCURT_ROUNDING_CONVERSIONS(float, float, uint, unsigned int)
QORCURT_ROUNDING_CONVERSIONS(float, float, ll, long long)
QORCURT_ROUNDING_CONVERSIONS(float, float, ull, unsigned long long)
QORCURT_ROUNDING_CONVERSIONS(double, double, int, int)
QORCURT_ROUNDING_CONVERSIONS(double, double, uint, unsigned int)
QORCURT_ROUNDING_CONVERSIONS(double, double, ll, long long)
QORCURT_ROUNDING_CONVERSIONS(double, double, ull, unsigned long long)
#undef QORCURT_ROUNDING_CONVERSIONS
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }
inline double __int2double_rn(int x) { return static_cast<double>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }

// Clamps to [0, 1]; NaN gives 0.
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

inline float rcbrtf(float x) { return 1.0f / std::cbrt(x); }
inline float __fdividef(float x, float y) { return x / y; }
inline float fdividef(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* s, float* c)
{
    *s = std::sin(x);
    *c = std::cos(x);
}
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }

// Functions that programs often define themselves as host fallbacks are
// templates here: a program's own non-template definition of one is then no
// redefinition, and it is the one the program's calls choose. The names are
// parenthesized so that a function-like macro of the same name is left alone.
#define QORCURT_FALLBACK       \
    template <typename = void> \
    inline

QORCURT_FALLBACK float(rsqrtf)(float x) { return 1.0f / std::sqrt(x); }
QORCURT_FALLBACK double(rsqrt)(double x) { return 1.0 / std::sqrt(x); }

// The integer and floating min/max that device code calls unqualified; the
// floating ones ignore a NaN operand, as fminf and fmaxf do.
#define QORCURT_MIN_MAX(R, A, B, min_of, max_of)         \
    QORCURT_FALLBACK R(min)(A a, B b) { return min_of; } \
    QORCURT_FALLBACK R(max)(A a, B b) { return max_of; }
#define QORCURT_ORDERED_MIN_MAX(T) QORCURT_MIN_MAX(T, T, T, a<b ? a : b, a> b ? a : b)
QORCURT_ORDERED_MIN_MAX(int)
QORCURT_ORDERED_MIN_MAX(unsigned int)
QORCURT_ORDERED_MIN_MAX(long)
QORCURT_ORDERED_MIN_MAX(unsigned long)
QORCURT_ORDERED_MIN_MAX(long long)
QORCURT_ORDERED_MIN_MAX(unsigned long long)
// Mixed signedness compares as unsigned, as the GPU's overloads do.
QORCURT_MIN_MAX(unsigned int, int, unsigned int, (min)(static_cast<unsigned int>(a), b),
                (max)(static_cast<unsigned int>(a), b))
QORCURT_MIN_MAX(unsigned int, unsigned int, int, (min)(a, static_cast<unsigned int>(b)),
                (max)(a, static_cast<unsigned int>(b)))
QORCURT_MIN_MAX(float, float, float, std::fmin(a, b), std::fmax(a, b))
QORCURT_MIN_MAX(double, double, double, std::fmin(a, b), std::fmax(a, b))
QORCURT_MIN_MAX(double, float, double, std::fmin(a, b), std::fmax(a, b))
QORCURT_MIN_MAX(double, double, float, std::fmin(a, b), std::fmax(a, b))
#undef QORCURT_ORDERED_MIN_MAX
#undef QORCURT_MIN_MAX

// The device library's named integer forms.
QORCURT_FALLBACK unsigned int(umin)(unsigned int a, unsigned int b) { return a < b ? a : b; }
QORCURT_FALLBACK unsigned int(umax)(unsigned int a, unsigned int b) { return a > b ? a : b; }
QORCURT_FALLBACK long long(llmin)(long long a, long long b) { return a < b ? a : b; }
QORCURT_FALLBACK long long(llmax)(long long a, long long b) { return a > b ? a : b; }
QORCURT_FALLBACK unsigned long long(ullmin)(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
QORCURT_FALLBACK unsigned long long(ullmax)(unsigned long long a, unsigned long long b) { return a > b ? a : b; }

#undef QORCURT_FALLBACK
