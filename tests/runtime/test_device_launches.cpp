// Launches from kernel code: children run after their parent grid and before
// its launch returns, tail launches after the children; the nesting and
// pending-launch limits; kernel code's errors stay its own.
#include "support.hpp"

#include <algorithm>
#include <vector>

namespace {

__global__ void record_kf(int* log, int* next, int value) { log[atomicAdd(next, 1)] = value; }

// Each block's first thread launches a child that logs the block; the tail
// launch logs -1. Parent threads log nothing, so the order is the children's.
__global__ void parent_kf(int* log, int* next, int* parents_done)
{
    atomicAdd(parents_done, 1);
    if (threadIdx.x != 0) return;
    qorcurt::launch_on(nullptr, record_kf, dim3(1), dim3(1), 0, log, next, static_cast<int>(blockIdx.x));
    if (blockIdx.x == 0) qorcurt::launch_on(cudaStreamTailLaunch, record_kf, dim3(1), dim3(1), 0, log, next, -1);
}

__global__ void seen_done_kf(const int* parents_done, int* seen) { *seen = *parents_done; }

__global__ void parent_then_check_kf(int* parents_done, int* seen)
{
    atomicAdd(parents_done, 1);
    if (threadIdx.x == 0 && blockIdx.x == 0)
        qorcurt::launch_on(nullptr, seen_done_kf, dim3(1), dim3(1), 0, static_cast<const int*>(parents_done), seen);
}

TEST(DeviceLaunches, ChildrenRunAfterTheirParentGridAndTailLaunchesLast)
{
    doriduz_test::device_vector<int> log(8), next(1), done(1), seen(1);
    ASSERT_EQ(cudaMemset(next.get(), 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(done.get(), 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(parent_kf, dim3(4), dim3(64), log.get(), next.get(), done.get()), cudaSuccess);
    // The children in the order their blocks launched them (any, with
    // several workers), the tail launch after them all.
    std::vector<int> order = log.to_host();
    EXPECT_EQ(next.to_host()[0], 5);
    EXPECT_EQ(order[4], -1);
    std::sort(order.begin(), order.begin() + 4);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 4), (std::vector<int>{0, 1, 2, 3}));

    ASSERT_EQ(cudaMemset(done.get(), 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(parent_then_check_kf, dim3(8), dim3(32), done.get(), seen.get()), cudaSuccess);
    EXPECT_EQ(seen.to_host()[0], 8 * 32);  // every parent thread finished first
}

// Launches itself one level deeper until a launch fails; records each
// level's outcome.
__global__ void nest_kf(int depth, int* outcome)
{
    const cudaError_t e = qorcurt::launch_on(nullptr, nest_kf, dim3(1), dim3(1), 0, depth + 1, outcome);
    outcome[depth] = e;
    if (e != cudaSuccess) outcome[depth] = cudaGetLastError();
}

__global__ void empty_kf() {}

__global__ void many_children_kf(int count, int* refused)
{
    for (int i = 0; i < count; ++i)
        if (qorcurt::launch_on(nullptr, empty_kf, dim3(1), dim3(1), 0) != cudaSuccess) {
            *refused = cudaGetLastError();
            return;
        }
}

__global__ void device_calls_kf(int* results)
{
    cudaStream_t s;
    results[0] = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
    results[1] = qorcurt::launch_on(s, empty_kf, dim3(1), dim3(1), 0);
    results[2] = cudaStreamDestroy(s);
    results[3] = cudaStreamCreateWithFlags(&s, cudaStreamDefault);
    results[4] = cudaGetLastError();
    results[5] = cudaDeviceSynchronize();
}

TEST(DeviceLaunches, LimitsAndDeviceSideCallsGiveTheDocumentedCodes)
{
    doriduz_test::device_vector<int> outcome(32);
    ASSERT_EQ(cudaMemset(outcome.get(), 0xff, 32 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(nest_kf, dim3(1), dim3(1), 0, outcome.get()), cudaSuccess);
    const std::vector<int> levels = outcome.to_host();
    for (int d = 0; d < 23; ++d) EXPECT_EQ(levels[d], cudaSuccess) << "depth " << d;
    EXPECT_EQ(levels[23], cudaErrorLaunchMaxDepthExceeded);  // 24 levels in all
    EXPECT_EQ(levels[24], -1);

    doriduz_test::device_vector<int> refused(1);
    ASSERT_EQ(cudaMemset(refused.get(), 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(many_children_kf, dim3(1), dim3(1), 2048, refused.get()), cudaSuccess);
    EXPECT_EQ(refused.to_host()[0], cudaSuccess);
    ASSERT_EQ(qorcurt::launch(many_children_kf, dim3(1), dim3(1), 2049, refused.get()), cudaSuccess);
    EXPECT_EQ(refused.to_host()[0], cudaErrorLaunchPendingCountExceeded);

    doriduz_test::device_vector<int> results(6);
    ASSERT_EQ(qorcurt::launch(device_calls_kf, dim3(1), dim3(1), results.get()), cudaSuccess);
    EXPECT_EQ(results.to_host(), (std::vector<int>{cudaSuccess, cudaSuccess, cudaSuccess, cudaErrorInvalidValue,
                                                   cudaErrorInvalidValue, cudaErrorNotSupported}));
    // What kernel code's calls left is not the host's.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

__global__ void trap_kf() { __trap(); }

__global__ void trapping_child_kf() { qorcurt::launch_on(nullptr, trap_kf, dim3(1), dim3(1), 0); }

TEST(DeviceLaunches, AChildsFailureIsItsParentLaunchsError)
{
    testing::internal::CaptureStderr();
    const cudaError_t e = qorcurt::launch(trapping_child_kf, dim3(1), dim3(1));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, cudaErrorLaunchFailure);
    EXPECT_NE(report.find("trap_kf"), std::string::npos) << report;
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
}

}  // namespace
