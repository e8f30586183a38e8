/*
 * Checks small foundations of the library: the bits of its constants, the rule that picks a CPU
 * thread count, the output of the built program and the trap for pending device errors. The tests
 * share no state of their own, but the error trap test depends on its call order, because the
 * device runtime holds the pending error between calls.
 */
#include "support.hpp"

#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcu_cputhreading.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcu_status.hpp"

#include <cstdint>
#include <string>
#include <sched.h>
#include <vector>

namespace {

using doriduz_test::bits;

TEST(Constants, HaveTheirExactBitPatterns)
{
    // Bits are compared because NaN never equals itself. The expected pi ends in 19, one unit
    // above M_PI, which ends in 18, so swapping in M_PI fails here.
    EXPECT_EQ(bits<std::uint64_t>(doriduz::pi), 0x400921FB54442D19u);
    EXPECT_EQ(bits<std::uint32_t>(doriduz::pif), 0x40490FDBu);
    EXPECT_EQ(bits<std::uint64_t>(doriduz::nan), 0x7FF8000000000000u);
    EXPECT_EQ(bits<std::uint32_t>(doriduz::fnan), 0x7FC00000u);
    EXPECT_EQ(bits<std::uint64_t>(doriduz::inf), 0x7FF0000000000000u);
    EXPECT_EQ(bits<std::uint32_t>(doriduz::finf), 0x7F800000u);
    EXPECT_EQ(doriduz::qorcu_defnblocks, 256);
    EXPECT_EQ(doriduz::qorcu_defnthreads, 512);
    EXPECT_EQ(doriduz::qorcu_defcputhreads, 8);
    EXPECT_EQ(doriduz::qorcu_success, 1);
    EXPECT_EQ(doriduz::qorcu_meh, 0);
    EXPECT_EQ(doriduz::qorcu_failure, -1);
}

TEST(ThreadPlan, FollowsTheRuleForEveryHardwareConcurrency)
{
    struct plan_case {
        int N;
        int hw;
        int threads;
    };
    // The rows fit min(N / 1024, hw - 2, 8) with a floor of 1: 2047 / 1024 gives 1, and hw = 9
    // gives 7.
    const plan_case cases[] = {
        {1024, 16, 1},   {1025, 16, 1},    {2047, 16, 1},   {2048, 16, 2},      {4096, 16, 4},
        {8192, 16, 8},   {1000000, 16, 8}, {1000000, 4, 2}, {1000000, 2, 1},    {1000000, 1, 1},
        {1000000, 0, 1}, {0, 16, 1},       {-5, 16, 1},     {2147483647, 9, 7}, {2147483647, 64, 8},
    };
    for (const plan_case& c : cases)
        EXPECT_EQ(doriduz::util::qorcpu_cputhreading_threadplan(c.N, c.hw), c.threads) << "N=" << c.N << " hw=" << c.hw;
}

// The CPUs of the affinity mask, not the machine's: under taskset -c 0 the
// plan is one thread however many cores the machine has.
TEST(ThreadPlan, UsesTheCpusThisProcessMayRunOn)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // At 1 << 30 elements the length no longer limits the plan, so the CPU count decides it.
    EXPECT_EQ(doriduz::util::qorcpu_cputhreading_threadplan(1 << 30),
              doriduz::util::qorcpu_cputhreading_threadplan(1 << 30, CPU_COUNT(&set)));
}

TEST(Executable, PrintsOnlyTheBannerAndExitsWithZero)
{
    const doriduz_test::program_result r = doriduz_test::run_program(REVOZUDE3_PATH);
    EXPECT_EQ(r.output, "REVOZUDE3: Cuda Library Tests.\n");
    EXPECT_EQ(r.status, 0);
}

__global__ void empty_kf() {}

TEST(ErrorTrap, PrintsAndConsumesAPendingError)
{
    REQUIRE_DEVICE();
    EXPECT_EQ(doriduz_test::printed_lines([] { EXPECT_EQ(doriduz::cuda_errortrap("dbg1"), 0); }).size(), 0u);
    // The zero count makes the launch configuration invalid and leaves an error pending. The first
    // trap call reports it, and the second must find nothing.
    doriduz::launch(empty_kf, 1, 0);
    const auto lines = doriduz_test::printed_lines([] { EXPECT_EQ(doriduz::cuda_errortrap("dbg1"), 1); });
    EXPECT_EQ(lines, std::vector<std::string>{"dbg1 :invalid configuration argument"});
    EXPECT_EQ(doriduz_test::printed_lines([] { EXPECT_EQ(doriduz::cuda_errortrap("dbg1"), 0); }).size(), 0u);
}

}  // namespace
