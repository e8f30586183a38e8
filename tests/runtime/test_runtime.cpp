// The CPU runtime's own behaviour: what a GPU program relies on, and the
// checks it offers to tests.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because blocks may run on several workers at once.
std::atomic<int> thread_runs{0};

__global__ void count_kf() { ++thread_runs; }

__global__ void index_kf(int* out)
{
    // Indices are flattened with x running fastest. In a grid of (3, 2, 2), block (1, 1, 0) is
    // number 1 + 3 * 1 = 4. Adding instead of storing makes a thread that ran twice visible.
    const unsigned bx = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned tx = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    out[bx * blockDim.x * blockDim.y * blockDim.z + tx] += 1;
}

// The shared position is advanced without an atomic, so the log only means something when one
// worker runs the threads in turn.
__global__ void order_kf(int* log, int* next) { log[(*next)++] = blockIdx.x * blockDim.x + threadIdx.x; }

__global__ void write_kf(float* p, float v) { *p = v; }

// Never reads through the pointer, so it can be launched with an address that must not be
// dereferenced.
__global__ void ignore_kf(const float*) {}

__global__ void modify_param_kf(int x, int* out)
{
    x += static_cast<int>(threadIdx.x);
    out[threadIdx.x] = x;
}

TEST(Errors, HaveTheToolkitsCodesAndTexts)
{
    EXPECT_EQ(cudaErrorInvalidValue, 1);
    EXPECT_EQ(cudaErrorMemoryAllocation, 2);
    EXPECT_EQ(cudaErrorInvalidConfiguration, 9);
    EXPECT_EQ(cudaErrorInvalidDevice, 101);
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
}

TEST(Errors, LastErrorIsPerThreadAndClearedByGet)
{
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1234)), cudaErrorInvalidValue);
    // Starts as a failure so that the success expected below must have come from the new thread,
    // which does not see the error of this one.
    cudaError_t other = cudaErrorLaunchFailure;
    std::thread([&] { other = cudaPeekAtLastError(); }).join();
    EXPECT_EQ(other, cudaSuccess);
    // Peeking leaves the error in place; the first get returns and clears it, and the second finds
    // none.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Launch, RefusedConfigurationsRunNothing)
{
    struct config_case {
        dim3 grid;
        dim3 block;
    };
    // Beside the zero extents, each row breaks one limit: 1025 threads in x, 32 * 32 * 2 = 2048
    // threads in all although each extent is allowed, 65 in z, and a grid of 65536 in y, one more
    // than allowed.
    const config_case refused[] = {
        {dim3(0), dim3(32)},       {dim3(4), dim3(0)},        {dim3(1), dim3(1025)},    {dim3(1), dim3(32, 32, 2)},
        {dim3(1), dim3(1, 1, 65)}, {dim3(1, 65536), dim3(1)}, {dim3(1, 1, 0), dim3(1)},
    };
    for (const config_case& c : refused) {
        thread_runs = 0;
        // The launch count must not move either: a refused launch leaves no record.
        const unsigned long long before = qorcurt::last_launch().count;
        qorcurt::launch(count_kf, c.grid, c.block);
        EXPECT_EQ(thread_runs, 0);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(qorcurt::last_launch().count, before);
    }
    thread_runs = 0;
    // 1024 threads is the largest block allowed. The launch also shows that the refusals before it
    // do not stick to the device.
    qorcurt::launch(count_kf, dim3(2), dim3(1024));
    EXPECT_EQ(thread_runs, 2048);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Launch, EveryThreadOfAThreeDimensionalGridRunsOnce)
{
    const dim3 grid(3, 2, 2), block(4, 2, 3);
    const std::size_t n = 12 * 24;
    doriduz_test::device_vector<int> counts(n, 0);
    // Both runs add to the same slots, so each ends at 2. Every thread has its own slot, which
    // keeps the plain addition correct with 4 workers.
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
    // The log starts at -1, which no thread writes, and the single counter at 0.
    doriduz_test::device_vector<int> log(64, -1), next(1, 0);
    qorcurt::launch(order_kf, dim3(8), dim3(8), log.get(), next.get());
    qorcurt::set_worker_count(previous);
    const std::vector<int> order = log.to_host();
    // Each entry is block * 8 + thread, so an ordered run leaves the numbers 0 to 63 in their
    // places.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(order[i], i);
}

TEST(Launch, EachThreadGetsItsOwnCopyOfTheParameters)
{
    doriduz_test::device_vector<int> out(8, 0);
    // If the threads shared x, their additions would pile up and the slots would read 100, 101,
    // 103 and so on.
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
        // The assertion returns from the lambda only, so a thread whose launch fails stops
        // launching and the totals below come out short.
        for (int i = 0; i < launches_each; ++i)
            ASSERT_EQ(qorcurt::launch(count_block_kf, dim3(counted_blocks), dim3(block_threads)), cudaSuccess);
    };
    const int previous = qorcurt::worker_count();
    for (int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        qorcurt::set_worker_count(workers);
        std::fill(std::begin(block_counts), std::end(block_counts), 0);
        // The launch count covers the whole process, so only the difference from here on is
        // compared.
        const unsigned long long before = qorcurt::last_launch().count;
        // Alone at first, then with the others taking the lock from it.
        launch_many();
        std::vector<std::thread> others;
        for (int t = 0; t < other_threads; ++t) others.emplace_back(launch_many);
        launch_many();
        for (std::thread& t : others) t.join();
        // This thread launches twice and the three others once: 1000 * 5 = 5000 grids. Each grid
        // adds 32 to every slot, which makes 160000.
        constexpr long long launches = launches_each * (other_threads + 2);
        EXPECT_EQ(qorcurt::last_launch().count - before, static_cast<unsigned long long>(launches));
        for (long long c : block_counts) EXPECT_EQ(c, launches * block_threads);
    }
    qorcurt::set_worker_count(previous);
}

// A forked child inherits the lock's bias to the forking thread but none of
// the process's other threads: a new thread of the child revokes the bias and
// launches. One block, so that the grid runs on the launching thread.
TEST(Launch, AForkedChildLaunchesFromANewThread)
{
    // Repeated launches from one thread give the lock the chance to become biased to it before the
    // fork.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(qorcurt::launch(count_block_kf, dim3(1), dim3(1)), cudaSuccess);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Holds a failure until the thread stores its result, so a launch that never reported
        // cannot pass as a success.
        cudaError_t result = cudaErrorNotSupported;
        std::thread([&] { result = qorcurt::launch(count_block_kf, dim3(1), dim3(1)); }).join();
        // _exit ends the child without running the exit handlers or the rest of the test program
        // it inherited from the parent.
        _exit(result == cudaSuccess ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so both conditions are needed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(Memory, NewAllocationsArePoisonedAndFreesAreChecked)
{
    float* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 3 * sizeof(float)), cudaSuccess);
    // The total covers the whole device, so this holds only if earlier tests freed what they
    // allocated.
    EXPECT_EQ(qorcurt::live_bytes(), 12u);
    float host[3];
    ASSERT_EQ(cudaMemcpy(host, p, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
    // The fill pattern of new memory reads as NaN, so a float used before it is written spoils the
    // results that depend on it.
    for (float v : host) EXPECT_TRUE(std::isnan(v));
    // An address inside an allocation is refused and frees nothing, which is why freeing p itself
    // still works next. A second free of p is an error, a free of null is not.
    EXPECT_EQ(cudaFree(p + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 4), cudaErrorInvalidValue);
    // Points somewhere at first, so the null expected after an allocation of 0 bytes must have
    // been written by the call.
    void* empty = &host;
    EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
    EXPECT_EQ(empty, nullptr);
    cudaGetLastError();
}

TEST(Memory, AllocationsBeyondTheDevicesCapacityFail)
{
    qorcurt::set_device_memory(1 << 20);
    void* p = nullptr;
    // One byte over the capacity fails, the exact capacity succeeds, and then not even a single
    // byte is left.
    EXPECT_EQ(cudaMalloc(&p, (1 << 20) + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p, 1), cudaErrorMemoryAllocation);
    cudaFree(p);
    // The capacity is a setting of the process, so it is raised again for the tests that follow.
    qorcurt::set_device_memory(8ULL << 30);
    cudaGetLastError();
}

TEST(Memory, CopiesMustStayInsideOneAllocationAndOutsideForTheHostSide)
{
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 16), cudaSuccess);
    // Twice the size of a device allocation, so the 32-byte copy below can only be refused for
    // running past a.
    char host[32] = {};
    struct copy_case {
        void* dst;
        const void* src;
        std::size_t n;
        cudaMemcpyKind kind;
        cudaError_t result;
    };
    // Offset and size count together: a + 8 takes 8 bytes but not 9. Copying from b as host to
    // device fails because b is device memory. Null pointers are an error for 4 bytes and none for
    // 0.
    const copy_case cases[] = {
        {a, host, 16, cudaMemcpyHostToDevice, cudaSuccess},
        {a + 8, host, 8, cudaMemcpyHostToDevice, cudaSuccess},
        {a + 8, host, 9, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {a, host, 32, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {a, b, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {host, a, 16, cudaMemcpyDeviceToHost, cudaSuccess},
        {host, a - 1, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {b, a, 16, cudaMemcpyDeviceToDevice, cudaSuccess},
        {host, host + 16, 16, cudaMemcpyHostToHost, cudaSuccess},
        {host, a, 4, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
        {nullptr, host, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {nullptr, nullptr, 0, cudaMemcpyHostToDevice, cudaSuccess},
    };
    for (const copy_case& c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.n, c.kind), c.result);
        // Also clears the error, so a row that should succeed is not judged by the failure before
        // it.
        EXPECT_EQ(cudaGetLastError(), c.result);
    }
    EXPECT_EQ(cudaMemset(a, 0, 16), cudaSuccess);
    EXPECT_EQ(cudaMemset(a + 1, 0, 16), cudaErrorInvalidValue);
    cudaGetLastError();
    cudaFree(a);
    cudaFree(b);
}

TEST(FaultInjection, TheNthNextCallFailsWithTheGivenCode)
{
    void* p[3] = {};
    // Counts the calls from here: two succeed and the third fails. The failed call leaves nothing
    // allocated, and the one after it succeeds because the failure happens once.
    qorcurt::fail_nth_malloc(3);
    EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[2], 8), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(qorcurt::live_allocations(), 2u);
    EXPECT_EQ(cudaMalloc(&p[2], 8), cudaSuccess);
    char host[8] = {};
    qorcurt::fail_nth_memcpy(1, cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemcpy(p[0], host, 8, cudaMemcpyHostToDevice), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemcpy(p[0], host, 8, cudaMemcpyHostToDevice), cudaSuccess);
    qorcurt::fail_nth_malloc(1);
    // Passing 0 cancels the failure just ordered, so the next allocation goes through.
    qorcurt::fail_nth_malloc(0);
    void* q = nullptr;
    EXPECT_EQ(cudaMalloc(&q, 8), cudaSuccess);
    for (void* x : {p[0], p[1], p[2], q}) cudaFree(x);
    cudaGetLastError();
}

TEST(Devices, SimulatedDevicesKeepTheirOwnMemoryAndCurrentDevicePerThread)
{
    ASSERT_EQ(qorcurt::set_device_count(3), cudaSuccess);
    int count = 0;
    cudaGetDeviceCount(&count);
    EXPECT_EQ(count, 3);
    // Selects the device for this thread only. The allocation below is charged to device 2, while
    // a new thread starts on device 0.
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    EXPECT_EQ(qorcurt::live_allocations(2), 1u);
    EXPECT_EQ(qorcurt::live_bytes(2), 64u);
    int other_thread_device = -1;
    std::thread([&] { cudaGetDevice(&other_thread_device); }).join();
    EXPECT_EQ(other_thread_device, 0);
    EXPECT_EQ(qorcurt::set_device_count(1), cudaErrorInvalidValue);  // device 2 still holds memory
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    // The refused device 3 must not have replaced the current one.
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 2);
    cudaFree(p);
    // The memory is freed and device 0 selected before the count shrinks, so that device 2 is
    // neither in use nor current when it goes away.
    cudaSetDevice(0);
    EXPECT_EQ(qorcurt::set_device_count(1), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    cudaGetLastError();
}

TEST(StrictMode, KernelsAndCopiesReachDeviceMemoryButHostCodeFaults)
{
    // The threadsafe style starts the test program anew for each death test instead of continuing
    // in a forked copy, which would lack the other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(qorcurt::strict_mode());
    float* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, sizeof(float)), cudaSuccess);
    qorcurt::launch(write_kf, dim3(1), dim3(1), p, 7.0f);
    float v = 0;
    ASSERT_EQ(cudaMemcpy(&v, p, sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(v, 7.0f);
    // These statements run in a child process, so v here still holds the 7 it was given above.
    EXPECT_DEATH({ *p = 1.0f; }, "");
    EXPECT_DEATH({ v = *p; }, "");
    qorcurt::launch(ignore_kf, dim3(1), dim3(1), p + 1);  // one past the end is still device memory
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The reverse case: a kernel given the address of a host variable is stopped before it writes,
    // and the launch reports an illegal address.
    qorcurt::launch(write_kf, dim3(1), dim3(1), &v, 1.0f);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(v, 7.0f);
    cudaFree(p);
    cudaDeviceReset();  // the refused launch's error sticks until then
}

TEST(StrictMode, CanBeSwitchedOffForCodeThatSharesHostPointers)
{
    // The mode holds for the whole process, so it is switched back on right after the launch,
    // before the results are checked.
    qorcurt::set_strict_mode(false);
    float v = 0;
    qorcurt::launch(write_kf, dim3(1), dim3(1), &v, 3.0f);
    qorcurt::set_strict_mode(true);
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
