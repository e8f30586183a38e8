// Simulated devices on the CPU runtime: their count, their own memory, and the
// current device of each host thread.
#include "support.hpp"

#include <qorcurt/checks.hpp>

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

}  // namespace
