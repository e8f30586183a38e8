// Occupancy from the simulated device's multiprocessor (at compute capability
// 9.0: 2048 threads, 32 blocks, 64 Ki registers, 228 KiB of shared memory of
// which each block leaves 1 KiB to the system), kernels' attributes and the
// device limits cudaDeviceSetLimit keeps.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <cstddef>

namespace {

// Each test opts its own kernels in: attributes stay with a kernel.
__global__ void plain_kf(int* p) { p[threadIdx.x] = 1; }
// Its shared-memory limit is raised to 100 KiB below. Were it the kernel of the case table, the
// row that asks for one byte over 48 KiB would no longer give 0.
__global__ void opted_in_kf(int* p) { p[threadIdx.x] = 2; }
__global__ void potential_kf(int* p) { p[threadIdx.x] = 3; }
__global__ void attributes_kf(float* p) { p[threadIdx.x] = 4.0f; }
__global__ void available_kf(int* p) { p[threadIdx.x] = 5; }

constexpr std::size_t kib = 1024;

// The figures below are those of a 9.0 device.
class FunctionAttributes : public testing::Test {
protected:
    void SetUp() override
    {
        // The properties are read before the capability changes, so that TearDown can put back the
        // capability the device had and not the 9.0 set on the next line.
        ASSERT_EQ(cudaGetDeviceProperties(&before_, 0), cudaSuccess);
        ASSERT_EQ(qorcurt::set_compute_capability(9, 0), cudaSuccess);
    }
    void TearDown() override { EXPECT_EQ(qorcurt::set_compute_capability(before_.major, before_.minor), cudaSuccess); }

private:
    cudaDeviceProp before_{};
};

// On one worker a multiprocessor's share of the fibers' stacks is no limit
// on the figures, but under ThreadSanitizer, whose budget is one 1024-thread
// block.
class Occupancy : public FunctionAttributes {
protected:
    // Skipping returns before the base SetUp runs, so a skipped test has neither changed the
    // capability nor the worker count, and workers_ keeps its 0.
    void SetUp() override
    {
        if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "the sanitizer's stack budget bounds the figures";
        FunctionAttributes::SetUp();
        // The count must be read before it is set to 1, or TearDown would restore the 1.
        workers_ = qorcurt::worker_count();
        qorcurt::set_worker_count(1);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped SetUp too. A workers_ of 0 marks that case, in
        // which before_ is still all zeros and must not be handed back as a capability.
        if (workers_ == 0) return;
        qorcurt::set_worker_count(workers_);
        FunctionAttributes::TearDown();
    }

private:
    int workers_ = 0;
};

TEST_F(Occupancy, ResidentBlocksAreTheTightestOfThreadsBlocksAndSharedMemory)
{
    struct occupancy_case {
        int block_size;
        std::size_t shared_bytes;
        int blocks;
    };
    // The smallest quotient wins. 96 threads are 3 warps, and 64 / 3 gives 21 blocks. 256 threads
    // alone would allow 8 blocks, but with 48 KiB each block takes 49 KiB with the system's share,
    // and 228 / 49 gives 4. The last two rows are requests that no block can satisfy: the call
    // still succeeds and reports 0 blocks.
    const occupancy_case cases[] = {
        {1024, 0, 2},            // threads
        {256, 0, 8},             // threads
        {96, 0, 21},             // whole warps: 3 of the 64
        {32, 0, 32},             // the block limit
        {128, 1, 16},            // one allocation unit of shared memory is no limit here
        {256, 48 * kib, 4},      // shared memory: 228 KiB / 49 KiB
        {256, 48 * kib + 1, 0},  // more than the kernel may ask for
        {1025, 0, 0},            // more threads than a block may have
    };
    for (const occupancy_case& c : cases) {
        // Starting at -1 tells a call that wrote 0 from one that wrote nothing.
        int blocks = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, plain_kf, c.block_size, c.shared_bytes),
                  cudaSuccess);
        EXPECT_EQ(blocks, c.blocks) << c.block_size << " threads, " << c.shared_bytes << " bytes";
    }
    // Opting in to more shared memory lets bigger blocks run, fewer at once.
    ASSERT_EQ(cudaFuncSetAttribute(opted_in_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 100 * kib), cudaSuccess);
    // Each block now takes 100 + 1 KiB, and 228 / 101 gives 2, where 256 threads alone would allow
    // 8. The caching override is an accepted flag and leaves this figure as it is.
    int blocks = -1;
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, opted_in_kf, 256, 100 * kib,
                                                                     cudaOccupancyDisableCachingOverride),
              cudaSuccess);
    EXPECT_EQ(blocks, 2);

    // A missing result pointer, an empty block and an unknown flag share one error code, while the
    // null kernel further down has its own. That call is the last to fail, so its code is the one
    // cudaGetLastError returns.
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(nullptr, plain_kf, 256, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, plain_kf, 0, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, plain_kf, 256, 0, 2),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, static_cast<const void*>(nullptr), 256, 0),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
}

TEST_F(Occupancy, PotentialBlockSizeIsTheLargestThatKeepsTheMostThreadsResident)
{
    // The minimum grid fills the whole device, so the expected value is the blocks of one
    // multiprocessor times this count.
    int sms = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    struct potential_case {
        // A plain function pointer, which the captureless lambdas below convert to. Those that
        // return a literal 0 must name std::size_t as their result, or they would return int and
        // not convert.
        std::size_t (*shared_for)(int);
        int limit;
        int block_size;
        int blocks_per_sm;
    };
    // Candidates are compared by threads resident, and the larger block wins a tie: 1024 and 512
    // both reach 2048, so the first row gives 1024. Under a limit of 200, 200 threads take 7
    // warps, so 64 / 7 gives 9 blocks and 1800 threads, while 128 threads take 4 warps, 16 blocks
    // and all 2048. In the third row 512 threads ask for 32 KiB, so memory would allow 228 / 33 =
    // 6 blocks and the threads hold it to 4. A limit of 0 sets no bound of its own.
    const potential_case cases[] = {
        {[](int) -> std::size_t { return 0; }, 0, 1024, 2},
        // 200 threads keep 1800 resident, 192 and 160 keep 1920, 128 all 2048.
        {[](int) -> std::size_t { return 0; }, 200, 128, 16},
        // 1024 threads would ask for more than 48 KiB; 768 keep 1536, 512 all.
        {[](int size) { return static_cast<std::size_t>(size) * 64; }, 0, 512, 4},
        // A size no block can have: nothing is resident.
        {[](int) { return 64 * kib; }, 0, 0, 0},
    };
    for (const potential_case& c : cases) {
        int min_grid = -1;
        int block = -1;
        ASSERT_EQ(
            cudaOccupancyMaxPotentialBlockSizeVariableSMem(&min_grid, &block, potential_kf, c.shared_for, c.limit),
            cudaSuccess);
        EXPECT_EQ(block, c.block_size) << "limit " << c.limit;
        EXPECT_EQ(min_grid, c.blocks_per_sm * sms) << "limit " << c.limit;
    }
    int min_grid = -1;
    int block = -1;
    // With a fixed size, memory would allow 228 / 41 = 5 blocks of any size, so the threads
    // decide: 1024 per block, 2 blocks on each multiprocessor.
    ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, potential_kf, 40 * kib), cudaSuccess);
    EXPECT_EQ(block, 1024);
    EXPECT_EQ(min_grid, 2 * sms);
    EXPECT_EQ(cudaOccupancyMaxPotentialBlockSize(nullptr, &block, potential_kf), cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxPotentialBlockSizeWithFlags(&min_grid, &block, potential_kf, 0, 0, 4),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(Occupancy, AvailableSharedMemoryIsTheMultiprocessorsShareWithinTheKernelsLimit)
{
    // A start of 1 differs from every size expected below, the 0 included.
    std::size_t bytes = 1;
    ASSERT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&bytes, available_kf, 2, 256), cudaSuccess);
    // Half of 228 KiB less the system's 1 KiB is 113 KiB, but a kernel that has not opted in stays
    // at 48 KiB.
    EXPECT_EQ(bytes, 48 * kib);
    // 227 KiB is the most a kernel may opt in to: the multiprocessor's 228 KiB less the 1 KiB a
    // block leaves to the system. With it the multiprocessor's share becomes the limit.
    ASSERT_EQ(cudaFuncSetAttribute(available_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 227 * kib), cudaSuccess);
    ASSERT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&bytes, available_kf, 2, 256), cudaSuccess);
    // The share is rounded down to whole units of 256 bytes. Here 113 KiB is 452 units exactly, so
    // the rounding takes nothing away.
    EXPECT_EQ(bytes, (228 * kib / 2 - kib) / 256 * 256);
    // Nine blocks of 256 threads never fit, whatever their shared memory.
    ASSERT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&bytes, available_kf, 9, 256), cudaSuccess);
    // Nine blocks need 2304 threads of the 2048. That is an answer of 0 bytes and not an error,
    // unlike the block count of 0 below.
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(cudaOccupancyAvailableDynamicSMemPerBlock(&bytes, available_kf, 0, 256), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// This test uses the base fixture, so it also runs under ThreadSanitizer: attributes do not depend
// on the workers' stacks.
TEST_F(FunctionAttributes, ReportWhatWasSetAndRefuseWhatCannotBe)
{
    cudaFuncAttributes a{};
    ASSERT_EQ(cudaFuncGetAttributes(&a, attributes_kf), cudaSuccess);
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    // These are the values before anything is set, so they must be read ahead of the table below.
    // At 9.0 the binary version is 9 * 10 + 0 = 90.
    EXPECT_EQ(a.maxThreadsPerBlock, 1024);
    EXPECT_EQ(a.numRegs, 32);
    EXPECT_EQ(a.sharedSizeBytes, 0u);
    EXPECT_EQ(a.binaryVersion, p.major * 10 + p.minor);
    EXPECT_EQ(a.maxDynamicSharedSizeBytes, 48 * 1024);
    EXPECT_EQ(a.preferredShmemCarveout, cudaSharedmemCarveoutDefault);

    struct set_case {
        cudaFuncAttribute attribute;
        int value;
        cudaError_t result;
    };
    // Rows run in order, and for the first three attributes a refused value follows an accepted
    // one. The second read of the attributes thus also shows that a refusal leaves the earlier
    // value: 227 KiB + 1 is refused and 64 KiB stays. The carveout is a percentage, so 101 is out
    // of range.
    const set_case cases[] = {
        {cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024, cudaSuccess},
        {cudaFuncAttributeMaxDynamicSharedMemorySize, 227 * 1024 + 1, cudaErrorInvalidValue},
        {cudaFuncAttributePreferredSharedMemoryCarveout, 50, cudaSuccess},
        {cudaFuncAttributePreferredSharedMemoryCarveout, 101, cudaErrorInvalidValue},
        {cudaFuncAttributeNonPortableClusterSizeAllowed, 1, cudaSuccess},
        {cudaFuncAttributeNonPortableClusterSizeAllowed, 2, cudaErrorInvalidValue},
        {cudaFuncAttributeClusterSchedulingPolicyPreference, 3, cudaErrorInvalidValue},
        {cudaFuncAttributeRequiredClusterWidth, 0, cudaSuccess},
        {cudaFuncAttributeRequiredClusterWidth, 2, cudaErrorNotSupported},
        {cudaFuncAttributeClusterDimMustBeSet, 1, cudaErrorInvalidValue},
        {cudaFuncAttributeMax, 0, cudaErrorInvalidValue},
    };
    // The required cluster width of 2 writes a message to stderr, so the capture has to start
    // before the loop and be read after it.
    testing::internal::CaptureStderr();
    for (const set_case& c : cases) {
        EXPECT_EQ(cudaFuncSetAttribute(attributes_kf, c.attribute, c.value), c.result) << c.attribute;
        // Each refusal's error is taken here, so that none is left over for the check of the last
        // error at the end.
        static_cast<void>(cudaGetLastError());
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("thread block clusters are not supported"),
              std::string::npos);
    ASSERT_EQ(cudaFuncGetAttributes(&a, attributes_kf), cudaSuccess);
    EXPECT_EQ(a.maxDynamicSharedSizeBytes, 64 * 1024);
    EXPECT_EQ(a.preferredShmemCarveout, 50);
    EXPECT_EQ(a.nonPortableClusterSizeAllowed, 1);
    EXPECT_EQ(a.requiredClusterWidth, 0);

    EXPECT_EQ(cudaFuncGetAttributes(nullptr, attributes_kf), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncGetAttributes(&a, static_cast<const void*>(nullptr)), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFuncSetCacheConfig(attributes_kf, cudaFuncCachePreferShared), cudaSuccess);
    // 4 lies past the last cache preference. This is the final failing call, and the successful
    // ones after it do not clear its error, which is why the test ends on cudaErrorInvalidValue.
    EXPECT_EQ(cudaFuncSetCacheConfig(attributes_kf, static_cast<cudaFuncCache>(4)), cudaErrorInvalidValue);
    cudaFuncCache config = cudaFuncCachePreferNone;
    ASSERT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferL1), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetCacheConfig(&config), cudaSuccess);
    EXPECT_EQ(config, cudaFuncCachePreferL1);
    // The device's preference outlives the test, so it is set back to none.
    ASSERT_EQ(cudaDeviceSetCacheConfig(cudaFuncCachePreferNone), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// No fixture sets the capability here, so the expectations that depend on it are computed from
// what the device reports.
TEST(DeviceLimits, HaveTheGpusDefaultsRangesAndCapabilities)
{
    int major = 0;
    int l2 = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetAttribute(&l2, cudaDevAttrL2CacheSize, 0), cudaSuccess);
    // From capability 8 on, three quarters of the L2 cache may persist: 8 MiB would give 6 MiB. On
    // older devices the 0 marks the limit as unsupported in the table.
    const std::size_t persisting = major >= 8 ? static_cast<std::size_t>(l2) / 4 * 3 : 0;
    struct limit_case {
        cudaLimit limit;
        bool supported;
        std::size_t by_default;
        std::size_t asked;
        std::size_t kept;
    };
    // Values out of range are clamped and not refused: 1000 becomes 128, and 1 << 40 becomes the
    // persisting share. 0x7f names no limit, so both reading and setting it fail.
    const limit_case cases[] = {
        {cudaLimitStackSize, true, 1024, 4096, 4096},
        {cudaLimitPrintfFifoSize, true, 1 << 20, 1 << 16, 1 << 16},
        {cudaLimitMallocHeapSize, true, 8 << 20, 64 << 20, 64 << 20},
        {cudaLimitDevRuntimeSyncDepth, major < 9, 2, 4, 4},
        {cudaLimitDevRuntimePendingLaunchCount, true, 2048, 4096, 4096},
        {cudaLimitMaxL2FetchGranularity, true, 32, 1000, 128},  // clamped to the range
        {cudaLimitPersistingL2CacheSize, persisting != 0, 0, std::size_t{1} << 40, persisting},
        {static_cast<cudaLimit>(0x7f), false, 0, 0, 0},
    };
    for (const limit_case& c : cases) {
        std::size_t value = 1;
        if (!c.supported) {
            EXPECT_EQ(cudaDeviceGetLimit(&value, c.limit), cudaErrorUnsupportedLimit) << c.limit;
            EXPECT_EQ(cudaDeviceSetLimit(c.limit, c.asked), cudaErrorUnsupportedLimit) << c.limit;
            EXPECT_EQ(cudaGetLastError(), cudaErrorUnsupportedLimit);
            continue;
        }
        ASSERT_EQ(cudaDeviceGetLimit(&value, c.limit), cudaSuccess) << c.limit;
        EXPECT_EQ(value, c.by_default) << c.limit;
        ASSERT_EQ(cudaDeviceSetLimit(c.limit, c.asked), cudaSuccess) << c.limit;
        ASSERT_EQ(cudaDeviceGetLimit(&value, c.limit), cudaSuccess) << c.limit;
        EXPECT_EQ(value, c.kept) << c.limit;
    }
    // The loop left the fetch granularity at 128. Reading 32 afterwards shows that a reset brings
    // the defaults back, and tests that run later start from them.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    std::size_t value = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&value, cudaLimitMaxL2FetchGranularity), cudaSuccess);
    EXPECT_EQ(value, 32u);
}

}  // namespace
