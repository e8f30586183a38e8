/*
 * Checks the random engines, the distributions built on them and the host buffer fills with
 * GoogleTest, comparing bit patterns wherever the arithmetic is exact. Expected values come from a
 * text file of known answers, from states built backwards so that the next engine output is a
 * chosen number, and from documented_fill, a sequential model of the threaded fills. The
 * process-wide generator states outlive a single test, so a test that draws from them sets them
 * first. Some fill tests pass their own thread starter, which fixes the worker count and can make
 * thread creation fail. The last tests check printed output and the state it leaves behind.
 */
#include "support.hpp"

#include "device_harness.hpp"
#include "selfcheck_expected.hpp"

#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcurandlcg.hpp"
#include "doriduz/qorcurandom1.hpp"
#include "doriduz/qorcurandom1_hbuff.hpp"
#include "doriduz/qorcurandom_tests1.hpp"
#include "doriduz/qorcusplitmix.hpp"
#include "doriduz/qorxoroshiro.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace dr = doriduz::random;
namespace xo = doriduz::random::xoroshiro;
using doriduz_test::bits;
using doriduz_test::element_check;
using doriduz_test::libm;
using doriduz_test::printed_lines;
using doriduz_test::same_value;
using xo::xs128pp_state;
using xo::xs64ss_state;

// The process-wide states as static initialisation left them, before any test ran.
const xs64ss_state global_rand_at_start = dr::global_randstate;
const xs64ss_state xs64ss_global_at_start = xo::xs64ss_globalstate;
const xs128pp_state xs128pp_global_at_start = xo::xs128pp_globalstate;

// Packs both halves into one integer, s[0] in the low 32 bits, so that a single comparison covers
// the whole state.
std::uint64_t words(const xs64ss_state& s) { return s.s[0] | std::uint64_t{s.s[1]} << 32; }

std::string data_path(const char* name) { return doriduz_test::source_path(std::string("tests/data/") + name); }

// One line of the known-answer file: kind, inputs | outputs.
struct kat_case {
    // Fields stay text because their base depends on the kind of line: most are hexadecimal, but
    // the randint range and results are read as decimal.
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string line;

    // Both readers throw when the index is past the end or the field is not a number, so a
    // malformed line fails the test instead of comparing against garbage.
    std::uint64_t in_hex(std::size_t i) const { return std::stoull(in.at(i), nullptr, 16); }
    std::uint64_t out_hex(std::size_t i) const { return std::stoull(out.at(i), nullptr, 16); }
};

// Returns the cases of one kind in file order. A missing file or a misspelt kind gives an empty
// list, which is reported as a failure here because the callers' loops would otherwise run zero
// times and pass.
std::vector<kat_case> kat_cases(const std::string& kind)
{
    // Parsed once, on the first call, and shared by every later one.
    static const std::multimap<std::string, kat_case> table = [] {
        std::multimap<std::string, kat_case> t;
        std::ifstream file(data_path("random_kat.txt"));
        for (std::string line; std::getline(file, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string name;
            fields >> name;
            kat_case c;
            c.line = line;
            bool outputs = false;
            for (std::string f; fields >> f;) {
                // The bar switches the target list: fields before it are inputs, fields after it
                // are outputs.
                if (f == "|")
                    outputs = true;
                else
                    (outputs ? c.out : c.in).push_back(f);
            }
            t.emplace(name, c);
        }
        return t;
    }();
    std::vector<kat_case> cases;
    // Entries with equal keys keep their insertion order in a multimap, so the range follows the
    // file.
    const auto [first, last] = table.equal_range(kind);
    for (auto it = first; it != last; ++it) cases.push_back(it->second);
    EXPECT_FALSE(cases.empty()) << "no known answers for " << kind;
    return cases;
}

// A state whose next xs64ss output is u: the output map s0 -> rotl(s0 *
// 0x9E3779BB, 5) * 5 is a bijection, so it can be run backwards.
constexpr std::uint32_t inverse_odd(std::uint32_t m)
{
    // An odd m is its own inverse modulo 8, since m * m leaves remainder 1, so this first guess
    // already has 3 correct bits. An even m has no inverse modulo 2^32 and must not be passed.
    std::uint32_t inv = m;
    // Each Newton step doubles the number of correct bits: 3, 6, 12, 24, 48. The fourth step
    // already covers 32 bits and the fifth changes nothing.
    for (int i = 0; i < 5; ++i) inv *= 2u - m * inv;
    return inv;
}

// Only s[0] decides the next output, so s1 is free. It matters to tests that look at the second
// draw or at the state after the step.
xs64ss_state state_yielding(std::uint32_t u, std::uint32_t s1 = 0x5EED5EEDu)
{
    // Undoes the output map from the outside in: first the multiplication by 5, then the rotation
    // (a right rotation by 5), and last the multiplication by the large constant.
    const std::uint32_t x = u * inverse_odd(5u);
    const std::uint32_t y = (x >> 5) | (x << 27);
    return xs64ss_state(y * inverse_odd(0x9E3779BBu), s1);
}

xs64ss_state advanced(xs64ss_state s, long steps)
{
    for (long i = 0; i < steps; ++i) xo::xs64ss_next(&s);
    return s;
}

// ---------------------------------------------------------------- engines

TEST(Splitmix, MatchesKnownAnswers)
{
    for (const kat_case& c : kat_cases("splitmix32")) {
        SCOPED_TRACE(c.line);
        auto t = static_cast<std::uint32_t>(c.in_hex(0));
        // The last output field is not a draw but the expected counter after all the draws, hence
        // the bound one short of the size.
        for (std::size_t i = 0; i + 1 < c.out.size(); ++i) EXPECT_EQ(xo::splitmix32_next(&t), c.out_hex(i)) << i;
        EXPECT_EQ(t, c.out_hex(c.out.size() - 1));
    }
    for (const kat_case& c : kat_cases("splitmix64")) {
        SCOPED_TRACE(c.line);
        std::uint64_t t = c.in_hex(0);
        for (std::size_t i = 0; i + 1 < c.out.size(); ++i) EXPECT_EQ(xo::splitmix64_nextint(&t), c.out_hex(i)) << i;
        EXPECT_EQ(t, c.out_hex(c.out.size() - 1));
    }
}

TEST(Splitmix, SixtyFourBitStepAdvancesWithoutOutput)
{
    std::uint64_t t = 0;
    EXPECT_EQ(xo::splitmix64_nextint(&t), 0xE220A8397B1DCDAFu);
    EXPECT_EQ(t, 0x9E3779B97F4A7C15u);
    std::uint64_t skipped = 0;
    // After the silent step the counter equals the one left by the drawing call above, and the
    // next draw is therefore the second value of the sequence from 0.
    xo::splitmix64_next(&skipped);
    EXPECT_EQ(skipped, t);
    EXPECT_EQ(xo::splitmix64_nextint(&skipped), 0x6E789E6AA1B965F4u);
}

TEST(Xs64ss, SeedsAndStepsMatchKnownAnswers)
{
    for (const kat_case& c : kat_cases("xs64ss_seed")) {
        SCOPED_TRACE(c.line);
        const xs64ss_state s(static_cast<std::uint32_t>(c.in_hex(0)));
        EXPECT_EQ(s.s[0], c.out_hex(0));
        EXPECT_EQ(s.s[1], c.out_hex(1));
    }
    for (const kat_case& c : kat_cases("xs64ss")) {
        SCOPED_TRACE(c.line);
        xs64ss_state s(static_cast<std::uint32_t>(c.in_hex(0)), static_cast<std::uint32_t>(c.in_hex(1)));
        // The last two output fields are the final state words; the n fields before them are
        // consecutive draws.
        const std::size_t n = c.out.size() - 2;
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(xo::xs64ss_next(&s), c.out_hex(i)) << i;
        EXPECT_EQ(s.s[0], c.out_hex(n));
        EXPECT_EQ(s.s[1], c.out_hex(n + 1));
    }
    xs64ss_state s(1u, 2u);
    // By hand: 1 * 0x9E3779BB rotated left by 5 is 0xC6EF3773, and five times that, modulo 2^32,
    // is 0xE2AC153F. The second state word, 2, plays no part in this output.
    EXPECT_EQ(xo::xs64ss_next(&s), 0xE2AC153Fu);
    EXPECT_EQ(s.s[0], 0x04000603u);
    EXPECT_EQ(s.s[1], 0x00006000u);
}

TEST(Xs128pp, SeedsStepsAndJumpsMatchKnownAnswers)
{
    for (const kat_case& c : kat_cases("xs128pp_seed")) {
        SCOPED_TRACE(c.line);
        const xs128pp_state s(c.in_hex(0));
        EXPECT_EQ(s.s[0], c.out_hex(0));
        EXPECT_EQ(s.s[1], c.out_hex(1));
    }
    for (const kat_case& c : kat_cases("xs128pp")) {
        SCOPED_TRACE(c.line);
        xs128pp_state s(c.in_hex(0), c.in_hex(1));
        // Same layout as the xs64ss lines: draws first, then the two words of the final state.
        const std::size_t n = c.out.size() - 2;
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(xo::xs128pp_next(&s), c.out_hex(i)) << i;
        EXPECT_EQ(s.s[0], c.out_hex(n));
        EXPECT_EQ(s.s[1], c.out_hex(n + 1));
    }
    // The jump answers come from squaring the engine's transition matrix 64
    // times, not from the jump polynomial.
    for (const kat_case& c : kat_cases("xs128pp_jump")) {
        SCOPED_TRACE(c.line);
        xs128pp_state s(c.in_hex(0), c.in_hex(1));
        xo::xs128pp_jump(&s);
        EXPECT_EQ(s.s[0], c.out_hex(0));
        EXPECT_EQ(s.s[1], c.out_hex(1));
    }
    xs128pp_state s(1u, 2u);
    // The expected output 3 is the plain sum of the two state words, 1 + 2.
    EXPECT_EQ(xo::xs128pp_next(&s), 3u);
    EXPECT_EQ(s.s[0], 0x0000000001030003u);
    EXPECT_EQ(s.s[1], 0x0000006000000000u);
}

TEST(Xs128pp, RotlCoversTheWholeShiftRange)
{
    const std::uint64_t x = 0x8000000000000001u;
    // Zero is the delicate count: a rotation written as two plain shifts would shift right by 64,
    // the full width, which is undefined in C++.
    EXPECT_EQ(xo::xs128pp_rotl(x, 0), x);
    EXPECT_EQ(xo::xs128pp_rotl(x, 1), 0x0000000000000003u);
    EXPECT_EQ(xo::xs128pp_rotl(x, 63), 0xC000000000000000u);
    EXPECT_EQ(xo::xs128pp_rotl(0x0123456789ABCDEFu, 32), 0x89ABCDEF01234567u);
}

TEST(Engines, AllZeroStateIsAFixedPoint)
{
    xs64ss_state a;
    xs128pp_state b;
    // Default-constructed states are all zero. Every output and every later state must then stay
    // zero, and the jump below must not leave that point either.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(xo::xs64ss_next(&a), 0u);
        EXPECT_EQ(xo::xs128pp_next(&b), 0u);
    }
    xo::xs128pp_jump(&b);
    EXPECT_EQ(words(a), 0u);
    EXPECT_EQ(b.s[0] | b.s[1], 0u);
}

TEST(Engines, ProcessWideStatesStartZeroAndSeedOnlyThemselves)
{
    EXPECT_EQ(words(global_rand_at_start), 0u);
    EXPECT_EQ(words(xs64ss_global_at_start), 0u);
    EXPECT_EQ(xs128pp_global_at_start.s[0] | xs128pp_global_at_start.s[1], 0u);

    // A nonzero seed here makes a stray write visible: if either of the next two seed calls
    // touched this state, the comparison with the saved copy would fail.
    dr::rand_seed(5);
    const xs64ss_state before = dr::global_randstate;
    xo::xs64ss_seed(9);
    xo::xs128pp_seed(9);
    EXPECT_EQ(words(xo::xs64ss_globalstate), words(xs64ss_state(9u)));
    EXPECT_EQ(xo::xs128pp_globalstate.s[0], xs128pp_state(std::uint64_t{9}).s[0]);
    EXPECT_EQ(xo::xs128pp_globalstate.s[1], xs128pp_state(std::uint64_t{9}).s[1]);
    EXPECT_EQ(words(dr::global_randstate), words(before));

    // Seed 0 must not lead to the all-zero state, which would yield zeros for ever. The seed is
    // mixed first, so the state comes out nonzero.
    dr::rand_seed(0);
    EXPECT_EQ(words(dr::global_randstate), words(xs64ss_state(0u)));
    EXPECT_NE(words(dr::global_randstate), 0u);
    EXPECT_EQ(words(xo::xs64ss_globalstate), words(xs64ss_state(9u)));
}

// ---------------------------------------------------------- distributions

// Every case of a known-answer section: the bits of what draw gives, one
// after another, from a generator seeded with the case's first input.
template <typename Bits, typename Draw>
void expect_known_draws(const char* section, Draw draw)
{
    for (const kat_case& c : kat_cases(section)) {
        SCOPED_TRACE(c.line);
        xs64ss_state s(static_cast<std::uint32_t>(c.in_hex(0)));
        // All draws of a case come from the same state, so one with the right value but the wrong
        // number of engine steps makes the following draws fail. Comparing bits also tells -0 from
        // +0.
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(bits<Bits>(draw(&s)), c.out_hex(i));
    }
}

TEST(Distributions, UniformAndNormalMatchKnownAnswers)
{
    expect_known_draws<std::uint32_t>("randf", [](xs64ss_state* s) { return dr::randf(s); });
    expect_known_draws<std::uint64_t>("rand", [](xs64ss_state* s) { return dr::rand(s); });
    // The reference uses the platform's libm, as the library does on the host.
    expect_known_draws<std::uint32_t>("randnf", [](xs64ss_state* s) { return dr::randnf(s); });
    expect_known_draws<std::uint64_t>("randn", [](xs64ss_state* s) { return dr::randn(s); });
}

TEST(Distributions, RandintMatchesKnownAnswers)
{
    for (const kat_case& c : kat_cases("randint")) {
        SCOPED_TRACE(c.line);
        xs64ss_state s(static_cast<std::uint32_t>(c.in_hex(0)));
        // The seed is hexadecimal, but the range and the expected results are signed decimal
        // numbers.
        const int low = std::stoi(c.in.at(1));
        const int high = std::stoi(c.in.at(2));
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(dr::randint(low, high, &s), std::stoi(c.out[i])) << i;
    }
}

TEST(Distributions, RandintRanges)
{
    struct range_case {
        int low, high, min, max;
    };
    // The offset is a 16-bit number r modulo high - low, and the sign of the divisor does not
    // change the remainder. So (10, 0) gives 10 + r % -10, which is 10 to 19, and (-3, -10) gives
    // -3 to 3. A range wider than 65536 is never filled: (0, 100000) stops at 65535.
    const range_case cases[] = {
        {0, 10, 0, 9}, {10, 0, 10, 19}, {0, 100000, 0, 65535}, {-5, 5, -5, 4}, {-3, -10, -3, 3},
    };
    for (const range_case& c : cases) {
        xs64ss_state s(42u);
        int lo = INT_MAX;
        int hi = INT_MIN;
        // The rarest ends turn up about once in 65536 draws, so the loop has to be long. The seed
        // is fixed, so the outcome is the same on every run.
        for (int i = 0; i < 200000; ++i) {
            const int v = dr::randint(c.low, c.high, &s);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_EQ(lo, c.min) << c.low << ", " << c.high;
        EXPECT_EQ(hi, c.max) << c.low << ", " << c.high;
    }
}

TEST(Distributions, RandintUsesBitsOneToSixteen)
{
    // Shifted right by one and cut to 16 bits this gives 0, while 0x0001FFFE below gives 65535.
    // Taking the bits from any other position would mix in some of the opposite ones.
    const std::uint32_t u = 0xFFFE0001u;  // bits 1..16 clear, all others set
    xs64ss_state s = state_yielding(u);
    EXPECT_EQ(dr::randint(0, 65536, &s), 0);
    s = state_yielding(0x0001FFFEu);  // only bits 1..16 set
    EXPECT_EQ(dr::randint(0, 65536, &s), 65535);
}

TEST(Distributions, RandintEmptyOrExtremeRangeStaysDefined)
{
    struct edge_case {
        int low, high, expected;
    };
    // Each draw here uses r = 65535. A width of -1 or 1 leaves remainder 0 and so returns low, and
    // a width of 0 must return low without dividing.
    const edge_case cases[] = {
        {7, 7, 7},  // empty range: low
        {INT_MIN, INT_MIN, INT_MIN},
        {INT_MIN, INT_MAX, INT_MIN},  // difference wraps to -1
        {INT_MAX, INT_MIN, INT_MAX},  // difference wraps to 1
    };
    for (const edge_case& c : cases) {
        xs64ss_state s = state_yielding(0xFFFFFFFFu);
        EXPECT_EQ(dr::randint(c.low, c.high, &s), c.expected) << c.low << ", " << c.high;
        // The step is taken even when the range is empty, so the number of steps does not depend
        // on the arguments.
        EXPECT_EQ(words(s), words(advanced(state_yielding(0xFFFFFFFFu), 1))) << "one engine step";
    }
    // low + r past INT_MAX wraps rather than overflowing.
    xs64ss_state s = state_yielding(0x0001FFFEu);
    // The width is -100000, so r = 65535 passes through the remainder unchanged. The sum is
    // 0x8000FFFE, which reads as -2147418114.
    EXPECT_EQ(dr::randint(INT_MAX, INT_MAX - 100000, &s), static_cast<int>(0x7FFFFFFFu + 65535u));
}

TEST(Distributions, UniformConversionsAtTheEnds)
{
    struct conversion_case {
        std::uint32_t u;
        float f;
        double d;
    };
    // Just below 2^32 floats are 256 apart. 0xFFFFFF7F rounds down to 0xFFFFFF00, giving 1 -
    // 2^-24, but 0xFFFFFF80 lies halfway and rounds to even, which is 2^32, so randf returns
    // exactly 1.0f. A double holds all 32 bits, so rand stays below 1.
    const conversion_case cases[] = {
        {0u, 0.0f, 0.0},
        {1u, 0x1p-32f, 0x1p-32},
        {0xFFFFFF7Fu, 0x1.fffffep-1f, 0xFFFFFF7Fp-32},
        {0xFFFFFF80u, 1.0f, 0xFFFFFF80p-32},
        {0xFFFFFFFFu, 1.0f, 1.0 - 0x1p-32},
    };
    for (const conversion_case& c : cases) {
        xs64ss_state s = state_yielding(c.u);
        EXPECT_EQ(bits<std::uint32_t>(dr::randf(&s)), bits<std::uint32_t>(c.f)) << std::hex << c.u;
        s = state_yielding(c.u);
        EXPECT_EQ(dr::rand(&s), c.d) << std::hex << c.u;
        EXPECT_LT(c.d, 1.0);
    }
    EXPECT_EQ(bits<std::uint32_t>(dr::rand_twopif), 0x40C90FDBu);
    EXPECT_EQ(bits<std::uint64_t>(dr::rand_twopi), 0x401921FB54442D19u);
}

TEST(Distributions, NormalsTakeTwoStepsAndAreInfiniteAtZero)
{
    // With s[0] zero the first output is 0 whatever s[1] holds, and its logarithm is infinite.
    // Varying s[1] changes the second draw, which must not turn the result into a NaN or a finite
    // number.
    for (const std::uint32_t b : {0x00000000u, 0x40000000u, 0x80000000u, 0xC0000000u}) {
        const xs64ss_state start = state_yielding(0u, b);
        xs64ss_state s = start;
        EXPECT_TRUE(std::isinf(dr::randnf(&s))) << b;
        EXPECT_EQ(words(s), words(advanced(start, 2)));
        s = start;
        EXPECT_TRUE(std::isinf(dr::randn(&s))) << b;
        EXPECT_EQ(words(s), words(advanced(start, 2)));
    }
    xs64ss_state s = state_yielding(0xFFFFFFFFu);  // a = 1.0f exactly
    // The logarithm of 1 is 0, so the result is zero whatever the second draw gives. The
    // comparison accepts -0 as well.
    EXPECT_EQ(dr::randnf(&s), 0.0f);
}

TEST(Distributions, StateIncrementAndSteps)
{
    struct increment_case {
        int increment;
        std::uint32_t s0;
    };
    // The increment is added to s[0] modulo 2^32 before the step: 5 - 6 gives 0xFFFFFFFF, and 5 +
    // INT_MIN gives 0x80000005. An increment of 0 is therefore the same as rand_next, as checked
    // below.
    const increment_case cases[] = {{0, 5u}, {3, 8u}, {-6, 0xFFFFFFFFu}, {INT_MIN, 0x80000005u}};
    for (const increment_case& c : cases) {
        xs64ss_state s(5u, 9u);
        dr::rand_state_increment(c.increment, &s);
        EXPECT_EQ(words(s), words(advanced(xs64ss_state(c.s0, 9u), 1))) << c.increment;
    }
    xs64ss_state a(5u, 9u);
    xs64ss_state b(5u, 9u);
    dr::rand_next(&a);
    dr::rand_state_increment(0, &b);
    EXPECT_EQ(words(a), words(b));
    xs64ss_state c(5u, 9u);
    xs64ss_state d(5u, 9u);
    EXPECT_EQ(dr::randui32(&c), xo::xs64ss_next(&d));
    EXPECT_EQ(words(c), words(d));
}

TEST(Distributions, NullStateDrawsFromTheProcessWideState)
{
    // An unseeded state yields only zeros, so the normals get an infinite radius and an angle of
    // 0. The cosine of 0 is 1, which makes the infinity positive.
    dr::global_randstate = xs64ss_state();  // as never seeded
    EXPECT_EQ(dr::randui32(nullptr), 0u);
    EXPECT_EQ(dr::randf(nullptr), 0.0f);
    EXPECT_EQ(dr::randnf(nullptr), doriduz::finf);
    EXPECT_EQ(dr::randn(nullptr), doriduz::inf);

    dr::rand_seed(1);
    EXPECT_EQ(dr::randui32(nullptr), 3308818989u);
    EXPECT_EQ(dr::randui32(nullptr), 2919225448u);
    EXPECT_EQ(dr::randui32(nullptr), 1885241192u);
    xs64ss_state mine(1u);
    dr::rand_seed(1);
    // Both sides start from seed 1 and must stay in step, first through the draws and then through
    // the two state-only calls, before the final states are compared.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dr::randint(-3, 30, nullptr), dr::randint(-3, 30, &mine));
    dr::rand_next(nullptr);
    dr::rand_state_increment(4, nullptr);
    dr::rand_next(&mine);
    dr::rand_state_increment(4, &mine);
    EXPECT_EQ(words(dr::global_randstate), words(mine));
}

// ---------------------------------------------- host and device agreement

// Draws from every engine and distribution from one seed; no padding, so the
// harness's sentinel covers every byte.
struct draws {
    // Twelve 8-byte words, two doubles and two floats make 120 bytes, a multiple of 8, so no gap
    // appears. Adding a single float would leave 4 bytes of padding at the end.
    std::uint64_t words[12];  // engines' outputs and states, integers
    double uniform;
    double normal;
    float uniformf;
    float normalf;
};

// Indexed together with draws::words, so the order must match the assignments in draw_record; a
// change there has to be made here too.
const char* const word_names[12] = {"splitmix32_next",   "splitmix64_nextint", "xs64ss_state",
                                    "xs64ss_next",       "xs128pp_next",       "xs128pp_jump s[0]",
                                    "xs128pp_jump s[1]", "xs128pp_rotl",       "randui32",
                                    "randint(-50, 50)",  "randint(10, 0)",     "rand_state_increment"};

struct draw_record {
    using input = std::uint32_t;
    using output = draws;
    // Runs the same sequence on either side. The draws share the state s, so their order is part
    // of the result, and a wrong step shows up in the fields that follow it.
    QORCU_HD draws operator()(std::uint32_t seed) const
    {
        draws r{};
        std::uint32_t t32 = seed;
        r.words[0] = xo::splitmix32_next(&t32);
        // Copies the seed into both halves of the 64-bit counter: seed 1 becomes
        // 0x0000000100000001.
        std::uint64_t t64 = seed * 0x100000001ull;
        r.words[1] = xo::splitmix64_nextint(&t64);
        xs64ss_state s(seed);
        // Packed by hand, because words() is a plain host function and cannot be called from a
        // kernel.
        r.words[2] = s.s[0] | std::uint64_t{s.s[1]} << 32;
        r.words[3] = xo::xs64ss_next(&s);
        xs128pp_state w(std::uint64_t{seed});
        r.words[4] = xo::xs128pp_next(&w);
        xo::xs128pp_jump(&w);
        r.words[5] = w.s[0];
        r.words[6] = w.s[1];
        // The mask keeps the count within 0 to 63, the range a 64-bit rotation covers.
        r.words[7] = xo::xs128pp_rotl(w.s[0], static_cast<int>(seed & 63u));
        r.words[8] = dr::randui32(&s);
        // Going through 32 unsigned bits leaves the upper half zero for negative results: -50 is
        // stored as 0xFFFFFFCE.
        r.words[9] = static_cast<std::uint32_t>(dr::randint(-50, 50, &s));
        r.words[10] = static_cast<std::uint32_t>(dr::randint(10, 0, &s));
        r.uniformf = dr::randf(&s);
        r.uniform = dr::rand(&s);
        dr::rand_state_increment(static_cast<int>(seed), &s);
        r.words[11] = s.s[0] | std::uint64_t{s.s[1]} << 32;
        r.normalf = dr::randnf(&s);
        r.normal = dr::randn(&s);
        return r;
    }
};

TEST(Distributions, KernelDrawsEqualHostDraws)
{
    REQUIRE_DEVICE();
    std::vector<std::uint32_t> seeds(253);
    // Multiplying by an odd constant modulo 2^32 spreads the seeds over the whole range without
    // repeats. Index 0 keeps seed 0, and index 1 is replaced by the largest seed.
    for (std::size_t i = 0; i < seeds.size(); ++i) seeds[i] = static_cast<std::uint32_t>(i) * 2654435761u;
    seeds[1] = 0xFFFFFFFFu;
    // Integer steps and power-of-two scalings agree everywhere; the normals go
    // through logf/cosf/sqrtf, which a GPU rounds in its own way.
    doriduz_test::compare_with_host(
        draw_record{}, seeds, [](element_check& check, std::uint32_t, const draws& device, const draws& host) {
            for (int k = 0; k < 12; ++k) check(word_names[k], device.words[k], host.words[k]);
            check("randf", device.uniformf, host.uniformf);
            check("rand", device.uniform, host.uniform);
            check("randnf", device.normalf, host.normalf, libm(doriduz_test::composite_ulps, 1));
            check("randn", device.normal, host.normal, libm(doriduz_test::composite_ulps, 1));
        });
}

// -------------------------------------------------------------- host fills

constexpr unsigned char untouched = 0xA5;

// Fills the bytes rather than the values, so T must be trivially copyable. Read as an int the
// pattern is a large negative number and as a float a tiny negative one, so neither can pass for a
// uniform draw or a draw from the small integer ranges used here.
template <typename T>
std::vector<T> untouched_buffer(std::size_t n)
{
    std::vector<T> v(n);
    std::memset(v.data(), untouched, n * sizeof(T));
    return v;
}

// Compares bytes, not values, so the check does not depend on how T compares or converts.
template <typename T>
bool is_untouched(const T& v)
{
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof b);
    return std::all_of(b, b + sizeof b, [](unsigned char c) { return c == untouched; });
}

// The documented result of a fill of N elements from *state by nt workers
// (0: as many as the thread plan gives N): N consecutive draws for one
// worker; otherwise worker k draws its block from the state with k added to
// s[0] and one step taken, and *state takes the same derivation with the
// worker count. refused: a worker whose share stays as it was.
template <typename T, typename Draw>
std::vector<T> documented_fill(int N, xs64ss_state* state, Draw draw, int refused = -1, int nt = 0)
{
    std::vector<T> v = untouched_buffer<T>(std::max(N, 0));
    // Asks the same plan as the library, so the model matches on a machine with any number of
    // CPUs.
    if (nt == 0) nt = doriduz::util::qorcpu_cputhreading_threadplan(N);
    if (nt == 1) {
        for (T& x : v) x = draw(state);
        return v;
    }
    // For N = 10001 and 8 workers the block is 1250, and the last worker takes 8750 to 10000,
    // which is 1251 elements. The minimum of 1 matters only when there are more workers than
    // elements.
    const int chunk = std::max(N / nt, 1);
    for (int k = 0; k < nt; ++k) {
        // Every worker starts from the caller's unchanged state, which is why *state is replaced
        // only after the loop.
        xs64ss_state w(state->s[0] + static_cast<std::uint32_t>(k), state->s[1]);
        xo::xs64ss_next(&w);
        const int begin = k * chunk;
        const int end = k == nt - 1 ? N : std::min(begin + chunk, N);
        // Skips the writing only. The other shares and the caller's new state come out as if
        // nobody had been refused.
        if (k == refused) continue;
        for (int i = begin; i < end; ++i) v[i] = draw(&w);
    }
    *state = advanced(xs64ss_state(state->s[0] + static_cast<std::uint32_t>(nt), state->s[1]), 1);
    return v;
}

template <typename T, typename Fill, typename Draw>
void check_fill(const char* name, Fill fill, Draw draw)
{
    // The lengths include 1, both sides of 1024, and odd sizes that leave a remainder for the last
    // worker.
    for (const int N : {1, 7, 1024, 1025, 4096, 10001, 100000}) {
        SCOPED_TRACE(std::string(name) + " N=" + std::to_string(N));
        xs64ss_state state(1234u + static_cast<std::uint32_t>(N));
        xs64ss_state model = state;
        const std::vector<T> expected = documented_fill<T>(N, &model, draw);
        // The extra element keeps its byte pattern unless a fill writes one past the end.
        std::vector<T> buffer = untouched_buffer<T>(N + 1);
        ASSERT_EQ(fill(buffer.data(), N, &state), doriduz::qorcu_success);
        for (int i = 0; i < N; ++i) ASSERT_TRUE(same_value(buffer[i], expected[i])) << "element " << i;
        EXPECT_TRUE(is_untouched(buffer[N])) << "wrote past N";
        EXPECT_EQ(words(state), words(model)) << "caller's state";
    }
}

TEST(HostFills, WriteTheDocumentedValuesAndAdvanceTheCallersState)
{
    check_fill<float>("hbuff_randf", dr::hbuff_randf, [](xs64ss_state* s) { return dr::randf(s); });
    check_fill<float>("hbuff_randnf", dr::hbuff_randnf, [](xs64ss_state* s) { return dr::randnf(s); });
    check_fill<double>("hbuff_rand", dr::hbuff_rand, [](xs64ss_state* s) { return dr::rand(s); });
    check_fill<double>("hbuff_randn", dr::hbuff_randn, [](xs64ss_state* s) { return dr::randn(s); });
    // The lambda fixes the range, which gives this fill the same (buffer, N, state) signature as
    // the others.
    check_fill<int>(
        "hbuff_randint", [](int* b, int n, xs64ss_state* s) { return dr::hbuff_randint(b, n, -40, 60, s); },
        [](xs64ss_state* s) { return dr::randint(-40, 60, s); });
}

TEST(HostFills, SmallFillsEqualConsecutiveDraws)
{
    xs64ss_state state(77u);
    xs64ss_state mine(77u);
    std::vector<double> buffer(1024);
    ASSERT_EQ(dr::hbuff_randn(buffer.data(), 1024, &state), doriduz::qorcu_success);
    for (double x : buffer) ASSERT_TRUE(same_value(x, dr::randn(&mine)));
    EXPECT_EQ(words(state), words(mine));
    // 1024 normals at two engine steps each.
    EXPECT_EQ(words(state), words(advanced(xs64ss_state(77u), 2048)));
}

TEST(HostFills, NonPositiveLengthWritesNothing)
{
    // INT_MIN is included because it has no positive counterpart, so code that negates or rescales
    // a length could go wrong there alone.
    for (const int N : {0, -1, INT_MIN}) {
        std::vector<float> buffer = untouched_buffer<float>(1);
        xs64ss_state state(3u);
        EXPECT_EQ(dr::hbuff_randf(buffer.data(), N, &state), doriduz::qorcu_success) << N;
        EXPECT_TRUE(is_untouched(buffer[0])) << N;
        EXPECT_EQ(words(state), words(xs64ss_state(3u))) << N;
    }
}

TEST(HostFills, NullStateUsesTheProcessWideState)
{
    for (const int N : {100, 100000}) {
        dr::rand_seed(21);
        xs64ss_state model(21u);
        const std::vector<float> expected =
            documented_fill<float>(N, &model, [](xs64ss_state* s) { return dr::randf(s); });
        std::vector<float> buffer(N);
        ASSERT_EQ(dr::hbuff_randf(buffer.data(), N, nullptr), doriduz::qorcu_success);
        EXPECT_EQ(buffer, expected) << N;
        EXPECT_EQ(words(dr::global_randstate), words(model)) << N;
    }
}

TEST(HostFills, SharesCoverTheBufferOnceWithTheRemainderLast)
{
    constexpr int N = 10001;
    constexpr int nthreads = 8;
    std::vector<int> owner = untouched_buffer<int>(N);
    std::vector<int> low_high = untouched_buffer<int>(N);
    for (int k = 0; k < nthreads; ++k) {
        // The shares are run one after another on this thread, and the draw functions ignore the
        // state and return the worker number. Each element thus records who wrote it.
        xs64ss_state s(1u);
        dr::rand_threadfunc1(
            k, nthreads, [k](xs64ss_state*) { return k; }, owner.data(), std::int64_t{N}, &s);
        dr::rand_threadfunc2(
            k, nthreads, [k](int lo, int hi, xs64ss_state*) { return lo + hi + k; }, low_high.data(), std::int64_t{N},
            100, 1000, &s);
    }
    std::array<int, nthreads> count{};
    for (int i = 0; i < N; ++i) {
        ASSERT_FALSE(is_untouched(owner[i])) << i;
        // Block size is 10001 / 8 = 1250, so index 10000 would give 8 and is capped to the last
        // worker, 7. The check also keeps the value a valid index for count below.
        ASSERT_EQ(owner[i], std::min(i / 1250, nthreads - 1)) << i;
        ASSERT_EQ(low_high[i], 1100 + owner[i]) << i;
        ++count[owner[i]];
    }
    EXPECT_EQ(count, (std::array<int, nthreads>{1250, 1250, 1250, 1250, 1250, 1250, 1250, 1251}));
}

TEST(HostFills, RandintStaysInItsRange)
{
    struct range_case {
        int low, high, min, max;
    };
    for (const range_case c : {range_case{0, 6, 0, 5}, range_case{10, 0, 10, 19}}) {
        std::vector<int> buffer(100000);
        xs64ss_state state(6u);
        ASSERT_EQ(dr::hbuff_randint(buffer.data(), 100000, c.low, c.high, &state), doriduz::qorcu_success);
        const auto [lo, hi] = std::minmax_element(buffer.begin(), buffer.end());
        EXPECT_EQ(*lo, c.min);
        EXPECT_EQ(*hi, c.max);
    }
}

// A thread starter that the system refuses at the given call (or every call
// from then on), the way std::thread fails when no thread can be created. It
// fills with a fixed number of workers, whatever this machine's thread plan.
struct refusing_start {
    // Matches the nt that the tests hand to documented_fill; the model and the real fill agree
    // only if both use the same count.
    static constexpr int fixed_workers = 8;
    // Zero-based number of the refused call. A value of -1 never matches, so no thread is refused.
    int refuse_from;
    bool every_later = false;
    bool out_of_memory = false;
    int calls = 0;

    int workers(std::int64_t) const { return fixed_workers; }

    template <typename... Args>
    std::thread operator()(Args&&... args)
    {
        // Counts refused calls too, so k is the position in the order of start attempts.
        const int k = calls++;
        if (k == refuse_from || (every_later && k > refuse_from)) {
            // The second way a start can fail: the fill must handle an exception that is not a
            // std::system_error in the same way.
            if (out_of_memory) throw std::bad_alloc();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::forward<Args>(args)...);
    }
};

TEST(HostFills, RefusedWorkerLeavesItsShareAndReportsFailure)
{
    constexpr int N = 100000;
    constexpr int nt = refusing_start::fixed_workers;
    const auto draw = [](xs64ss_state* s) { return dr::randf(s); };
    using body = decltype(&dr::rand_threadfunc1<decltype(draw), float>);
    // A template cannot be passed as an argument, so this picks one instantiation and stores its
    // address.
    const body threadfunc = dr::rand_threadfunc1<decltype(draw), float>;

    // Covers the first, second and last worker, and the second again with bad_alloc in place of
    // the system error.
    for (const refusing_start start :
         {refusing_start{0}, refusing_start{1}, refusing_start{nt - 1}, refusing_start{1, false, true}}) {
        SCOPED_TRACE("refused worker " + std::to_string(start.refuse_from));
        xs64ss_state state(99u);
        xs64ss_state model = state;
        const std::vector<float> expected = documented_fill<float>(N, &model, draw, start.refuse_from, nt);
        std::vector<float> buffer = untouched_buffer<float>(N);
        EXPECT_EQ(dr::hbuff_rand_threadedexec(threadfunc, draw, buffer.data(), std::int64_t{N}, &state, start), -1);
        // In the refused share the model still holds the 0xA5 pattern, so this also proves that
        // the share was not written. The return value of -1 is the only sign of the failure.
        for (int i = 0; i < N; ++i) ASSERT_TRUE(same_value(buffer[i], expected[i])) << "element " << i;
        EXPECT_EQ(words(state), words(model));
    }

    // No worker at all: nothing written, the caller's state still advanced.
    std::vector<int> buffer = untouched_buffer<int>(N);
    xs64ss_state state(99u);
    const auto randint = [](int lo, int hi, xs64ss_state* s) { return dr::randint(lo, hi, s); };
    EXPECT_EQ(dr::hbuff_rand_threadedexec2(dr::rand_threadfunc2<decltype(randint), int, int>, randint, buffer.data(),
                                           std::int64_t{N}, 0, 6, &state, refusing_start{0, true}),
              -1);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](int x) { return is_untouched(x); }));
    // The state moves by the planned worker count, 8, and one step, although no thread ran.
    const xs64ss_state parent(99u);
    EXPECT_EQ(words(state),
              words(advanced(xs64ss_state(parent.s[0] + static_cast<std::uint32_t>(nt), parent.s[1]), 1)));
}

// ------------------------------------------------------ printed self-checks

// Several workers whatever CPUs this process may use: the fill's state logic
// is what is checked, not the thread plan.
TEST(HostFills, WorkerZeroContinuesFromTheAdvancedState)
{
    constexpr int N = 100000;
    constexpr int nt = refusing_start::fixed_workers;
    const auto draw = [](xs64ss_state* s) { return dr::randf(s); };
    const auto threadfunc = dr::rand_threadfunc1<decltype(draw), float>;
    // With -1 every start succeeds, and only the fixed worker count of this starter is used.
    const refusing_start never_refuses{-1};
    xs64ss_state state(8u);
    std::vector<float> buffer(N);
    ASSERT_EQ(dr::hbuff_rand_threadedexec(threadfunc, draw, buffer.data(), std::int64_t{N}, &state, never_refuses), 1);
    xs64ss_state next(8u);
    // Worker 0 adds 0 to s[0] and takes one step, which is exactly rand_next. Its block is 100000
    // / 8 = 12500 elements, so the 1000 compared here lie well inside it.
    dr::rand_next(&next);
    std::vector<float> single(1000);
    for (float& x : single) x = dr::randf(&next);
    EXPECT_TRUE(std::equal(single.begin(), single.end(), buffer.begin()));

    // Only the worker count decides the caller's new state, not N.
    for (const int n : {nt * 1024 + 1, 3 * N}) {
        xs64ss_state other(8u);
        std::vector<float> b(n);
        ASSERT_EQ(dr::hbuff_rand_threadedexec(threadfunc, draw, b.data(), std::int64_t{n}, &other, never_refuses), 1);
        // 8193 and 300000 elements must leave the same state as 100000 did, since all three use 8
        // workers.
        EXPECT_EQ(words(other), words(state)) << n;
    }
}

// The self-check program's known-good lines of the random family, its
// routines run as the program runs them.
TEST(RandomSelfCheck, PrintsTheExpectedLines)
{
    // The order of the calls is part of the test, because the printed lines are compared as one
    // sequence.
    const auto family = [] {
        dr::qorcurand_tests1();
        dr::lcg::test_dprg32();
        dr::lcg::test_dprg64();
    };
    EXPECT_EQ(printed_lines(family), doriduz_test::lines_of(selfcheck_expected::random));
}

TEST(RandomSelfCheck, EachStatisticsRoutineDrawsNPlusTwoNormals)
{
    // 100000 + 2 normals at two steps each, starting from seed 2. The test never seeds the state
    // itself and expects the same end state after both routines, so each of them has to reseed
    // before drawing.
    const xs64ss_state after = advanced(xs64ss_state(2u), 2 * 100002);
    printed_lines([] { dr::qorcurand_tests1_randstat1(); });
    EXPECT_EQ(words(dr::global_randstate), words(after));
    printed_lines([] { dr::qorcurand_tests1_randstat2(); });
    EXPECT_EQ(words(dr::global_randstate), words(after));
}

}  // namespace
