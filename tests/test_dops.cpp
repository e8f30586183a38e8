/*
 * Checks the reduction and fill drivers for float buffers against results worked out on the host.
 * The sum tests rebuild the expected value with the same block and thread counts the driver picks,
 * because float addition depends on order, and then compare exactly. The minmax tests pin down
 * where a NaN counts and where it is skipped, and the fill tests look past the end of the range
 * for stray writes. Tests that need the simulated runtime, such as injected faults and the record
 * of the last launch, are built only for the host backend.
 */
#include "support.hpp"

#include "doriduz/qorcuarray_dops.hpp"

#include <cmath>
#include <random>

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>
#endif

namespace {

using doriduz::dbuff_launch_config;
using doriduz_test::device_vector;
using doriduz_test::printed_lines;
using lines = std::vector<std::string>;

// About one value in four is scaled by 1e4, so partial sums round differently when the order of
// additions changes. A plain mix of similar sizes would hide an ordering mistake more easily.
std::vector<float> seeded_floats(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(gen) * (gen() % 4 == 0 ? 1e4f : 1.0f);
    return v;
}

// The documented order: each thread adds its grid-stride share in index
// order, then the host adds the thread totals in thread order.
float reference_sum(const std::vector<float>& v, dbuff_launch_config c)
{
    const int P = c.nblocks * c.nthreads;
    float s = 0;
    // With 101 elements and {10, 3}, P is 30: thread 0 adds elements 0, 30, 60 and 90, thread 11
    // adds 11, 41 and 71. A thread whose index is past the end adds 0.
    for (int t = 0; t < P; ++t) {
        float acc = 0;
        for (std::size_t i = t; i < v.size(); i += P) acc += v[i];
        s += acc;
    }
    return s;
}

TEST(DbuffConfig, MatchesTheTableAtItsBoundaries)
{
    struct config_case {
        int N;
        dbuff_launch_config sum;
        dbuff_launch_config minmax;
    };
    // Above the one-thread limit (100 for sum, 25 for minmax) the rows fit nthreads = floor(sqrt(N
    // / nblocks)), capped at 512. For sum, 1000 / 10 = 100 gives 10, and 2621440 / 10 = 262144
    // gives exactly 512. The last row is the largest 32-bit int, where careless arithmetic on N
    // would overflow.
    const config_case cases[] = {
        {1, {1, 1}, {1, 1}},
        {25, {1, 1}, {1, 1}},
        {26, {1, 1}, {25, 1}},
        {100, {1, 1}, {25, 2}},
        {101, {10, 3}, {25, 2}},
        {1000, {10, 10}, {25, 6}},
        {10000, {10, 31}, {25, 20}},
        {2621440, {10, 512}, {25, 323}},
        {2147483647, {10, 512}, {25, 512}},
    };
    for (const config_case& c : cases) {
        const dbuff_launch_config s = doriduz::dbuff_sum_config(c.N);
        const dbuff_launch_config m = doriduz::dbuff_minmax_config(c.N);
        EXPECT_EQ(s.nblocks, c.sum.nblocks) << c.N;
        EXPECT_EQ(s.nthreads, c.sum.nthreads) << c.N;
        EXPECT_EQ(m.nblocks, c.minmax.nblocks) << c.N;
        EXPECT_EQ(m.nthreads, c.minmax.nthreads) << c.N;
    }
}

TEST(DbuffSum, FollowsTheConfigurationsEvaluationOrder)
{
    REQUIRE_DEVICE();
    for (int n : {1, 25, 26, 100, 101, 1000, 2621440}) {
        const std::vector<float> host = seeded_floats(n, 17u + n);
        const device_vector<float> dev(host);
        const dbuff_launch_config c = doriduz::dbuff_sum_config(n);
        // Exact equality is intended: a tolerance would let a different order of additions pass.
        EXPECT_EQ(doriduz::dbuff_sum(dev.get(), n), reference_sum(host, c)) << n;
#if QORCU_BACKEND_HOST
        // Read straight after the sum, since another launch would replace the record.
        const qorcurt::launch_record last = qorcurt::last_launch();
        EXPECT_EQ(last.grid.x, static_cast<unsigned>(c.nblocks)) << n;
        EXPECT_EQ(last.block.x, static_cast<unsigned>(c.nthreads)) << n;
#endif
    }
}

TEST(DbuffSum, ResultDependsOnTheConfiguration)
{
    REQUIRE_DEVICE();
    // 2^24 absorbs a following 1 in float: one thread (N <= 100) loses every 1
    // added after it, while 30 threads (N = 101) add the other shares' 3s and 4s.
    const float big = 16777216.0f;
    std::vector<float> host(101, 1.0f);
    host[0] = big;
    const device_vector<float> dev(host);
    EXPECT_EQ(doriduz::dbuff_sum(dev.get(), 100), big);
    // Thread 0 stays at 2^24, threads 1 to 10 bring 4 each and threads 11 to 29 bring 3 each.
    // Floats are 2 apart here, so each 3 lands on a tie and rounds up to 4: the result is 2^24 +
    // 116, not the exact 2^24 + 100.
    EXPECT_EQ(doriduz::dbuff_sum(dev.get(), 101), reference_sum(host, {10, 3}));
    EXPECT_GT(doriduz::dbuff_sum(dev.get(), 101), big);
}

TEST(DbuffSum, NaNMakesTheSumNaNAndEmptyBuffersGiveZero)
{
    REQUIRE_DEVICE();
    std::vector<float> host(1000, 2.0f);
    host[777] = NAN;
    const device_vector<float> dev(host);
    EXPECT_TRUE(std::isnan(doriduz::dbuff_sum(dev.get(), 1000)));
    const lines out = printed_lines([&] {
        EXPECT_EQ(doriduz::dbuff_sum(dev.get(), 0), 0.0f);
        EXPECT_EQ(doriduz::dbuff_sum(dev.get(), -3), 0.0f);
        // The element type is spelled out because nullptr gives the template nothing to deduce it
        // from.
        EXPECT_EQ(doriduz::dbuff_sum<float>(nullptr, 10), 0.0f);
    });
    EXPECT_TRUE(out.empty());
}

struct minmax_case {
    const char* name;
    int N;
    std::vector<int> nan_at;
    float expected_min;  // NaN: the result must be NaN
    float expected_max;
};

TEST(DbuffMinmax, NaNNeverReplacesANumberButLeadsThreadZero)
{
    REQUIRE_DEVICE();
    // Element i holds i + 1 except where NaN is placed.
    const minmax_case cases[] = {
        {"no NaN, one thread", 1, {}, 1, 1},
        {"no NaN, 25 x 1 threads", 26, {}, 1, 26},
        {"NaN first in thread 1's share drops that share", 26, {1}, 1, 26},
        {"NaN later in thread 0's share is skipped", 26, {25}, 1, 25},
        {"NaN heading thread 0 wins", 26, {0}, NAN, NAN},
        {"NaN heading the only thread", 25, {0}, NAN, NAN},
        {"NaN inside one thread's run", 25, {3, 24}, 1, 24},
        {"shares of 20 threads x 25 blocks", 10000, {7, 500}, 1, 10000},
    };
    for (const minmax_case& c : cases) {
        std::vector<float> host(c.N);
        for (int i = 0; i < c.N; ++i) host[i] = static_cast<float>(i + 1);
        for (int i : c.nan_at) host[i] = NAN;
        const device_vector<float> dev(host);
        // No row expects -1, so a result that was never stored shows up.
        float mn = -1, mx = -1;
        doriduz::dbuff_minmax(dev.get(), c.N, &mn, &mx);
        // NaN compares unequal to itself, so EXPECT_EQ cannot check it. The rows set both
        // expectations to NaN together, so testing one is enough.
        if (std::isnan(c.expected_min)) {
            EXPECT_TRUE(std::isnan(mn)) << c.name;
            EXPECT_TRUE(std::isnan(mx)) << c.name;
        } else {
            EXPECT_EQ(mn, c.expected_min) << c.name;
            EXPECT_EQ(mx, c.expected_max) << c.name;
        }
    }
}

TEST(DbuffMinmax, StoresOnlyIntoNonNullResults)
{
    REQUIRE_DEVICE();
    const device_vector<float> dev(std::vector<float>{3, -7, 5});
    float mn = 0, mx = 0;
    doriduz::dbuff_minmax<float>(dev.get(), 3, &mn, nullptr);
    EXPECT_EQ(mn, -7);
    doriduz::dbuff_minmax<float>(dev.get(), 3, nullptr, &mx);
    EXPECT_EQ(mx, 5);
    doriduz::dbuff_minmax<float>(dev.get(), 3, nullptr, nullptr);
    // Set to 9 so that the zeros below must come from the call.
    mn = mx = 9;
    doriduz::dbuff_minmax<float>(nullptr, 3, &mn, &mx);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 0);
}

TEST(DbuffSetall, WritesExactlyTheFirstNElements)
{
    REQUIRE_DEVICE();
    const int N = 100;
    // The 8 extra elements keep -1 and reveal a write past N.
    const device_vector<float> dev(N + 8, -1.0f);
    doriduz::dbuff_setall(dev.get(), N, 2.5f, 4, 64);  // 256 threads for 100 elements
    const std::vector<float> host = dev.to_host();
    for (int i = 0; i < N + 8; ++i) EXPECT_EQ(host[i], i < N ? 2.5f : -1.0f) << i;
    doriduz::dbuff_setall(dev.get(), N + 8, 4.0f, 1, 3);  // fewer threads than elements
    for (float v : dev.to_host()) EXPECT_EQ(v, 4.0f);
}

TEST(DbuffSetall, RefusedLaunchPrintsTheTaggedLineAndChangesNothing)
{
    REQUIRE_DEVICE();
    const device_vector<float> dev(10, 1.0f);
    const lines out = printed_lines([&] { doriduz::dbuff_setall(dev.get(), 10, 3.0f, 1, 0); });
    EXPECT_EQ(out, lines{"qorcu::dbuff_setall error: invalid configuration argument"});
    for (float v : dev.to_host()) EXPECT_EQ(v, 1.0f);
    // The product of blocks and threads, 4e12, does not fit in 32 bits. Only the number of printed
    // lines is checked here, not the text.
    EXPECT_TRUE(printed_lines([&] { doriduz::dbuff_setall(dev.get(), 10, 3.0f, 2000000000, 2000); }).size() == 1);
}

#if QORCU_BACKEND_HOST

// Every failure reports the driver's line and NaN, reads no partial that no
// kernel wrote, and leaves no device memory behind (checked after each test).
TEST(DbuffReductions, FailedAllocationsAndCopiesGiveNaN)
{
    const device_vector<float> dev(std::vector<float>(500, 1.0f));
    struct fault_case {
        // Arms a failure of the nth call with the given code; passing 0 disarms it.
        void (*inject)(int, cudaError_t);
        int nth;
        cudaError_t code;
        const char* error_text;
    };
    const fault_case faults[] = {
        {qorcurt::fail_nth_malloc, 1, cudaErrorMemoryAllocation, "out of memory"},
        {qorcurt::fail_nth_malloc, 2, cudaErrorMemoryAllocation, "out of memory"},
        {qorcurt::fail_nth_memcpy, 1, cudaErrorInvalidValue, "invalid argument"},
        {qorcurt::fail_nth_memcpy, 2, cudaErrorInvalidValue, "invalid argument"},
    };
    for (const fault_case& f : faults) {
        float sum = 0;
        f.inject(f.nth, f.code);
        const lines sum_out = printed_lines([&] { sum = doriduz::dbuff_sum(dev.get(), 500); });
        // Disarm before going on: a fault still waiting for a second call would otherwise strike
        // the first one in dbuff_minmax.
        f.inject(0, f.code);
        // Only the first allocation or copy is checked for the sum; the second is there for
        // dbuff_minmax, which must fail on either.
        if (f.nth == 1) {
            EXPECT_EQ(sum_out, lines{std::string("qorcu::dbuff_sum error: ") + f.error_text});
            EXPECT_TRUE(std::isnan(sum));
        }
        float mn = 0, mx = 0;
        f.inject(f.nth, f.code);
        const lines mm_out = printed_lines([&] { doriduz::dbuff_minmax(dev.get(), 500, &mn, &mx); });
        f.inject(0, f.code);
        EXPECT_EQ(mm_out, lines{std::string("qorcu::dbuff_minmax error: ") + f.error_text});
        EXPECT_TRUE(std::isnan(mn));
        EXPECT_TRUE(std::isnan(mx));
    }
    // A clean call at the end shows that no earlier fault lingers.
    EXPECT_EQ(doriduz::dbuff_sum(dev.get(), 500), 500.0f);
}

TEST(DbuffReductions, RefusedLaunchGivesNaN)
{
    // A pointer that is not device memory is refused in strict mode.
    std::vector<float> host(200, 1.0f);
    float sum = 0;
    const lines out = printed_lines([&] { sum = doriduz::dbuff_sum(host.data(), 200); });
    EXPECT_EQ(out, lines{"qorcu::dbuff_sum error: an illegal memory access was encountered"});
    EXPECT_TRUE(std::isnan(sum));
    cudaDeviceReset();  // the illegal address sticks until then, as on a GPU
}

#endif

}  // namespace
