// Kernels that cannot run as written: the CPU runtime reports them as launch
// failures naming the kernel, the block and the threads, and never hangs.
#include "support.hpp"

#include <cooperative_groups.h>
#include <qorcurt/checks.hpp>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace cg = cooperative_groups;

namespace {

// Launches kernels that break a rule or ask for too much, and checks both the error code and the
// text captured from stderr. The tests share process-wide state: the worker count, the last error
// and the counters the kernels write. A failure that sticks to the device has to be cleared with
// cudaDeviceReset before a later launch can succeed, and a test that changes the worker count sets
// it to 0 at its end. Healthy kernels run after the failures to show that the runtime still works.
__global__ void half_barrier_kf()
{
    if (threadIdx.x < 32) __syncthreads();
}

// The mirror image of half_barrier_kf: here the low threads leave and the high ones wait.
__global__ void late_barrier_kf()
{
    if (threadIdx.x >= 32) __syncthreads();
}

__global__ void half_shuffle_kf(int* out)
{
    int v = static_cast<int>(threadIdx.x);
    // The mask names all 32 lanes, but lanes 16-31 skip the call and exit, so the lanes that wait
    // can never be served.
    if (threadIdx.x < 16) v = __shfl_sync(0xffffffffu, v, 0);
    out[threadIdx.x] = v;
}

__global__ void shuffle_against_barrier_kf(int* out)
{
    int v = static_cast<int>(threadIdx.x);
    // A deadlock with no thread gone: lane 0 of each warp waits for the whole block, while the
    // other lanes of its warp wait for lane 0.
    if (threadIdx.x % 32 == 0)
        __syncthreads();
    else
        v = __shfl_down_sync(0xffffffffu, v, 1);
    out[threadIdx.x] = v;
}

__global__ void lane_outside_its_mask_kf()
{
    // Mask 0x1 holds lane 0 only, and the caller is lane 1.
    if (threadIdx.x == 1) __syncwarp(0x1u);
}

__global__ void odd_tile_kf()
{
    const cg::thread_group t = cg::tiled_partition(cg::this_thread_block(), 3);
    t.sync();
}

struct broken_case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and receive the buffer as an
    // argument; kernels without output ignore it.
    void (*launch)(int* scratch);
    std::vector<std::string> message;  // fragments of the stderr report
};

TEST(LaunchFailures, AreReportedWithKernelBlockAndThreads)
{
    // The block sizes fix the numbers in the fragments. A block of 64 threads has two warps of 32,
    // so lane 0 of each is thread 0 and thread 32, and the report on warp 1 counts its lanes from
    // 0 again.
    const broken_case cases[] = {
        {"barrier reached by half the block",
         [](int*) { qorcurt::launch(half_barrier_kf, dim3(2), dim3(64)); },
         {"kernel (anonymous namespace)::half_barrier_kf()", "block (0, 0, 0)", "threads 0-31 wait at __syncthreads",
          "threads 32-63 exited"}},
        {"barrier after the first threads exited",
         [](int*) { qorcurt::launch(late_barrier_kf, dim3(1), dim3(64)); },
         {"late_barrier_kf", "threads 32-63 wait at __syncthreads", "threads 0-31 exited"}},
        {"shuffle naming lanes that exited",
         [](int* out) { qorcurt::launch(half_shuffle_kf, dim3(1), dim3(32), out); },
         {"half_shuffle_kf(int*)", "warp 0: lanes 0-15 wait in __shfl_sync with mask 0xffffffff for lanes 16-31"}},
        {"shuffle naming a lane at a barrier",
         [](int* out) { qorcurt::launch(shuffle_against_barrier_kf, dim3(1), dim3(64), out); },
         {"threads 0, 32 wait at __syncthreads", "warp 1: lanes 1-31 wait in __shfl_down_sync", "for lanes 0,"}},
        {"lane left out of its own mask",
         [](int*) { qorcurt::launch(lane_outside_its_mask_kf, dim3(1), dim3(32)); },
         {"lane_outside_its_mask_kf", "thread 1 calls __syncwarp with a mask that leaves out its own lane 1"}},
        {"tile of three threads",
         [](int*) { qorcurt::launch(odd_tile_kf, dim3(1), dim3(32)); },
         {"odd_tile_kf", "tiles of 1, 2, 4, 8, 16 or 32 threads"}},
    };
    for (int workers : {1, 4}) {
        qorcurt::set_worker_count(workers);
        for (const broken_case& c : cases) {
            {
                // Lives in an inner scope so that it is released before the reset below, which
                // frees device memory itself.
                doriduz_test::device_vector<int> scratch(64, 0);
                testing::internal::CaptureStderr();
                c.launch(scratch.get());
                const std::string report = testing::internal::GetCapturedStderr();
                // The lambdas drop the launch's return value, so the error is read back here.
                EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << c.name;
                for (const std::string& fragment : c.message)
                    EXPECT_NE(report.find(fragment), std::string::npos) << c.name << ": no \"" << fragment << "\" in\n"
                                                                        << report;
            }
            cudaDeviceReset();  // a launch failure sticks until then
        }
    }
    qorcurt::set_worker_count(0);
}

std::atomic<int> blocks_started{0};

__global__ void fails_in_block_three_kf()
{
    if (threadIdx.x == 0) ++blocks_started;
    // Threads 1-7 of block 3 are left at the barrier, waiting for a thread that has returned.
    if (blockIdx.x == 3 && threadIdx.x == 0) return;
    __syncthreads();
}

__global__ void barrier_kf(int* out)
{
    __shared__ int value;
    if (threadIdx.x == 0) value = static_cast<int>(blockIdx.x);
    // Without this barrier a thread could read value before thread 0 has written it.
    __syncthreads();
    // Each slot gets its block's index, so slot i must hold i / blockDim.x: with 33 threads, slot
    // 32 holds 0 and slot 33 holds 1.
    out[blockIdx.x * blockDim.x + threadIdx.x] = value;
}

TEST(LaunchFailures, StopTheGridAndLeaveTheRuntimeReady)
{
    // One worker takes the blocks in order, so blocks 0-2 finish, block 3 fails and blocks 4-99
    // never start. That makes the count of 4 below exact.
    qorcurt::set_worker_count(1);
    const unsigned long long before = qorcurt::last_launch().count;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qorcurt::launch(fails_in_block_three_kf, dim3(100), dim3(8)), cudaErrorLaunchFailure);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("block (3, 0, 0)"), std::string::npos) << report;
    EXPECT_EQ(blocks_started, 4);
    // A launch that fails while running is still counted, unlike one refused for its
    // configuration.
    EXPECT_EQ(qorcurt::last_launch().count, before + 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    cudaDeviceReset();
    qorcurt::set_worker_count(0);
    // A block of one thread, one thread more than a warp, and the largest block allowed.
    for (unsigned int threads : {1u, 33u, 1024u}) {
        doriduz_test::device_vector<int> out(8 * threads, -1);
        EXPECT_EQ(qorcurt::launch(barrier_kf, dim3(8), dim3(threads), out.get()), cudaSuccess);
        const std::vector<int> v = out.to_host();
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<int>(i / threads));
    }
}

__global__ void dynamic_shared_kf(int* out)
{
    QORCU_DYNAMIC_SHARED(int, cache);
    cache[threadIdx.x] = static_cast<int>(threadIdx.x);
    __syncthreads();
    // Reads the slot of the mirrored thread, so the result 31 - i for 32 threads depends on the
    // barrier having let every write finish.
    out[threadIdx.x] = cache[blockDim.x - 1 - threadIdx.x];
}

TEST(LaunchChecks, DynamicSharedMemoryAboveTheLimitIsRefused)
{
    doriduz_test::device_vector<int> out(32, 0);
    int* p = out.get();
    // One byte more than the 48 KiB a kernel may use before its limit is raised.
    cudaLaunchConfig_t config{dim3(1), dim3(32), 48 * 1024 + 1, nullptr, nullptr, 0};
    EXPECT_EQ(cudaLaunchKernelEx(&config, dynamic_shared_kf, p), cudaErrorInvalidValue);
    // Reading the error also clears it, so the next check sees the error of its own call.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncSetAttribute(dynamic_shared_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 228 * 1024),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFuncSetAttribute(dynamic_shared_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024),
              cudaSuccess);
    // Exactly the new limit, which is still allowed.
    config.dynamicSmemBytes = 64 * 1024;
    EXPECT_EQ(cudaLaunchKernelEx(&config, dynamic_shared_kf, p), cudaSuccess);
    const std::vector<int> v = out.to_host();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(v[i], 31 - i);
    // Only the attribute count changes, so the refusal comes from that alone.
    config.numAttrs = 1;
    EXPECT_EQ(cudaLaunchKernelEx(&config, dynamic_shared_kf, p), cudaErrorNotSupported);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
}

__global__ void trap_kf() { __trap(); }

struct fill_body {
    int* out;
    struct state {};
    QORCU_HD state start(long long) const { return {}; }
    // Writes through out, so a step that ran with the test's null pointer would fault.
    QORCU_HD void step(state&, long long i) const { out[i] = 1; }
    QORCU_HD void finish(state&, long long) const {}
};

// A device with a sticky error runs nothing more: the sticky error comes
// before every other check of a launch, whatever else the launch gets wrong.
TEST(LaunchChecks, AStickyErrorComesBeforeEveryOtherCheck)
{
    // The kernels would fault on this pointer if they ran.
    int* const p = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qorcurt::launch(trap_kf, dim3(1), dim3(1)), cudaErrorLaunchFailure);
    static_cast<void>(testing::internal::GetCapturedStderr());
    // Taken after the trap, whose own launch must not enter the comparison at the end.
    const unsigned long long before = qorcurt::last_launch().count;
    // Some of these launches are valid and others have an error of their own; all must answer with
    // the sticky one.
    const struct {
        const char* name;
        cudaError_t (*launch)(int* p);
    } cases[] = {
        {"a launch that would run", [](int* p) { return qorcurt::launch(dynamic_shared_kf, dim3(1), dim3(32), p); }},
        {"a grid of no blocks", [](int* p) { return qorcurt::launch(dynamic_shared_kf, dim3(0), dim3(32), p); }},
        {"a block of 1025 threads", [](int* p) { return qorcurt::launch(dynamic_shared_kf, dim3(1), dim3(1025), p); }},
        {"dynamic shared memory above any limit",
         [](int* p) { return qorcurt::launch(dynamic_shared_kf, dim3(1), dim3(32), std::size_t{1} << 20, p); }},
        {"cudaLaunchKernelEx without a configuration",
         [](int* p) { return cudaLaunchKernelEx(nullptr, dynamic_shared_kf, p); }},
        {"a grid-stride body on a grid of no blocks",
         [](int* p) {
             doriduz::launch_grid_stride<fill_body>(0, 32, 64, p);
             // Peeking leaves the error in place for the cudaGetLastError check in the loop.
             return cudaPeekAtLastError();
         }},
        {"a grid-stride body that would run",
         [](int* p) {
             doriduz::launch_grid_stride<fill_body>(2, 32, 64, p);
             return cudaPeekAtLastError();
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.launch(p), cudaErrorLaunchFailure) << c.name;
        // Reading does not clear a sticky error, so the next case meets it again.
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << c.name;
    }
    EXPECT_EQ(qorcurt::last_launch().count, before);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // The same empty grid now gets its own error, which shows that the sticky one had hidden it.
    EXPECT_EQ(qorcurt::launch(dynamic_shared_kf, dim3(0), dim3(32), p), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

int recurse(int depth)
{
    // The volatile array keeps at least 4 KiB of stack in use at each level.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    // The addition after the call keeps the recursion from being turned into a loop that needs no
    // stack.
    return depth == 0 ? frame[0] : recurse(depth - 1) + frame[0];
}

// Where the stack-hungry kernels leave their results: not device memory,
// which a device reset frees.
int stack_sink[2];

__global__ void deep_after_barrier_kf()
{
    __syncthreads();
    // Thread 1 goes 1 << 20 levels deep, about 4 GiB of frames, while thread 0 uses two, so the
    // report must name thread (1, 0, 0).
    stack_sink[threadIdx.x] = recurse(threadIdx.x == 1 ? 1 << 20 : 1);
}

constexpr int big_frame_ints = 128 * 1024;  // 512 KiB, more than a fiber's default stack

__global__ void big_frame_after_barrier_kf()
{
    volatile int local[big_frame_ints];
    __syncthreads();
    // One write every 4 KiB touches the whole length of the array without filling it.
    for (int i = 0; i < big_frame_ints; i += 1024) local[i] = i;
    stack_sink[threadIdx.x] = local[1024];
}

TEST(LaunchFailures, AFiberThatOverrunsItsStackFailsTheLaunchWithALine)
{
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "ThreadSanitizer owns SIGSEGV";
    const struct {
        const char* name;
        void (*kernel)();
    } cases[] = {{"deep recursion", deep_after_barrier_kf}, {"a 512 KiB local array", big_frame_after_barrier_kf}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(qorcurt::launch(c.kernel, dim3(1), dim3(2)), cudaErrorIllegalAddress) << c.name;
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find("overran its stack"), std::string::npos) << c.name << ": " << report;
        EXPECT_NE(report.find("thread (1, 0, 0)"), std::string::npos) << c.name << ": " << report;
        static_cast<void>(cudaGetLastError());
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    }
    // A larger stack limit gives the fibers room for the array.
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, std::size_t{1} << 20), cudaSuccess);
    EXPECT_EQ(qorcurt::launch(big_frame_after_barrier_kf, dim3(1), dim3(2)), cudaSuccess);
    // Each of the two threads stores local[1024], which is 1024.
    EXPECT_EQ(stack_sink[0] + stack_sink[1], 2048);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

__global__ void child_kf(int* out) { out[1] = 1; }

__global__ void launches_from_device_kf(int* out)
{
    // A single thread launches, so out[0] has one writer and the report can be matched with exact
    // coordinates.
    if (blockIdx.x == 1 && threadIdx.x == 3)
        out[0] = static_cast<int>(qorcurt::launch(child_kf, dim3(1), dim3(1), out));
}

// The direct launch form from kernel code is refused at once, where it would
// otherwise wait for ever for the grid that makes it; the grid itself goes on.
TEST(LaunchFailures, ADirectLaunchFromDeviceCodeIsRefused)
{
    for (int workers : {1, 4}) {
        qorcurt::set_worker_count(workers);
        doriduz_test::device_vector<int> out(2, -1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(qorcurt::launch(launches_from_device_kf, dim3(2), dim3(4), out.get()), cudaSuccess);
        const std::string report = testing::internal::GetCapturedStderr();
        // out[0] holds the refusal, and out[1] is still -1 because child_kf never ran.
        EXPECT_EQ(out.to_host(), (std::vector<int>{cudaErrorNotSupported, -1}));
        EXPECT_NE(report.find("qorcurt: kernel (anonymous namespace)::child_kf(int*) launched from device code (block "
                              "(1, 0, 0), thread (3, 0, 0)): kernel code launches with <<<...>>>, cudaLaunchKernel or "
                              "cudaLaunchKernelEx"),
                  std::string::npos)
            << report;
        // The refusal does not stick to the device, so the next round needs no reset.
        EXPECT_EQ(qorcurt::sticky_error(), cudaSuccess);
    }
    qorcurt::set_worker_count(0);
}

// The pool takes at most its limit of workers, and runs with the threads the
// system gives it: a thread it is refused is reported, never thrown.
TEST(WorkerPool, TakesItsLimitAndRunsWithTheThreadsItGets)
{
    testing::internal::CaptureStderr();
    qorcurt::set_worker_count(100000);
    const std::string clamped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qorcurt::worker_count(), 1024);
    // Compares the whole capture, so extra output would fail too.
    EXPECT_EQ(clamped, "qorcurt: set_worker_count(100000): at most 1024 workers, so 1024\n");
    // No thread's stack can be as large as the address space.
    pthread_attr_t saved;
    pthread_attr_t huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 47), 0);
    // The default applies to threads created without attributes of their own, so it must be in
    // force when the pool starts its workers.
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    qorcurt::set_worker_count(4);
    doriduz_test::device_vector<int> out(8 * 32, -1);
    testing::internal::CaptureStderr();
    const cudaError_t e = qorcurt::launch(barrier_kf, dim3(8), dim3(32), out.get());
    const std::string refused = testing::internal::GetCapturedStderr();
    // Restored before the results are checked, because a failed ASSERT returns at once and would
    // leave the huge default to later tests.
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(e, cudaSuccess);
    EXPECT_NE(refused.find("qorcurt: the system refused a worker thread"), std::string::npos) << refused;
    EXPECT_NE(refused.find(": 1 of 4 run grids"), std::string::npos) << refused;
    const std::vector<int> v = out.to_host();
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<int>(i / 32));
    qorcurt::set_worker_count(0);
}

#if !DORIDUZ_TEST_UNDER_TSAN
// A child of fork has none of its parent's worker threads: it runs its grids
// on a pool of its own instead of waiting for them.
TEST(WorkerPool, AChildOfForkRunsGridsOnAPoolOfItsOwn)
{
    qorcurt::set_worker_count(4);
    // Returns a bool instead of using test assertions, since the child can report only through its
    // exit status.
    const auto run = [] {
        doriduz_test::device_vector<int> out(8 * 32, -1);
        if (qorcurt::launch(barrier_kf, dim3(8), dim3(32), out.get()) != cudaSuccess) return false;
        const std::vector<int> v = out.to_host();
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] != static_cast<int>(i / 32)) return false;
        return true;
    };
    // Gives the parent a working pool before the fork, which is the state the child must cope
    // with.
    ASSERT_TRUE(run());
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(30);  // a child that hangs ends, and fails the test
        const bool first = run();
        // Runs again on the pool that the first run left in the child.
        const bool second = run();
        // Ends the child here, without exit handlers, so that it does not go on to run the
        // parent's remaining tests.
        std::_Exit(first && second ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by the alarm has not exited normally, so the first condition catches it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The parent's own workers must still serve it after the fork.
    EXPECT_TRUE(run());
    qorcurt::set_worker_count(0);
}
#endif

}  // namespace
