// Simulated devices on the CPU runtime: their count, their own memory, and the
// current device of each host thread.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

namespace {

TEST(Devices, SimulatedDevicesKeepTheirOwnMemoryAndCurrentDevicePerThread)
{
    ASSERT_EQ(qorcurt::set_device_count(3), cudaSuccess);
    int count = 0;
    cudaGetDeviceCount(&count);
    EXPECT_EQ(count, 3);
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
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 2);
    cudaFree(p);
    cudaSetDevice(0);
    EXPECT_EQ(qorcurt::set_device_count(1), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    cudaGetLastError();
}

// Events belong to the device that was current when they were made: recorded
// only on its streams, timed only against its own events; a stream of another
// device may wait for one.
TEST(Devices, EventsBelongToTheirDevice)
{
    ASSERT_EQ(qorcurt::set_device_count(2), cudaSuccess);
    cudaEvent_t on0 = nullptr;
    cudaEvent_t on1 = nullptr;
    cudaStream_t stream1 = nullptr;
    ASSERT_EQ(cudaEventCreate(&on0), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(on0, nullptr), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&on1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream1), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(on1, stream1), cudaSuccess);
    for (cudaStream_t s : {stream1, static_cast<cudaStream_t>(nullptr)}) {
        EXPECT_EQ(cudaEventRecord(on0, s), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    }
    ASSERT_EQ(cudaEventSynchronize(on1), cudaSuccess);
    float ms = -1.0f;
    EXPECT_EQ(cudaEventElapsedTime(&ms, on0, on1), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(ms, -1.0f);
    EXPECT_EQ(cudaStreamWaitEvent(stream1, on0, 0), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream1), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(on1), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(on0), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(qorcurt::set_device_count(1), cudaSuccess);
}

// Every QORCURT_* setting is read whole and within its range; a bad value
// ends the program as it starts, before main, with one line that says what
// the variable takes. This test program is the program.
TEST(Settings, ABadValueIsRefusedAtStartWithItsRange)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string memory = "it takes an integer from 1 to 70368744177664\n";
    const std::string workers = "it takes an integer from 1 to 1024\n";
    const std::string capability =
        "it takes MAJOR.MINOR, one of 5.0 5.2 5.3 6.0 6.1 6.2 7.0 7.2 7.5 8.0 8.6 8.7 8.9 9.0 10.0 12.0\n";
    const struct {
        const char* setting;
        std::string line;
    } refused[] = {
        {"QORCURT_DEVICES=99999999999", "it takes an integer from 1 to 1024\n"},
        {"QORCURT_DEVICE_MEMORY=-1", memory},
        {"QORCURT_DEVICE_MEMORY=abc", memory},
        {"QORCURT_DEVICE_MEMORY=99999999999999999999", memory},
        {"QORCURT_WORKERS=0", workers},
        {"QORCURT_WORKERS=3x", workers},
        {"QORCURT_WORKERS=100000", workers},
        {"QORCURT_WORKERS=' 4'", workers},
        {"QORCURT_DEFER=2", "it takes an integer from 0 to 1\n"},
        {"QORCURT_QUARANTINE=-5", "it takes an integer from 0 to 70368744177664\n"},
        {"QORCURT_COMPUTE_CAPABILITY=7.1", capability},
        {"QORCURT_COMPUTE_CAPABILITY=8", capability},
        {"QORCURT_COMPUTE_CAPABILITY=8.0x", capability},
    };
    for (const auto& c : refused) {
        const doriduz_test::program_result r =
            doriduz_test::run_program(std::string(c.setting) + " " + self + " --gtest_list_tests 2>&1");
        std::string variable = c.setting;
        variable.erase(std::remove(variable.begin(), variable.end(), '\''), variable.end());
        EXPECT_EQ(r.status, 1) << c.setting;
        EXPECT_EQ(r.output, "qorcurt: " + variable + " refused: " + c.line) << c.setting;
    }
    const doriduz_test::program_result good =
        doriduz_test::run_program("QORCURT_DEVICES=2 QORCURT_WORKERS=3 QORCURT_DEFER= QORCURT_COMPUTE_CAPABILITY=9.0 " +
                                  self + " --gtest_list_tests 2>&1");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_NE(good.output.find("ABadValueIsRefusedAtStartWithItsRange"), std::string::npos);
}

}  // namespace
