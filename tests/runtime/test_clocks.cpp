// The device's clocks in kernel code, and the C library's clock() on the host.
#include "support.hpp"

#include <chrono>
#include <ctime>

#include <time.h>

namespace {

__global__ void clocks_kf(long long cycles, long long* out)
{
    // clock64()'s interval encloses clock()'s, which spins for the cycles.
    const long long start64 = clock64();
    const clock_t start = clock();
    while (clock() - start < cycles) {}
    out[0] = static_cast<long long>(clock() - start);
    out[1] = clock64() - start64;
}

long long processor_microseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

TEST(Clocks, KernelCodeCountsTheDevicesCyclesAndHostCodeProcessorTime)
{
    int rate_khz = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&rate_khz, cudaDevAttrClockRate, 0), cudaSuccess);
    const long long cycles = rate_khz;  // a millisecond
    long long* out = nullptr;
    ASSERT_EQ(cudaMallocManaged(&out, 2 * sizeof(long long)), cudaSuccess);
    const long long cpu_before = processor_microseconds();
    ASSERT_EQ(qorcurt::launch(clocks_kf, dim3(1), dim3(1), cycles, out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const long long cpu_spent = processor_microseconds() - cpu_before;
    // Processor time in microseconds would count about a thousandth of the cycles.
    EXPECT_GE(out[0], cycles);
    EXPECT_GE(out[1], out[0]);
    // The host's clock() is the C standard's processor time in CLOCKS_PER_SEC.
    // The process's time sums its threads' and may step back a little on a
    // loaded machine; a cycle count would be orders of magnitude off.
    const long long slack_us = 10000;
    const long long host_us = static_cast<long long>(clock()) * 1000000 / CLOCKS_PER_SEC;
    EXPECT_GE(host_us, cpu_before + cpu_spent - slack_us);
    EXPECT_LE(host_us, processor_microseconds() + slack_us);
    ASSERT_EQ(cudaFree(out), cudaSuccess);
}

__global__ void timer_kf(unsigned long long* out)
{
    const long long start64 = clock64();
    out[0] = qorcurt::detail::global_timer_ns();
    __nanosleep(200000);
    out[1] = qorcurt::detail::global_timer_ns();
    out[2] = static_cast<unsigned long long>(clock64() - start64);
}

// %globaltimer: nanoseconds of the wall clock, advancing by at least a sleep,
// within clock64()'s enclosing interval at one cycle a nanosecond.
TEST(Clocks, TheGlobalTimerIsTheWallClockAndAdvancesWithSleeps)
{
    unsigned long long* out = nullptr;
    ASSERT_EQ(cudaMallocManaged(&out, 3 * sizeof(unsigned long long)), cudaSuccess);
    const auto wall = [] {
        return static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const unsigned long long wall_before = wall();
    ASSERT_EQ(qorcurt::launch(timer_kf, dim3(1), dim3(1), out), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    constexpr unsigned long long minute_ns = 60'000'000'000ULL;
    EXPECT_LT(out[0] > wall_before ? out[0] - wall_before : wall_before - out[0], minute_ns);
    EXPECT_GE(out[1] - out[0], 200000u);
    EXPECT_GE(out[2], out[1] - out[0]);
    ASSERT_EQ(cudaFree(out), cudaSuccess);
}

}  // namespace
