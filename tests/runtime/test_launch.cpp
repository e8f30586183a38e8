// Launches on the CPU runtime: which configurations run, every thread once,
// the order one worker keeps, and launches from several host threads and from
// a forked child.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> thread_runs{0};

__global__ void count_kf() { ++thread_runs; }

__global__ void index_kf(int* out)
{
    const unsigned bx = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned tx = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    out[bx * blockDim.x * blockDim.y * blockDim.z + tx] += 1;
}

__global__ void order_kf(int* log, int* next) { log[(*next)++] = blockIdx.x * blockDim.x + threadIdx.x; }

__global__ void modify_param_kf(int x, int* out)
{
    x += static_cast<int>(threadIdx.x);
    out[threadIdx.x] = x;
}

TEST(Launch, RefusedConfigurationsRunNothing)
{
    struct config_case {
        dim3 grid;
        dim3 block;
    };
    const config_case refused[] = {
        {dim3(0), dim3(32)},       {dim3(4), dim3(0)},        {dim3(1), dim3(1025)},    {dim3(1), dim3(32, 32, 2)},
        {dim3(1), dim3(1, 1, 65)}, {dim3(1, 65536), dim3(1)}, {dim3(1, 1, 0), dim3(1)},
    };
    for (const config_case& c : refused) {
        thread_runs = 0;
        const unsigned long long before = qorcurt::last_launch().count;
        qorcurt::launch(count_kf, c.grid, c.block);
        EXPECT_EQ(thread_runs, 0);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(qorcurt::last_launch().count, before);
    }
    thread_runs = 0;
    qorcurt::launch(count_kf, dim3(2), dim3(1024));
    EXPECT_EQ(thread_runs, 2048);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Launch, EveryThreadOfAThreeDimensionalGridRunsOnce)
{
    const dim3 grid(3, 2, 2), block(4, 2, 3);
    const std::size_t n = 12 * 24;
    doriduz_test::device_vector<int> counts(n, 0);
    for (int workers : {1, 4}) {
        qorcurt::set_worker_count(workers);
        qorcurt::launch(index_kf, grid, block, counts.get());
    }
    qorcurt::set_worker_count(0);
    for (int c : counts.to_host()) EXPECT_EQ(c, 2);
    const qorcurt::launch_record last = qorcurt::last_launch();
    EXPECT_EQ(last.grid.y, 2u);
    EXPECT_EQ(last.block.z, 3u);
}

TEST(Launch, OneWorkerRunsBlocksAndThreadsInOrder)
{
    const int previous = qorcurt::worker_count();
    qorcurt::set_worker_count(1);
    doriduz_test::device_vector<int> log(64, -1), next(1, 0);
    qorcurt::launch(order_kf, dim3(8), dim3(8), log.get(), next.get());
    qorcurt::set_worker_count(previous);
    const std::vector<int> order = log.to_host();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(order[i], i);
}

TEST(Launch, EachThreadGetsItsOwnCopyOfTheParameters)
{
    doriduz_test::device_vector<int> out(8, 0);
    qorcurt::launch(modify_param_kf, dim3(1), dim3(8), 100, out.get());
    const std::vector<int> v = out.to_host();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v[i], 100 + i);
}

// Plain additions, one slot per block: they lose counts if two grids ever
// run at once, and ThreadSanitizer sees the race.
constexpr unsigned int counted_blocks = 8;
long long block_counts[counted_blocks];

__global__ void count_block_kf() { block_counts[blockIdx.x] += 1; }

TEST(Launch, HostThreadsLaunchingAtOnceRunOneGridAtATime)
{
    constexpr int launches_each = 1000;
    constexpr int other_threads = 3;
    constexpr unsigned int block_threads = 32;
    const auto launch_many = [] {
        for (int i = 0; i < launches_each; ++i)
            ASSERT_EQ(qorcurt::launch(count_block_kf, dim3(counted_blocks), dim3(block_threads)), cudaSuccess);
    };
    const int previous = qorcurt::worker_count();
    for (int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        qorcurt::set_worker_count(workers);
        std::fill(std::begin(block_counts), std::end(block_counts), 0);
        const unsigned long long before = qorcurt::last_launch().count;
        // Alone at first, then with the others taking the lock from it.
        launch_many();
        std::vector<std::thread> others;
        for (int t = 0; t < other_threads; ++t) others.emplace_back(launch_many);
        launch_many();
        for (std::thread& t : others) t.join();
        constexpr long long launches = launches_each * (other_threads + 2);
        EXPECT_EQ(qorcurt::last_launch().count - before, static_cast<unsigned long long>(launches));
        for (long long c : block_counts) EXPECT_EQ(c, launches * block_threads);
    }
    qorcurt::set_worker_count(previous);
}

// A forked child inherits the lock's bias to the forking thread but none of
// the process's other threads: a new thread of the child revokes the bias and
// launches. One block, so that the grid runs on the launching thread.
// ThreadSanitizer refuses new threads in the child of a process with
// threads, and the launch watchdog is one.
#if !DORIDUZ_TEST_UNDER_TSAN
TEST(Launch, AForkedChildLaunchesFromANewThread)
{
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(qorcurt::launch(count_block_kf, dim3(1), dim3(1)), cudaSuccess);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        cudaError_t result = cudaErrorNotSupported;
        std::thread([&] { result = qorcurt::launch(count_block_kf, dim3(1), dim3(1)); }).join();
        _exit(result == cudaSuccess ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

std::atomic<int> fork_stage{0};

__global__ void wait_for_fork_kf()
{
    fork_stage = 1;
    while (fork_stage != 2) std::this_thread::yield();
}

// A fork while another thread is inside a launch: the child's lock is not
// held by that thread, which the child does not have.
TEST(Launch, AChildForkedDuringAnotherThreadsLaunchLaunches)
{
    fork_stage = 0;
    std::thread launching([] { EXPECT_EQ(qorcurt::launch(wait_for_fork_kf, dim3(1), dim3(1)), cudaSuccess); });
    while (fork_stage != 1) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);  // a child that hangs ends, and fails the test
        std::_Exit(qorcurt::launch(count_block_kf, dim3(1), dim3(1)) == cudaSuccess ? 0 : 1);
    }
    fork_stage = 2;
    launching.join();
    ASSERT_NE(child, -1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
#endif

}  // namespace
