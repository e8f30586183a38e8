// What a simulated device reports, its flags, its reset, the versions and the
// error names of the CPU runtime.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <cstring>
#include <string>

namespace {

__global__ void trap_kf() { __trap(); }

TEST(DeviceProperties, DescribeTheSimulatedDevice)
{
    qorcurt::set_device_memory(std::size_t{1} << 30);
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_NE(std::strstr(p.name, "CPU runtime"), nullptr) << p.name;
    EXPECT_EQ(p.totalGlobalMem, std::size_t{1} << 30);
    EXPECT_EQ(p.sharedMemPerBlock, 48u * 1024);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.multiProcessorCount, qorcurt::worker_count());
    EXPECT_EQ(p.major * 10 + p.minor, 52);
    EXPECT_EQ(p.unifiedAddressing, 1);
    EXPECT_EQ(p.managedMemory, 1);
    // Each attribute is the property of the same name.
    struct attribute_case {
        cudaDeviceAttr attribute;
        long long expected;
    };
    const attribute_case attributes[] = {
        {cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
        {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
        {cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
        {cudaDevAttrMaxGridDimY, p.maxGridSize[1]},
        {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<long long>(p.sharedMemPerBlock)},
        {cudaDevAttrWarpSize, p.warpSize},
        {cudaDevAttrClockRate, p.clockRate},
        {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
        {cudaDevAttrMemoryClockRate, p.memoryClockRate},
        {cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth},
        {cudaDevAttrConcurrentKernels, p.concurrentKernels},
        {cudaDevAttrComputeCapabilityMajor, p.major},
        {cudaDevAttrComputeCapabilityMinor, p.minor},
        {cudaDevAttrManagedMemory, p.managedMemory},
        {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<long long>(p.sharedMemPerBlockOptin)},
    };
    for (const attribute_case& c : attributes) {
        int value = -1;
        ASSERT_EQ(cudaDeviceGetAttribute(&value, c.attribute, 0), cudaSuccess) << c.attribute;
        EXPECT_EQ(value, c.expected) << c.attribute;
    }
    int value = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(9999), 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    qorcurt::set_device_memory(std::size_t{8} << 30);
}

TEST(DeviceProperties, MemoryInfoVersionsAndFlags)
{
    std::size_t free_before = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1 << 20), cudaSuccess);
    std::size_t free_after = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_after, &total), cudaSuccess);
    EXPECT_EQ(free_before - free_after, std::size_t{1} << 20);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    int driver = 0, runtime = 0;
    EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
    EXPECT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
    EXPECT_EQ(driver, CUDART_VERSION);
    EXPECT_EQ(runtime, CUDART_VERSION);
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync | cudaDeviceMapHost), cudaSuccess);
    unsigned int flags = 0;
    EXPECT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
    EXPECT_EQ(flags, cudaDeviceScheduleBlockingSync | cudaDeviceMapHost);
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceScheduleYield), cudaErrorInvalidValue);
    EXPECT_EQ(cudaSetDeviceFlags(0x100), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleAuto), cudaSuccess);
}

TEST(DeviceReset, FreesMemoryForgetsStreamsAndClearsErrors)
{
    int* d = nullptr;
    void* pinned = nullptr;
    void* managed = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
    ASSERT_EQ(cudaMallocManaged(&managed, 64), cudaSuccess);
    cudaStream_t s = nullptr;
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    // A trap leaves the device's sticky error.
    EXPECT_EQ(qorcurt::launch(trap_kf, dim3(1), dim3(1)), cudaErrorLaunchFailure);
    ASSERT_EQ(qorcurt::sticky_error(0), cudaErrorLaunchFailure);

    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(qorcurt::sticky_error(0), cudaSuccess);
    EXPECT_EQ(qorcurt::live_allocations(), 0u);
    EXPECT_EQ(qorcurt::live_host_allocations(), 0u);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(ErrorNames, EveryCodeTheRuntimeReturnsHasItsName)
{
    const cudaError_t codes[] = {
        cudaSuccess,
        cudaErrorInvalidValue,
        cudaErrorMemoryAllocation,
        cudaErrorInvalidConfiguration,
        cudaErrorInvalidPitchValue,
        cudaErrorInvalidSymbol,
        cudaErrorInvalidMemcpyDirection,
        cudaErrorNoDevice,
        cudaErrorInvalidDevice,
        cudaErrorInvalidResourceHandle,
        cudaErrorNotReady,
        cudaErrorIllegalAddress,
        cudaErrorPeerAccessAlreadyEnabled,
        cudaErrorPeerAccessNotEnabled,
        cudaErrorAssert,
        cudaErrorHostMemoryAlreadyRegistered,
        cudaErrorHostMemoryNotRegistered,
        cudaErrorLaunchFailure,
        cudaErrorNotSupported,
    };
    for (const cudaError_t code : codes) {
        EXPECT_STRNE(cudaGetErrorName(code), "cudaErrorUnknown") << code;
        EXPECT_STRNE(cudaGetErrorString(code), "unrecognized error code") << code;
    }
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidResourceHandle), "cudaErrorInvalidResourceHandle");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorNotReady), "cudaErrorNotReady");
    EXPECT_EQ(cudaErrorInvalidResourceHandle, 400);
    EXPECT_EQ(cudaErrorNotReady, 600);
    EXPECT_EQ(cudaErrorHostMemoryAlreadyRegistered, 712);
}

}  // namespace
