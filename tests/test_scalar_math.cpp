/*
 * Checks the scalar math helpers of doriduz against tables of expected values, in double, float,
 * int and long: absolute value, modulus and division that round down, minimum and maximum, and
 * angles. The tables fix what happens at signed zeros, NaN, infinities, underflow, zero divisors
 * and the ends of the integer ranges. A seeded run ties truediv and mod together through one
 * identity. For the device, scalar_results_of makes the same helper calls for one input and fills
 * a plain record, which compare_with_host lets the last test check field by field against the
 * host's.
 */
#include "device_harness.hpp"
#include "support.hpp"

#include "doriduz/qorcumath.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace {

using doriduz_test::printed_lines;

// Also serves as an expected value in the tables, so EXPECT_SAME has to accept a NaN that matches
// a NaN, which == would reject.
constexpr double dnan = std::numeric_limits<double>::quiet_NaN();
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
// Twice the library's pi (3.1415926535897936), not twice atan2_pi; the last digit of the wrapped
// angles below depends on this.
constexpr double two_pi = 6.283185307179587;
constexpr double atan2_pi = 3.141592653589793;  // atan2(0, -1): one unit below doriduz::pi
// Half of atan2_pi. The library's own pi / 2 is one unit higher, 1.5707963267948968, so an
// expected value shows which of the two a branch returned.
constexpr double atan2_half_pi = 1.5707963267948966;

TEST(ScalarAbs, ComparesInsteadOfClearingTheSignBit)
{
    // -0.0 is not less than zero, so a comparison leaves it alone; clearing the sign bit would
    // give +0.0.
    EXPECT_SAME(doriduz::dabs(-0.0), -0.0);
    EXPECT_SAME(doriduz::dabs(-3.5), 3.5);
    EXPECT_SAME(doriduz::dabs(2.0), 2.0);
    EXPECT_SAME(doriduz::fabs(-2.5f), 2.5f);
    EXPECT_SAME(doriduz::fabs(-0.0f), -0.0f);
    // A NaN comes back unchanged, its sign bit included.
    const double negative_nan = -dnan;
    // Compared as bits because a NaN is unequal to itself, and because only the bits show that the
    // sign survived.
    EXPECT_EQ(doriduz_test::bits<std::uint64_t>(doriduz::dabs(negative_nan)),
              doriduz_test::bits<std::uint64_t>(negative_nan));
    const float negative_fnan = -fnan;
    EXPECT_EQ(doriduz_test::bits<std::uint32_t>(doriduz::fabs(negative_fnan)),
              doriduz_test::bits<std::uint32_t>(negative_fnan));
    // Keeps the float version from widening its result to double, which the value checks alone
    // might not reveal.
    static_assert(std::is_same_v<decltype(doriduz::fabs(1.0f)), float>);
}

TEST(ScalarMod, FloatingPointTakesTheDivisorsSign)
{
    struct mod_case {
        double x, y, expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A nonzero remainder whose sign differs from the divisor's gets the divisor added: -1 mod 3
    // is -1 + 3 = 2, and 7 mod -3 is 1 - 3 = -2. A zero remainder is not shifted and keeps the
    // dividend's sign, hence -0.0 for -6 mod 3. Since -1e-30 mod 1 rounds to 1, callers cannot
    // rely on a result strictly below the divisor.
    const mod_case cases[] = {
        {-1.0, 3.0, 2.0},   {7.0, 3.0, 1.0},    {-6.0, 3.0, -0.0},
        {6.0, 3.0, 0.0},    {-1e-30, 1.0, 1.0},  // r + y rounds up to the divisor itself
        {5.0, 0.0, dnan},   {inf, 3.0, dnan},   {dnan, 3.0, dnan},
        {5.0, dnan, dnan},  {5.0, inf, 5.0},    {-5.0, inf, inf},  // a negative remainder plus an infinite divisor
        {1.0, -3.0, -2.0},  {-1.0, -3.0, -1.0}, {7.0, -3.0, -2.0},
        {-7.0, -3.0, -1.0}, {6.0, -3.0, 0.0},   {-6.0, -3.0, -0.0},
    };
    for (const mod_case& c : cases) {
        EXPECT_SAME(doriduz::mod(c.x, c.y), c.expected) << c.x << " mod " << c.y;
        // The table holds for float too: -1e-30 is still a normal float, and adding 1 to it still
        // rounds to 1.
        const float xf = static_cast<float>(c.x);
        const float yf = static_cast<float>(c.y);
        EXPECT_SAME(doriduz::mod(xf, yf), static_cast<float>(c.expected)) << c.x << " mod " << c.y << " (float)";
    }
}

TEST(ScalarMod, IntegerTakesTheDivisorsSignAndIsTotal)
{
    struct mod_case {
        int x, y, expected;
    };
    // Total means that the two pairs % leaves undefined, a zero divisor and INT_MIN with -1, both
    // give 0. Elsewhere the correction cannot overflow, as it adds numbers of opposite sign:
    // INT_MIN mod INT_MAX has remainder -1, and -1 + INT_MAX is INT_MAX - 1.
    const mod_case cases[] = {
        {-7, 3, 2},
        {7, 3, 1},
        {-6, 3, 0},
        {7, -3, -2},
        {-7, -3, -1},
        {6, -3, 0},
        {5, 0, 0},
        {INT_MIN, 0, 0},
        {INT_MIN, -1, 0},
        {INT_MAX, -1, 0},
        {INT_MIN, INT_MAX, INT_MAX - 1},
        {INT_MAX, INT_MIN, -1},
        {INT_MIN, INT_MIN, 0},
        {-1, INT_MIN, -1},
        {1, INT_MIN, INT_MIN + 1},
    };
    for (const mod_case& c : cases) {
        EXPECT_EQ(doriduz::mod(c.x, c.y), c.expected) << c.x << " mod " << c.y;
        EXPECT_EQ(doriduz::mod(long{c.x}, long{c.y}), long{c.expected}) << c.x << " mod " << c.y << " (long)";
    }
    // These operands do not fit in 32 bits, so a detour through int would show. In the next line
    // the remainder is -2000000000, and adding the divisor gives 1000000000.
    EXPECT_EQ(doriduz::mod(5000000000L, 7000000000L), 5000000000L);
    EXPECT_EQ(doriduz::mod(-5000000000L, 3000000000L), 1000000000L);
    EXPECT_EQ(doriduz::mod(LONG_MIN, -1L), 0L);
    EXPECT_EQ(doriduz::mod(LONG_MIN, LONG_MAX), LONG_MAX - 1);
}

TEST(ScalarTruediv, RoundsTowardMinusInfinityWithoutOverflow)
{
    struct div_case {
        int x, y, expected;
    };
    // Built-in division truncates toward zero, so an inexact quotient of operands with different
    // signs must go one lower: -7 / 3 truncates to -2 and becomes -3. INT_MIN / INT_MAX is just
    // below -1 and becomes -2. A zero divisor gives 0.
    const div_case cases[] = {
        {7, 3, 2},
        {-7, 3, -3},
        {7, -3, -3},
        {-7, -3, 2},
        {-6, 3, -2},
        {0, -5, 0},
        {5, 0, 0},
        {INT_MIN, 0, 0},
        {INT_MIN, 1, INT_MIN},
        {INT_MIN, 2, -(1 << 30)},
        {INT_MIN, 3, -715827883},
        {INT_MAX, -1, -INT_MAX},
        {INT_MIN, INT_MAX, -2},
        {INT_MAX, INT_MIN, -1},
        {-1, INT_MAX, -1},
        {INT_MIN, INT_MIN, 1},
        {INT_MIN, -1, INT_MIN},  // does not fit: wraps
    };
    for (const div_case& c : cases) {
        EXPECT_EQ(doriduz::truediv(c.x, c.y), c.expected) << c.x << " / " << c.y;
        // As a long, the quotient 2147483648 fits and does not wrap, so the int expectation would
        // be wrong for this pair.
        if (!(c.x == INT_MIN && c.y == -1)) {
            EXPECT_EQ(doriduz::truediv(long{c.x}, long{c.y}), long{c.expected}) << c.x << " / " << c.y << " (long)";
        }
    }
    EXPECT_EQ(doriduz::truediv(-10000000000L, 3L), -3333333334L);
    EXPECT_EQ(doriduz::truediv(LONG_MIN, 1L), LONG_MIN);
    EXPECT_EQ(doriduz::truediv(LONG_MIN, -1L), LONG_MIN);
    // LONG_MAX is odd, so the exact quotient ends in one half, and rounding down takes it one
    // below the truncated -(LONG_MAX / 2).
    EXPECT_EQ(doriduz::truediv(LONG_MAX, -2L), -(LONG_MAX / 2) - 1);
}

// truediv is the floor of the exact quotient and mod completes it:
// x == y * truediv(x, y) + mod(x, y), with |mod| < |y| and mod of y's sign.
TEST(ScalarTruediv, FloorQuotientAndModAgreeOverSeededPairs)
{
    std::mt19937 gen(20240531u);
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> small(-40, 40);
    std::vector<std::pair<int, int>> pairs = {{INT_MIN, 7}, {INT_MAX, -7}, {INT_MIN, -2}, {INT_MAX, INT_MAX}};
    // Mixes full-range and small operands on both sides, so large quotients occur as well as
    // quotients of 0 and -1. Both draws share gen, and the language leaves the order of the two
    // arguments open, so the pairs may vary by compiler; the properties below do not depend on
    // which pairs come up.
    for (int k = 0; k < 4000; ++k) pairs.emplace_back(k % 2 ? any(gen) : small(gen), k % 3 ? small(gen) : any(gen));
    for (const auto& [x, y] : pairs) {
        // A zero divisor has no quotient to compare with, and with -1 the quotient of INT_MIN
        // wraps, which breaks the identity. The tables above cover both.
        if (y == 0 || y == -1) continue;
        // Held in long long because q * y can leave the int range before r brings it back: INT_MIN
        // / 7 gives q = -306783379 and q * y = -2147483653, with r = 5.
        const long long q = doriduz::truediv(x, y);
        const long long r = doriduz::mod(x, y);
        // An inexact quotient of two ints is at least 1/|y| away from an integer, far more than
        // the rounding error of the division, so this floor is exact.
        EXPECT_EQ(q, static_cast<long long>(std::floor(static_cast<long double>(x) / y))) << x << " / " << y;
        EXPECT_EQ(q * y + r, x) << x << " / " << y;
        EXPECT_LT(std::llabs(r), std::llabs(y)) << x << " mod " << y;
        EXPECT_TRUE(r == 0 || (r < 0) == (y < 0)) << x << " mod " << y;
    }
}

TEST(ScalarMinMax, IgnoreNaNAndBreakTiesByPosition)
{
    struct minmax_case {
        double a, b, min, max;
    };
    // With one NaN the other operand wins from either position; only two NaNs give a NaN. Zeros of
    // opposite sign compare equal, so swapping the arguments changes the sign of the result.
    const minmax_case cases[] = {
        {dnan, 1.0, 1.0, 1.0},  {1.0, dnan, 1.0, 1.0},  {dnan, dnan, dnan, dnan},
        {0.0, -0.0, 0.0, -0.0}, {-0.0, 0.0, -0.0, 0.0},  // min keeps a, max takes b
        {2.0, 1.0, 1.0, 2.0},   {-1.0, 3.0, -1.0, 3.0},
    };
    for (const minmax_case& c : cases) {
        EXPECT_SAME(doriduz::min(c.a, c.b), c.min) << c.a << ", " << c.b;
        EXPECT_SAME(doriduz::max(c.a, c.b), c.max) << c.a << ", " << c.b;
        const float af = static_cast<float>(c.a);
        const float bf = static_cast<float>(c.b);
        EXPECT_SAME(doriduz::min(af, bf), static_cast<float>(c.min)) << c.a << ", " << c.b << " (float)";
        EXPECT_SAME(doriduz::max(af, bf), static_cast<float>(c.max)) << c.a << ", " << c.b << " (float)";
    }
}

TEST(ScalarArg, MapsIntoZeroToTwoPi)
{
    struct arg_case {
        double y, x, expected;
    };
    // The order is y, then x, as in atan2. Negative angles get a full turn added: (-1, 0) gives
    // -1.5707963267948966 + two_pi = 4.712388980384691. The upper end is reachable, because a tiny
    // negative angle vanishes in that sum. When the sum of squares is zero or NaN the result is 0,
    // even if the direction itself is well defined.
    const arg_case cases[] = {
        {0.0, 0.0, 0.0},
        {1.0, 1.0, 0.7853981633974483},
        {0.0, 1.0, 0.0},
        {0.0, -1.0, atan2_pi},
        {-0.0, -1.0, 3.141592653589794},  // -atan2_pi + 2 pi
        {-1.0, 0.0, 4.712388980384691},
        {-1e-300, 1.0, two_pi},  // rounds to the full turn itself
        {1e-200, 1e-200, 0.0},   // the squares underflow
        {dnan, 1.0, 0.0},
        {1.0, dnan, 0.0},
        {1e200, 1e200, 0.7853981633974483},  // an infinite magnitude still passes the test
    };
    for (const arg_case& c : cases) EXPECT_SAME(doriduz::arg(c.y, c.x), c.expected) << c.y << ", " << c.x;
}

TEST(ScalarArg, FloatVersionWidensBeforeAddingTheTurn)
{
    // Unlike the other float helpers here, argf returns double, so its results carry float
    // precision in atan2f and double precision in the added turn.
    static_assert(std::is_same_v<decltype(doriduz::argf(1.0f, 1.0f)), double>);
    // atan2f(-1, 0) is the float -1.5707964 = -1.5707963705062866; the turn is added in double.
    EXPECT_SAME(doriduz::argf(-1.0f, 0.0f), 4.7123889366733005);
    EXPECT_SAME(doriduz::argf(1.0f, 0.0f), 1.5707963705062866);
    EXPECT_SAME(doriduz::argf(0.0f, 0.0f), 0.0);
    EXPECT_SAME(doriduz::argf(fnan, 1.0f), 0.0);
    // The float sum of squares underflows long before the double one.
    EXPECT_SAME(doriduz::argf(1e-23f, 1e-23f), 0.0);
    // 1e-23 squared is 1e-46, below the smallest float but well within double, so the same point
    // has an angle here and none in argf.
    EXPECT_GT(doriduz::arg(1e-23, 1e-23), 0.0);
}

TEST(ScalarAzel, AzimuthFromYTowardXAndAxisElevations)
{
    struct azel_case {
        double x, y, z, az, el;
    };
    // The azimuth is the angle arg would give with x and y exchanged: the y axis is 0 and the x
    // axis a quarter turn. On the z axis the azimuth is 0 and the elevation comes from the
    // library's pi / 2. A zero length or a NaN in a coordinate gives 0 for both.
    const azel_case cases[] = {
        {1, 0, 0, atan2_half_pi, 0},
        {0, 1, 0, 0, 0},
        {0, -1, 0, atan2_pi, 0},
        {-1, 0, 0, 4.712388980384691, 0},
        {0, 0, -2, 0, -1.5707963267948968},  // -pi/2 from the constant, not from atan
        {0, 0, 2, 0, 1.5707963267948968},
        {0, 0, 0, 0, 0},
        {1, 0, 1, atan2_half_pi, 0.7853981633974483},
        {1e-200, 0, 1, 0, 1.5707963267948968},  // x*x underflows: the z-axis branch
        {1e-200, 1e-200, 1e-200, 0, 0},         // the whole length underflows
        {dnan, 1, 1, 0, 0},
        {1, 1, dnan, 0, 0},
    };
    for (const azel_case& c : cases) {
        // -9 lies outside the range of both angles, so an output that was not written cannot pass
        // for a result.
        double az = -9;
        double el = -9;
        doriduz::get_azel(c.x, c.y, c.z, az, el);
        EXPECT_SAME(az, c.az) << c.x << ", " << c.y << ", " << c.z;
        EXPECT_SAME(el, c.el) << c.x << ", " << c.y << ", " << c.z;
        double paz = -9;
        double pel = -9;
        doriduz::get_azel(c.x, c.y, c.z, &paz, &pel);
        EXPECT_SAME(paz, c.az);
        EXPECT_SAME(pel, c.el);
        // A null output is skipped, the other one still written.
        double only = -9;
        doriduz::get_azel(c.x, c.y, c.z, nullptr, &only);
        EXPECT_SAME(only, c.el);
        doriduz::get_azel(c.x, c.y, c.z, &only, nullptr);
        EXPECT_SAME(only, c.az);
        // With both outputs null there is nothing to compare; the call only has to return.
        doriduz::get_azel(c.x, c.y, c.z, nullptr, nullptr);
    }
}

TEST(ScalarAzel, OutputsMayAliasInputs)
{
    double x = 1;
    double y = 0;
    double z = 1;
    // Both angles must be worked out from the original coordinates before either is stored. Were x
    // overwritten with 1.5708 first, the elevation would come out near 0.567 instead of pi / 4.
    doriduz::get_azel(x, y, z, x, z);
    EXPECT_SAME(x, atan2_half_pi);
    EXPECT_SAME(z, 0.7853981633974483);
    float xf = 1;
    float yf = 0;
    float zf = 1;
    doriduz::get_azelf(xf, yf, zf, xf, zf);
    EXPECT_SAME(xf, 1.5707964f);
    EXPECT_SAME(zf, 0.78539819f);
}

TEST(ScalarAzel, FloatVersionUsesFloatConstants)
{
    struct azelf_case {
        float x, y, z, az, el;
    };
    const azelf_case cases[] = {
        {1, 0, 0, 1.5707964f, 0}, {0, 0, -2, 0, -1.5707964f}, {0, 0, 2, 0, 1.5707964f},
        {0, 0, 0, 0, 0},          {-1, 0, 0, 4.712389f, 0},   {1e-30f, 0, 1, 0, 1.5707964f},  // x*x underflows in float
        {fnan, 0, 1, 0, 0},
    };
    for (const azelf_case& c : cases) {
        float az = -9;
        float el = -9;
        doriduz::get_azelf(c.x, c.y, c.z, az, el);
        EXPECT_SAME(az, c.az) << c.x << ", " << c.y << ", " << c.z;
        EXPECT_SAME(el, c.el) << c.x << ", " << c.y << ", " << c.z;
    }
    // Halving is exact here, so the bit pattern of -pif / 2 fixes pif itself to the last bit.
    EXPECT_EQ(doriduz_test::bits<std::uint32_t>(-doriduz::pif / 2), 0xBFC90FDBu);
}

TEST(ScalarSelfCheck, PrintsTheLibrarysPi)
{
    const std::vector<std::string> out = printed_lines([] { doriduz::test_qorcumath1(); });
    // The last digit tells the library's constant from atan2_pi, which prints as
    // 3.1415926535897931 at the same number of digits.
    EXPECT_EQ(out, std::vector<std::string>{"pi = 3.1415926535897936"});
}

// Inputs and results of every helper for one (x, y, z); plain data, so the
// kernel and the host fill the same layout.
struct scalar_input {
    double x, y, z;
    // i and l are the dividends, j and m the divisors; zero divisors are allowed, as mod and
    // truediv define a result for them.
    int i, j;
    long l, m;
};

struct scalar_results {
    // argf sits among the doubles because the helper returns double; a float field would drop the
    // digits gained by adding the turn in double.
    double dabs, mod, min, max, arg, argf, az, el;
    float fabs, modf, minf, maxf, azf, elf;
    int modi, truedivi;
    long modl, truedivl;
};

// One body serves kernel and host, so a difference between two records comes from where the calls
// ran, not from how they were made. A new helper needs a field in scalar_results, a call here and
// a check in KernelResultsEqualTheHosts.
QORCU_HD scalar_results scalar_results_of(const scalar_input& in)
{
    const float xf = static_cast<float>(in.x);
    const float yf = static_cast<float>(in.y);
    const float zf = static_cast<float>(in.z);
    scalar_results r{};
    r.dabs = doriduz::dabs(in.x);
    r.mod = doriduz::mod(in.x, in.y);
    r.min = doriduz::min(in.x, in.y);
    r.max = doriduz::max(in.x, in.y);
    r.arg = doriduz::arg(in.y, in.x);
    r.argf = doriduz::argf(yf, xf);
    doriduz::get_azel(in.x, in.y, in.z, r.az, r.el);
    r.fabs = doriduz::fabs(xf);
    r.modf = doriduz::mod(xf, yf);
    r.minf = doriduz::min(xf, yf);
    r.maxf = doriduz::max(xf, yf);
    doriduz::get_azelf(xf, yf, zf, r.azf, r.elf);
    r.modi = doriduz::mod(in.i, in.j);
    r.truedivi = doriduz::truediv(in.i, in.j);
    r.modl = doriduz::mod(in.l, in.m);
    r.truedivl = doriduz::truediv(in.l, in.m);
    return r;
}

struct scalar_record {
    using input = scalar_input;
    using output = scalar_results;
    QORCU_HD output operator()(const input& in) const { return scalar_results_of(in); }
};

std::vector<scalar_input> seeded_scalar_inputs()
{
    // Fixed rows come first, because random draws would hardly ever hit them: signed zero, NaN,
    // zero divisors, underflowing squares, and the integer minimum with -1.
    std::vector<scalar_input> v = {
        {-0.0, 3.0, 0.0, -7, 3, -5000000000L, 3000000000L}, {-1e-30, 1.0, -2.0, INT_MIN, -1, LONG_MIN, -1L},
        {dnan, 2.0, 1.0, INT_MIN, 1, LONG_MIN, 1L},         {5.0, 0.0, 1e-200, 5, 0, 5L, 0L},
        {-1e-300, 1e-200, 0.0, 7, -3, -10000000000L, 3L},   {1e20, -1e20, 1e20, INT_MAX, INT_MIN, LONG_MAX, LONG_MIN},
    };
    std::mt19937_64 gen(77u);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    std::uniform_int_distribution<int> i(-1000, 1000);
    std::uniform_int_distribution<long> l(LONG_MIN, LONG_MAX);
    // i(gen) % 17 keeps the int divisor within -16 to 16, so zero turns up now and then. Shifting
    // the long divisor by 0 to 59 bits spreads its size from full width down to a few bits;
    // unshifted, nearly all quotients would be tiny.
    for (int k = 0; k < 2000; ++k)
        v.push_back({u(gen), u(gen), u(gen), i(gen), i(gen) % 17, l(gen), l(gen) >> (k % 60)});
    return v;
}

// A kernel-versus-host test (see REQUIRE_DEVICE): on the CPU runtime, the launch and copy path.
TEST(ScalarDevice, KernelResultsEqualTheHosts)
{
    REQUIRE_DEVICE();
    using namespace doriduz_test;
    // Angles go through atan2 (and a square root of a sum of squares).
    const tolerance angle = libm(composite_ulps, 1);
    // Only the fields that come from arg, argf, get_azel and get_azelf are given the angle
    // tolerance; the others are checked without one. In the lambda, d is the device record and h
    // the host's.
    compare_with_host(scalar_record{}, seeded_scalar_inputs(),
                      [&](element_check& check, const scalar_input&, const scalar_results& d, const scalar_results& h) {
                          check("dabs", d.dabs, h.dabs);
                          check("mod", d.mod, h.mod);
                          check("min", d.min, h.min);
                          check("max", d.max, h.max);
                          check("arg", d.arg, h.arg, angle);
                          check("argf", d.argf, h.argf, angle);
                          check("az", d.az, h.az, angle);
                          check("el", d.el, h.el, angle);
                          check("fabs", d.fabs, h.fabs);
                          check("modf", d.modf, h.modf);
                          check("minf", d.minf, h.minf);
                          check("maxf", d.maxf, h.maxf);
                          check("azf", d.azf, h.azf, angle);
                          check("elf", d.elf, h.elf, angle);
                          check("modi", d.modi, h.modi);
                          check("truedivi", d.truedivi, h.truedivi);
                          check("modl", d.modl, h.modl);
                          check("truedivl", d.truedivl, h.truedivl);
                      });
}

}  // namespace
