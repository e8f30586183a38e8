// Threads that spin on memory another thread writes make progress, and a
// launch whose kernel code cannot go on ends with cudaErrorLaunchTimeout and
// a line instead of hanging. These kernels are plain C++: where the driver
// puts a poll into a loop of device code they call qorcurt::detail::poll()
// themselves, and a loop without one is ended by the watchdog's signal.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Thread waiter waits for the value thread setter publishes through a
// volatile flag, without a barrier: valid under independent thread
// scheduling.
__global__ void handoff_kf(volatile int* flag, int* out, unsigned int waiter, unsigned int setter)
{
    const unsigned int t = threadIdx.x;
    if (t == setter) {
        out[1] = 42;
        __threadfence();
        *flag = 1;
    }
    if (t == waiter) {
        while (qorcurt::detail::poll(), *flag == 0) {}
        out[0] = out[1] + 1;
    }
}

TEST(Spinning, AThreadWaitingOnAnotherThreadsFlagSeesItSet)
{
    const int previous = qorcurt::worker_count();
    const struct {
        const char* what;
        unsigned int threads;
        unsigned int waiter;
        unsigned int setter;
    } cases[] = {
        {"thread 0 waits for thread 32 of its block", 64, 0, 32},
        {"lane 0 waits for lane 5 of its warp", 32, 0, 5},
        {"a later thread waits for an earlier one", 64, 40, 3},
    };
    for (const int workers : {1, 3})
        for (const auto& c : cases) {
            qorcurt::set_worker_count(workers);
            doriduz_test::device_vector<int> flag(1, 0);
            doriduz_test::device_vector<int> out(2, 0);
            ASSERT_EQ(qorcurt::launch(handoff_kf, dim3(1), dim3(c.threads), flag.get(), out.get(), c.waiter, c.setter),
                      cudaSuccess)
                << c.what;
            EXPECT_EQ(out.to_host(), (std::vector<int>{43, 42})) << c.what;
        }
    qorcurt::set_worker_count(previous);
}

// Kernels that cannot finish: each case's kernel, launched on one worker.
__global__ void wait_for_later_block_kf(volatile int* flag)
{
    if (blockIdx.x == 1) *flag = 1;
    while (qorcurt::detail::poll(), *flag == 0) {}
}

__global__ void spin_past_barrier_kf(volatile int* flag)
{
    if (threadIdx.x == 0)
        while (qorcurt::detail::poll(), *flag == 0) {}
    __syncthreads();
}

__global__ void store_for_ever_kf(volatile int* flag)
{
    for (;; qorcurt::detail::poll()) *flag = 1;
}

__global__ void store_for_ever_without_polls_kf(volatile int* flag)
{
    for (;;) *flag = 1;
}

struct stuck_case {
    const char* kernel;
    void (*launch)(int*);
    const char* threads;  // what the line says of the block's threads
};

const stuck_case stuck_cases[] = {
    {"wait_for_later_block_kf",
     [](int* flag) { static_cast<void>(qorcurt::launch(wait_for_later_block_kf, dim3(2), dim3(1), flag)); },
     "block (0, 0, 0), thread (0, 0, 0); thread 0 ran\n"},
    {"spin_past_barrier_kf",
     [](int* flag) { static_cast<void>(qorcurt::launch(spin_past_barrier_kf, dim3(1), dim3(64), flag)); },
     "thread 0 ran; threads 1-63 wait at __syncthreads"},
    {"store_for_ever_kf",
     [](int* flag) { static_cast<void>(qorcurt::launch(store_for_ever_kf, dim3(1), dim3(4), flag)); },
     "could run"},  // which of the four ran when it fired is a matter of timing
    {"store_for_ever_without_polls_kf",
     [](int* flag) { static_cast<void>(qorcurt::launch(store_for_ever_without_polls_kf, dim3(3), dim3(2), flag)); },
     "block (0, 0, 0), thread (0, 0, 0); thread 0 ran; threads 1 had not started"},
};

TEST(Spinning, AKernelWithoutProgressEndsWithTheTimeoutAndALine)
{
    const int previous = qorcurt::worker_count();
    const double timeout = qorcurt::launch_timeout();
    qorcurt::set_worker_count(1);
    qorcurt::set_launch_timeout(0.05);
    for (const stuck_case& c : stuck_cases) {
        // ThreadSanitizer delays a signal until the thread calls into it,
        // which a loop without polls never does.
        if (DORIDUZ_TEST_UNDER_TSAN && std::string(c.kernel).find("without_polls") != std::string::npos) continue;
        {
            doriduz_test::device_vector<int> flag(1, 0);
            testing::internal::CaptureStderr();
            c.launch(flag.get());
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchTimeout) << c.kernel;
            EXPECT_NE(report.find("launch timed out: no progress for 0.05 s"), std::string::npos) << report;
            EXPECT_NE(report.find(std::string("::") + c.kernel + "(int volatile*), block"), std::string::npos)
                << report;
            EXPECT_NE(report.find(c.threads), std::string::npos) << report;
            // As on a GPU whose watchdog fired, the device is unusable until reset.
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchTimeout);
        }
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    }
    qorcurt::set_launch_timeout(timeout);
    qorcurt::set_worker_count(previous);
}

// A kernel stuck on a stream whose work runs when something waits for it:
// the wait returns the timeout instead of hanging.
TEST(Spinning, AWaitForAStuckKernelReturnsTheTimeout)
{
    const double timeout = qorcurt::launch_timeout();
    qorcurt::set_launch_timeout(0.05);
    qorcurt::set_deferred_mode(true);
    {
        doriduz_test::device_vector<int> flag(1, 0);
        cudaStream_t stream = nullptr;
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        volatile int* f = flag.get();
        void* args[] = {&f};
        ASSERT_EQ(cudaLaunchKernel(wait_for_later_block_kf, dim3(1), dim3(1), args, 0, stream), cudaSuccess);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find("launch timed out"), std::string::npos) << report;
        static_cast<void>(cudaGetLastError());
        static_cast<void>(cudaStreamDestroy(stream));
    }
    qorcurt::set_deferred_mode(false);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    qorcurt::set_launch_timeout(timeout);
}

TEST(Spinning, TheTimeoutIsReadStrictly)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string line = "it takes seconds from 0 to 1000000, such as 10 or 0.5 (0: no timeout)\n";
    for (const char* bad : {"abc", "-1", "1.", ".5", "1e3", "2000000", "' 3'"}) {
        const doriduz_test::program_result r = doriduz_test::run_program(std::string("QORCURT_LAUNCH_TIMEOUT=") + bad +
                                                                         " " + self + " --gtest_list_tests 2>&1");
        std::string shown = bad;
        shown.erase(std::remove(shown.begin(), shown.end(), '\''), shown.end());
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.output, "qorcurt: QORCURT_LAUNCH_TIMEOUT=" + shown + " refused: " + line) << bad;
    }
    const doriduz_test::program_result good =
        doriduz_test::run_program("QORCURT_LAUNCH_TIMEOUT=0.25 " + self + " --gtest_list_tests 2>&1");
    EXPECT_EQ(good.status, 0) << good.output;
    const double timeout = qorcurt::launch_timeout();
    testing::internal::CaptureStderr();
    qorcurt::set_launch_timeout(-1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qorcurt: set_launch_timeout(-1) refused: it takes seconds from 0 to 1000000\n");
    EXPECT_EQ(qorcurt::launch_timeout(), timeout);
}

}  // namespace
