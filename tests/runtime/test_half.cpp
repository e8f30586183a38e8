// Half precision and bfloat16: every one of the 65,536 patterns of each, the
// conversions from float, double and the integers in all four rounding modes
// on a dense set around every pattern, and the arithmetic, all checked
// against a reference computed here from the patterns' values alone: a table
// of the values in order, the two neighbours of the exact result, and the
// side of their midpoint it lies on.
#include "support.hpp"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

enum mode { rn, rz, rd, ru };
constexpr mode modes[] = {rn, rz, rd, ru};
constexpr std::uint16_t canonical_nan = 0x7fff;

// A pattern's value, decoded without the runtime: the float whose bits are
// built by hand (half) or are the pattern's followed by zeros (bfloat16).
double half_value(std::uint16_t h)
{
    const std::uint32_t sign = static_cast<std::uint32_t>(h >> 15) << 31;
    const std::uint32_t exponent = (h >> 10) & 0x1fu, fraction = h & 0x3ffu;
    float f;
    if (exponent == 0) {
        f = static_cast<float>(fraction) / 16777216.0f;  // fraction * 2^-24
        if (sign != 0) f = -f;
    } else {
        const std::uint32_t e = exponent == 0x1f ? 0xffu : exponent - 15 + 127;
        f = doriduz_test::bits<float>(sign | e << 23 | fraction << 13);
    }
    return f;
}
double bf16_value(std::uint16_t b) { return doriduz_test::bits<float>(static_cast<std::uint32_t>(b) << 16); }

// The reference rounding: magnitude[p] is the value of the non-negative
// pattern p, increasing with p, and magnitude[infinity] is 2^(emax + 1), the
// first value past the largest, so that overflow rounds like any other value.
struct reference {
    std::vector<double> magnitude;
    std::uint16_t infinity;

    reference(double (*value)(std::uint16_t), std::uint16_t inf, int fraction_bits) : infinity(inf)
    {
        for (std::uint32_t p = 0; p < inf; ++p) magnitude.push_back(value(static_cast<std::uint16_t>(p)));
        magnitude.push_back(2.0 * value(static_cast<std::uint16_t>(inf - (1u << fraction_bits))));
    }

    // The pattern of x + e in mode m, where e is too small to matter but for
    // its sign: side is -1, 0 or 1 for e < 0, e == 0, e > 0.
    std::uint16_t round(double x, int side, mode m) const
    {
        if (std::isnan(x)) return canonical_nan;
        const bool negative = std::signbit(x);
        const std::uint16_t sign = negative ? 0x8000u : 0u;
        if (std::isinf(x)) return sign | infinity;
        const double a = std::fabs(x);
        const int up_side = negative ? -side : side;  // side of |x + e| against a
        const bool away = (m == ru && !negative) || (m == rd && negative);
        if (a >= magnitude.back()) return sign | (m == rn || away ? infinity : infinity - 1);
        auto at =
            static_cast<std::uint16_t>(std::upper_bound(magnitude.begin(), magnitude.end(), a) - magnitude.begin() - 1);
        if (magnitude[at] == a && up_side == 0) return sign | at;
        if (magnitude[at] == a && up_side < 0) --at;
        const std::uint16_t lo = at, hi = static_cast<std::uint16_t>(at + 1);
        if (m == rz || (m != rn && !away)) return sign | lo;
        if (m != rn) return sign | hi;
        const double mid = (magnitude[lo] + magnitude[hi]) / 2;
        const int against_mid = a != mid ? (a > mid ? 1 : -1) : up_side;
        if (against_mid != 0) return sign | (against_mid > 0 ? hi : lo);
        return sign | ((lo & 1u) == 0 ? lo : hi);
    }
};

const reference& half_reference()
{
    static const reference r(half_value, 0x7c00, 10);
    return r;
}
const reference& bf16_reference()
{
    static const reference r(bf16_value, 0x7f80, 7);
    return r;
}

std::uint16_t bits_of(__half h) { return __half_as_ushort(h); }
std::uint16_t bits_of(__nv_bfloat16 h) { return __bfloat16_as_ushort(h); }
template <typename T>
T from_bits(std::uint16_t b);
template <>
__half from_bits<__half>(std::uint16_t b)
{
    return __ushort_as_half(b);
}
template <>
__nv_bfloat16 from_bits<__nv_bfloat16>(std::uint16_t b)
{
    return __ushort_as_bfloat16(b);
}

// Both NaN (the runtime gives the canonical one) or the same bits.
testing::AssertionResult same_pattern(std::uint16_t actual, std::uint16_t expected)
{
    if (actual == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << std::hex << "0x" << actual << ", expected 0x" << expected;
}

// Every float near each pattern: the value, its midpoints to the next pattern
// and one float on each side of both, for both signs; with the zeros,
// infinities, NaN payloads, the float extremes and a random sample.
std::vector<float> dense_floats(const reference& ref)
{
    std::vector<float> v;
    const auto around = [&v](float x) {
        v.push_back(x);
        v.push_back(std::nextafter(x, std::numeric_limits<float>::infinity()));
        v.push_back(std::nextafter(x, -std::numeric_limits<float>::infinity()));
    };
    for (std::size_t p = 0; p + 1 < ref.magnitude.size(); ++p) {
        around(static_cast<float>(ref.magnitude[p]));
        around(static_cast<float>((ref.magnitude[p] + ref.magnitude[p + 1]) / 2));
    }
    for (const std::uint32_t b : {0x7f800000u, 0x7f800001u, 0x7fc00000u, 0x7fbfffffu, 0x7fffffffu, 0x00000001u,
                                  0x007fffffu, 0x00800000u, 0x7f7fffffu})
        v.push_back(doriduz_test::bits<float>(b));
    std::mt19937 engine(7);
    for (int i = 0; i < 200000; ++i) v.push_back(doriduz_test::bits<float>(static_cast<std::uint32_t>(engine())));
    const std::size_t positives = v.size();
    for (std::size_t i = 0; i < positives; ++i) v.push_back(-v[i]);
    return v;
}

template <typename T>
struct conversions {
    T (*from_float[4])(float);
    T (*from_double)(double);
    float (*to_float)(T);
};
const conversions<__half> half_conversions{
    {__float2half_rn, __float2half_rz, __float2half_rd, __float2half_ru}, __double2half, __half2float};
const conversions<__nv_bfloat16> bf16_conversions{
    {__float2bfloat16_rn, __float2bfloat16_rz, __float2bfloat16_rd, __float2bfloat16_ru},
    __double2bfloat16,
    __bfloat162float};

template <typename T>
void check_every_pattern_round_trips(const conversions<T>& c, double (*value)(std::uint16_t))
{
    for (std::uint32_t p = 0; p <= 0xffff; ++p) {
        const auto pattern = static_cast<std::uint16_t>(p);
        const float f = c.to_float(from_bits<T>(pattern));
        const float expected = static_cast<float>(value(pattern));
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << p;
            ASSERT_EQ(std::signbit(f), (p & 0x8000u) != 0) << std::hex << p;
            EXPECT_TRUE(same_pattern(bits_of(c.from_float[rn](f)), canonical_nan));
        } else {
            ASSERT_TRUE(doriduz_test::same_value(f, expected)) << std::hex << p;
            for (const mode m : modes) ASSERT_TRUE(same_pattern(bits_of(c.from_float[m](f)), pattern));
        }
    }
}

TEST(NarrowFloat, EveryPatternWidensExactlyAndComesBack)
{
    check_every_pattern_round_trips(half_conversions, half_value);
    check_every_pattern_round_trips(bf16_conversions, bf16_value);
}

template <typename T>
void check_float_conversions(const conversions<T>& c, const reference& ref)
{
    for (const float x : dense_floats(ref))
        for (const mode m : modes)
            ASSERT_TRUE(same_pattern(bits_of(c.from_float[m](x)), ref.round(x, 0, m)))
                << "x = " << doriduz_test::exact_text(x) << ", mode " << m;
}

TEST(NarrowFloat, FloatConversionsRoundInEveryMode)
{
    check_float_conversions(half_conversions, half_reference());
    check_float_conversions(bf16_conversions, bf16_reference());
}

// A double one unit in its last place off a midpoint rounds to the side it
// lies on: through float it would land on the midpoint and round to even.
template <typename T>
void check_double_conversions(const conversions<T>& c, const reference& ref)
{
    for (std::size_t p = 0; p + 1 < ref.magnitude.size(); ++p) {
        const double mid = (ref.magnitude[p] + ref.magnitude[p + 1]) / 2;
        for (const double x : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e300), ref.magnitude[p],
                               std::nextafter(ref.magnitude[p], 1e300)})
            for (const double signed_x : {x, -x})
                ASSERT_TRUE(same_pattern(bits_of(c.from_double(signed_x)), ref.round(signed_x, 0, rn)))
                    << doriduz_test::exact_text(signed_x);
    }
    EXPECT_TRUE(same_pattern(bits_of(c.from_double(std::nan(""))), canonical_nan));
    EXPECT_TRUE(same_pattern(bits_of(c.from_double(1e300)), ref.infinity));
    EXPECT_TRUE(same_pattern(bits_of(c.from_double(-1e-300)), 0x8000));
}

TEST(NarrowFloat, DoubleConversionsRoundOnce)
{
    check_double_conversions(half_conversions, half_reference());
    check_double_conversions(bf16_conversions, bf16_reference());
}

// Integer rounding by hand: the floor and what is left over.
double rounded_to_integer(double v, mode m)
{
    const double f = std::floor(v), rest = v - f;
    switch (m) {
    case rn: return rest > 0.5 || (rest == 0.5 && std::fmod(f, 2.0) != 0) ? f + 1 : f;
    case rz: return v < 0 && rest != 0 ? f + 1 : f;
    case rd: return f;
    case ru: break;
    }
    return rest != 0 ? f + 1 : f;
}

template <typename I>
I expected_integer(double v, mode m, I nan_value)
{
    if (std::isnan(v)) return nan_value;
    const double r = rounded_to_integer(v, m);
    if (r < static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (r >= std::ldexp(1.0, std::numeric_limits<I>::digits)) return std::numeric_limits<I>::max();
    return static_cast<I>(r);
}

template <typename I>
struct integer_row {
    const char* name;
    I (*from_half[4])(__half);
    I (*from_bf16[4])(__nv_bfloat16);
    __half (*to_half[4])(I);
    __nv_bfloat16 (*to_bf16[4])(I);
    I nan_value;
};
#define INTEGER_ROW(name, I, nan_value)                                                                              \
    integer_row<I>                                                                                                   \
    {                                                                                                                \
#name, {__half2##name##_rn, __half2##name##_rz, __half2##name##_rd, __half2##name##_ru },                    \
                {__bfloat162##name##_rn, __bfloat162##name##_rz, __bfloat162##name##_rd, __bfloat162##name##_ru },   \
                 {__##name##2half_rn, __##name##2half_rz, __##name##2half_rd, __##name##2half_ru },                  \
                  {__##name##2bfloat16_rn, __##name##2bfloat16_rz, __##name##2bfloat16_rd, __##name##2bfloat16_ru }, \
                   nan_value                                                                                         \
    }

// Integers around zero, the powers of two and I's limits, that I holds.
template <typename I>
std::vector<I> integer_sample()
{
    std::vector<__int128> wide;
    for (int k = -70000; k <= 70000; ++k) wide.push_back(k);
    for (int e = 16; e < 64; ++e)
        for (int d = -3; d <= 3; ++d) {
            const __int128 p = static_cast<__int128>(1) << e;
            wide.push_back(p + d);
            wide.push_back(-p + d);
            wide.push_back(p + (p >> 8) + d);  // a bfloat16 midpoint and its neighbours
        }
    wide.push_back(std::numeric_limits<I>::min());
    wide.push_back(std::numeric_limits<I>::max());
    std::vector<I> v;
    for (const __int128 w : wide)
        if (w >= std::numeric_limits<I>::min() && w <= std::numeric_limits<I>::max()) v.push_back(static_cast<I>(w));
    return v;
}

template <typename I>
void check_integer_row(const integer_row<I>& row)
{
    for (std::uint32_t p = 0; p <= 0xffff; ++p)
        for (const mode m : modes) {
            const auto pattern = static_cast<std::uint16_t>(p);
            ASSERT_EQ(row.from_half[m](__ushort_as_half(pattern)),
                      expected_integer<I>(half_value(pattern), m, row.nan_value))
                << "__half2" << row.name << " of 0x" << std::hex << p << ", mode " << m;
            ASSERT_EQ(row.from_bf16[m](__ushort_as_bfloat16(pattern)),
                      expected_integer<I>(bf16_value(pattern), m, row.nan_value))
                << "__bfloat162" << row.name << " of 0x" << std::hex << p << ", mode " << m;
        }
    for (const I v : integer_sample<I>()) {
        // The nearest double and the side the integer lies on.
        const auto near = static_cast<double>(v);
        const __int128 off = static_cast<__int128>(v) - static_cast<__int128>(near);
        const int side = off > 0 ? 1 : (off < 0 ? -1 : 0);
        for (const mode m : modes) {
            ASSERT_TRUE(same_pattern(bits_of(row.to_half[m](v)), half_reference().round(near, side, m)))
                << "__" << row.name << "2half of " << static_cast<long long>(v) << ", mode " << m;
            ASSERT_TRUE(same_pattern(bits_of(row.to_bf16[m](v)), bf16_reference().round(near, side, m)))
                << "__" << row.name << "2bfloat16 of " << static_cast<long long>(v) << ", mode " << m;
        }
    }
}

TEST(NarrowFloat, IntegerConversionsRoundAndSaturate)
{
    check_integer_row(INTEGER_ROW(short, short, 0));
    check_integer_row(INTEGER_ROW(ushort, unsigned short, 0));
    check_integer_row(INTEGER_ROW(int, int, 0));
    check_integer_row(INTEGER_ROW(uint, unsigned int, 0));
    check_integer_row(INTEGER_ROW(ll, long long, std::numeric_limits<long long>::min()));
    check_integer_row(INTEGER_ROW(ull, unsigned long long, 0x8000000000000000ull));
    for (std::uint32_t p = 0; p <= 0xffff; ++p) {
        const auto pattern = static_cast<std::uint16_t>(p);
        ASSERT_EQ(__half2char_rz(__ushort_as_half(pattern)), expected_integer<signed char>(half_value(pattern), rz, 0));
        ASSERT_EQ(__half2uchar_rz(__ushort_as_half(pattern)),
                  expected_integer<unsigned char>(half_value(pattern), rz, 0));
        ASSERT_EQ(__bfloat162char_rz(__ushort_as_bfloat16(pattern)),
                  expected_integer<signed char>(bf16_value(pattern), rz, 0));
        ASSERT_EQ(__bfloat162uchar_rz(__ushort_as_bfloat16(pattern)),
                  expected_integer<unsigned char>(bf16_value(pattern), rz, 0));
    }
}

// Arithmetic: + - * / fma on the device for operand triples, sqrt on every
// pattern. The reference finds the double next to the exact result and the
// side the rest lies on, by error-free steps: the rest of a sum exactly,
// a product of two 11- or 8-bit significands is exact, the remainder of a
// quotient or a root by an fma.
enum op { add, sub, mul, quo, fused, ops };

template <typename T>
__global__ void arithmetic_kf(const T* a, const T* b, const T* c, T* out, int n)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    out[ops * i + add] = __hadd(a[i], b[i]);
    out[ops * i + sub] = __hsub(a[i], b[i]);
    out[ops * i + mul] = __hmul(a[i], b[i]);
    out[ops * i + quo] = __hdiv(a[i], b[i]);
    out[ops * i + fused] = __hfma(a[i], b[i], c[i]);
}

int sign_of(double e) { return e > 0 ? 1 : (e < 0 ? -1 : 0); }

// hi and the side of the exact result: (hi, side) for hi + rest.
struct near_exact {
    double hi;
    int side;
};
near_exact exact_sum(double x, double y)
{
    const double s = x + y;
    if (!std::isfinite(s)) return {s, 0};
    const double bx = s - y;
    return {s, sign_of((x - bx) + (y - (s - bx)))};
}
near_exact exact_result(op o, double x, double y, double z)
{
    switch (o) {
    case add: return exact_sum(x, y);
    case sub: return exact_sum(x, -y);
    case mul: return {x * y, 0};
    case quo: {
        const double q = x / y;
        if (!std::isfinite(q) || q == 0 || !std::isfinite(y)) return {q, 0};
        return {q, sign_of(std::fma(-q, y, x)) * sign_of(y)};
    }
    case fused: return exact_sum(x * y, z);
    case ops: break;
    }
    return {std::nan(""), 0};
}

template <typename T>
void check_arithmetic(const reference& ref, double (*value)(std::uint16_t))
{
    // Specials: zeros, the smallest and largest subnormals, the smallest
    // normals, one and its neighbours, the top binade, the largest value,
    // infinities, NaN; every triple of them, then random triples of patterns.
    const bool half = ref.infinity == 0x7c00;
    const std::uint16_t one = half ? 0x3c00 : 0x3f80, smallest_normal = half ? 0x400 : 0x80;
    std::vector<std::uint16_t> specials{0,
                                        1,
                                        2,
                                        static_cast<std::uint16_t>(smallest_normal - 1),
                                        smallest_normal,
                                        static_cast<std::uint16_t>(smallest_normal + 1),
                                        one,
                                        static_cast<std::uint16_t>(one + 1),
                                        static_cast<std::uint16_t>(one - 1),
                                        static_cast<std::uint16_t>(ref.infinity - smallest_normal),
                                        static_cast<std::uint16_t>(ref.infinity - 1),
                                        ref.infinity,
                                        canonical_nan};
    const std::size_t positives = specials.size();
    for (std::size_t i = 0; i < positives; ++i) specials.push_back(specials[i] | 0x8000u);
    std::vector<T> a, b, c;
    const auto push = [&](std::uint16_t x, std::uint16_t y, std::uint16_t z) {
        a.push_back(from_bits<T>(x));
        b.push_back(from_bits<T>(y));
        c.push_back(from_bits<T>(z));
    };
    for (const auto x : specials)
        for (const auto y : specials)
            for (const auto z : specials) push(x, y, z);
    std::mt19937 engine(11);
    std::uniform_int_distribution<unsigned int> pattern(0, 0xffff);
    for (int i = 0; i < 300000; ++i)
        push(static_cast<std::uint16_t>(pattern(engine)), static_cast<std::uint16_t>(pattern(engine)),
             static_cast<std::uint16_t>(pattern(engine)));
    const int n = static_cast<int>(a.size());
    doriduz_test::device_vector<T> da(a), db(b), dc(c), out(static_cast<std::size_t>(ops) * n);
    ASSERT_EQ(
        qorcurt::launch(arithmetic_kf<T>, dim3((n + 255) / 256), dim3(256), da.get(), db.get(), dc.get(), out.get(), n),
        cudaSuccess);
    const std::vector<T> o = out.to_host();
    const char* names[] = {"add", "sub", "mul", "div", "fma"};
    for (int i = 0; i < n; ++i) {
        const double x = value(bits_of(a[i])), y = value(bits_of(b[i])), z = value(bits_of(c[i]));
        for (int k = 0; k < ops; ++k) {
            const near_exact e = exact_result(static_cast<op>(k), x, y, z);
            ASSERT_TRUE(same_pattern(bits_of(o[ops * i + k]), ref.round(e.hi, e.side, rn)))
                << names[k] << "(" << doriduz_test::exact_text(x) << ", " << doriduz_test::exact_text(y) << ", "
                << doriduz_test::exact_text(z) << ")";
        }
    }
}

TEST(NarrowFloat, ArithmeticIsCorrectlyRounded)
{
    REQUIRE_DEVICE();
    check_arithmetic<__half>(half_reference(), half_value);
    check_arithmetic<__nv_bfloat16>(bf16_reference(), bf16_value);
}

template <typename T>
void check_square_roots(const reference& ref, double (*value)(std::uint16_t))
{
    for (std::uint32_t p = 0; p <= 0xffff; ++p) {
        const auto pattern = static_cast<std::uint16_t>(p);
        const double x = value(pattern), root = std::sqrt(x);
        const int side = std::isfinite(root) && root != 0 ? sign_of(std::fma(-root, root, x)) : 0;
        ASSERT_TRUE(same_pattern(bits_of(hsqrt(from_bits<T>(pattern))), ref.round(root, side, rn))) << std::hex << p;
    }
}

TEST(NarrowFloat, SquareRootOfEveryPatternIsCorrectlyRounded)
{
    check_square_roots<__half>(half_reference(), half_value);
    check_square_roots<__nv_bfloat16>(bf16_reference(), bf16_value);
}

// 35/32 * 11/8 is a bfloat16 midpoint, 385/256; with 2^-100 added the sum in
// double is that midpoint again and would round to even, 192/128; the exact
// sum rounds up.
TEST(NarrowFloat, FusedMultiplyAddRoundsOnceWhereDoubleWouldTwice)
{
    const __nv_bfloat16 r =
        __hfma(__float2bfloat16(35.0f / 32), __float2bfloat16(11.0f / 8), __float2bfloat16(std::ldexp(1.0f, -100)));
    EXPECT_EQ(__bfloat162float(r), 193.0f / 128);
    const __nv_bfloat16 down =
        __hfma(__float2bfloat16(35.0f / 32), __float2bfloat16(11.0f / 8), __float2bfloat16(-std::ldexp(1.0f, -100)));
    EXPECT_EQ(__bfloat162float(down), 192.0f / 128);
}

TEST(NarrowFloat, DocumentedSpecialCases)
{
    const __half nan = CUDART_NAN_FP16, inf = CUDART_INF_FP16, zero = CUDART_ZERO_FP16, neg_zero = CUDART_NEG_ZERO_FP16;
    const __half one = __float2half(1.0f), two = __float2half(2.0f);
    struct binary_case {
        const char* what;
        __half (*f)(__half, __half);
        __half a, b;
        std::uint16_t expected;
    };
    const binary_case cases[] = {
        {"max ignores one NaN", __hmax, nan, two, 0x4000},
        {"min ignores one NaN", __hmin, one, nan, 0x3c00},
        {"max of two NaNs", __hmax, nan, nan, canonical_nan},
        {"max_nan", __hmax_nan, two, nan, canonical_nan},
        {"max orders -0 below +0", __hmax, neg_zero, zero, 0x0000},
        {"min orders -0 below +0", __hmin, zero, neg_zero, 0x8000},
        {"add_sat clamps to 1", __hadd_sat, one, two, 0x3c00},
        {"sub_sat clamps to 0", __hsub_sat, one, two, 0x0000},
        {"mul_sat of NaN is +0", __hmul_sat, nan, two, 0x0000},
        {"inf - inf", __hsub, inf, inf, canonical_nan},
        {"overflow", __hmul, __float2half(300.0f), __float2half(300.0f), 0x7c00},
    };
    for (const binary_case& c : cases) EXPECT_TRUE(same_pattern(bits_of(c.f(c.a, c.b)), c.expected)) << c.what;
    EXPECT_TRUE(same_pattern(bits_of(__hneg(one)), 0xbc00));
    EXPECT_TRUE(same_pattern(bits_of(__habs(__float2half(-3.0f))), 0x4200));
    EXPECT_FALSE(__heq(nan, nan));
    EXPECT_TRUE(__hneu(nan, nan));
    EXPECT_FALSE(__hne(nan, one));
    EXPECT_TRUE(__hltu(nan, one));
    EXPECT_TRUE(__hisnan(nan));
    EXPECT_EQ(__hisinf(inf), 1);
    EXPECT_EQ(__hisinf(__hneg(inf)), -1);
    EXPECT_EQ(__hisinf(one), 0);
    const __half2 p = __halves2half2(nan, one), q = __halves2half2(one, one);
    EXPECT_FALSE(__hbeq2(p, q));
    EXPECT_TRUE(__hbequ2(p, q));
    EXPECT_EQ(__heq2_mask(p, q), 0xffff0000u);
    EXPECT_EQ(__half2float(__low2half(__heq2(p, q))), 0.0f);
    EXPECT_EQ(__high2float(__heq2(p, q)), 1.0f);
    EXPECT_EQ(__bfloat162float(__hmax(__float2bfloat16(-1.0f), CUDART_NAN_BF16)), -1.0f);
    EXPECT_EQ(__hisinf(__hmul(CUDART_MAX_NORMAL_BF16, __float2bfloat16(2.0f))), 1);
}

TEST(NarrowFloat, ClassConversionsAndOperators)
{
    // Constructors round to nearest even; integer conversions go toward zero.
    const __half a = 2.75f, b = -2.75, c = 4097, big = 1e6f;
    EXPECT_EQ(static_cast<int>(a), 2);
    EXPECT_EQ(static_cast<int>(b), -2);
    EXPECT_EQ(static_cast<float>(c), 4096.0f);
    EXPECT_EQ(static_cast<short>(big), std::numeric_limits<short>::max());  // inf saturates
    EXPECT_EQ(static_cast<unsigned int>(b), 0u);
    EXPECT_FALSE(static_cast<bool>(CUDART_NEG_ZERO_FP16));
    EXPECT_TRUE(static_cast<bool>(CUDART_NAN_FP16));
    __half x = 1.0f;
    x += a;
    x *= __half(2.0f);
    EXPECT_EQ(static_cast<float>(x), 7.5f);
    EXPECT_EQ(static_cast<float>(x++), 7.5f);
    EXPECT_EQ(static_cast<float>(--x), 7.5f);
    EXPECT_EQ(static_cast<float>(-x / __half(3.0f)), -2.5f);
    EXPECT_TRUE(a > b && b < a && a >= a && a <= a && a == a && a != b);
    EXPECT_TRUE(CUDART_NAN_FP16 != CUDART_NAN_FP16);
    EXPECT_FALSE(CUDART_NAN_FP16 == CUDART_NAN_FP16 || CUDART_NAN_FP16 < a);
    __half2 pair = __floats2half2_rn(1.5f, -0.25f);
    pair = pair * pair + __float2half2_rn(1.0f);
    EXPECT_EQ(__low2float(pair), 3.25f);
    EXPECT_EQ(__high2float(pair), 1.0625f);
    EXPECT_TRUE(pair == pair && !(pair != pair));
    const float2 f2 = __half22float2(__lowhigh2highlow(pair));
    EXPECT_EQ(f2.x, 1.0625f);
    EXPECT_EQ(f2.y, 3.25f);
    const __nv_bfloat16 e = 3.0f;
    EXPECT_EQ(static_cast<float>(e * e - __nv_bfloat16(1.0f)), 8.0f);
    EXPECT_EQ(static_cast<int>(__nv_bfloat16(257)), 256);
    const __nv_bfloat162 bp = __floats2bfloat162_rn(2.0f, 3.0f);
    EXPECT_EQ(__high2float(bp * bp), 9.0f);
}

// Shuffles move halves and pairs; atomicAdd sums from many threads of many
// blocks, exactly while the sums stay small integers.
__global__ void shuffles_and_atomics_kf(__half* shuffled, __half2* shuffled_pairs, __nv_bfloat16* shuffled_bf16,
                                        __half* sum, __half2* pair_sum, __nv_bfloat16* bf16_sum)
{
    const unsigned int lane = threadIdx.x % 32;
    const __half h = __int2half_rn(static_cast<int>(lane));
    const __half2 h2 = __halves2half2(h, __hneg(h));
    const __nv_bfloat16 b = __int2bfloat16_rn(static_cast<int>(lane));
    if (blockIdx.x == 0 && threadIdx.x < 32) {
        shuffled[4 * lane] = __shfl_sync(0xffffffffu, h, 7);
        shuffled[4 * lane + 1] = __shfl_xor_sync(0xffffffffu, h, 1);
        shuffled[4 * lane + 2] = __shfl_up_sync(0xffffffffu, h, 2, 16);
        shuffled[4 * lane + 3] = __shfl_down_sync(0xffffffffu, h, 3);
        shuffled_pairs[lane] = __shfl_xor_sync(0xffffffffu, h2, 16);
        shuffled_bf16[lane] = __shfl_down_sync(0xffffffffu, b, 1, 8);
    }
    atomicAdd(sum, __float2half(1.0f));
    atomicAdd(pair_sum, __floats2half2_rn(1.0f, 2.0f));
    atomicAdd(bf16_sum, __float2bfloat16(0.5f));
}

TEST(NarrowFloat, WarpShufflesAndAtomicAdd)
{
    REQUIRE_DEVICE();
    doriduz_test::device_vector<__half> shuffled(4 * 32), sum(1, __float2half(0.0f));
    doriduz_test::device_vector<__half2> pairs(32), pair_sum(1, __float2half2_rn(0.0f));
    doriduz_test::device_vector<__nv_bfloat16> shuffled_bf16(32), bf16_sum(1, __float2bfloat16(0.0f));
    ASSERT_EQ(qorcurt::launch(shuffles_and_atomics_kf, dim3(4), dim3(64), shuffled.get(), pairs.get(),
                              shuffled_bf16.get(), sum.get(), pair_sum.get(), bf16_sum.get()),
              cudaSuccess);
    const std::vector<__half> s = shuffled.to_host();
    const std::vector<__half2> p = pairs.to_host();
    const std::vector<__nv_bfloat16> sb = shuffled_bf16.to_host();
    for (int lane = 0; lane < 32; ++lane) {
        EXPECT_EQ(__half2float(s[4 * lane]), 7.0f);
        EXPECT_EQ(__half2float(s[4 * lane + 1]), static_cast<float>(lane ^ 1));
        EXPECT_EQ(__half2float(s[4 * lane + 2]), static_cast<float>(lane % 16 >= 2 ? lane - 2 : lane));
        EXPECT_EQ(__half2float(s[4 * lane + 3]), static_cast<float>(lane + 3 < 32 ? lane + 3 : lane));
        EXPECT_EQ(__low2float(p[lane]), static_cast<float>(lane ^ 16));
        EXPECT_EQ(__high2float(p[lane]), -static_cast<float>(lane ^ 16));
        EXPECT_EQ(__bfloat162float(sb[lane]), static_cast<float>(lane % 8 + 1 < 8 ? lane + 1 : lane));
    }
    EXPECT_EQ(__half2float(sum.to_host()[0]), 256.0f);
    EXPECT_EQ(__low2float(pair_sum.to_host()[0]), 256.0f);
    EXPECT_EQ(__high2float(pair_sum.to_host()[0]), 512.0f);
    EXPECT_EQ(__bfloat162float(bf16_sum.to_host()[0]), 128.0f);
}

}  // namespace
