// Cooperative launches: every block of the grid resident at once, grid.sync()
// a barrier of the whole grid, the grid a GPU could not hold refused, and
// grid.sync() outside such a launch a failure with a line, never a hang.
#include "support.hpp"

#include <cooperative_groups.h>
#include <qorcurt/checks.hpp>

#include <numeric>
#include <string>
#include <vector>

namespace cg = cooperative_groups;

namespace {

// Phase 1: each block's sum of its elements; phase 2, after the grid's
// barrier: thread 0 of the grid adds the blocks' sums.
__global__ void two_phase_sum_kf(const int* in, int* partial, int* out)
{
    __shared__ int block_sum;
    const cg::grid_group grid = cg::this_grid();
    if (threadIdx.x == 0) block_sum = 0;
    __syncthreads();
    atomicAdd(&block_sum, in[grid.thread_rank()]);
    __syncthreads();
    if (threadIdx.x == 0) partial[grid.block_rank()] = block_sum;
    grid.sync();
    if (grid.thread_rank() == 0) {
        int total = 0;
        for (unsigned long long b = 0; b < grid.num_blocks(); ++b) total += partial[b];
        *out = total;
    }
}

// Each round one thread counts; after the barrier every thread must see the
// count of that round, and before the next count every thread has looked.
__global__ void rounds_kf(int* count, int* wrong, int rounds)
{
    const cg::grid_group grid = cg::this_grid();
    for (int r = 1; r <= rounds; ++r) {
        if (grid.thread_rank() == grid.num_threads() - 1) *count = r;
        grid.sync();
        if (*count != r) atomicAdd(wrong, 1);
        grid.sync();
    }
}

// Every thread writes its rank, then reads its neighbour's after the
// barrier; the group's figures in a grid of three dimensions.
__global__ void neighbours_kf(unsigned long long* slots, int* wrong)
{
    const cg::grid_group grid = cg::this_grid();
    const unsigned long long n = grid.num_threads();
    const unsigned long long rank = grid.thread_rank();
    slots[rank] = rank;
    grid.sync();
    const bool figures = grid.is_valid() && n == grid.size() && grid.num_blocks() == 8 && grid.dim_blocks().z == 2 &&
                         grid.block_index().y == blockIdx.y;
    if (slots[(rank + 1) % n] != (rank + 1) % n || !figures) atomicAdd(wrong, 1);
}

__global__ void validity_kf(int* valid) { *valid = cg::this_grid().is_valid() ? 1 : 0; }

__global__ void sync_kf() { cg::this_grid().sync(); }

// Block 1 stops at a trap while the others wait at the grid's barrier.
__global__ void trap_in_block_one_kf()
{
    if (blockIdx.x == 1) __trap();
    cg::this_grid().sync();
}

int resident_grid(void (*kernel)(), int block_threads, std::size_t shared_bytes)
{
    int per_multiprocessor = 0;
    int multiprocessors = 0;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_multiprocessor, kernel, block_threads, shared_bytes),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    return per_multiprocessor * multiprocessors;
}

TEST(Cooperative, GridSyncIsABarrierOfTheWholeGrid)
{
    int supported = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&supported, cudaDevAttrCooperativeLaunch, 0), cudaSuccess);
    EXPECT_EQ(supported, 1);
    for (int workers : {1, 3}) {
        qorcurt::set_worker_count(workers);
        SCOPED_TRACE(std::to_string(workers) + " workers");
        {
            const int blocks = 6;
            const int threads = 32;
            std::vector<int> values(blocks * threads);
            std::iota(values.begin(), values.end(), -50);
            doriduz_test::device_vector<int> in(values);
            doriduz_test::device_vector<int> partial(blocks, 0);
            doriduz_test::device_vector<int> out(1, 0);
            const int* in_p = in.get();
            int* partial_p = partial.get();
            int* out_p = out.get();
            void* args[] = {&in_p, &partial_p, &out_p};
            ASSERT_EQ(cudaLaunchCooperativeKernel(two_phase_sum_kf, dim3(blocks), dim3(threads), args), cudaSuccess);
            EXPECT_EQ(out.to_host()[0], std::accumulate(values.begin(), values.end(), 0));
        }
        {
            doriduz_test::device_vector<int> count(1, 0);
            doriduz_test::device_vector<int> wrong(1, 0);
            cudaLaunchAttribute cooperative{};
            cooperative.id = cudaLaunchAttributeCooperative;
            cooperative.val.cooperative = 1;
            cudaLaunchConfig_t config{};
            config.gridDim = dim3(4);
            config.blockDim = dim3(16);
            config.attrs = &cooperative;
            config.numAttrs = 1;
            ASSERT_EQ(cudaLaunchKernelEx(&config, rounds_kf, count.get(), wrong.get(), 5), cudaSuccess);
            EXPECT_EQ(count.to_host()[0], 5);
            EXPECT_EQ(wrong.to_host()[0], 0);
        }
        {
            doriduz_test::device_vector<unsigned long long> slots(64, 0);
            doriduz_test::device_vector<int> wrong(1, 0);
            unsigned long long* slots_p = slots.get();
            int* wrong_p = wrong.get();
            void* args[] = {&slots_p, &wrong_p};
            // The form that names the kernel by address, as qorcurt-cc registers it.
            qorcurt::detail::register_kernel(neighbours_kf);
            ASSERT_EQ(cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(neighbours_kf), dim3(2, 2, 2),
                                                  dim3(4, 2, 1), args),
                      cudaSuccess);
            EXPECT_EQ(wrong.to_host()[0], 0);
        }
    }
    qorcurt::set_worker_count(0);
}

TEST(Cooperative, AGridAtTheOccupancyBoundRunsAndOneMoreBlockIsRefused)
{
    // Dynamic shared memory keeps the bound to a few blocks of one warp.
    qorcurt::set_worker_count(1);
    const std::size_t shared = 40 * 1024;
    const int bound = resident_grid(sync_kf, 32, shared);
    ASSERT_GT(bound, 1);
    EXPECT_EQ(cudaLaunchCooperativeKernel(sync_kf, dim3(bound), dim3(32), nullptr, shared), cudaSuccess);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cudaLaunchCooperativeKernel(sync_kf, dim3(bound + 1), dim3(32), nullptr, shared),
              cudaErrorCooperativeLaunchTooLarge);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        report.find("cooperative launch of kernel (anonymous namespace)::sync_kf(): " + std::to_string(bound + 1) +
                    " blocks, but " + std::to_string(bound) + " blocks of 32 threads"),
        std::string::npos)
        << report;
    EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
    qorcurt::set_worker_count(0);
}

TEST(Cooperative, OutsideACooperativeLaunchTheGridIsInvalidAndItsSyncFails)
{
    {
        doriduz_test::device_vector<int> valid(1, 7);
        ASSERT_EQ(qorcurt::launch(validity_kf, dim3(1), dim3(1), valid.get()), cudaSuccess);
        EXPECT_EQ(valid.to_host()[0], 0);
    }
    const struct {
        const char* name;
        cudaError_t (*launch)();
        std::string line;
    } cases[] = {
        {"grid.sync() in an ordinary launch", [] { return qorcurt::launch(sync_kf, dim3(2), dim3(8)); },
         "grid.sync() in a launch that is not cooperative"},
        {"a block that traps while the others wait",
         [] { return cudaLaunchCooperativeKernel(trap_in_block_one_kf, dim3(3), dim3(4), nullptr); },
         "__trap() in kernel (anonymous namespace)::trap_in_block_one_kf(), block (1, 0, 0)"},
    };
    for (const auto& c : cases) {
        if (DORIDUZ_TEST_UNDER_TSAN && std::string(c.name).find("trap") != std::string::npos) continue;
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_NE(c.launch(), cudaSuccess);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        cudaGetLastError();
        cudaDeviceReset();
    }
}

}  // namespace
