// Stream-ordered allocation: pools hand freed memory back to later work in
// stream order, poisoned again; the checker sees a use after the free; the
// pools' attributes, access and errors are a GPU's.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// The size of most blocks here, so the expected pool figures are small multiples of 4096.
constexpr std::size_t block_bytes = 4096;

// Each thread writes the byte at its own index, so a block of 64 threads fills bytes 0 to 63 and
// leaves the rest alone.
__global__ void fill_kf(unsigned char* p, unsigned char value) { p[threadIdx.x] = value; }

// Reads a 64-bit size attribute. The value starts with all bits set, so a failed query cannot pass
// for an empty pool. The reuse policies are ints and are read without this helper.
unsigned long long pool_bytes(cudaMemPool_t pool, cudaMemPoolAttr attribute)
{
    unsigned long long value = ~0ULL;
    EXPECT_EQ(cudaMemPoolGetAttribute(pool, attribute, &value), cudaSuccess);
    return value;
}

// Copies device memory into a host vector, since in strict mode host code may not read the device
// pointer directly.
std::vector<unsigned char> bytes_of(const void* p, std::size_t n)
{
    std::vector<unsigned char> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

// Sets a pool's release threshold for the test's length.
class pool_threshold {
public:
    // The old threshold has to be read before it is overwritten, because the destructor writes it
    // back.
    pool_threshold(cudaMemPool_t pool, unsigned long long bytes) : pool_(pool)
    {
        EXPECT_EQ(cudaMemPoolGetAttribute(pool_, cudaMemPoolAttrReleaseThreshold, &before_), cudaSuccess);
        EXPECT_EQ(cudaMemPoolSetAttribute(pool_, cudaMemPoolAttrReleaseThreshold, &bytes), cudaSuccess);
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT, so the
    // pool does not keep the changed threshold.
    ~pool_threshold() { cudaMemPoolSetAttribute(pool_, cudaMemPoolAttrReleaseThreshold, &before_); }
    // A copy would restore the threshold a second time, perhaps while the original still needs its
    // own value.
    pool_threshold(const pool_threshold&) = delete;
    pool_threshold& operator=(const pool_threshold&) = delete;

private:
    cudaMemPool_t pool_;
    unsigned long long before_ = 0;
};

TEST(MemoryPools, FreedMemoryServesLaterWorkInStreamOrderPoisonedAgain)
{
    // Both modes run the same calls. What differs is whether the free has already run when the
    // second allocation is made.
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "at once");
        qorcurt::set_deferred_mode(deferred);
        cudaMemPool_t pool = nullptr;
        ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess);
        unsigned long long zero = 0;
        // Writing zero restarts the high-water mark, so the peak checked below belongs to this
        // pass and not to earlier use of the shared default pool.
        ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrUsedMemHigh, &zero), cudaSuccess);
        cudaStream_t s = nullptr;
        ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
        unsigned char* p = nullptr;
        ASSERT_EQ(cudaMallocAsync(&p, block_bytes, s), cudaSuccess);
        // The block counts as used as soon as the call returns, even in deferred mode, where the
        // stream has not been synchronized yet.
        EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrUsedMemCurrent), block_bytes);
        // The kernel comes before the free in stream order: it may use p.
        ASSERT_EQ(qorcurt::launch_on(s, fill_kf, dim3(1), dim3(64), 0, p, static_cast<unsigned char>(7)), cudaSuccess);
        ASSERT_EQ(cudaFreeAsync(p, s), cudaSuccess);
        unsigned char* q = nullptr;
        // At once, the free is done and q gets p's block back. Deferred, the free is still queued,
        // so q needs a second block.
        ASSERT_EQ(cudaMallocAsync(&q, block_bytes, s), cudaSuccess);
        // Reuse waits for the free to have run.
        EXPECT_EQ(q == p, !deferred);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        // When q is p's old block, its first 64 bytes held 7 from the kernel. Finding 0xFF in all
        // 4096 bytes shows that reused memory is poisoned anew.
        const std::vector<unsigned char> fresh = bytes_of(q, block_bytes);
        EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0xFF), static_cast<long>(block_bytes));
        // The synchronization let go what the pool held beyond its threshold, 0.
        EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrReservedMemCurrent), block_bytes);
        // Deferred, p and q were in use together, so the peak is 8192 bytes; at once, q replaced p
        // and it stays at 4096.
        EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrUsedMemHigh), deferred ? 2 * block_bytes : block_bytes);
        ASSERT_EQ(cudaFreeAsync(q, s), cudaSuccess);
        ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
        // The free of q must have run, and the pool must have had a synchronization at which to
        // release it, before the two figures can be zero.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrReservedMemCurrent), 0u);
        EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrUsedMemCurrent), 0u);
        // The reserved mark can restart at zero because nothing is reserved any more.
        ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReservedMemHigh, &zero), cudaSuccess);
        EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrReservedMemHigh), 0u);
    }
    qorcurt::set_deferred_mode(false);
}

TEST(MemoryPools, ReuseAcrossStreamsFollowsThePoolsPolicy)
{
    cudaMemPool_t pool = nullptr;
    ASSERT_EQ(cudaDeviceGetMemPool(&pool, 0), cudaSuccess);
    // The largest possible threshold makes the pool keep freed blocks, so whether a block is
    // reused depends on the policy and not on an early release.
    const pool_threshold keep(pool, ~0ULL);
    cudaStream_t a = nullptr;
    cudaStream_t b = nullptr;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    // With reuse allowed, stream b takes the block freed on a, so q equals p and r has to be
    // another block. With it forbidden, b must get a different block and the freed one is still
    // there for a, so r equals p.
    for (const int allowed : {1, 0}) {
        SCOPED_TRACE(allowed != 0 ? "reuse allowed" : "same stream only");
        for (const cudaMemPoolAttr policy :
             {cudaMemPoolReuseAllowOpportunistic, cudaMemPoolReuseAllowInternalDependencies}) {
            // These attributes take an int, unlike the 64-bit sizes.
            int value = allowed;
            ASSERT_EQ(cudaMemPoolSetAttribute(pool, policy, &value), cudaSuccess);
        }
        void* p = nullptr;
        void* q = nullptr;
        void* r = nullptr;
        ASSERT_EQ(cudaMallocAsync(&p, block_bytes, a), cudaSuccess);
        ASSERT_EQ(cudaFreeAsync(p, a), cudaSuccess);
        ASSERT_EQ(cudaMallocAsync(&q, block_bytes, b), cudaSuccess);
        EXPECT_EQ(q == p, allowed != 0);
        ASSERT_EQ(cudaMallocAsync(&r, block_bytes, a), cudaSuccess);
        EXPECT_EQ(r == p, allowed == 0);
        ASSERT_EQ(cudaFreeAsync(q, b), cudaSuccess);
        ASSERT_EQ(cudaFreeAsync(r, a), cudaSuccess);
    }
    // This third policy is not touched by the loop and is expected to read as on.
    int flag = 0;
    ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolReuseFollowEventDependencies, &flag), cudaSuccess);
    EXPECT_EQ(flag, 1);
    // The last pass left both policies off. The pool is the device's current one, which later
    // tests share, so they are switched on again.
    for (const cudaMemPoolAttr policy :
         {cudaMemPoolReuseAllowOpportunistic, cudaMemPoolReuseAllowInternalDependencies}) {
        int value = 1;
        ASSERT_EQ(cudaMemPoolSetAttribute(pool, policy, &value), cudaSuccess);
    }
    // The high threshold would keep the freed blocks, so they are released by an explicit trim to
    // zero bytes.
    ASSERT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
    EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrReservedMemCurrent), 0u);
    ASSERT_EQ(cudaStreamDestroy(a), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

TEST(MemoryPools, UseAfterTheFreeInStreamOrderIsAnIllegalAddress)
{
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "the sanitizer ends the process at the fault";
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    unsigned char* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, block_bytes, s), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(p, s), cudaSuccess);
    // The checker reports on stderr; the capture lets the test search that text and must be
    // collected before another one starts.
    testing::internal::CaptureStderr();
    // The same stale pointer gives two different codes: a memset is refused as an invalid value,
    // while a kernel that uses it is an illegal address.
    EXPECT_EQ(cudaMemset(p, 0, 16), cudaErrorInvalidValue);
    EXPECT_EQ(qorcurt::launch_on(s, fill_kf, dim3(1), dim3(1), 0, p, static_cast<unsigned char>(1)),
              cudaErrorIllegalAddress);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("that was freed"), std::string::npos) << report;
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    // An illegal address sticks until the device is reset, so without this the next tests would
    // start with an error.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

TEST(MemoryPools, CreatedPoolsHaveTheirLimitsAndOutliveTheirDestructionUntilTheLastFree)
{
    // Value initialization zeroes the fields that are not set below.
    cudaMemPoolProps props{};
    props.allocType = cudaMemAllocationTypePinned;
    props.location = {cudaMemLocationTypeDevice, 0};
    // The cap is 8192 bytes, room for exactly two blocks.
    props.maxSize = 2 * block_bytes;
    cudaMemPool_t pool = nullptr;
    ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
    // Once the pool is current, an allocation that names no pool draws from it, as a does below. b
    // names the pool itself, and both count against the same cap.
    ASSERT_EQ(cudaDeviceSetMemPool(0, pool), cudaSuccess);
    cudaMemPool_t current = nullptr;
    ASSERT_EQ(cudaDeviceGetMemPool(&current, 0), cudaSuccess);
    EXPECT_EQ(current, pool);
    float* a = nullptr;
    float* b = nullptr;
    ASSERT_EQ(cudaMallocAsync(&a, block_bytes, nullptr), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&b, block_bytes, pool, nullptr), cudaSuccess);
    EXPECT_EQ(pool_bytes(pool, cudaMemPoolAttrUsedMemCurrent), 2 * block_bytes);
    void* over = nullptr;
    // Both blocks are out and the cap is reached, so even one byte is refused.
    EXPECT_EQ(cudaMallocFromPoolAsync(&over, 1, pool, nullptr), cudaErrorMemoryAllocation);
    // cudaFree gives pool memory back to its pool, which then makes room.
    ASSERT_EQ(cudaFree(b), cudaSuccess);
    // The size comes to 4096, exactly the room that freeing b made.
    ASSERT_EQ(cudaMallocFromPoolAsync(&b, 2 * block_bytes - block_bytes, pool, nullptr), cudaSuccess);

    // a and b are still allocated here. The destroyed pool stops being current at once, its handle
    // is refused from now on, and the device falls back to its default pool.
    ASSERT_EQ(cudaMemPoolDestroy(pool), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetMemPool(&current, 0), cudaSuccess);
    cudaMemPool_t default_pool = nullptr;
    ASSERT_EQ(cudaDeviceGetDefaultMemPool(&default_pool, 0), cudaSuccess);
    EXPECT_EQ(current, default_pool);
    unsigned long long value = 0;
    EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &value), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemPoolDestroy(default_pool), cudaErrorInvalidValue);
    // Its allocations stay valid until freed.
    ASSERT_EQ(cudaMemset(a, 0, block_bytes), cudaSuccess);
    // Blocks of a destroyed pool are freed in the usual way, without its handle.
    ASSERT_EQ(cudaFreeAsync(a, nullptr), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(b, nullptr), cudaSuccess);
    // Later successes do not clear an error, so this still finds the code of the last refusal,
    // that of destroying the default pool.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(MemoryPools, RefuseWhatAGpuRefuses)
{
    // A description that would be accepted; each case alters one field of a copy, so the result
    // can be put down to that field.
    cudaMemPoolProps good{};
    good.allocType = cudaMemAllocationTypePinned;
    good.location = {cudaMemLocationTypeDevice, 0};
    struct props_case {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*change)(cudaMemPoolProps&);
        cudaError_t result;
    };
    const props_case cases[] = {
        {"no allocation type", [](cudaMemPoolProps& p) { p.allocType = cudaMemAllocationTypeInvalid; },
         cudaErrorInvalidValue},
        {"a host pool", [](cudaMemPoolProps& p) { p.location.type = cudaMemLocationTypeHost; }, cudaErrorNotSupported},
        {"no such device", [](cudaMemPoolProps& p) { p.location.id = 7; }, cudaErrorInvalidDevice},
        {"exportable", [](cudaMemPoolProps& p) { p.handleTypes = cudaMemHandleTypePosixFileDescriptor; },
         cudaErrorNotSupported},
    };
    // Keeps whatever the refusals print out of the test output; the text is thrown away after the
    // loop.
    testing::internal::CaptureStderr();
    for (const props_case& c : cases) {
        cudaMemPoolProps props = good;
        c.change(props);
        cudaMemPool_t pool = nullptr;
        EXPECT_EQ(cudaMemPoolCreate(&pool, &props), c.result) << c.name;
    }
    static_cast<void>(testing::internal::GetCapturedStderr());
    cudaMemPool_t pool = nullptr;
    ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess);
    // The value 1 matters for the high-water mark, which accepts zero as a restart but refuses
    // this. The current reserved size cannot be set here either.
    unsigned long long bytes = 1;
    EXPECT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &bytes), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrUsedMemHigh, &bytes), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemHigh, nullptr), cudaErrorInvalidValue);
    // One device means that 0 is the one valid index. The access checks below still use pool, so
    // they rely on this refused call leaving it unchanged.
    EXPECT_EQ(cudaDeviceGetDefaultMemPool(&pool, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceSetMemPool(0, nullptr), cudaErrorInvalidValue);
    // bytes merely serves as a non-null place for the result, so that the null pool is what gets
    // refused.
    EXPECT_EQ(cudaMallocFromPoolAsync(reinterpret_cast<void**>(&bytes), 16, nullptr, nullptr), cudaErrorInvalidValue);
    void* p = nullptr;
    // An invented handle that no stream creation returned.
    EXPECT_EQ(cudaMallocAsync(&p, 16, reinterpret_cast<cudaStream_t>(0x7777)), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMallocAsync(nullptr, 16, nullptr), cudaErrorInvalidValue);
    int host = 0;
    // The address of a host variable was never allocated by the runtime, so there is nothing to
    // free.
    EXPECT_EQ(cudaFreeAsync(&host, nullptr), cudaErrorInvalidValue);
    int supported = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&supported, cudaDevAttrMemoryPoolsSupported, 0), cudaSuccess);
    EXPECT_EQ(supported, 1);

    // Access: the pool's device always reads and writes it.
    cudaMemAccessDesc own{{cudaMemLocationTypeDevice, 0}, cudaMemAccessFlagsProtNone};
    // A device cannot be shut out of its own pool; asking for no access is refused, while asking
    // for the access it already has succeeds.
    EXPECT_EQ(cudaMemPoolSetAccess(pool, &own, 1), cudaErrorInvalidDevice);
    own.flags = cudaMemAccessFlagsProtReadWrite;
    EXPECT_EQ(cudaMemPoolSetAccess(pool, &own, 1), cudaSuccess);
    cudaMemAccessFlags flags = cudaMemAccessFlagsProtNone;
    cudaMemLocation location{cudaMemLocationTypeDevice, 0};
    ASSERT_EQ(cudaMemPoolGetAccess(&flags, pool, &location), cudaSuccess);
    EXPECT_EQ(flags, cudaMemAccessFlagsProtReadWrite);
    // The refused access change was the last failure, so its code is the one left, and reading it
    // clears it for the next test.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST(MemoryPools, OtherDevicesAccessIsKeptAndAStreamOrderedFreeOfCudaMallocMemoryHappensOnce)
{
    // A second device has to exist before access can be granted to device 1, which is an invalid
    // index while there is one device.
    ASSERT_EQ(qorcurt::set_device_count(2), cudaSuccess);
    cudaMemPool_t pool = nullptr;
    ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess);
    const cudaMemAccessDesc peer{{cudaMemLocationTypeDevice, 1}, cudaMemAccessFlagsProtReadWrite};
    ASSERT_EQ(cudaMemPoolSetAccess(pool, &peer, 1), cudaSuccess);
    cudaMemAccessFlags flags = cudaMemAccessFlagsProtNone;
    cudaMemLocation location{cudaMemLocationTypeDevice, 1};
    ASSERT_EQ(cudaMemPoolGetAccess(&flags, pool, &location), cudaSuccess);
    EXPECT_EQ(flags, cudaMemAccessFlagsProtReadWrite);
    // The device count is shared by the process, so it goes back to one before the second half of
    // the test.
    ASSERT_EQ(qorcurt::set_device_count(1), cudaSuccess);

    // Deferred mode keeps the first free queued, which opens the gap between asking for a free and
    // its running that the next checks need.
    qorcurt::set_deferred_mode(true);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, block_bytes), cudaSuccess);
    // Taken after the allocation, so p is included and the later checks compare with this count
    // instead of assuming that nothing else is live.
    const std::size_t live = qorcurt::live_allocations();
    ASSERT_EQ(cudaFreeAsync(p, s), cudaSuccess);
    // The second free is refused although the first has not run: the block counts as being freed
    // from the moment of the request, while it stays live until the stream gets there.
    EXPECT_EQ(cudaFreeAsync(p, s), cudaErrorInvalidValue);
    EXPECT_EQ(qorcurt::live_allocations(), live);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // The synchronization runs the queued free once, so the count drops by exactly one.
    EXPECT_EQ(qorcurt::live_allocations(), live - 1);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    qorcurt::set_deferred_mode(false);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(MemoryPools, AResetDestroysCreatedPoolsAndFreesTheirMemory)
{
    // maxSize stays zero here, yet a block of 4096 bytes is granted below, so zero does not mean
    // an empty pool.
    cudaMemPoolProps props{};
    props.allocType = cudaMemAllocationTypePinned;
    props.location = {cudaMemLocationTypeDevice, 0};
    cudaMemPool_t pool = nullptr;
    ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
    void* p = nullptr;
    void* q = nullptr;
    ASSERT_EQ(cudaMallocFromPoolAsync(&p, block_bytes, pool, nullptr), cudaSuccess);
    // p comes from the created pool and q from the device's current one, so the reset is tested on
    // both.
    ASSERT_EQ(cudaMallocAsync(&q, block_bytes, nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(qorcurt::live_allocations(), 0u);
    unsigned long long value = 0;
    // The reset ends the created pool, so its old handle is refused. The default pool can still be
    // queried and has nothing in use.
    EXPECT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &value), cudaErrorInvalidValue);
    cudaMemPool_t default_pool = nullptr;
    ASSERT_EQ(cudaDeviceGetDefaultMemPool(&default_pool, 0), cudaSuccess);
    EXPECT_EQ(pool_bytes(default_pool, cudaMemPoolAttrUsedMemCurrent), 0u);
    testing::internal::CaptureStderr();
    // The reset already freed q. The runtime still recognizes the address, so its report says that
    // the memory was freed.
    EXPECT_EQ(cudaFree(q), cudaErrorInvalidValue);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("that was freed"), std::string::npos);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

}  // namespace
