// The CPU runtime as a memory checker: every fault a kernel makes in device
// memory is reported with the GPU's error code, touches no neighbour, and
// sticks until cudaDeviceReset where a GPU's would.
#undef NDEBUG  // the device assert rows need assert
#include <cassert>

#include "support.hpp"

#include <qorcurt/available_cpus.hpp>
#include <qorcurt/checks.hpp>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Differs from the bytes the kernels write, from the zeroed target and from the 0xFF poison, so a
// stray write of any of these lowers the count of intact bytes.
constexpr unsigned char neighbour_byte = 0x5A;
constexpr std::size_t neighbour_bytes = 4096;

// The index counts ints and is not checked: 1000 starts at byte 4000, and -1 covers the four bytes
// before p.
__global__ void write_at_kf(int* p, long long i) { p[i] = 42; }

// out must be a valid allocation, so that the read through p is the one access that can fault.
__global__ void read_at_kf(const int* p, long long i, int* out) { *out = p[i]; }

__global__ void write_after_barrier_kf(int* p, long long i)
{
    // Every thread has to reach the barrier before thread 1 goes on to write, so the fault comes
    // after that thread was suspended and resumed.
    __syncthreads();
    if (threadIdx.x == 1) p[i] = 42;
}

// Thread 1 of block 1, on a fiber, writes element i of its block's
// dynamic shared memory.
__global__ void write_dynamic_shared_kf(int* /*unused*/, long long i)
{
    int* const shared = static_cast<int*>(qorcurt::dynamic_shared_memory());
    // Each thread first writes its own element, which needs 4 bytes per thread: 16 threads fill
    // the 64 bytes exactly. Index 16 is then the first int past the end, and this legal write
    // shows that the memory itself works.
    shared[threadIdx.x] = 0;
    __syncthreads();
    if (threadIdx.x == 1 && blockIdx.x == 1) shared[i] = 1;
}

// Wraps the pointer so that the launch sees a struct argument and not a pointer it could look up
// among the allocations.
struct hidden_pointer {
    int* p;
};

// Thread 0 writes byte 0 of the target, which is the offset the reports of the use-after-free
// cases are matched against.
__global__ void write_hidden_kf(hidden_pointer h) { h.p[threadIdx.x] = 42; }

__global__ void write_hidden_at_kf(hidden_pointer h, long long i) { h.p[i] = 42; }

// A slack write through a pointer the launch's arguments do not name: the
// launch succeeds, the next synchronising call reports it.
void write_hidden_at(int* p, long long i)
{
    // Success is expected although the write was bad: the damage stays pending until a later call
    // looks for it. A case that uses this helper has to make such a call itself.
    EXPECT_EQ(qorcurt::launch(write_hidden_at_kf, dim3(1), dim3(1), hidden_pointer{p}, i), cudaSuccess);
}

// Spells out the signature of write_hidden_at_kf as the reports print it, so a change to that
// kernel's name or parameters has to be repeated here.
constexpr const char* hidden_writer =
    "kernel (anonymous namespace)::write_hidden_at_kf((anonymous namespace)::hidden_pointer, long long)";

// The targets are zeroed before each case, so thread 3 of a block fails the assertion while the
// other threads pass by their index.
__global__ void assert_kf(const int* p) { assert(p[threadIdx.x] != 0 || threadIdx.x != 3); }

__global__ void trap_kf()
{
    // A launch with fewer than three threads per block does not reach the trap, which lets one
    // case use this kernel as a harmless second launch.
    if (threadIdx.x == 2) __trap();
}

// The division a kernel asks for, compiled as such: no sanitizer turns it
// into a check of its own, so the processor's fault is what the runtime meets.
__attribute__((no_sanitize("undefined"))) __global__ void divide_kf(int* p, int dividend, int divisor)
{
    // Block 1, thread 2 divides, so the report has to carry the real coordinates and cannot pass
    // with zeros. Both operands are parameters, so division by zero and INT_MIN / -1 share this
    // one line.
    if (blockIdx.x == 1 && threadIdx.x == 2) p[0] = dividend / divisor;
}

// A grid-stride body whose last element writes one past the end of p.
struct past_end_body {
    int* p;
    long long n;
    struct state {};
    QORCU_HD state start(long long) const { return {}; }
    // With n = 1024, elements 0 to 1022 are written in place and element 1023 goes to p[1024].
    // That is byte 4096, the first one past a 4096-byte allocation.
    QORCU_HD void step(state&, long long i) const { p[i == n - 1 ? n : i] = 1; }
    QORCU_HD void finish(state&, long long) const {}
};

// Faults in the one block that runs on a CPU thread other than (or the same
// as) the launching one; the others sleep, so that both kinds run blocks.
std::thread::id launching_thread;

__global__ void fault_on_worker_kf(int* p, bool on_worker)
{
    // The inner comparison is true on a background worker. Comparing it with on_worker lets one
    // kernel fault on either side, chosen by the caller.
    if ((std::this_thread::get_id() != launching_thread) == on_worker) {
        if (threadIdx.x == 0) p[1024] = 42;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// What a case does besides returning its error, and what it misuses.
namespace flag {
// Each flag is a bit of its own, so a case joins them with | and none stands for an empty set.
enum : unsigned {
    none = 0,
    sticks = 1U << 0,        // the error sticks until cudaDeviceReset
    frees_target = 1U << 1,  // the case frees the allocation itself
    faults = 1U << 2,        // stopped by a fault, not by a check
    pinned = 1U << 3,        // the allocation is cudaMallocHost's
};
}  // namespace flag

// One row of the table. The test allocates and zeroes bytes bytes, hands them to run, and compares
// the code it returns and the captured stderr with the expectations here.
struct fault_case {
    const char* name;
    std::size_t bytes;  // of the allocation the kernel or call misuses
    // A plain function pointer: the lambdas in the table capture nothing, so they convert to it,
    // and all they know of the test is the target.
    cudaError_t (*run)(int* target);
    cudaError_t error;
    unsigned flags;
    // Each fragment must occur somewhere in the report; their order is not checked. An empty list
    // asks nothing of the report.
    std::vector<std::string> message;  // fragments of the stderr report

    // True when at least one of the bits in f is set, so passing several flags asks for any of
    // them, not for all.
    bool has(unsigned f) const { return (flags & f) != 0; }
};

// An inaccessible page of our own 64 MiB or more past p, so that the far
// write lands on nothing else; null when no such page is free.
void* reserve_far_page(const int* p)
{
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (std::uintptr_t mib = 64; mib < 4096; ++mib) {
        // The shift turns MiB into bytes. The page size is a power of two, so the mask clears the
        // offset within the page; a fixed mapping needs an address on a page boundary.
        auto* at = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(p) + (mib << 20)) & ~(page - 1));
        // MAP_FIXED_NOREPLACE fails when something is already mapped there, where plain MAP_FIXED
        // would replace it. Kernels that do not know the flag take the address as a hint and may
        // map elsewhere, so the result is compared with the request and a page in the wrong place
        // is given back.
        void* m = mmap(at, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (m == at) return m;
        if (m != MAP_FAILED) munmap(m, page);
    }
    return nullptr;
}

// The sizes decide how a bad write is found. A 4000-byte allocation is followed by 96 bytes of
// slack up to 4096, where the write succeeds and a later check notices the changed poison. A
// 4096-byte one has no slack, so the write meets the guard and faults at once. Cases of the second
// kind carry flag::faults and can name the block and thread; the first kind can name the kernel
// and the bytes.
const fault_case cases[] = {
    {"one past the end of 4000 bytes",
     4000,
     [](int* p) { return qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, 1000LL); },
     cudaErrorIllegalAddress,
     flag::sticks,
     {"illegal address in kernel (anonymous namespace)::write_at_kf(int*, long long), seen after the launch",
      "a write to bytes 0-3 past the end of a 4000-byte allocation at 0x"}},
    {"past the end through a pointer in a struct, seen at cudaDeviceSynchronize",
     4000,
     [](int* p) {
         // The launch inside reports nothing, so the error returned below must come from
         // cudaDeviceSynchronize finding the damage.
         write_hidden_at(p, 1000);
         return cudaDeviceSynchronize();
     },
     cudaErrorIllegalAddress,
     flag::sticks,
     {std::string("illegal address in ") + hidden_writer +
      ", seen at cudaDeviceSynchronize: " + "a write to bytes 0-3 past the end of a 4000-byte allocation at 0x"}},
    {"before the start through a pointer in a struct, seen at cudaMemcpy",
     1000,
     [](int* p) {
         write_hidden_at(p, -1);
         // Runs a single thread and so does not trap. With two launches pending, the check can no
         // longer tell which kernel wrote, and the report has to list both.
         qorcurt::launch(trap_kf, dim3(1), dim3(1));
         int host = 0;
         // The copied range itself is valid; the code returned is that of the earlier write,
         // because the copy is also a synchronising call.
         return cudaMemcpy(&host, p, sizeof host, cudaMemcpyDeviceToHost);
     },
     cudaErrorIllegalAddress,
     flag::sticks,
     {"illegal address in one of the kernels (anonymous namespace)::write_hidden_at_kf(",
      ", (anonymous "
      "namespace)::trap_kf() launched since the last synchronising call, seen at cudaMemcpy: a write to bytes 1-4 "
      "before the start of a 1000-byte allocation"}},
    {"past the end through a pointer in a struct, seen by a later launch that names it",
     4000,
     [](int* p) {
         write_hidden_at(p, 1000);
         // This write, to element 0, is legal. The launch names p, so the check after it finds the
         // older damage and has to name both kernels as possible causes.
         return qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, 0LL);
     },
     cudaErrorIllegalAddress,
     flag::sticks,
     {std::string("illegal address in kernel (anonymous namespace)::write_at_kf(int*, long long) (or ") +
      hidden_writer + "), seen after the launch: a write to bytes 0-3 past the end of a 4000-byte allocation"}},
    {"one past the end of 4096 bytes",
     4096,
     [](int* p) { return qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, 1024LL); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"qorcurt: illegal address: write at byte 0 past the end of a 4096-byte allocation at 0x",
      "in kernel (anonymous namespace)::write_at_kf(int*, long long), block (0, 0, 0), thread (0, 0, 0)"}},
    {"64 MiB past the end",
     4096,
     [](int* p) {
         void* page = reserve_far_page(p);
         if (page == nullptr) {
             ADD_FAILURE() << "no free page far past the allocation";
             // Any code other than the expected one would do: it makes the case fail instead of
             // launching with no page to hit.
             return cudaErrorInvalidValue;
         }
         // The distance is in bytes and the kernel's index counts ints, hence the division by 4.
         // For a page 64 MiB away the index is 16777216.
         const cudaError_t e = qorcurt::launch(write_at_kf, dim3(1), dim3(1), p,
                                               (reinterpret_cast<char*>(page) - reinterpret_cast<char*>(p)) / 4);
         // The launch returns after the fault, so the reserved page can be released here and the
         // next case finds the range free again.
         munmap(page, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
         return e;
     },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"write at", "outside device memory"}},
    {"one before the start of 4096 bytes",
     4096,
     [](int* p) { return qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, -1LL); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"write at byte 4 before the start of a 4096-byte allocation"}},
    {"one before the start of 1000 bytes",
     1000,
     [](int* p) { return qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, -1LL); },
     cudaErrorIllegalAddress,
     flag::sticks,
     {"a write to bytes 1-4 before the start of a 1000-byte allocation"}},
    {"read past the end",
     4096,
     [](int* p) {
         // The result goes to an allocation of its own, so the fault can come from nothing but the
         // read.
         int* out = nullptr;
         cudaMalloc(&out, sizeof(int));
         // Keeps the launch's code, since the cudaFree that follows returns one of its own.
         const cudaError_t e = qorcurt::launch(read_at_kf, dim3(1), dim3(1), p, 1024LL, out);
         cudaFree(out);
         return e;
     },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"read at byte 0 past the end of a 4096-byte allocation"}},
    {"past the end on a fiber, after a barrier",
     4096,
     [](int* p) { return qorcurt::launch(write_after_barrier_kf, dim3(2), dim3(64), p, 1024LL); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"write at byte 0 past the end", "block (0, 0, 0), thread (1, 0, 0)"}},
    {"past the end of 64 bytes of dynamic shared memory, on a fiber of block 1",
     4096,
     [](int* p) { return qorcurt::launch(write_dynamic_shared_kf, dim3(2), dim3(16), 64, p, 16LL); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"write at 0x", "(byte 0 past the end of the block's 64 bytes of shared memory (0 static, 64 dynamic))",
      "block (1, 0, 0), thread (1, 0, 0)"}},
    {"use after free in a kernel",
     4096,
     [](int* p) {
         // Freed on purpose before the launch. The pointer travels inside the struct, so it is the
         // kernel's own access that has to be caught.
         cudaFree(p);
         return qorcurt::launch(write_hidden_kf, dim3(1), dim3(4), hidden_pointer{p});
     },
     cudaErrorIllegalAddress,
     flag::sticks | flag::frees_target | flag::faults,
     {"write at byte 0 of a 4096-byte allocation at 0x", "that was freed"}},
    {"use after free in a copy",
     4096,
     [](int* p) {
         // Unlike the kernel case above, the copy is refused before any byte moves, so nothing
         // faults and the error does not stick.
         cudaFree(p);
         int host[4] = {};
         return cudaMemcpy(host, p, sizeof host, cudaMemcpyDeviceToHost);
     },
     cudaErrorInvalidValue,
     flag::frees_target,
     {"cudaMemcpy refused: 0x", "is byte 0 of a 4096-byte allocation at 0x", "that was freed"}},
    {"free of an interior pointer",
     4096,
     [](int* p) { return cudaFree(p + 1); },
     cudaErrorInvalidValue,
     flag::none,
     {"cudaFree(0x", "refused: byte 4 of a 4096-byte allocation at 0x"}},
    {"double free",
     4096,
     [](int* p) {
         // The first free is valid and its result is ignored; the second one's code is what the
         // case is about.
         cudaFree(p);
         return cudaFree(p);
     },
     cudaErrorInvalidValue,
     flag::frees_target,
     {"refused: byte 0 of a 4096-byte allocation at 0x", "that was freed"}},
    {"device assert",
     4096,
     [](int* p) { return qorcurt::launch(assert_kf, dim3(2, 1, 1), dim3(8), p); },
     cudaErrorAssert,
     flag::sticks,
     {"test_memcheck.cpp:", "assert_kf(const int", "): block: [0,0,0], thread: [3,0,0] Assertion `"}},
    {"__trap",
     4096,
     [](int*) { return qorcurt::launch(trap_kf, dim3(1), dim3(4)); },
     cudaErrorLaunchFailure,
     flag::sticks,
     {"qorcurt: __trap() in kernel (anonymous namespace)::trap_kf(), block (0, 0, 0), thread (2, 0, 0)"}},
    {"integer division by zero",
     4096,
     [](int* p) { return qorcurt::launch(divide_kf, dim3(2), dim3(4), p, 7, 0); },
     cudaErrorLaunchFailure,
     flag::sticks | flag::faults,
     {"qorcurt: integer division by zero (or of the most negative value by -1) in kernel "
      "(anonymous namespace)::divide_kf(int*, int, int), block (1, 0, 0), thread (2, 0, 0)"}},
    {"INT_MIN / -1",
     4096,
     [](int* p) { return qorcurt::launch(divide_kf, dim3(2), dim3(4), p, INT_MIN, -1); },
     cudaErrorLaunchFailure,
     flag::sticks | flag::faults,
     {"integer division by zero (or of the most negative value by -1)", "block (1, 0, 0), thread (2, 0, 0)"}},
    {"a null kernel",
     4096,
     [](int* p) {
         // A typed null pointer, so that the launch still knows the kernel's parameters. The
         // refusal is an ordinary error: it does not stick, and no report is expected.
         void (*null_kernel)(int*, long long) = nullptr;
         return qorcurt::launch(null_kernel, dim3(1), dim3(1), p, 0LL);
     },
     cudaErrorInvalidDeviceFunction,
     flag::none,
     {}},
    {"one past the end in a grid-stride body, by block 2",
     4096,
     [](int* p) {
         // 4 blocks of 100 threads over 1024 elements: the last is thread 223 of the grid's third row.
         doriduz::launch_grid_stride<past_end_body>(4, 100, 1024, p, 1024LL);
         // Peeking leaves the error in place for the checks the test makes afterwards. Element
         // 1023 belongs to thread 1023 mod 400 = 223 of the grid, and 223 = 2 * 100 + 23 gives the
         // block 2 and thread 23 of the report.
         return cudaPeekAtLastError();
     },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"write at byte 0 past the end of a 4096-byte allocation", "grid_stride_kf",
      "block (2, 0, 0), thread (23, 0, 0)"}},
    {"past the end in a block of a background worker",
     4096,
     [](int* p) { return qorcurt::launch(fault_on_worker_kf, dim3(64), dim3(1), p, true); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"write at byte 0 past the end", "fault_on_worker_kf"}},
    {"past the end in a block of the launching thread",
     4096,
     [](int* p) { return qorcurt::launch(fault_on_worker_kf, dim3(64), dim3(1), p, false); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults,
     {"write at byte 0 past the end", "fault_on_worker_kf"}},
    {"one past the end of 4096 pinned bytes",
     4096,
     [](int* p) { return qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, 1024LL); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::faults | flag::pinned,
     {"write at byte 0 past the end of a 4096-byte allocation"}},
    {"one past the end of 4000 pinned bytes",
     4000,
     [](int* p) { return qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, 1000LL); },
     cudaErrorIllegalAddress,
     flag::sticks | flag::pinned,
     {"a write to bytes 0-3 past the end of a 4000-byte allocation"}},
    {"use after cudaFreeHost in a kernel",
     4096,
     [](int* p) {
         cudaFreeHost(p);
         return qorcurt::launch(write_hidden_kf, dim3(1), dim3(4), hidden_pointer{p});
     },
     cudaErrorIllegalAddress,
     flag::sticks | flag::frees_target | flag::faults | flag::pinned,
     {"write at byte 0 of a 4096-byte allocation at 0x", "that was freed"}},
    {"cudaFree of pinned memory",
     4096,
     [](int* p) { return cudaFree(p); },
     cudaErrorInvalidValue,
     flag::pinned,
     {"cudaFree(0x", "refused: it is pinned host memory, which cudaFreeHost frees"}},
    {"cudaFreeHost of device memory",
     4096,
     [](int* p) { return cudaFreeHost(p); },
     cudaErrorInvalidValue,
     flag::none,
     {"cudaFreeHost(0x", "refused: it is device memory, which cudaFree frees"}},
};

// The bytes of p, read past strict mode's protection.
std::vector<unsigned char> peek(const void* p, std::size_t n)
{
    // With strict mode on, reading the slack or the poisoned bytes directly is not possible. It is
    // switched back on before returning, because the checks that follow rely on it. The bytes are
    // copied out, so they stay valid after the allocation is gone.
    qorcurt::set_strict_mode(false);
    std::vector<unsigned char> bytes(n);
    std::memcpy(bytes.data(), p, n);
    qorcurt::set_strict_mode(true);
    return bytes;
}

TEST(Memcheck, EveryFaultIsReportedWithTheGpusCodeAndSticksUntilReset)
{
    // One worker, and several even where the process may use one CPU only.
    const int several = std::max(2, qorcurt::available_cpus());
    // Has to be set before the first case runs, since fault_on_worker_kf compares against it from
    // whichever thread runs a block.
    launching_thread = std::this_thread::get_id();
    for (int workers : {1, several}) {
        qorcurt::set_worker_count(workers);
        for (const fault_case& c : cases) {
            // A sanitizer that owns SIGSEGV ends the process at the fault.
            if (DORIDUZ_TEST_UNDER_TSAN && c.has(flag::faults)) continue;
            // With one worker no block leaves the launching thread, so that case would not fault.
            // It is recognised by its name: renaming it without changing this text brings it back
            // into the single-worker round.
            if (workers == 1 && std::string(c.name).find("background worker") != std::string::npos) continue;
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(workers) + " workers");
            unsigned char* neighbour = nullptr;
            int* target = nullptr;
            ASSERT_EQ(cudaMalloc(&neighbour, neighbour_bytes), cudaSuccess);
            // The two kinds of memory have separate free calls, so the flag chosen here also
            // selects the matching one at the end.
            ASSERT_EQ(c.has(flag::pinned) ? cudaMallocHost(&target, c.bytes) : cudaMalloc(&target, c.bytes),
                      cudaSuccess);
            ASSERT_EQ(cudaMemset(neighbour, neighbour_byte, neighbour_bytes), cudaSuccess);
            // Replaces the poison with zeros, which assert_kf depends on: it fails when its
            // element is 0.
            if (c.has(flag::pinned))
                std::memset(target, 0, c.bytes);
            else
                ASSERT_EQ(cudaMemset(target, 0, c.bytes), cudaSuccess);
            testing::internal::CaptureStderr();
            const cudaError_t result = c.run(target);
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, c.error);
            for (const std::string& fragment : c.message)
                EXPECT_NE(report.find(fragment), std::string::npos) << "no \"" << fragment << "\" in\n" << report;
            // Reads the neighbour directly, because runtime calls return the error while it
            // sticks. It has to happen before the reset below, which frees the memory.
            const std::vector<unsigned char> after = peek(neighbour, neighbour_bytes);
            EXPECT_EQ(std::count(after.begin(), after.end(), neighbour_byte), static_cast<long>(neighbour_bytes));
            void* later = nullptr;
            // A sticky error must come back from allocation, synchronisation and launch alike.
            // cudaGetLastError is called twice because an ordinary error is cleared by the first
            // read, while this one has to survive it.
            if (c.has(flag::sticks)) {
                EXPECT_EQ(qorcurt::sticky_error(), c.error);
                EXPECT_EQ(cudaMalloc(&later, 16), c.error);
                EXPECT_EQ(cudaDeviceSynchronize(), c.error);
                EXPECT_EQ(qorcurt::launch(write_at_kf, dim3(1), dim3(1), target, 0LL), c.error);
                EXPECT_EQ(cudaGetLastError(), c.error);
                EXPECT_EQ(cudaGetLastError(), c.error);
                ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // frees neighbour and target
            } else {
                // An ordinary error is cleared by this read, so the device stays usable and the
                // allocations are freed one by one.
                EXPECT_EQ(cudaGetLastError(), c.error);
                EXPECT_EQ(cudaFree(neighbour), cudaSuccess);
                // Freeing a target the case already freed would be an error of its own and would
                // show up in the last check of the loop.
                if (!c.has(flag::frees_target)) {
                    EXPECT_EQ(c.has(flag::pinned) ? cudaFreeHost(target) : cudaFree(target), cudaSuccess);
                }
            }
            // Both branches must end with a working device: a new allocation, a launch and a free
            // succeed, and no error is left for the next case.
            EXPECT_EQ(qorcurt::sticky_error(), cudaSuccess);
            EXPECT_EQ(cudaMalloc(&later, 16), cudaSuccess);
            EXPECT_EQ(qorcurt::launch(write_at_kf, dim3(1), dim3(1), static_cast<int*>(later), 0LL), cudaSuccess);
            EXPECT_EQ(cudaFree(later), cudaSuccess);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
    }
    qorcurt::set_worker_count(0);
}

TEST(Memcheck, AllocationsKeepTheGpusAlignmentAndPoisonTheirSlack)
{
    for (bool pinned : {false, true}) {
        // Sizes on both sides of the 256-byte rounding: 256 and 4096 fit exactly, 1 and 100 round
        // up to 256, 4000 to 4096, 5000 to 5120, and the last is 2 MiB.
        for (std::size_t bytes : {1u, 100u, 256u, 4000u, 4096u, 5000u, 1u << 21}) {
            SCOPED_TRACE(std::to_string(bytes) + (pinned ? " pinned bytes" : " device bytes"));
            unsigned char* p = nullptr;
            ASSERT_EQ(pinned ? cudaMallocHost(&p, bytes) : cudaMalloc(&p, bytes), cudaSuccess);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
            // Pinned memory takes none of the device's capacity.
            EXPECT_EQ(qorcurt::live_bytes(), pinned ? 0 : bytes);
            // Integer division rounds up to a multiple of 256: for 5000 bytes, 5255 / 256 = 20,
            // and 20 * 256 = 5120.
            const std::size_t rounded = (bytes + 255) / 256 * 256;
            // Within the allocation and its slack up to the rounding, every byte is the poison.
            const std::vector<unsigned char> seen = peek(p, rounded);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 0xFF), static_cast<long>(rounded));
            EXPECT_EQ(pinned ? cudaFreeHost(p) : cudaFree(p), cudaSuccess);
        }
    }
}

// Freed address space comes back for later allocations of the same size (with
// or without its old pages): it must come back as a new allocation would,
// poisoned and guarded.
TEST(Memcheck, ReusedAddressSpaceIsPoisonedAndGuardedAsNew)
{
    struct reuse_case {
        std::size_t bytes;
        int rounds;  // enough frees to fill the quarantine
        // Index of the first int past the end, so four times this value equals bytes in each row.
        long long past_end;
        bool faults;  // the write past the end meets the guard, not the slack
    };
    // The first row has slack and the other two end at the guard. For the last, 2 << 20 is 2 MiB
    // and 1 << 19 ints of 4 bytes are the same 2 MiB. Inside this test the name hides the file's
    // table of fault cases.
    const reuse_case cases[] = {{4000, 4200, 1000, false}, {4096, 4200, 1024, true}, {2 << 20, 600, 1 << 19, true}};
    for (const reuse_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        std::set<const void*> freed;
        for (int i = 0; i < c.rounds; ++i) {
            int* p = nullptr;
            ASSERT_EQ(cudaMalloc(&p, c.bytes), cudaSuccess);
            // Overwrites the poison, so that memory handed out again without fresh poison would
            // show zeros. At most 4096 bytes are touched, which keeps hundreds of rounds on 2 MiB
            // cheap.
            ASSERT_EQ(cudaMemset(p, 0, std::min<std::size_t>(c.bytes, 4096)), cudaSuccess);
            ASSERT_EQ(cudaFree(p), cudaSuccess);
            freed.insert(p);
        }
        int* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, c.bytes), cudaSuccess);
        // If the address were new, the checks below would say nothing about reuse, so the number
        // of rounds has to be large enough for one to come back.
        EXPECT_EQ(freed.count(p), 1u) << "a new mapping, not a reused one";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
        const std::vector<unsigned char> seen = peek(p, c.bytes);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 0xFF), static_cast<long>(c.bytes));
        // Under the thread sanitizer a real fault ends the process, so the rows that meet the
        // guard skip the write; the slack row still runs it.
        if (!DORIDUZ_TEST_UNDER_TSAN || !c.faults) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, c.past_end), cudaErrorIllegalAddress);
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_NE(report.find("past the end of a " + std::to_string(c.bytes) + "-byte allocation"),
                      std::string::npos)
                << report;
        }
        // Frees p and clears the sticky error, without which the next row could not allocate.
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    }
}

// Writes one int past the end of a fresh 4000-byte allocation of kind and
// says whether the launch reported it.
cudaError_t write_past_new(bool managed, std::string& report)
{
    // The allocation is not freed here and the error sticks, so the caller has to reset the device
    // before using it again.
    int* p = nullptr;
    const cudaError_t made = managed ? cudaMallocManaged(&p, 4000) : cudaMalloc(&p, 4000);
    // A failed allocation returns its own code and leaves report as it was, with no launch made
    // through a null pointer.
    if (made != cudaSuccess) return made;
    testing::internal::CaptureStderr();
    const cudaError_t e = qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, 1000LL);
    report = testing::internal::GetCapturedStderr();
    return e;
}

// The check after a launch skips its scan while no live allocation has slack
// (whole pages have none): every way of making and ending allocations keeps
// that knowledge right, so a slack write is still seen.
TEST(Memcheck, SlackWritesAreSeenWhateverWasAllocatedAndFreedBefore)
{
    const std::string seen = "a write to bytes 0-3 past the end of a 4000-byte allocation";
    int* page = nullptr;
    ASSERT_EQ(cudaMalloc(&page, 4096), cudaSuccess);
    // The one live allocation fills its page and has no slack, so this launch runs in the state
    // where the scan can be skipped, just before slack appears.
    EXPECT_EQ(qorcurt::launch(write_at_kf, dim3(1), dim3(1), page, 0LL), cudaSuccess);
    for (bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "managed" : "device");
        void* freed = nullptr;
        // 100 bytes do have slack. Making and freeing such an allocation must leave the record as
        // it was, neither stuck at having slack nor off by one for the next allocation.
        ASSERT_EQ(cudaMalloc(&freed, 100), cudaSuccess);
        ASSERT_EQ(cudaFree(freed), cudaSuccess);
        std::string report;
        EXPECT_EQ(write_past_new(managed, report), cudaErrorIllegalAddress);
        EXPECT_NE(report.find(seen), std::string::npos) << report;
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // frees the page too
        // Gives the managed round the same starting state as the device round: one live allocation
        // without slack.
        ASSERT_EQ(cudaMalloc(&page, 4096), cudaSuccess);
    }
    ASSERT_EQ(cudaFree(page), cudaSuccess);
}

// A device's sticky error is its own, from whichever thread it is read, also
// between device numbers that share a bit of the launch's quick test (1, 65).
TEST(Memcheck, StickyErrorsBelongToTheirDeviceUntilItsReset)
{
    // Device numbers run from 0, so 66 devices are needed for number 65 to exist.
    ASSERT_EQ(qorcurt::set_device_count(66), cudaSuccess);
    // Leaves the given device as the calling thread's current one, with a sticky error and an
    // allocation that its reset will free.
    const auto spoil = [](int device) {
        std::string report;
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
        EXPECT_EQ(write_past_new(false, report), cudaErrorIllegalAddress) << device;
    };
    spoil(1);
    // The current device belongs to a thread, so this one spoils device 65 while the test's own
    // thread stays on 1. It is joined before anything is checked.
    std::thread([&] { spoil(65); }).join();
    const auto expect_sticky = [](std::vector<int> usable, std::vector<int> spoilt) {
        for (int d : usable) EXPECT_EQ(qorcurt::sticky_error(d), cudaSuccess) << d;
        for (int d : spoilt) EXPECT_EQ(qorcurt::sticky_error(d), cudaErrorIllegalAddress) << d;
    };
    // 0 and 64 are 64 apart, as 1 and 65 are, so an error that leaked between numbers equal modulo
    // 64 or between neighbours would show here.
    expect_sticky({0, 64}, {1, 65});
    std::thread([&] { expect_sticky({0, 64}, {1, 65}); }).join();
    // Device 0 must still allocate, launch and free while two other devices are spoilt.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    int* usable = nullptr;
    ASSERT_EQ(cudaMalloc(&usable, sizeof(int)), cudaSuccess);
    EXPECT_EQ(qorcurt::launch(write_at_kf, dim3(1), dim3(1), usable, 0LL), cudaSuccess);
    EXPECT_EQ(cudaFree(usable), cudaSuccess);
    // A spoilt device refuses the launch before anything runs.
    for (int d : {1, 65}) {
        ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
        EXPECT_EQ(qorcurt::launch(write_at_kf, dim3(1), dim3(1), nullptr, 0LL), cudaErrorIllegalAddress);
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        // After device 1 is reset, 65 must still hold its error; after 65 is reset, none is left.
        expect_sticky({0, 64, d}, d == 1 ? std::vector<int>{65} : std::vector<int>{});
    }
    // The current device must be one that still exists once the count drops back to 1.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(qorcurt::set_device_count(1), cudaSuccess);
}

// Nothing is lost when no synchronising call follows the launch.
TEST(Memcheck, SlackWritesNoCallSawAreReportedAtExit)
{
    // In this style the death test starts the program anew instead of continuing in a fork of a
    // process that may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int* p = nullptr;
            cudaMalloc(&p, 4000);
            write_hidden_at(p, 1000);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "seen at exit: a write to bytes 0-3 past the end of a 4000-byte allocation");
}

TEST(Memcheck, ExitReportListsLiveAllocationsAndErrors)
{
    // The child frees an address 8 bytes into its allocation. That is refused, which accounts for
    // the one error returned and leaves all 4096 bytes live in the report. The parentheses are
    // escaped because the expected text is a regular expression.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qorcurt::set_exit_report(true);
            void* p = nullptr;
            void* pinned = nullptr;
            cudaMalloc(&p, 4096);
            cudaMallocHost(&pinned, 100);
            cudaFree(static_cast<char*>(p) + 8);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "device allocations live at exit: 1 \\(4096 bytes\\)\n"
        "qorcurt:   4096 bytes on device 0 at 0x[0-9a-f]+, allocated in .*\n"
        "qorcurt: pinned host allocations live at exit: 1 \\(100 bytes\\)\n"
        "qorcurt:   100 bytes for device 0 at 0x[0-9a-f]+, allocated in .*\n"
        "qorcurt: errors returned: 1");
}

// Filled by sigsetjmp just before each deliberate host fault; the handler may jump to it only
// while that function is still running.
sigjmp_buf after_host_fault;
// Volatile because the handler changes it in the middle of the code that later reads it.
volatile int host_faults = 0;

void program_fault_handler(int, siginfo_t*, void*)
{
    host_faults = host_faults + 1;
    // Returning normally would repeat the faulting store and fault again without end, so the
    // handler jumps to the point saved before it.
    siglongjmp(after_host_fault, 1);
}

// A program's own SIGSEGV handler, installed before the runtime's: the
// program's faults reach it, the kernels' stay the runtime's, every time.
TEST(Memcheck, TheFaultHandlerStaysFirstForKernelsAndPassesHostFaultsOn)
{
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "the sanitizer owns SIGSEGV";
    // The child process runs this test alone, so the program's handler is in place before any
    // kernel has been launched there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_sigaction = program_fault_handler;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(SIGSEGV, &action, nullptr);
            const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            void* page = mmap(nullptr, page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            bool kernels_reported = true;
            for (int round = 0; round < 2; ++round) {
                int* p = nullptr;
                cudaMalloc(&p, 4096);
                kernels_reported = kernels_reported &&
                                   qorcurt::launch(write_at_kf, dim3(1), dim3(1), p, 1024LL) == cudaErrorIllegalAddress;
                // Clears the sticky error of the kernel's fault, so that the launch of the second
                // round runs and is not refused.
                cudaDeviceReset();
                // The first return is 0 and leads to the store into the inaccessible page; the
                // jump returns 1 and skips it. The second argument saves the signal mask: SIGSEGV
                // is blocked while the handler runs, and without restoring the mask the fault of
                // the second round would kill the process. The volatile access keeps the store
                // from being optimised away.
                if (sigsetjmp(after_host_fault, 1) == 0) *static_cast<volatile int*>(page) = 1;
            }
            std::exit(kernels_reported && host_faults == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
