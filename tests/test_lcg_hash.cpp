/*
 * Checks two linear congruential generators and a set of float hashes against exact values, then
 * runs the same cases on the device and compares them with the host. Inverse multipliers give the
 * seed just before a wanted state, so a test can steer a draw onto the state where float rounding
 * changes. Draws advance the seed behind the pointer they are given, which makes their order part
 * of the expected result. The device comparison calls one function on both sides through a record
 * functor and applies a separate tolerance to each float output.
 */
#include "device_harness.hpp"
#include "selfcheck_expected.hpp"
#include "support.hpp"

#include "doriduz/qorcufhash.hpp"
#include "doriduz/qorcurandlcg.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using namespace doriduz::random::lcg;
using namespace doriduz::random::fhash;
using doriduz_test::device_vector;
using doriduz_test::printed_lines;
using lines = std::vector<std::string>;

// Multiplicative inverses, to find the seed whose next state is a given one.
constexpr long dpr32_inverse = 380745425;
constexpr long dpr64_inverse = 847189057;
// These fail the build if a multiplier or modulus changes without its inverse, which would
// otherwise send the tests below to the wrong states.
static_assert(dpr32_mult * dpr32_inverse % dpr32_mod == 1);
static_assert(random_dpr64_mult * dpr64_inverse % random_dpr64_mod == 1);

int dpr32_before(int state)
{
    // Solves 25137 * s + 1 = state modulo 2^29. Adding the modulus keeps the left factor from
    // going negative when state is 0, since % would then return a negative seed.
    return static_cast<int>((state - 1 + static_cast<long>(dpr32_mod)) * dpr32_inverse % dpr32_mod);
}

long dpr64_before(long state)
{
    // Adding the modulus before subtracting 1 keeps s non-negative for state 0. For state 1, s
    // equals the modulus and the result is seed 0, which does step to 1.
    const unsigned __int128 s = static_cast<unsigned __int128>(state + random_dpr64_mod - 1);
    return static_cast<long>(s * dpr64_inverse % random_dpr64_mod);
}

TEST(Dpr32, NextSeedIsTheResidueModulo2To29ForEverySeed)
{
    struct seed_case {
        int seed;
        int next;
    };
    // Seed -1 gives -25137 + 1 = -25136, and adding 2^29 yields 536845776. INT_MIN is a multiple
    // of 2^29, so it behaves like seed 0 and steps to 1.
    const seed_case cases[] = {
        {0, 1},
        {1, 25138},
        {25138, 95022995},
        {-1, 536845776},
        {15, 377056},
        {377056, 351251169},
        {351251169, 21616402},
        {INT_MIN, 1},
        {INT_MAX, 536845776},  // the product wraps; the residue does not change
        {536870911, 536845776},
    };
    for (const seed_case& c : cases) {
        int s = c.seed;
        dpr32_nextseed(&s);
        EXPECT_EQ(s, c.next) << c.seed;
        // The remainder of a negative number is negative in C++, so the modulus is added and the
        // remainder taken again. The long product does not wrap for any int seed.
        const long exact = ((25137L * c.seed + 1) % dpr32_mod + dpr32_mod) % dpr32_mod;
        EXPECT_EQ(s, exact) << c.seed;
    }
    // There is no result to compare; the call passes by returning without touching the null
    // pointer.
    dpr32_nextseed(nullptr);
}

TEST(Dpr32, UniformDrawsHitBothEndsExactly)
{
    struct draw_case {
        int state;  // the state the draw steps to
        float expected;
    };
    // Floats just below 2^29 are 32 apart. 536870895 rounds down to 536870880, while 536870896
    // lies halfway to 2^29 and the tie goes up, so the draw can return exactly 1.
    const draw_case cases[] = {
        {0, 0.0f},         {1, 0x1p-29f}, {536870895, 536870895 * 0x1p-29f},  // still below 1
        {536870896, 1.0f},                                                    // rounds up to 2^29
        {536870911, 1.0f},
    };
    for (const draw_case& c : cases) {
        int seed = dpr32_before(c.state);
        EXPECT_EQ(dpr32_randf(&seed), c.expected) << c.state;
        EXPECT_EQ(seed, c.state);
    }
    EXPECT_LT(static_cast<float>(536870895) * 0x1p-29f, 1.0f);  // the float of the largest state rounds down
}

TEST(Dpr32, NullSeedStepsALocalOne)
{
    for (int k = 0; k < 3; ++k) {
        // The local seed acts as 1, so one step gives 25137 + 1 = 25138. Repeating the call shows
        // that no state survives between null draws.
        EXPECT_EQ(dpr32_randf(nullptr), 25138 * 0x1p-29f);
        int one = 1;
        EXPECT_EQ(dpr32_randnf(nullptr), dpr32_randnf(&one));
    }
}

TEST(Dpr32, NormalDrawTakesTwoStepsInOrder)
{
    for (int start : {15, -7, 123456789}) {
        int seed = start;
        const float value = dpr32_randnf(&seed);
        int expected = start;
        const float a = dpr32_randf(&expected);
        const float b = dpr32_randf(&expected);
        EXPECT_EQ(seed, expected) << start;
        // The first draw goes into the logarithm and the second into the cosine. Swapping them
        // would leave the same final seed but change the value.
        EXPECT_EQ(value, cosf(b * 6.2831855f) * sqrtf(-2.0f * logf(a))) << start;
    }
    int to_zero = dpr32_before(0);  // a = 0: nothing guards the logarithm
    // State 0 makes a = 0 and the logarithm minus infinity. The next state is 1, so the cosine is
    // close to 1 and the product stays infinite instead of becoming NaN.
    EXPECT_TRUE(std::isinf(dpr32_randnf(&to_zero)));
}

TEST(Dpr64, NextSeedKnownAnswersAndRange)
{
    struct seed_case {
        long seed;
        long next;
    };
    // The modulus here is 2^32 - 1, so 4294967294 and -1 are the same residue: 4294967295 -
    // 1201633 + 1 = 4293765663.
    const seed_case cases[] = {
        {0, 1}, {1, 1201634}, {4294967294, 4293765663}, {-1, 4293765663}, {15, 18024496},
    };
    for (const seed_case& c : cases) {
        long s = c.seed;
        dpr64_nextseed(&s);
        EXPECT_EQ(s, c.next) << c.seed;
    }
    // Seeds whose product wraps still land in range.
    for (long seed : {LONG_MIN, LONG_MAX, LONG_MAX / 1201633 + 1, -4294967296L}) {
        // Only the range is checked. 2^64 is not a multiple of 2^32 - 1, so a wrapped product
        // changes the residue, unlike in the 32-bit generator.
        dpr64_nextseed(&seed);
        EXPECT_GE(seed, 0);
        EXPECT_LT(seed, random_dpr64_mod);
    }
    dpr64_nextseed(nullptr);
}

TEST(Dpr64, DoubleAndFloatDrawsUseTheirOwnScales)
{
    // A null seed acts as 0 here, not 1 as in dpr32, so the first state is 1. The double draw
    // divides by the largest state, the float draw by 2^32.
    EXPECT_EQ(dpr64_randd(nullptr), 1.0 / 4294967294.0);
    EXPECT_EQ(dpr64_randf(nullptr), 0x1p-32f);
    struct draw_case {
        long state;
        double expected_d;
        float expected_f;
    };
    // Floats just below 2^32 are 256 apart: 4294967167 rounds down to 4294967040, and 4294967168
    // is the halfway case that rounds up to 2^32.
    const draw_case cases[] = {
        {0, 0.0, 0.0f},
        {4294967167, 4294967167 / 4294967294.0, 4294967040 * 0x1p-32f},  // rounds down
        {4294967168, 4294967168 / 4294967294.0, 1.0f},                   // ties to 2^32
        {4294967294, 1.0, 1.0f},
    };
    for (const draw_case& c : cases) {
        long seed = dpr64_before(c.state);
        EXPECT_EQ(dpr64_randd(&seed), c.expected_d) << c.state;
        EXPECT_EQ(seed, c.state);
        // The double draw has already advanced the seed, so it is set back before the float draw.
        seed = dpr64_before(c.state);
        EXPECT_EQ(dpr64_randf(&seed), c.expected_f) << c.state;
        EXPECT_EQ(seed, c.state);
    }
}

// Each generator's self-check prints a heading and three lines, the last
// lines of the random family's self-check.
lines self_check_lines(const std::string& heading)
{
    const lines family = doriduz_test::lines_of(selfcheck_expected::random);
    const auto at = std::find(family.begin(), family.end(), heading);
    // A missing heading, or one with fewer than three lines after it, gives an empty list. The
    // comparison then fails instead of reading past the end.
    return family.end() - at >= 4 ? lines(at, at + 4) : lines{};
}

TEST(Dpr, SelfChecksPrintTheFirstDraws)
{
    EXPECT_EQ(printed_lines(test_dprg32), self_check_lines("Tests of dpr32 generators..."));
    EXPECT_EQ(printed_lines(test_dprg64), self_check_lines("Tests of dpr64 generators..."));
}

TEST(Fhash, KnownAnswersWithSeparateRounding)
{
    EXPECT_EQ(fhash1d_su(0.0f), 0.6432f);
    EXPECT_EQ(fhash1d_su(10000.0f), 0.6432f);
    EXPECT_EQ(fhash1d_su(1.0f), 0.8328f);
    EXPECT_EQ(fhash1d_su(-1.0f), 0.8328f);
    EXPECT_EQ(fhash3d_su(0.0f, 0.0f, 0.0f), 0.0656f);
    EXPECT_EQ(fhash3d_su(1.0f, 2.0f, 3.0f), 0.5534f);
    EXPECT_EQ(fhash4d_su(0.0f, 0.0f, 0.0f, 0.0f), 0.959f);
}

TEST(Fhash, EvenAndPeriodicInTheAbsoluteValue)
{
    for (float x : {0.5f, 1.25f, 37.0f, 1234.5f, 9999.0f}) {
        const float h = fhash1d_su(x);
        EXPECT_EQ(fhash1d_su(-x), h) << x;
        for (float k : {1.0f, 3.0f, 50.0f}) {
            // These sums are exact in float: the inputs are multiples of 0.25, and below 2^19 the
            // spacing is at most 1/32. Exact equality can therefore be asked for.
            EXPECT_EQ(fhash1d_su(x + 10000.0f * k), h) << x << " + 10000 * " << k;
            EXPECT_EQ(fhash1d_su(-(x + 10000.0f * k)), h) << x;
        }
    }
}

TEST(Fhash, NonFiniteInputsGiveNaN)
{
    for (float bad : {INFINITY, -INFINITY, NAN}) {
        EXPECT_TRUE(std::isnan(fhash1d_su(bad)));
        EXPECT_TRUE(std::isnan(fhash3d_su(0.0f, 0.0f, bad)));
        EXPECT_TRUE(std::isnan(fhash3d_su(bad, 0.0f, 0.0f)));
        EXPECT_TRUE(std::isnan(fhash4d_su(0.0f, bad, 0.0f, 0.0f)));
    }
}

TEST(Fhash, ResultsStayInTheUnitInterval)
{
    // A sweep over magnitudes from subnormal to the largest float.
    for (std::uint32_t bits = 0; bits < 0x7F800000u; bits += 0x3F1Fu) {
        // Patterns below 0x7F800000 are the non-negative finite floats in increasing order, so the
        // stride takes about 132,000 samples across the exponents.
        float x;
        std::memcpy(&x, &bits, sizeof x);
        for (float h : {fhash1d_su(x), fhash3d_su(x, 0.25f * x, -x), fhash4d_su(1.0f, x, 7.0f, x)}) {
            ASSERT_GE(h, 0.0f) << x;
            ASSERT_LT(h, 1.0f) << x;
        }
    }
}

// One case per thread; outputs start as NaN, so a case that never ran fails.
constexpr int outputs_per_case = 8;

QORCU_HD inline void lcg_hash_case(int i, float* out, int* iout)
{
    // Over the 500 cases this seed runs from -40000 to 3911581, so both signs are covered. Each
    // draw continues from the seed the previous one left.
    int s32 = i * 7919 - 40000;
    long s64 = static_cast<long>(i) * 104729 - 5000000;
    const float x = 0.37f * static_cast<float>(i) - 50.0f;
    out[0] = dpr32_randf(&s32);
    out[1] = dpr32_randnf(&s32);
    out[2] = static_cast<float>(dpr64_randd(&s64));
    out[3] = dpr64_randf(&s64);
    out[4] = fhash1d_su(x);
    out[5] = fhash3d_su(x, 2.0f * x, 3.0f);
    out[6] = fhash4d_su(x, -x, 1.5f, 0.25f * x);
    out[7] = dpr32_randf(nullptr);
    // The returned seeds reveal a skipped or extra step: s32 has moved three steps and s64 two.
    // The null draw above leaves s32 alone.
    iout[0] = s32;
    iout[1] = static_cast<int>(s64);
}

struct lcg_hash_results {
    float f[outputs_per_case];
    int i[2];
};

struct lcg_hash_record {
    using input = int;
    using output = lcg_hash_results;
    QORCU_HD output operator()(const int& i) const
    {
        output out;
        lcg_hash_case(i, out.f, out.i);
        return out;
    }
};

// Device code takes the generator constants by const reference, as the
// library passes scalars; that needs them in device memory, not only folded.
template <typename T>
__device__ T device_value(const T& v)
{
    return v;
}

__global__ void lcg_constants_kf(long* out)
{
    out[0] = device_value(dpr32_mod);
    out[1] = device_value(dpr32_mult);
    out[2] = device_value(random_dpr64_mod);
    out[3] = device_value(random_dpr64_mult);
}

TEST(LcgHash, DeviceCodeReadsTheGeneratorConstantsByReference)
{
    REQUIRE_DEVICE();
    // None of the four constants is -1, so a slot the kernel did not write stands out.
    const device_vector<long> dout(4, -1);
    doriduz::launch(lcg_constants_kf, 1, 1, dout.get());
    // The launch may return before the kernel has run, so the results are read only after this
    // wait succeeds.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(dout.to_host(), (std::vector<long>{536870912, 25137, 4294967295, 1201633}));
}

TEST(LcgHash, DeviceResultsEqualHostResults)
{
    REQUIRE_DEVICE();
    using namespace doriduz_test;
    std::vector<int> cases(500);
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<int>(i);
    // The uniform draws divide exactly; the normal deviate takes a logarithm
    // and a cosine; the hashes iterate a contracted polynomial modulo 10000.
    const tolerance rules[outputs_per_case] = {
        exact(), libm(composite_ulps, 1), exact(), exact(), chaotic(), chaotic(), chaotic(), exact()};
    compare_with_host(lcg_hash_record{}, cases,
                      [&](element_check& check, int, const lcg_hash_results& d, const lcg_hash_results& h) {
                          for (int k = 0; k < outputs_per_case; ++k)
                              check(("output " + std::to_string(k)).c_str(), d.f[k], h.f[k], rules[k]);
                          check("32-bit seed", d.i[0], h.i[0]);
                          check("64-bit seed", d.i[1], h.i[1]);
                      });
}

}  // namespace
