// What a simulated device reports, its flags, its reset, the versions and the
// error names of the CPU runtime.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <cstring>
#include <set>
#include <string>

namespace {

// Serves two tests: the reset test launches it to provoke a launch failure, while the shared
// memory bank test only passes it as a kernel handle and never runs it.
__global__ void trap_kf() { __trap(); }

TEST(DeviceProperties, DescribeTheSimulatedDevice)
{
    // Fixes the simulated memory at 1 GiB so that totalGlobalMem has a known value. The setting
    // outlives the test, which is why the last line puts 8 GiB back.
    qorcurt::set_device_memory(std::size_t{1} << 30);
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_NE(std::strstr(p.name, "CPU runtime"), nullptr) << p.name;
    EXPECT_EQ(p.totalGlobalMem, std::size_t{1} << 30);
    EXPECT_EQ(p.sharedMemPerBlock, 48u * 1024);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    // The device reports as many multiprocessors as the runtime has workers, so this figure
    // depends on the machine and is not written as a number.
    EXPECT_EQ(p.multiProcessorCount, qorcurt::worker_count());
    // Major 8 and minor 0 give 80. This needs the compute capability to be 8.0, which the test
    // that changes it restores at its end.
    EXPECT_EQ(p.major * 10 + p.minor, 80);
    EXPECT_EQ(p.unifiedAddressing, 1);
    EXPECT_EQ(p.managedMemory, 1);
    // Each attribute is the property of the same name.
    struct attribute_case {
        cudaDeviceAttr attribute;
        long long expected;
    };
    // Expected values are taken from the struct filled above, so this compares the two ways of
    // asking. Array properties are matched by index: the Z block dimension is maxThreadsDim[2],
    // the X grid dimension maxGridSize[0].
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
        {cudaDevAttrGpuOverlap, p.deviceOverlap},
        {cudaDevAttrUnifiedAddressing, p.unifiedAddressing},
        {cudaDevAttrCooperativeLaunch, p.cooperativeLaunch},
        {cudaDevAttrL2CacheSize, p.l2CacheSize},
        {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
        {cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor},
        {cudaDevAttrMaxSharedMemoryPerMultiprocessor, static_cast<long long>(p.sharedMemPerMultiprocessor)},
        {cudaDevAttrMaxPersistingL2CacheSize, p.persistingL2CacheMaxSize},
        {cudaDevAttrMaxAccessPolicyWindowSize, p.accessPolicyMaxWindowSize},
        {cudaDevAttrReservedSharedMemoryPerBlock, static_cast<long long>(p.reservedSharedMemPerBlock)},
        {cudaDevAttrComputePreemptionSupported, p.computePreemptionSupported},
        {cudaDevAttrMaxTexture2DWidth, p.maxTexture2D[0]},
        {cudaDevAttrMaxSurface3DDepth, p.maxSurface3D[2]},
        {cudaDevAttrTexturePitchAlignment, static_cast<long long>(p.texturePitchAlignment)},
    };
    for (const attribute_case& c : attributes) {
        // Starts at -1 on each pass, so a query that succeeds without writing its result does not
        // inherit the previous one.
        int value = -1;
        ASSERT_EQ(cudaDeviceGetAttribute(&value, c.attribute, 0), cudaSuccess) << c.attribute;
        EXPECT_EQ(value, c.expected) << c.attribute;
    }
    int value = 0;
    // An unknown attribute is an invalid value, while a bad ordinal is an invalid device. Ordinal
    // 1 is already out of range here, just as -1 is.
    EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(9999), 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
    // The null pointer call came last, so its code replaces the invalid device error recorded
    // before it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    qorcurt::set_device_memory(std::size_t{8} << 30);
}

TEST(DeviceProperties, EveryDocumentedAttributeHasAValue)
{
    // The values the reference leaves out (reserved ones and the gaps).
    const std::set<int> gaps = {44,  92,  93,  94,  102, 103, 104, 105, 107, 110,
                                115, 119, 122, 123, 124, 127, 128, 129, 132};
    // Of the 134 numbers, the 19 gaps are skipped and 115 are queried. Only the return code is
    // compared, and EXPECT keeps the loop going so that one run lists every attribute without an
    // answer.
    for (int a = 1; a <= 134; ++a) {
        if (gaps.count(a) != 0) continue;
        int value = -7;
        EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(a), 0), cudaSuccess) << a;
    }
}

TEST(DeviceProperties, TheComputeCapabilityPicksTheFiguresOfItsGpus)
{
    struct row {
        int major, minor, threads_per_sm, blocks_per_sm;
        std::size_t optin;
        // Only whether the persisting cache size is above zero is compared, not its amount.
        bool persisting_l2;
    };
    // The capabilities differ in several figures at once: 7.5 allows 1024 threads and 16 blocks
    // per multiprocessor, 9.0 allows 2048 and 32. A change that updates only some of the
    // properties therefore shows up.
    const row rows[] = {
        {6, 0, 2048, 32, 48 * 1024, false},
        {7, 5, 1024, 16, 64 * 1024, false},
        {8, 6, 1536, 16, 99 * 1024, true},
        {9, 0, 2048, 32, 227 * 1024, true},
    };
    for (const row& r : rows) {
        // Changes the device for the whole process, not just for this test. The properties have to
        // be fetched again after each change, since p is a snapshot.
        ASSERT_EQ(qorcurt::set_compute_capability(r.major, r.minor), cudaSuccess);
        cudaDeviceProp p{};
        ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
        // The major number is read through the attribute and the minor one through the struct, so
        // both ways of asking must follow the change.
        int major = 0;
        ASSERT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
        EXPECT_EQ(major, r.major);
        EXPECT_EQ(p.minor, r.minor);
        EXPECT_EQ(p.maxThreadsPerMultiProcessor, r.threads_per_sm);
        EXPECT_EQ(p.maxBlocksPerMultiProcessor, r.blocks_per_sm);
        EXPECT_EQ(p.sharedMemPerBlockOptin, r.optin);
        EXPECT_EQ(p.persistingL2CacheMaxSize > 0, r.persisting_l2) << r.major << "." << r.minor;
    }
    // 7.3 is refused although its major number is known with another minor: the pair has to match
    // as a whole.
    EXPECT_EQ(qorcurt::set_compute_capability(7, 3), cudaErrorInvalidValue);
    EXPECT_EQ(qorcurt::set_compute_capability(-1, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Back to 8.0, the capability that the first properties test expects as 80.
    ASSERT_EQ(qorcurt::set_compute_capability(8, 0), cudaSuccess);
}

TEST(DeviceConfig, StreamAttributesAttachmentsAndSharedMemoryBanks)
{
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* managed = nullptr;
    ASSERT_EQ(cudaMallocManaged(&managed, 256), cudaSuccess);
    // This window is the valid baseline: 256 bytes of managed memory, a hit ratio of 0.6,
    // persisting hits and streaming misses. The refused variants below are copies of it.
    cudaStreamAttrValue set{};
    set.accessPolicyWindow = {managed, 256, 0.6f, cudaAccessPropertyPersisting, cudaAccessPropertyStreaming};
    EXPECT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &set), cudaSuccess);
    // Zeroed first, so the fields compared below must come from the stream and not from set.
    cudaStreamAttrValue got{};
    EXPECT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &got), cudaSuccess);
    EXPECT_EQ(got.accessPolicyWindow.base_ptr, managed);
    EXPECT_EQ(got.accessPolicyWindow.num_bytes, 256u);
    EXPECT_EQ(got.accessPolicyWindow.hitProp, cudaAccessPropertyPersisting);
    // Another stream keeps its own (empty) window.
    EXPECT_EQ(cudaStreamGetAttribute(nullptr, cudaStreamAttributeAccessPolicyWindow, &got), cudaSuccess);
    EXPECT_EQ(got.accessPolicyWindow.num_bytes, 0u);
    struct refusal {
        const char* what;
        cudaError_t got, expected;
    };
    // Each of the three copies changes a single field of the accepted window, so its refusal can
    // only be due to that field: a ratio of 1.5, a size of 1 TiB, or persisting misses.
    cudaStreamAttrValue bad = set;
    bad.accessPolicyWindow.hitRatio = 1.5f;
    cudaStreamAttrValue huge = set;
    huge.accessPolicyWindow.num_bytes = std::size_t{1} << 40;
    cudaStreamAttrValue persisting_miss = set;
    persisting_miss.accessPolicyWindow.missProp = cudaAccessPropertyPersisting;
    // An ordinary host variable, unknown to the runtime as managed memory, so attaching it to the
    // stream has to fail.
    int on_stack = 0;
    // The calls run while the array is being filled, in the order written, as braced initializers
    // guarantee. The table also holds calls that must succeed, and its results are compared only
    // afterwards in one loop.
    const refusal refusals[] = {
        {"hit ratio above 1", cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &bad),
         cudaErrorInvalidValue},
        {"window too large", cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &huge),
         cudaErrorInvalidValue},
        {"persisting misses", cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, &persisting_miss),
         cudaErrorInvalidValue},
        {"no value", cudaStreamSetAttribute(s, cudaStreamAttributeAccessPolicyWindow, nullptr), cudaErrorInvalidValue},
        {"not a stream attribute", cudaStreamSetAttribute(s, cudaLaunchAttributeCooperative, &set),
         cudaErrorInvalidValue},
        {"unknown stream",
         cudaStreamGetAttribute(reinterpret_cast<cudaStream_t>(0x7777), cudaStreamAttributePriority, &got),
         cudaErrorInvalidResourceHandle},
        {"attach managed", cudaStreamAttachMemAsync(s, managed, 0, cudaMemAttachSingle), cudaSuccess},
        {"attach host memory", cudaStreamAttachMemAsync(s, &on_stack), cudaErrorInvalidValue},
        {"attach two flags", cudaStreamAttachMemAsync(s, managed, 0, cudaMemAttachGlobal | cudaMemAttachHost),
         cudaErrorInvalidValue},
        {"bank size", cudaDeviceSetSharedMemConfig(cudaSharedMemBankSizeEightByte), cudaSuccess},
        {"bad bank size", cudaDeviceSetSharedMemConfig(static_cast<cudaSharedMemConfig>(3)), cudaErrorInvalidValue},
        {"kernel bank size", cudaFuncSetSharedMemConfig(trap_kf, cudaSharedMemBankSizeFourByte), cudaSuccess},
        {"no kernel", cudaFuncSetSharedMemConfig(static_cast<const void*>(nullptr), cudaSharedMemBankSizeFourByte),
         cudaErrorInvalidDeviceFunction},
        {"persisting reset", cudaCtxResetPersistingL2Cache(), cudaSuccess},
    };
    for (const refusal& r : refusals) EXPECT_EQ(r.got, r.expected) << r.what;
    cudaSharedMemConfig banks = cudaSharedMemBankSizeDefault;
    EXPECT_EQ(cudaDeviceGetSharedMemConfig(&banks), cudaSuccess);
    // The eight-byte setting was accepted above, yet the device still reports four bytes: the call
    // succeeds without changing the reported bank size.
    EXPECT_EQ(banks, cudaSharedMemBankSizeFourByte);
    // The refused calls above left an error pending. Reading it here clears it, so it does not
    // surface in a later test.
    static_cast<void>(cudaGetLastError());
    // The stream is drained and destroyed before the memory goes, because its access window still
    // names that allocation.
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    ASSERT_EQ(cudaFree(managed), cudaSuccess);
}

__global__ void store_kf(int* out) { *out = 42; }

TEST(DeviceConfig, LaunchesTakeHintAttributesAndRefuseOthers)
{
    int* out = nullptr;
    ASSERT_EQ(cudaMallocManaged(&out, sizeof(int)), cudaSuccess);
    // The config holds only a pointer to this array, so it has to stay alive across both launches,
    // and editing an entry changes the next launch without touching the config.
    cudaLaunchAttribute attrs[2]{};
    attrs[0].id = cudaLaunchAttributeAccessPolicyWindow;
    attrs[0].val.accessPolicyWindow = {out, sizeof(int), 1.0f, cudaAccessPropertyPersisting, cudaAccessPropertyNormal};
    attrs[1].id = cudaLaunchAttributePriority;
    cudaLaunchConfig_t config{};
    config.gridDim = dim3(1);
    config.blockDim = dim3(1);
    config.attrs = attrs;
    config.numAttrs = 2;
    EXPECT_EQ(cudaLaunchKernelEx(&config, store_kf, out), cudaSuccess);
    // The kernel launch may still be running when it returns, so the host waits before it reads
    // the result.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(*out, 42);
    // Only the id of the second entry changes; grid, block and the first hint stay as they were in
    // the launch that succeeded. The refusal is thus down to this attribute.
    attrs[1].id = cudaLaunchAttributeClusterDimension;
    EXPECT_EQ(cudaLaunchKernelEx(&config, store_kf, out), cudaErrorNotSupported);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
    ASSERT_EQ(cudaFree(out), cudaSuccess);
}

TEST(DeviceProperties, MemoryInfoVersionsAndFlags)
{
    // Free memory is compared as a difference, so the check does not depend on what else is
    // allocated. The 1 MiB request must lower it by exactly 1048576 bytes.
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
    // The map-host flag is returned together with the scheduling mode; neither bit may be dropped.
    EXPECT_EQ(flags, cudaDeviceScheduleBlockingSync | cudaDeviceMapHost);
    // Spin and yield are both scheduling modes, and only one can be in force, so the combination
    // is refused. The next call tries a bit that belongs to no accepted flag.
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceScheduleYield), cudaErrorInvalidValue);
    EXPECT_EQ(cudaSetDeviceFlags(0x100), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Returns to the automatic mode, so the flags set here do not carry over into other tests.
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceScheduleAuto), cudaSuccess);
}

TEST(DeviceReset, FreesMemoryForgetsStreamsAndClearsErrors)
{
    // One allocation of each kind: device, pinned host and managed. None is freed by hand before
    // the reset, so the zero counts after it are the work of the reset alone.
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
    // The sticky error belongs to the device and is separate from the last error. The test stops
    // here if it is missing, since the reset would then have nothing to clear.
    ASSERT_EQ(qorcurt::sticky_error(0), cudaErrorLaunchFailure);

    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(qorcurt::sticky_error(0), cudaSuccess);
    EXPECT_EQ(qorcurt::live_allocations(), 0u);
    EXPECT_EQ(qorcurt::live_host_allocations(), 0u);
    // The variables still hold the old handles, but the runtime no longer knows them. It must
    // answer with an error code for both the stream and the event.
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    // Shows that the device can be used again after the trap and the reset. d is overwritten
    // because the block it pointed to went with the reset.
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(ErrorNames, EveryCodeTheRuntimeReturnsHasItsName)
{
    // The list is kept by hand: a code that the runtime starts to return is covered only once it
    // is added here.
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
        // Both functions have a fallback text for codes they do not know. Comparing against it
        // catches a code missing from either table without spelling out each message.
        EXPECT_STRNE(cudaGetErrorName(code), "cudaErrorUnknown") << code;
        EXPECT_STRNE(cudaGetErrorString(code), "unrecognized error code") << code;
    }
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidResourceHandle), "cudaErrorInvalidResourceHandle");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorNotReady), "cudaErrorNotReady");
    // The numbers matter as well as the names, since programs print and compare them; they must
    // equal the values in CUDA's own error enum.
    EXPECT_EQ(cudaErrorInvalidResourceHandle, 400);
    EXPECT_EQ(cudaErrorNotReady, 600);
    EXPECT_EQ(cudaErrorHostMemoryAlreadyRegistered, 712);
}

}  // namespace
