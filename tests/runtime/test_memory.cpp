// Device memory on the CPU runtime: allocations, capacity, the bounds of
// copies, injected failures, and strict mode.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <cmath>

namespace {

// Stores v through p, so launching it with one thread shows whether a kernel may write to the
// address it was given.
__global__ void write_kf(float* p, float v) { *p = v; }

// Never dereferences its pointer, so a launch with it tests how the argument alone is judged.
__global__ void ignore_kf(const float*) {}

TEST(Memory, NewAllocationsArePoisonedAndFreesAreChecked)
{
    float* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 3 * sizeof(float)), cudaSuccess);
    // Three floats of 4 bytes make 12: the figure is the size asked for, without rounding, and it
    // holds only if no earlier allocation is still live.
    EXPECT_EQ(qorcurt::live_bytes(), 12u);
    float host[3];
    ASSERT_EQ(cudaMemcpy(host, p, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
    for (float v : host) EXPECT_TRUE(std::isnan(v));
    // A free needs the address that the allocation returned. The refused p + 1 must leave the
    // block alive, or the next line could not succeed.
    EXPECT_EQ(cudaFree(p + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 4), cudaErrorInvalidValue);
    // Starts non-null, so the check below proves that a zero-byte allocation stores null and does
    // not just leave the pointer alone.
    void* empty = &host;
    EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
    EXPECT_EQ(empty, nullptr);
    // Reading the last error also clears it, so the refusals above do not leak into a later test.
    cudaGetLastError();
}

TEST(Memory, AllocationsBeyondTheDevicesCapacityFail)
{
    qorcurt::set_device_memory(1 << 20);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, (1 << 20) + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    // The limit is inclusive: 1048576 bytes fit exactly, after which even a single byte is
    // refused.
    EXPECT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p, 1), cudaErrorMemoryAllocation);
    cudaFree(p);
    // The capacity outlives the test, so it is raised to 8 GiB again before other tests allocate.
    qorcurt::set_device_memory(8ULL << 30);
    cudaGetLastError();
}

TEST(Memory, CopiesMustStayInsideOneAllocationAndOutsideForTheHostSide)
{
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 16), cudaSuccess);
    char host[32] = {};
    struct copy_case {
        void* dst;
        const void* src;
        std::size_t n;
        cudaMemcpyKind kind;
        cudaError_t result;
    };
    // The bounds are those of the 16-byte block: from a + 8, 8 bytes end at 16 and pass, while 9
    // would end at 17. The direction is judged first, so an unknown kind fails even for zero
    // bytes, whereas null pointers with zero bytes and a known kind succeed.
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
        {host, a, 0, static_cast<cudaMemcpyKind>(77), cudaErrorInvalidMemcpyDirection},
        {nullptr, nullptr, 0, static_cast<cudaMemcpyKind>(-1), cudaErrorInvalidMemcpyDirection},
        {nullptr, host, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {nullptr, nullptr, 0, cudaMemcpyHostToDevice, cudaSuccess},
    };
    for (const copy_case& c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.n, c.kind), c.result);
        // Each read resets the error, so a success row after a failing one really has to report
        // success.
        EXPECT_EQ(cudaGetLastError(), c.result);
    }
    EXPECT_EQ(cudaMemset(a, 0, 16), cudaSuccess);
    // Offset 1 plus 16 bytes ends at 17, one past the block.
    EXPECT_EQ(cudaMemset(a + 1, 0, 16), cudaErrorInvalidValue);
    cudaGetLastError();
    cudaFree(a);
    cudaFree(b);
}

TEST(FaultInjection, TheNthNextCallFailsWithTheGivenCode)
{
    void* p[3] = {};
    // The count starts here and fires once: calls one and two succeed, the third fails, and the
    // fourth, for the same slot, succeeds again.
    qorcurt::fail_nth_malloc(3);
    EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[2], 8), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    // The injected failure must not leave an allocation behind, so two blocks are live and not
    // three.
    EXPECT_EQ(qorcurt::live_allocations(), 2u);
    EXPECT_EQ(cudaMalloc(&p[2], 8), cudaSuccess);
    char host[8] = {};
    qorcurt::fail_nth_memcpy(1, cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemcpy(p[0], host, 8, cudaMemcpyHostToDevice), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemcpy(p[0], host, 8, cudaMemcpyHostToDevice), cudaSuccess);
    qorcurt::fail_nth_malloc(1);
    // Zero cancels the failure armed on the line before, so the next allocation goes through.
    qorcurt::fail_nth_malloc(0);
    void* q = nullptr;
    EXPECT_EQ(cudaMalloc(&q, 8), cudaSuccess);
    for (void* x : {p[0], p[1], p[2], q}) cudaFree(x);
    cudaGetLastError();
}

TEST(StrictMode, KernelsAndCopiesReachDeviceMemoryButHostCodeFaults)
{
    // The threadsafe style runs the test binary afresh for each death check instead of carrying on
    // in a plain fork, which is unreliable once a process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(qorcurt::strict_mode());
    float* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, sizeof(float)), cudaSuccess);
    qorcurt::launch(write_kf, dim3(1), dim3(1), p, 7.0f);
    float v = 0;
    ASSERT_EQ(cudaMemcpy(&v, p, sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(v, 7.0f);
    // The statement runs in a child process, so the parent keeps its memory and v is still 7 for
    // the check at the end. The empty pattern accepts whatever the child prints.
    EXPECT_DEATH({ *p = 1.0f; }, "");
    EXPECT_DEATH({ v = *p; }, "");
    qorcurt::launch(ignore_kf, dim3(1), dim3(1), p + 1);  // one past the end is still device memory
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // &v is a host address, so strict mode refuses the write and v keeps its 7.
    qorcurt::launch(write_kf, dim3(1), dim3(1), &v, 1.0f);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(v, 7.0f);
    cudaFree(p);
    cudaDeviceReset();  // the refused launch's error sticks until then
}

TEST(StrictMode, CanBeSwitchedOffForCodeThatSharesHostPointers)
{
    qorcurt::set_strict_mode(false);
    float v = 0;
    qorcurt::launch(write_kf, dim3(1), dim3(1), &v, 3.0f);
    // Strict mode is shared by the whole process and must be back on for the other tests, one of
    // which asserts it.
    qorcurt::set_strict_mode(true);
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
