// The fibers that run a block's threads once one waits: kept per CPU thread
// and reused by blocks of other shapes and launches, on one worker and on
// several, and the converge that cooperative groups build on.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <string>
#include <vector>

namespace {

// Each thread passes its index round the block twice, through a barrier and
// through a shuffle, so that a fiber that ran a thread of an earlier block
// with a stale index or state gives a wrong value.
__global__ void pass_round_kf(int* out)
{
    __shared__ int ring[1024];
    const unsigned int n = blockDim.x * blockDim.y * blockDim.z;
    const unsigned int t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    ring[t] = static_cast<int>(t);
    __syncthreads();
    const int next = ring[(t + 1) % n];
    __syncthreads();
    ring[t] = next;
    __syncthreads();
    const unsigned int lanes = n - t / 32 * 32 < 32 ? n - t / 32 * 32 : 32;
    const unsigned int mask = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1u;
    const int from_lane = __shfl_down_sync(mask, static_cast<int>(t), 1);
    out[blockIdx.x * n + t] = ring[(t + 1) % n] * 4096 + from_lane;
}

TEST(Fibers, AreReusedByBlocksOfEveryShapeOnOneWorkerAndOnSeveral)
{
    const int previous = qorcurt::worker_count();
    const dim3 shapes[] = {dim3(1024), dim3(33), dim3(8, 4, 2), dim3(2)};
    constexpr unsigned int blocks = 2;
    for (const int workers : {1, 3}) {
        qorcurt::set_worker_count(workers);
        for (int round = 0; round < 2; ++round)
            for (const dim3& shape : shapes) {
                const unsigned int n = shape.x * shape.y * shape.z;
                doriduz_test::device_vector<int> out(blocks * n, -1);
                ASSERT_EQ(qorcurt::launch(pass_round_kf, dim3(blocks), shape, out.get()), cudaSuccess);
                std::vector<int> expected(blocks * n);
                for (unsigned int b = 0; b < blocks; ++b)
                    for (unsigned int t = 0; t < n; ++t) {
                        const unsigned int below = t % 32 + 1 < 32 && t + 1 < n ? t + 1 : t;
                        expected[b * n + t] = static_cast<int>((t + 2) % n * 4096 + below);
                    }
                EXPECT_EQ(out.to_host(), expected) << workers << " workers, " << n << " threads";
            }
    }
    qorcurt::set_worker_count(previous);
}

int converge_site_a;
int converge_site_b;

// Odd and even lanes converge at sites of their own; lanes of the last warp
// also wait at a barrier for the others, which converge first.
__global__ void converge_kf(unsigned int* out)
{
    const unsigned int t = threadIdx.x;
    if (t >= 64) __syncthreads();
    const void* site = t % 2 != 0 ? &converge_site_a : &converge_site_b;
    out[t] = t < 64 ? qorcurt::detail::converge(site) : 0u;
    if (t < 64) __syncthreads();
}

TEST(Fibers, ConvergeGivesTheLanesParkedAtTheSameSite)
{
    doriduz_test::device_vector<unsigned int> out(96, 1);
    ASSERT_EQ(qorcurt::launch(converge_kf, dim3(1), dim3(96), out.get()), cudaSuccess);
    std::vector<unsigned int> expected(96, 0u);
    for (unsigned int t = 0; t < 64; ++t) expected[t] = t % 2 != 0 ? 0xaaaaaaaau : 0x55555555u;
    EXPECT_EQ(out.to_host(), expected);
    doriduz_test::device_vector<unsigned int> alone(1, 0);
    ASSERT_EQ(qorcurt::launch(converge_kf, dim3(1), dim3(1), alone.get()), cudaSuccess);
    EXPECT_EQ(alone.to_host(), std::vector<unsigned int>{1u});
}

bool flag_is_set(const void* flag) { return *static_cast<const volatile int*>(flag) != 0; }

// Thread 0 waits for a flag that thread 33 sets without a barrier; with
// never_set nobody sets it.
__global__ void wait_for_flag_kf(int* flag, int never_set, int* out)
{
    if (threadIdx.x == 0) {
        qorcurt::detail::wait_until("the flag", flag_is_set, flag);
        out[0] = *flag;
    } else if (threadIdx.x == 33 && never_set == 0) {
        *flag = 7;
    }
}

TEST(Fibers, AWaitGoesOnOnceAnotherThreadMakesItsConditionTrueAndFailsWhenNoneCan)
{
    for (const int never_set : {0, 1}) {
        {
            doriduz_test::device_vector<int> flag(1, 0);
            doriduz_test::device_vector<int> out(1, 0);
            testing::internal::CaptureStderr();
            const cudaError_t result =
                qorcurt::launch(wait_for_flag_kf, dim3(1), dim3(64), flag.get(), never_set, out.get());
            const std::string report = testing::internal::GetCapturedStderr();
            if (never_set == 0) {
                EXPECT_EQ(result, cudaSuccess);
                EXPECT_EQ(out.to_host(), std::vector<int>{7});
                continue;
            }
            EXPECT_EQ(result, cudaErrorLaunchFailure);
            EXPECT_NE(report.find("threads 0 wait at the flag; threads 1-63 exited"), std::string::npos) << report;
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        }
        cudaDeviceReset();  // a launch failure sticks until then
    }
}

}  // namespace
