// The device heap of kernel code: what the driver turns malloc and free in
// device code into, sized by cudaLimitMallocHeapSize, NULL when spent, alive
// across launches until freed by kernel code, out of reach of host calls.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <vector>

namespace {

using qorcurt::detail::heap_free;
using qorcurt::detail::heap_malloc;

unsigned int thread_rank() { return blockIdx.x * blockDim.x + threadIdx.x; }

__global__ void take_kf(std::size_t bytes, void** out) { out[thread_rank()] = heap_malloc(bytes); }

__global__ void fill_kf(void** blocks, std::size_t bytes)
{
    auto* p = static_cast<unsigned char*>(blocks[thread_rank()]);
    for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(thread_rank() + i);
}

__global__ void check_and_give_kf(void** blocks, std::size_t bytes, int* bad)
{
    auto* p = static_cast<unsigned char*>(blocks[thread_rank()]);
    for (std::size_t i = 0; i < bytes; ++i)
        if (p[i] != static_cast<unsigned char>(thread_rank() + i)) *bad = 1;
    heap_free(p);
}

__global__ void overrun_kf(std::size_t bytes)
{
    auto* p = static_cast<unsigned char*>(heap_malloc(bytes));
    p[bytes] = 1;
    heap_free(p);
}

__global__ void free_twice_kf()
{
    void* p = heap_malloc(8);
    heap_free(p);
    heap_free(p);
}

std::size_t heap_limit()
{
    std::size_t v = 0;
    EXPECT_EQ(cudaDeviceGetLimit(&v, cudaLimitMallocHeapSize), cudaSuccess);
    return v;
}

// A heap of 64 KiB holds 64 blocks of 1000 bytes (each takes 1024 with its
// alignment and red zone); the 65th malloc is NULL until one is freed.
TEST(DeviceHeap, HoldsItsLimitLivesAcrossLaunchesAndIsReusedOnceFreed)
{
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(heap_limit(), 8u << 20);
    constexpr std::size_t limit = 64 << 10, bytes = 1000, blocks = 64;
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, limit), cudaSuccess);
    {
        doriduz_test::device_vector<void*> taken(blocks + 1, nullptr);
        doriduz_test::device_vector<int> bad(1, 0);
        const std::size_t live_before = qorcurt::live_allocations(0);
        ASSERT_EQ(qorcurt::launch(take_kf, dim3(2), dim3(blocks / 2), bytes, taken.get()), cudaSuccess);
        ASSERT_EQ(qorcurt::launch(take_kf, dim3(1), dim3(1), bytes, taken.get() + blocks), cudaSuccess);
        std::vector<void*> got = taken.to_host();
        for (std::size_t i = 0; i < blocks; ++i) EXPECT_NE(got[i], nullptr) << i;
        EXPECT_EQ(got[blocks], nullptr) << "the heap is spent";
        EXPECT_EQ(qorcurt::live_allocations(0), live_before + blocks);
        // The size is fixed once kernel code has used the heap.
        EXPECT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 2 * limit), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        EXPECT_EQ(heap_limit(), limit);
        // Host calls do not touch heap memory.
        EXPECT_EQ(cudaFree(got[0]), cudaErrorInvalidValue);
        int host = 0;
        EXPECT_NE(cudaMemcpy(&host, got[0], sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
        static_cast<void>(cudaGetLastError());
        // Blocks keep their bytes from one launch to the next, until freed.
        ASSERT_EQ(qorcurt::launch(fill_kf, dim3(2), dim3(blocks / 2), taken.get(), bytes), cudaSuccess);
        ASSERT_EQ(qorcurt::launch(check_and_give_kf, dim3(2), dim3(blocks / 2), taken.get(), bytes, bad.get()),
                  cudaSuccess);
        EXPECT_EQ(bad.to_host()[0], 0);
        EXPECT_EQ(qorcurt::live_allocations(0), live_before);
        ASSERT_EQ(qorcurt::launch(take_kf, dim3(1), dim3(1), limit - 16, taken.get()), cudaSuccess);
        got = taken.to_host();
        EXPECT_NE(got[0], nullptr) << "freed blocks merge again";
        ASSERT_EQ(qorcurt::launch(check_and_give_kf, dim3(1), dim3(1), taken.get(), std::size_t{0}, bad.get()),
                  cudaSuccess);
    }
    // A reset frees the heap; its size may be set again.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 8u << 20), cudaSuccess);
}

// Host code calling the same functions (a __host__ __device__ function run by
// the host) gets the C library's memory.
TEST(DeviceHeap, IsTheCLibrarysOutsideKernelCode)
{
    const std::size_t live = qorcurt::live_allocations(0);
    void* p = heap_malloc(32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qorcurt::live_allocations(0), live);
    heap_free(p);
}

// Misuse found by free: a write past a block's end, a free of a freed block.
TEST(DeviceHeap, AnOverrunOrADoubleFreeFailsTheLaunch)
{
    const struct {
        const char* what;
        cudaError_t (*run)();
    } cases[] = {
        {"overrun", [] { return qorcurt::launch(overrun_kf, dim3(1), dim3(1), std::size_t{24}); }},
        {"double free", [] { return qorcurt::launch(free_twice_kf, dim3(1), dim3(1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), cudaErrorIllegalAddress);
        static_cast<void>(cudaGetLastError());
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    }
}

}  // namespace
