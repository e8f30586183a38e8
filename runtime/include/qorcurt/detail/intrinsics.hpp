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
    // NaN has to be caught first: both comparisons below are false for it, so it would otherwise
    // reach the cast.
    if (std::isnan(rounded)) return 0;
    if (rounded <= static_cast<F>((std::numeric_limits<I>::min)())) return (std::numeric_limits<I>::min)();
    // 2^digits, exact in F, is the first value above the range.
    const F above = std::ldexp(F(1), std::numeric_limits<I>::digits);
    // The test uses 2^digits because the maximum itself may not fit F. For int and float,
    // 2147483647 would round up to 2147483648.0f, while 2^31 is exact, so 2147483648.0f gives
    // 2147483647 and the next float below it, 2147483520.0f, still goes through the cast.
    if (rounded >= above) return (std::numeric_limits<I>::max)();
    // Only in-range values get here, so the cast is defined. It would drop a fraction, which is
    // why callers round first and so choose the direction themselves.
    return static_cast<I>(rounded);
}

// Reads the bytes of one type as another. To is named by the caller and From is deduced, and both
// must be trivially copyable for the byte copy to be valid.
template <typename To, typename From>
To same_bits(From v)
{
    // Unequal sizes would make the copy read past v or leave part of it out, so they stop the
    // build.
    static_assert(sizeof(To) == sizeof(From), "same_bits: sizes differ");
    To out;
    // memcpy is the defined way to do this; reading v through a cast pointer would break the
    // aliasing rules. Compilers normally reduce it to a register move.
    std::memcpy(&out, &v, sizeof out);
    return out;
}

}  // namespace qorcurt::detail

// The device's clocks, at cudaDeviceProp::clockRate, from one monotonic
// counter. In kernel code the C library's clock() counts these cycles too.
long long clock64();
void __nanosleep(unsigned int ns);
namespace qorcurt::detail {
// Nanoseconds since the Unix epoch: what a GPU's %globaltimer holds, and
// monotonic as it is.
unsigned long long global_timer_ns();

// The special registers %laneid and %warpid that inline PTX reads: the
// calling thread's place in its block's warps.
inline unsigned int block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
// Lanes follow the linear rank, in which x runs fastest, then y, then z. In a block of 8 by 8 by
// 1, thread (3, 5, 0) has rank 3 + 8 * 5 = 43, so it is lane 11 of warp 1.
inline unsigned int lane_id() { return block_rank() % 32; }
// Uses the same rank and the same width of 32 as lane_id, so warp_id() * 32 + lane_id() gives the
// rank back. If the block size is no multiple of 32, the last warp is partly filled: 40 threads
// make warp 0 with 32 and warp 1 with 8.
inline unsigned int warp_id() { return block_rank() / 32; }
}  // namespace qorcurt::detail

// An ordinary load that returns a copy, so p must point to a live, aligned T.
template <typename T>
T __ldg(const T* p)
{
    return *p;
}

// Loads and stores with a cache hint: a CPU's caches take no hints, so each is
// the plain access.
#define QORCURT_CACHE_HINT_LOAD(name) \
    template <typename T>             \
    T name(const T* p)                \
    {                                 \
        return *p;                    \
    }
// T is deduced from both the pointer and the value, so the two must agree exactly: storing a plain
// 1 through an unsigned int* does not compile, while 1u does.
#define QORCURT_CACHE_HINT_STORE(name) \
    template <typename T>              \
    void name(T* p, T value)           \
    {                                  \
        *p = value;                    \
    }
// Each line defines one function template. The two macros are undefined right after the list, so
// they do not leak into programs that include the runtime.
QORCURT_CACHE_HINT_LOAD(__ldcg)
QORCURT_CACHE_HINT_LOAD(__ldca)
QORCURT_CACHE_HINT_LOAD(__ldcs)
QORCURT_CACHE_HINT_LOAD(__ldlu)
QORCURT_CACHE_HINT_LOAD(__ldcv)
QORCURT_CACHE_HINT_STORE(__stwb)
QORCURT_CACHE_HINT_STORE(__stcg)
QORCURT_CACHE_HINT_STORE(__stcs)
QORCURT_CACHE_HINT_STORE(__stwt)
#undef QORCURT_CACHE_HINT_LOAD
#undef QORCURT_CACHE_HINT_STORE

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// The builtin is undefined for zero, so zero is answered separately with the full width. The cast
// makes a negative x count from its sign bit: -1 gives 0, and 1 gives 31.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
// Zero needs the same separate answer here, with a width of 64.
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
// The position is counted from 1 and zero gives 0: 8 gives 4, and 1 gives 1.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// Moves the lowest bit of x into r while r shifts left, so the bit taken first ends up highest: 1
// gives 0x80000000. All 32 rounds must run even once x is zero, because they carry the bits up to
// their final places.
inline unsigned int __brev(unsigned int x)
{
    unsigned int r = 0;
    for (int i = 0; i < 32; ++i, x >>= 1) r = (r << 1) | (x & 1u);
    return r;
}
// Reverses each half and swaps them: the reversed low word becomes the high word. So 1 gives
// 0x8000000000000000.
inline unsigned long long __brevll(unsigned long long x)
{
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned int>(x))) << 32) |
           __brev(static_cast<unsigned int>(x >> 32));
}

// The low 24 bits of each operand, multiplied; the low 32 bits of the product.
inline int __mul24(int x, int y)
{
    // Sign-extends from bit 23, the sign bit of a 24-bit number, and ignores the top byte of v.
    // 0xffffff becomes 16777215 - 16777216 = -1, and 0x800000 becomes -8388608.
    const auto low24 = [](int v) {
        const auto u = static_cast<std::int64_t>(static_cast<std::uint32_t>(v) & 0xffffffu);
        return u >= 0x800000 ? u - 0x1000000 : u;
    };
    // The product has a magnitude of at most 2^46, so the 64-bit multiplication cannot overflow.
    // Going through unsigned types then keeps the low 32 bits by wrapping.
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(low24(x) * low24(y))));
}
// Both masked operands are unsigned int, so the multiplication wraps and leaves the low 32 bits of
// the 48-bit product.
inline unsigned int __umul24(unsigned int x, unsigned int y) { return (x & 0xffffffu) * (y & 0xffffffu); }
// Widening one operand before the multiplication makes the whole product 64 bits wide. The shift
// keeps the sign, so -1 times 1 gives -1, not 0.
inline int __mulhi(int x, int y) { return static_cast<int>((static_cast<std::int64_t>(x) * y) >> 32); }
inline unsigned int __umulhi(unsigned int x, unsigned int y)
{
    return static_cast<unsigned int>((static_cast<std::uint64_t>(x) * y) >> 32);
}
// The same scheme as __mulhi one size up; it relies on the compiler's __int128 type.
inline long long __mul64hi(long long x, long long y)
{
    return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y)
{
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}

// Byte i of the result is byte s[4i+2:4i] of the eight bytes y:x.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s)
{
    // x supplies bytes 0 to 3 and y bytes 4 to 7.
    const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
    unsigned int r = 0;
    // Each selector nibble counts only with its low three bits, so its top bit has no effect. With
    // x = 0x33221100 and s = 0x0123, nibble 0 is 3 and puts 0x33 in the lowest byte, and the
    // result is 0x00112233; s = 0x3210 returns x unchanged.
    for (unsigned int i = 0; i < 4; ++i)
        r |= static_cast<unsigned int>((bytes >> (8 * ((s >> (4 * i)) & 7u))) & 0xffu) << (8 * i);
    return r;
}
// hi:lo shifted by shift & 31 (_l, _r) or by min(shift, 32) (_lc, _rc).
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift)
{
    // Joining the words in 64 bits keeps the shift defined at every count, zero included. The left
    // form returns the upper word: hi = 1, lo = 0x80000000 and shift = 1 give 3.
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>((v << (shift & 31u)) >> 32);
}
// A count of 32 or more returns lo here, where __funnelshift_l would wrap 32 to 0 and return hi.
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift)
{
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>((v << (shift < 32u ? shift : 32u)) >> 32);
}
// The right form returns the lower word, so a shift of 0 gives lo; hi = 1, lo = 0 and shift = 4
// give 0x10000000.
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift)
{
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>(v >> (shift & 31u));
}
// A count of 32 or more returns hi, where __funnelshift_r would wrap 32 to 0 and return lo.
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift)
{
    const unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned int>(v >> (shift < 32u ? shift : 32u));
}
// Averages without overflow: (x + y) >> 1, and rounded up, (x + y + 1) >> 1.
inline int __hadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y) >> 1); }
// The sum is formed in 64 bits, and the shift rounds toward minus infinity, not zero. For -3 and
// 0, __hadd gives -2 and this one gives -1.
inline int __rhadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y + 1) >> 1); }
// Widening keeps the carry: 0xffffffff and 0xffffffff average to 0xffffffff, where a 32-bit sum
// would lose its top bit.
inline unsigned int __uhadd(unsigned int x, unsigned int y)
{
    return static_cast<unsigned int>((static_cast<unsigned long long>(x) + y) >> 1);
}
inline unsigned int __urhadd(unsigned int x, unsigned int y)
{
    return static_cast<unsigned int>((static_cast<unsigned long long>(x) + y + 1) >> 1);
}
// |x - y| + z.
inline unsigned int __sad(int x, int y, unsigned int z)
{
    // The difference of two ints can need 33 bits, so it is taken in 64. The largest magnitude,
    // 4294967295, still fits the unsigned result; adding z may wrap.
    const long long d = static_cast<long long>(x) - y;
    return static_cast<unsigned int>(d < 0 ? -d : d) + z;
}
// Subtracting the smaller from the larger avoids wrapping in the difference; the addition of z can
// still wrap.
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) { return (x > y ? x - y : y - x) + z; }
// Dot products of the bytes (or of two halfwords and two bytes) with an addend;
// the sum wraps as the GPU's 32-bit accumulator does.
namespace qorcurt::detail {
// Takes lane i, counted from the low end, as a 64-bit value, which gives the callers room to add,
// subtract and multiply without overflow. The byte 0x80 reads as 128 unsigned and as 128 - 256 =
// -128 signed.
inline long long lane(unsigned int v, unsigned int bits, unsigned int i, bool is_signed)
{
    // A 32-bit lane needs its own case, because shifting a 32-bit value by 32 is undefined.
    const unsigned int mask = bits == 32 ? ~0u : (1u << bits) - 1;
    const unsigned int u = (v >> (bits * i)) & mask;
    return is_signed && (u >> (bits - 1)) != 0 ? static_cast<long long>(u) - (1LL << bits) : u;
}
// The lane width of a sets the number of products: four for 8 bits, two for 16. The lanes of b are
// bytes in both cases, starting at b_first, so the _lo forms pass 0 and the _hi forms pass 2 to
// reach its upper two bytes.
inline unsigned int dot(unsigned int a, unsigned int a_bits, unsigned int b, unsigned int b_first, bool is_signed,
                        unsigned int c)
{
    unsigned int sum = c;
    // Signed products are added as unsigned values, which gives the right two's complement bits
    // and makes wrapping defined. With a = 0x01020304, b = 0x01010101 and c = 10, the sum is 10 +
    // 4 + 3 + 2 + 1 = 20.
    for (unsigned int i = 0; i < 32 / a_bits; ++i)
        sum += static_cast<unsigned int>(lane(a, a_bits, i, is_signed) * lane(b, 8, b_first + i, is_signed));
    return sum;
}
}  // namespace qorcurt::detail
inline int __dp4a(int a, int b, int c)
{
    using qorcurt::detail::dot;
    // The signed forms pass the raw bits as unsigned and let the flag choose sign extension, so
    // one helper serves both.
    return static_cast<int>(
        dot(static_cast<unsigned int>(a), 8, static_cast<unsigned int>(b), 0, true, static_cast<unsigned int>(c)));
}
inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c)
{
    return qorcurt::detail::dot(a, 8, b, 0, false, c);
}
inline int __dp2a_lo(int a, int b, int c)
{
    using qorcurt::detail::dot;
    return static_cast<int>(
        dot(static_cast<unsigned int>(a), 16, static_cast<unsigned int>(b), 0, true, static_cast<unsigned int>(c)));
}
inline unsigned int __dp2a_lo(unsigned int a, unsigned int b, unsigned int c)
{
    return qorcurt::detail::dot(a, 16, b, 0, false, c);
}
inline int __dp2a_hi(int a, int b, int c)
{
    using qorcurt::detail::dot;
    return static_cast<int>(
        dot(static_cast<unsigned int>(a), 16, static_cast<unsigned int>(b), 2, true, static_cast<unsigned int>(c)));
}
inline unsigned int __dp2a_hi(unsigned int a, unsigned int b, unsigned int c)
{
    return qorcurt::detail::dot(a, 16, b, 2, false, c);
}

// The SIMD video intrinsics: two halfword (…2) or four byte (…4) lanes of a
// 32-bit word, each computed on its own; ss saturates signed lanes, us
// unsigned ones; vcmp gives all ones per true lane, vset 1.
namespace qorcurt::detail {
// Widens each pair of lanes, applies op and masks the result before putting it back, so a carry or
// a sign never spills into the next lane. Adding 0x000000ff and 0x00000001 by bytes gives 0, not
// 0x100. Bits must be below 32 for the mask to be defined.
template <unsigned int Bits, typename Op>
unsigned int per_lane(unsigned int a, unsigned int b, bool is_signed, Op op)
{
    constexpr unsigned int mask = (1u << Bits) - 1;
    unsigned int r = 0;
    for (unsigned int i = 0; i < 32 / Bits; ++i)
        r |= (static_cast<unsigned int>(op(lane(a, Bits, i, is_signed), lane(b, Bits, i, is_signed))) & mask)
             << (Bits * i);
    return r;
}
// Clamps a widened lane result to what Bits can hold: for 8 bits, -128 to 127 signed or 0 to 255
// unsigned. It has to see the value before per_lane masks it, since afterwards the overflow is
// gone.
template <unsigned int Bits>
long long saturated(long long v, bool is_signed)
{
    const long long low = is_signed ? -(1LL << (Bits - 1)) : 0;
    const long long high = is_signed ? (1LL << (Bits - 1)) - 1 : (1LL << Bits) - 1;
    return v < low ? low : (v > high ? high : v);
}
// Unlike per_lane, this adds the lane results into one full 32-bit number, so nothing is masked:
// two halfword differences can reach 131070.
template <unsigned int Bits, typename Op>
unsigned int lane_sum(unsigned int a, unsigned int b, bool is_signed, Op op)
{
    unsigned int sum = 0;
    for (unsigned int i = 0; i < 32 / Bits; ++i)
        sum += static_cast<unsigned int>(op(lane(a, Bits, i, is_signed), lane(b, Bits, i, is_signed)));
    return sum;
}
// Negation cannot overflow here, as the callers pass lanes of at most 16 bits, or their
// differences, held in 64 bits.
inline long long magnitude(long long v) { return v < 0 ? -v : v; }
}  // namespace qorcurt::detail

// Defines the 2 and the 4 form from one expression. The expression refers to x, y and bits by
// these exact names; bits is a constant, so the lambda can use it as a template argument without a
// capture.
#define QORCURT_SIMD_BINARY(name, is_signed, expr)                                             \
    inline unsigned int name##2(unsigned int a, unsigned int b)                                \
    {                                                                                          \
        using namespace qorcurt::detail;                                                       \
        constexpr unsigned int bits = 16;                                                      \
        return per_lane<bits>(a, b, is_signed, [](long long x, long long y) { return expr; }); \
    }                                                                                          \
    inline unsigned int name##4(unsigned int a, unsigned int b)                                \
    {                                                                                          \
        using namespace qorcurt::detail;                                                       \
        constexpr unsigned int bits = 8;                                                       \
        return per_lane<bits>(a, b, is_signed, [](long long x, long long y) { return expr; }); \
    }
// A unary operation runs through per_lane with a zero second word. The second lambda parameter has
// no name, so the expression can use only x and bits.
#define QORCURT_SIMD_UNARY(name, is_signed, expr)                                            \
    inline unsigned int name##2(unsigned int a)                                              \
    {                                                                                        \
        using namespace qorcurt::detail;                                                     \
        constexpr unsigned int bits = 16;                                                    \
        return per_lane<bits>(a, 0, is_signed, [](long long x, long long) { return expr; }); \
    }                                                                                        \
    inline unsigned int name##4(unsigned int a)                                              \
    {                                                                                        \
        using namespace qorcurt::detail;                                                     \
        constexpr unsigned int bits = 8;                                                     \
        return per_lane<bits>(a, 0, is_signed, [](long long x, long long) { return expr; }); \
    }
// The -1 of the vcmp form is masked by per_lane to 0xffff or 0xff, the all-ones lane. Signedness
// matters for the ordered relations: the byte 0xff against 0x01 is -1 < 1 for lts, but 255 > 1 for
// gtu.
#define QORCURT_SIMD_COMPARE(name, is_signed, relation)                       \
    QORCURT_SIMD_BINARY(__vcmp##name, is_signed, (x relation y) ? -1LL : 0LL) \
    QORCURT_SIMD_BINARY(__vset##name, is_signed, (x relation y) ? 1LL : 0LL)
// The plain forms wrap and the ss and us forms clamp: for the halfword 0x8000, __vabs gives 0x8000
// again and __vabsss gives 0x7fff. Wrapping sums have the same bits for signed and unsigned lanes,
// so __vadd and __vsub need one version each. __vavgu rounds up and __vhaddu down: 1 and 2 give 2
// and 1.
QORCURT_SIMD_UNARY(__vabs, true, magnitude(x))
QORCURT_SIMD_UNARY(__vabsss, true, (saturated<bits>(magnitude(x), true)))
QORCURT_SIMD_UNARY(__vneg, true, -x)
QORCURT_SIMD_UNARY(__vnegss, true, (saturated<bits>(-x, true)))
QORCURT_SIMD_BINARY(__vabsdiffs, true, magnitude(x - y))
QORCURT_SIMD_BINARY(__vabsdiffu, false, magnitude(x - y))
QORCURT_SIMD_BINARY(__vadd, false, x + y)
QORCURT_SIMD_BINARY(__vaddss, true, (saturated<bits>(x + y, true)))
QORCURT_SIMD_BINARY(__vaddus, false, (saturated<bits>(x + y, false)))
QORCURT_SIMD_BINARY(__vsub, false, x - y)
QORCURT_SIMD_BINARY(__vsubss, true, (saturated<bits>(x - y, true)))
QORCURT_SIMD_BINARY(__vsubus, false, (saturated<bits>(x - y, false)))
QORCURT_SIMD_BINARY(__vavgu, false, (x + y + 1) >> 1)
// Signed averages round half away from zero.
QORCURT_SIMD_BINARY(__vavgs, true, (x + y + (x + y >= 0 ? 1 : 0)) >> 1)
QORCURT_SIMD_BINARY(__vhaddu, false, (x + y) >> 1)
QORCURT_SIMD_BINARY(__vmaxs, true, x > y ? x : y)
QORCURT_SIMD_BINARY(__vmaxu, false, x > y ? x : y)
QORCURT_SIMD_BINARY(__vmins, true, x < y ? x : y)
QORCURT_SIMD_BINARY(__vminu, false, x < y ? x : y)
QORCURT_SIMD_COMPARE(eq, false, ==)
QORCURT_SIMD_COMPARE(ne, false, !=)
QORCURT_SIMD_COMPARE(ges, true, >=)
QORCURT_SIMD_COMPARE(geu, false, >=)
QORCURT_SIMD_COMPARE(gts, true, >)
QORCURT_SIMD_COMPARE(gtu, false, >)
QORCURT_SIMD_COMPARE(les, true, <=)
QORCURT_SIMD_COMPARE(leu, false, <=)
QORCURT_SIMD_COMPARE(lts, true, <)
QORCURT_SIMD_COMPARE(ltu, false, <)
#undef QORCURT_SIMD_COMPARE
#undef QORCURT_SIMD_UNARY
#undef QORCURT_SIMD_BINARY
// Sums of the lanes' absolute differences.
inline unsigned int __vsads2(unsigned int a, unsigned int b)
{
    // The signed flag changes the distance itself: the halfwords 0xffff and 0x0001 are 2 apart
    // here and 65534 apart in __vsadu2.
    return qorcurt::detail::lane_sum<16>(a, b, true,
                                         [](long long x, long long y) { return qorcurt::detail::magnitude(x - y); });
}
inline unsigned int __vsads4(unsigned int a, unsigned int b)
{
    return qorcurt::detail::lane_sum<8>(a, b, true,
                                        [](long long x, long long y) { return qorcurt::detail::magnitude(x - y); });
}
inline unsigned int __vsadu2(unsigned int a, unsigned int b)
{
    return qorcurt::detail::lane_sum<16>(a, b, false,
                                         [](long long x, long long y) { return qorcurt::detail::magnitude(x - y); });
}
inline unsigned int __vsadu4(unsigned int a, unsigned int b)
{
    return qorcurt::detail::lane_sum<8>(a, b, false,
                                        [](long long x, long long y) { return qorcurt::detail::magnitude(x - y); });
}

// These keep the bits and do not convert the number: 1.0f gives 0x3f800000, not 1.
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
// The value is rounded in its floating type first and only then clamped. -2.5 gives -2 for rn, rz
// and ru, and -3 for rd; to an unsigned type all four give 0. The rn form uses nearbyint, which
// follows the thread's rounding mode, so ties go to even only while that mode is the default.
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
// A float holds 24 significant bits, so larger integers may be rounded: 16777217 becomes 16777216.
inline float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }
// Exact for each 32-bit int, as a double holds 53 significant bits.
inline double __int2double_rn(int x) { return static_cast<double>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }

// Clamps to [0, 1]; NaN gives 0.
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// The cube root is defined for negative x too: -8 gives -0.5.
inline float rcbrtf(float x) { return 1.0f / std::cbrt(x); }
inline float __fdividef(float x, float y) { return x / y; }
inline float fdividef(float x, float y) { return x / y; }
// The _rn forms written with plain operators, like this one, round to nearest because that is the
// default floating-point mode; they do not set it.
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fmul_rn(float x, float y) { return x * y; }
// std::fma rounds once, after the exact product and sum. Writing x * y + z with two roundings
// could give a different last bit.
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline double __dsub_rn(double x, double y) { return x - y; }
inline double __ddiv_rn(double x, double y) { return x / y; }
inline double __dsqrt_rn(double x) { return std::sqrt(x); }
inline double __drcp_rn(double x) { return 1.0 / x; }

// The other directions: rd toward -infinity, ru toward +infinity, rz toward
// zero, each rounded once from the exact result (rounding.cpp).
#define QORCURT_DIRECTED_DECLARATIONS(suffix)         \
    float __fadd_##suffix(float x, float y);          \
    float __fsub_##suffix(float x, float y);          \
    float __fmul_##suffix(float x, float y);          \
    float __fdiv_##suffix(float x, float y);          \
    float __fsqrt_##suffix(float x);                  \
    float __frcp_##suffix(float x);                   \
    float __fmaf_##suffix(float x, float y, float z); \
    double __dadd_##suffix(double x, double y);       \
    double __dsub_##suffix(double x, double y);       \
    double __dmul_##suffix(double x, double y);       \
    double __ddiv_##suffix(double x, double y);       \
    double __dsqrt_##suffix(double x);                \
    double __drcp_##suffix(double x);                 \
    double __fma_##suffix(double x, double y, double z);
// Each line declares the whole set for one direction, so a function added to the macro needs a
// definition for rd, ru and rz alike.
QORCURT_DIRECTED_DECLARATIONS(rd)
QORCURT_DIRECTED_DECLARATIONS(ru)
QORCURT_DIRECTED_DECLARATIONS(rz)
#undef QORCURT_DIRECTED_DECLARATIONS
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
// Writes through both pointers without a test, so neither may be null. x is a copy, so s or c may
// point to the variable that was passed as x.
inline void __sincosf(float x, float* s, float* c)
{
    *s = std::sin(x);
    *c = std::cos(x);
}
inline float __expf(float x) { return std::exp(x); }
// Both arguments are floats, so the float overload of std::pow is chosen.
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

// The reciprocal of a zero root is infinity, and a negative x gives NaN.
QORCURT_FALLBACK float(rsqrtf)(float x) { return 1.0f / std::sqrt(x); }
QORCURT_FALLBACK double(rsqrt)(double x) { return 1.0 / std::sqrt(x); }

// The integer and floating min/max that device code calls unqualified; the
// floating ones ignore a NaN operand, as fminf and fmaxf do.
#define QORCURT_MIN_MAX(R, A, B, min_of, max_of)         \
    QORCURT_FALLBACK R(min)(A a, B b) { return min_of; } \
    QORCURT_FALLBACK R(max)(A a, B b) { return max_of; }
// Gives both parameters and the result one type. The unsigned int pair must come before the mixed
// forms below, which call it by name and can only find what is already declared. In those, -1
// turns into 4294967295, so min(-1, 1u) is 1 and max(-1, 1u) is 4294967295.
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
// The name fixes the type, so arguments are converted before they are compared: umax(-1, 1) gives
// 4294967295.
QORCURT_FALLBACK unsigned int(umax)(unsigned int a, unsigned int b) { return a > b ? a : b; }
// The comparison stays signed, so llmin(-1, 1) is -1, whereas ullmin(-1, 1) first converts -1 to
// the largest 64-bit value and gives 1.
QORCURT_FALLBACK long long(llmin)(long long a, long long b) { return a < b ? a : b; }
QORCURT_FALLBACK long long(llmax)(long long a, long long b) { return a > b ? a : b; }
QORCURT_FALLBACK unsigned long long(ullmin)(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
QORCURT_FALLBACK unsigned long long(ullmax)(unsigned long long a, unsigned long long b) { return a > b ? a : b; }

#undef QORCURT_FALLBACK
