// The laned host fills: the jump-ahead, and every fill on the AVX2 path and
// with the scalar path forced against the plain loop the fills are defined by.
#include "doriduz/qorcu_cputhreading.hpp"
#include "doriduz/qorcurandom1_hbuff.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace dr = doriduz::random;
namespace dd = doriduz::detail;
using dr::xs64ss_state;

std::uint64_t words(const xs64ss_state& s) { return s.s[0] | std::uint64_t{s.s[1]} << 32; }

xs64ss_state stepped(xs64ss_state s, std::uint64_t k)
{
    for (; k != 0; --k) dr::xoroshiro::xs64ss_next(&s);
    return s;
}

xs64ss_state advanced(xs64ss_state s, const std::uint64_t k)
{
    dd::xs64ss_advance(&s, k);
    return s;
}

TEST(Xs64ssAdvance, EqualsThatManySteps)
{
    for (const xs64ss_state start : {xs64ss_state(1u), xs64ss_state(0x80000000u, 1u), xs64ss_state(1u, 0u)}) {
        for (const std::uint64_t k :
             {0ull, 1ull, 2ull, 31ull, 32ull, 33ull, 63ull, 64ull, 65ull, 1000ull, 65537ull, (1ull << 20) + 7}) {
            EXPECT_EQ(words(advanced(start, k)), words(stepped(start, k))) << words(start) << " by " << k;
        }
    }
}

// The engine's period is 2^64 - 1, which reaches the highest jump tables.
TEST(Xs64ssAdvance, WholePeriodReturnsToTheStart)
{
    const xs64ss_state start(5u);
    EXPECT_EQ(words(advanced(start, UINT64_MAX)), words(start));
    EXPECT_EQ(words(advanced(advanced(start, 1ull << 63), 1ull << 63)), words(stepped(start, 1)));
    EXPECT_EQ(words(advanced(xs64ss_state(), 12345)), 0u);
}

// The fills' defining loop: N draws from the caller's state in one thread,
// or per worker from rand_state_increment(k) of it, the remainder last.
template <typename T, typename Draw>
void plain_fill(T* v, const int N, xs64ss_state* state, Draw draw)
{
    const int nt = doriduz::util::qorcpu_cputhreading_threadplan(N);
    if (nt <= 1) {
        for (int i = 0; i < N; ++i) v[i] = draw(state);
        return;
    }
    const int chunk = N / nt;
    for (int k = 0; k < nt; ++k) {
        xs64ss_state w = *state;
        dr::rand_state_increment(k, &w);
        const int end = k == nt - 1 ? N : (k + 1) * chunk;
        for (int i = k * chunk; i < end; ++i) v[i] = draw(&w);
    }
    dr::rand_state_increment(nt, state);
}

// Lengths up to past the single-thread limit (every step-th), the given
// edges, and count lengths drawn at random up to 100,000.
std::vector<int> lengths(const int step, std::vector<int> edges, const int count)
{
    std::vector<int> n;
    for (int i = 1; i <= 1100; i += step) n.push_back(i);
    n.insert(n.end(), edges.begin(), edges.end());
    std::mt19937 pick(2024);
    std::uniform_int_distribution<int> any(1101, 100000);
    for (int i = 0; i < count; ++i) n.push_back(any(pick));
    return n;
}

// Every length and the worker-count edges for the uniform draws; the normals
// and the further randint ranges run the same lanes with other conversions,
// so fewer suffice. Each fill over 1,024 elements starts its threads.
const std::vector<int> all_lengths =
    lengths(1, {1023, 1024, 1025, 2047, 2048, 2049, 8191, 8192, 8193, 10001, 65536, 99999, 100000}, 30);
const std::vector<int> some_lengths = lengths(13, {1025, 10001}, 4);

constexpr unsigned char untouched = 0xA5;

template <typename T, typename Fill, typename Draw>
void check_fill(const std::string& name, const std::vector<int>& sizes, Fill fill, Draw draw)
{
    // Allocated once: a fresh large buffer per length costs more in page
    // faults and unmapping than the fills themselves.
    constexpr int most = 100000;
    std::vector<T> expected(most);
    std::vector<T> buffer(8 + most + 1);
    std::mt19937 pick(99);
    for (const int N : sizes) {
        const int offset = static_cast<int>(pick() % 8);  // the buffer's alignment
        SCOPED_TRACE(name + " N=" + std::to_string(N) + " offset=" + std::to_string(offset));
        xs64ss_state state(static_cast<std::uint32_t>(pick()));
        xs64ss_state model = state;
        plain_fill(expected.data(), N, &model, draw);
        std::memset(buffer.data(), untouched, (offset + N + 1) * sizeof(T));
        ASSERT_EQ(fill(buffer.data() + offset, N, &state), doriduz::qorcu_success);
        for (int i = 0; i < N; ++i)
            ASSERT_TRUE(doriduz_test::same_value(buffer[offset + i], expected[i]))
                << "element " << i << ": " << buffer[offset + i] << " for " << expected[i];
        for (const int i : {offset - 1, offset + N}) {
            if (i < 0) continue;
            unsigned char bytes[sizeof(T)];
            std::memcpy(bytes, &buffer[i], sizeof(T));
            for (const unsigned char b : bytes) ASSERT_EQ(b, untouched) << "wrote outside the buffer at " << i;
        }
        ASSERT_EQ(words(state), words(model)) << "caller's state";
    }
}

struct randint_range {
    int low, high;
};

// Spans the reductions: plain, negative and empty ranges, wider than 65,536
// draws, and the extremes where high - low wraps.
constexpr randint_range randint_ranges[] = {
    {-40, 60},          {0, 6},       {10, 0},           {5, 5}, {0, 65536}, {0, 100000}, {-3, 65534},
    {INT_MIN, INT_MAX}, {0, INT_MIN}, {INT_MAX, INT_MIN}};

void check_every_fill()
{
    check_fill<float>("hbuff_randf", all_lengths, dr::hbuff_randf, [](xs64ss_state* s) { return dr::randf(s); });
    check_fill<double>("hbuff_rand", all_lengths, dr::hbuff_rand, [](xs64ss_state* s) { return dr::rand(s); });
    check_fill<float>("hbuff_randnf", some_lengths, dr::hbuff_randnf, [](xs64ss_state* s) { return dr::randnf(s); });
    check_fill<double>("hbuff_randn", some_lengths, dr::hbuff_randn, [](xs64ss_state* s) { return dr::randn(s); });
    for (const randint_range r : randint_ranges) {
        check_fill<int>(
            "hbuff_randint " + std::to_string(r.low) + ".." + std::to_string(r.high),
            &r == randint_ranges ? all_lengths : some_lengths,
            [r](int* b, int n, xs64ss_state* s) { return dr::hbuff_randint(b, n, r.low, r.high, s); },
            [r](xs64ss_state* s) { return dr::randint(r.low, r.high, s); });
    }
}

class scalar_path {
public:
    explicit scalar_path(const bool forced) { dd::force_scalar_fills(forced); }
    ~scalar_path() { dd::force_scalar_fills(false); }
    scalar_path(const scalar_path&) = delete;
    scalar_path& operator=(const scalar_path&) = delete;
};

TEST(LanedFills, MatchThePlainLoopOnTheLanedPath)
{
    const scalar_path mode(false);
    if (!dd::lanes_active()) GTEST_SKIP() << "this CPU has no AVX2";
    check_every_fill();
}

TEST(LanedFills, MatchThePlainLoopWithTheScalarPathForced)
{
    const scalar_path mode(true);
    ASSERT_FALSE(dd::lanes_active());
    check_every_fill();
}

// One long share: lanes jumped far apart, and a tail after the last row.
TEST(LanedFills, LongShareEqualsThePlainLoop)
{
    static constexpr int n = (1 << 18) + 37;
    const auto check = [](const char* name, auto share, auto draw, auto zero) {
        SCOPED_TRACE(name);
        xs64ss_state state(31u);
        xs64ss_state model = state;
        std::vector<decltype(zero)> out(n);
        share(out.data(), std::int64_t{n}, &state);
        for (int i = 0; i < n; ++i) {
            const auto x = draw(&model);
            ASSERT_TRUE(doriduz_test::same_value(out[i], x)) << "element " << i << ": " << out[i] << " for " << x;
        }
        EXPECT_EQ(words(state), words(model));
    };
    check(
        "share_randf", dd::share_randf, [](xs64ss_state* s) { return dr::randf(s); }, 0.0f);
    check(
        "share_rand", dd::share_rand, [](xs64ss_state* s) { return dr::rand(s); }, 0.0);
    check(
        "share_randnf", dd::share_randnf, [](xs64ss_state* s) { return dr::randnf(s); }, 0.0f);
    check(
        "share_randn", dd::share_randn, [](xs64ss_state* s) { return dr::randn(s); }, 0.0);
    check(
        "share_randint", [](int* out, std::int64_t len, xs64ss_state* s) { dd::share_randint(out, len, -7, 1000, s); },
        [](xs64ss_state* s) { return dr::randint(-7, 1000, s); }, 0);
}

}  // namespace
