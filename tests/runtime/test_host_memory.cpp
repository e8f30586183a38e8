// Host memory kernels may use, managed memory, pointer kinds, the copies
// beyond cudaMemcpy and the variables copies reach (strict mode throughout).
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The tests fill this only through symbol copies, and scale_kf reads it. The values stay between
// launches, so a test that launches scale_kf has to write all four first.
__constant__ float coefficients[4];
// Shared by every thread of count_kf, which gets its address as a plain pointer argument. It is
// set to zero by a symbol copy before it is counted up.
__device__ int device_counter;

// Each thread handles one element. The coefficients repeat every four elements, so out[3] and
// out[7] are both scaled by coefficients[3].
__global__ void scale_kf(float* out, const float* in, int n)
{
    // The thread's index over the whole grid: with blocks of 64, thread 5 of block 1 gets 1 * 64 +
    // 5 = 69. Only x counts, so a launch with more than one thread in y or z would repeat indices.
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = in[i] * coefficients[i % 4];
}

__global__ void add_kf(int* p, int n, int value)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    // The guard lets a launch have more threads than elements. No two threads of a one-dimensional
    // launch share an index, so the plain += needs no atomic.
    if (i < n) p[i] += value;
}

// All threads hit the same int, so the addition must be atomic; with a plain increment, updates
// could be lost and the total would fall short of the thread count.
__global__ void count_kf(int* counter) { atomicAdd(counter, 1); }

TEST(PinnedMemory, HostAndKernelsUseItAndOnlyCudaFreeHostFreesIt)
{
    constexpr int n = 64;
    // Counts are compared with this starting value and not with zero, so allocations that were
    // alive before the test do not upset it.
    const std::size_t before = qorcurt::live_host_allocations();
    int* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, n * sizeof(int), cudaHostAllocMapped | cudaHostAllocPortable), cudaSuccess);
    EXPECT_EQ(qorcurt::live_host_allocations(), before + 1);
    // An int reads as -1 when all its bytes are 0xFF, so the test expects that fill before the
    // host has written anything.
    EXPECT_EQ(pinned[0], -1) << "new pinned memory holds the poison";
    for (int i = 0; i < n; ++i) pinned[i] = i;
    // The kernel gets the host pointer itself. The host reads the result with no synchronize call
    // in between, so the check depends on the kernel being done when launch returns.
    ASSERT_EQ(qorcurt::launch(add_kf, dim3(1), dim3(n), pinned, n, 10), cudaSuccess);
    EXPECT_EQ(pinned[n - 1], n - 1 + 10);
    void* alias = nullptr;
    // Host and device see pinned memory at one address, which is why the pointer could go to the
    // kernel without being translated.
    EXPECT_EQ(cudaHostGetDevicePointer(&alias, pinned, 0), cudaSuccess);
    EXPECT_EQ(alias, pinned);

    int* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, n * sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(device, pinned, n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    // Each free function refuses the other's memory, and a refusal must leave the allocation
    // alive: both pointers are freed properly further down.
    EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(device), cudaErrorInvalidValue);
    EXPECT_EQ(cudaHostAlloc(&alias, 16, 0x100), cudaErrorInvalidValue);
    // Reading the last error also resets it, so this one read covers the three refusals above and
    // the later check starts from no error.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    // A second free of the same pointer is refused and must not lower the live count again, which
    // the last line checks against the starting value.
    EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(qorcurt::live_host_allocations(), before);
}

TEST(PinnedMemory, RegisteredRangesServeKernelsUntilUnregistered)
{
    std::vector<int> values(32, 1);
    ASSERT_EQ(cudaHostRegister(values.data(), values.size() * sizeof(int), cudaHostRegisterDefault), cudaSuccess);
    // The range starts 16 bytes into the registered one. Any overlap of this sort is refused, not
    // just a repeat of the same start address.
    EXPECT_EQ(cudaHostRegister(values.data() + 4, sizeof(int), 0), cudaErrorHostMemoryAlreadyRegistered);
    EXPECT_EQ(cudaGetLastError(), cudaErrorHostMemoryAlreadyRegistered);
    ASSERT_EQ(qorcurt::launch(add_kf, dim3(1), dim3(32), values.data(), 32, 2), cudaSuccess);
    EXPECT_EQ(values[31], 3);
    // Unregistering takes the exact start address. One int further in is refused and the
    // registration stays, as the successful call below shows.
    EXPECT_EQ(cudaHostUnregister(values.data() + 1), cudaErrorHostMemoryNotRegistered);
    EXPECT_EQ(cudaGetLastError(), cudaErrorHostMemoryNotRegistered);
    EXPECT_EQ(cudaHostUnregister(values.data()), cudaSuccess);
    // Once unregistered, the vector's memory must be reported as ordinary host memory again, with
    // no trace of the earlier registration.
    cudaPointerAttributes a{};
    ASSERT_EQ(cudaPointerGetAttributes(&a, values.data()), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
    EXPECT_EQ(cudaHostRegister(nullptr, 4, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Only memory the process has can be pinned: a range that runs into an
// unmapped page, or past the end of the address space, is refused.
TEST(PinnedMemory, RangesOutsideTheProcessAreNotRegistered)
{
    // The page size is asked of the system because munmap needs page-aligned addresses and the
    // cases below are built around the exact page boundary.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* pages =
        static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // Mapping two pages and giving back the second leaves a known hole right behind a usable page.
    ASSERT_EQ(munmap(pages + page, page), 0);
    // The first range starts 8 bytes before the hole and is 16 long, so its last 8 bytes are
    // unmapped. The second lies wholly in the hole. The other two start in good memory but are far
    // too long; with SIZE_MAX, start plus length wraps round to one byte before the start, so a
    // plain end comparison would be fooled.
    const struct {
        void* ptr;
        std::size_t bytes;
    } refused[] = {{pages + page - 8, 16}, {pages + page, 8}, {pages, std::size_t{1} << 63}, {pages, SIZE_MAX}};
    for (const auto& r : refused) {
        EXPECT_EQ(cudaHostRegister(r.ptr, r.bytes, 0), cudaErrorInvalidValue) << r.bytes;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    }
    // The page that is mapped registers, so the refusals came from the ranges themselves. It also
    // shows that none of them left a partial registration behind, since that would be reported as
    // already registered.
    ASSERT_EQ(cudaHostRegister(pages, page, 0), cudaSuccess);
    EXPECT_EQ(cudaHostUnregister(pages), cudaSuccess);
    // The page is unregistered before it is unmapped, so no registration outlives its memory.
    ASSERT_EQ(munmap(pages, page), 0);
}

TEST(ManagedMemory, HostAndKernelsShareItInStrictMode)
{
    ASSERT_TRUE(qorcurt::strict_mode());
    constexpr int n = 128;
    int* managed = nullptr;
    ASSERT_EQ(cudaMallocManaged(&managed, n * sizeof(int)), cudaSuccess);
    for (int i = 0; i < n; ++i) managed[i] = i;
    EXPECT_EQ(cudaMemPrefetchAsync(managed, n * sizeof(int), 0, nullptr), cudaSuccess);
    EXPECT_EQ(cudaMemAdvise(managed, n * sizeof(int), cudaMemAdviseSetReadMostly, 0), cudaSuccess);
    // The overload that takes a location struct instead of a device number, naming the same device
    // 0 as the first prefetch.
    EXPECT_EQ(cudaMemPrefetchAsync(managed, n * sizeof(int), cudaMemLocation{cudaMemLocationTypeDevice, 0}, 0),
              cudaSuccess);
    // Two blocks of 64 threads cover the 128 elements exactly. The last element belongs to thread
    // 63 of block 1, so checking it shows that the block index was used.
    ASSERT_EQ(qorcurt::launch(add_kf, dim3(2), dim3(64), managed, n, 100), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(managed[0], 100);
    EXPECT_EQ(managed[n - 1], n - 1 + 100);
    // Managed memory is either side of a copy.
    std::vector<int> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), managed, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(managed, host.data(), n * sizeof(int), cudaMemcpyHostToHost), cudaSuccess);
    EXPECT_EQ(host[5], 105);

    std::vector<int> plain(4);
    // Prefetching needs managed memory; a plain vector is refused even though the host can read
    // it.
    EXPECT_EQ(cudaMemPrefetchAsync(plain.data(), sizeof(int), 0, nullptr), cudaErrorInvalidValue);
    // The range is twice the allocation, so it starts in managed memory but runs past its end.
    EXPECT_EQ(cudaMemAdvise(managed, 2 * n * sizeof(int), cudaMemAdviseSetAccessedBy, 0), cudaErrorInvalidValue);
    // The memory is valid here and only the device number is not, which gives a different error
    // from a bad range.
    EXPECT_EQ(cudaMemPrefetchAsync(managed, sizeof(int), 7, nullptr), cudaErrorInvalidDevice);
    void* none = nullptr;
    EXPECT_EQ(cudaMallocManaged(&none, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocManaged(&none, 16, 0x4), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Managed memory goes back through cudaFree, like device memory, although the host can use it
    // directly.
    EXPECT_EQ(cudaFree(managed), cudaSuccess);
}

TEST(PointerAttributes, SayWhichKindEveryPointerIs)
{
    int* device = nullptr;
    int* pinned = nullptr;
    int* managed = nullptr;
    std::vector<int> registered(8);
    std::vector<int> plain(8);
    ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
    ASSERT_EQ(cudaMallocManaged(&managed, 64), cudaSuccess);
    ASSERT_EQ(cudaHostRegister(registered.data(), 32, 0), cudaSuccess);
    struct pointer_case {
        const void* p;
        cudaMemoryType type;
        bool device_alias;
        bool host_alias;
    };
    // The pointers into known memory are three ints past the start, so the lookup has to match
    // anywhere inside a range. Plain and null pointers are valid questions too: they succeed and
    // report unregistered memory.
    const pointer_case cases[] = {
        {device + 3, cudaMemoryTypeDevice, true, false},
        {pinned + 3, cudaMemoryTypeHost, true, true},
        {managed + 3, cudaMemoryTypeManaged, true, true},
        {registered.data() + 3, cudaMemoryTypeHost, true, true},
        {plain.data(), cudaMemoryTypeUnregistered, false, false},
        {nullptr, cudaMemoryTypeUnregistered, false, false},
    };
    for (const pointer_case& c : cases) {
        cudaPointerAttributes a{};
        ASSERT_EQ(cudaPointerGetAttributes(&a, c.p), cudaSuccess);
        EXPECT_EQ(a.type, c.type) << c.p;
        // An alias is the queried address with its offset kept, not the start of the allocation. A
        // side that cannot use the memory gets null.
        EXPECT_EQ(a.devicePointer, c.device_alias ? c.p : nullptr);
        EXPECT_EQ(a.hostPointer, c.host_alias ? c.p : nullptr);
        // CUDA uses -2 as its invalid device number, which is what memory unknown to the runtime
        // reports.
        EXPECT_EQ(a.device, c.type == cudaMemoryTypeUnregistered ? -2 : 0);
    }
    EXPECT_EQ(cudaPointerGetAttributes(nullptr, device), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaHostUnregister(registered.data()), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(managed), cudaSuccess);
}

// Every copy kind on a stream, its checks made when it is called.
TEST(Copies, AsyncCopiesOfEveryKindAndTheirRefusals)
{
    constexpr int n = 16;
    std::vector<int> host(n, 7);
    std::vector<int> back(n, 0);
    int* a = nullptr;
    int* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, n * sizeof(int)), cudaSuccess);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    const std::size_t bytes = n * sizeof(int);
    // Work on one stream runs in the order it was queued, so these four steps need no waiting in
    // between: 7s go to a, then to b, the first int of b is zeroed, and b goes to back. The host
    // vectors must stay alive until the synchronize.
    EXPECT_EQ(cudaMemcpyAsync(a, host.data(), bytes, cudaMemcpyHostToDevice, s), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(b, a, bytes, cudaMemcpyDeviceToDevice, s), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(b, 0, sizeof(int), s), cudaSuccess);
    // With the default kind the runtime works out the direction from the two pointers, here device
    // to host.
    EXPECT_EQ(cudaMemcpyAsync(back.data(), b, bytes, cudaMemcpyDefault, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[n - 1], 7);
    std::vector<int> copy(n, 0);
    EXPECT_EQ(cudaMemcpyAsync(copy.data(), back.data(), bytes, cudaMemcpyDefault, s), cudaSuccess);
    // A blocking copy is made while the stream may still hold the host-to-host copy. The result in
    // copy is looked at only after the stream is synchronized.
    EXPECT_EQ(cudaMemcpy(a, host.data(), bytes, cudaMemcpyDefault), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(copy[n - 1], 7);

    struct refused_case {
        void* dst;
        const void* src;
        std::size_t bytes;
        cudaMemcpyKind kind;
        cudaError_t error;
    };
    // In order: one byte more than a holds, a direction opposite to the pointers, device pointers
    // named as host, a source that starts one int in and so ends 4 bytes past b, and a value that
    // is no copy kind. Only the last gives the direction error.
    const refused_case refused[] = {
        {a, host.data(), bytes + 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {host.data(), a, bytes, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {a, b, bytes, cudaMemcpyHostToHost, cudaErrorInvalidValue},
        {a, b + 1, bytes, cudaMemcpyDefault, cudaErrorInvalidValue},
        {a, b, bytes, static_cast<cudaMemcpyKind>(9), cudaErrorInvalidMemcpyDirection},
    };
    for (const refused_case& c : refused) {
        EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.bytes, c.kind, s), c.error);
        // The error is read in each round, so that a case which fails to record its error cannot
        // pass on the one left by the case before.
        EXPECT_EQ(cudaGetLastError(), c.error);
    }
    EXPECT_EQ(cudaMemsetAsync(a, 0, bytes + 1, s), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST(Copies, TwoDimensionalCopiesTakeRowsByPitch)
{
    // A 3 x 4 block out of a host matrix of 6 columns, into device rows of 8.
    std::vector<unsigned char> host(5 * 6);
    // Each byte holds its own index, row * 6 + column, so a copied value tells which place in the
    // matrix it came from.
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned char>(i);
    unsigned char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 3 * 8), cudaSuccess);
    // The zeroes make the unused end of each device row recognizable, so a copy that writes more
    // than 4 bytes per row shows up.
    ASSERT_EQ(cudaMemset(d, 0, 3 * 8), cudaSuccess);
    // The source starts at row 1, column 1, which is byte 7. Rows 7 to 10, 13 to 16 and 19 to 22
    // land at device offsets 0, 8 and 16.
    ASSERT_EQ(cudaMemcpy2D(d, 8, host.data() + 6 + 1, 6, 4, 3, cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<unsigned char> back(3 * 8);
    // The width equals the pitch here, so the gaps between the rows are brought back as well and
    // can be checked.
    ASSERT_EQ(cudaMemcpy2DAsync(back.data(), 8, d, 8, 8, 3, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(back[0], 7);
    EXPECT_EQ(back[3], 10);
    EXPECT_EQ(back[4], 0);
    // Row 2, column 3 of the block is row 3, column 4 of the matrix: 3 * 6 + 4 = 22.
    EXPECT_EQ(back[2 * 8 + 3], 3 * 6 + 4);
    // A row of 7 bytes fits the device pitch of 8 but not the source pitch of 6. Either pitch
    // being smaller than the width is enough for a refusal.
    EXPECT_EQ(cudaMemcpy2D(d, 8, host.data(), 6, 7, 3, cudaMemcpyHostToDevice), cudaErrorInvalidPitchValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidPitchValue);
    // The last row would run past the allocation.
    EXPECT_EQ(cudaMemcpy2D(d, 8, host.data(), 6, 4, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A copy by rows is checked whole before any byte moves: rows whose first and
// last lie in two allocations and whose middle one lies between them, pitches
// whose span overflows, a bad direction with nothing to copy.
TEST(Copies, TwoDimensionalCopiesAreCheckedWholeFirst)
{
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 256), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 256), cudaSuccess);
    ASSERT_EQ(cudaMemset(a, 0, 256), cudaSuccess);
    ASSERT_EQ(cudaMemset(b, 0, 256), cudaSuccess);
    // The allocator promises no order between the two allocations, so they are sorted to get a
    // positive distance.
    unsigned char* const low = std::min(a, b);
    // Half the distance puts row 0 at the lower allocation and row 2 at the higher one. If they
    // lie 4096 bytes apart, row 1 starts at 2048, well past the lower one's 256 bytes, and a check
    // of the first and last rows alone would miss it.
    const auto pitch = static_cast<std::size_t>(std::max(a, b) - low) / 2;
    std::vector<unsigned char> host(3 * 16, 9);
    // With three rows the last one starts at 2 * 2^63, which wraps to 0 in 64 bits. An unchecked
    // calculation would take it for the first row and accept the copy.
    const std::size_t huge = std::size_t{1} << 63;
    const auto bad_kind = static_cast<cudaMemcpyKind>(77);
    const struct {
        const char* name;
        void* dst;
        std::size_t dpitch;
        const void* src;
        std::size_t spitch;
        std::size_t width;
        std::size_t height;
        cudaMemcpyKind kind;
        cudaError_t result;
    } cases[] = {
        {"middle row between two allocations", low, pitch, host.data(), 16, 16, 3, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"destination pitch of 2^63", low, huge, host.data(), 16, 16, 2, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"source pitch of 2^63", host.data() + 16, 16, a, huge, 16, 3, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"bad direction, no bytes", a, 16, host.data(), 16, 0, 3, bad_kind, cudaErrorInvalidMemcpyDirection},
    };
    for (const auto& c : cases) {
        // Both forms must refuse alike, and the asynchronous one at the call itself, since no
        // synchronize follows.
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (async ? ", async" : ""));
            const cudaError_t e =
                async ? cudaMemcpy2DAsync(c.dst, c.dpitch, c.src, c.spitch, c.width, c.height, c.kind, nullptr)
                      : cudaMemcpy2D(c.dst, c.dpitch, c.src, c.spitch, c.width, c.height, c.kind);
            EXPECT_EQ(e, c.result);
            EXPECT_EQ(cudaGetLastError(), c.result);
        }
    }
    for (unsigned char* p : {a, b}) {
        // The buffer starts as ones and the host source holds nines, so the zeroes expected below
        // can only come from device memory that was left alone.
        std::vector<unsigned char> back(256, 1);
        ASSERT_EQ(cudaMemcpy(back.data(), p, back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(back, std::vector<unsigned char>(256, 0)) << "a byte moved";
    }
    // The direction is checked even when there are no bytes to copy; an early return for zero size
    // would hide the bad kind.
    EXPECT_EQ(cudaMemcpyAsync(a, host.data(), 0, bad_kind, nullptr), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST(Copies, PeerCopiesBetweenSimulatedDevices)
{
    ASSERT_EQ(qorcurt::set_device_count(2), cudaSuccess);
    int* on0 = nullptr;
    int* on1 = nullptr;
    ASSERT_EQ(cudaMalloc(&on0, sizeof(int)), cudaSuccess);
    // cudaMalloc allocates on the current device, so the switch between the two calls is what
    // places them on different devices.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&on1, sizeof(int)), cudaSuccess);
    const int v = 42;
    ASSERT_EQ(cudaMemcpy(on1, &v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);
    // The value goes from device 1 to device 0 and then back. Reading 42 from on0, which was never
    // written from the host, proves the first of these copies.
    EXPECT_EQ(cudaMemcpyPeer(on0, 0, on1, 1, sizeof v), cudaSuccess);
    EXPECT_EQ(cudaMemcpyPeerAsync(on1, 1, on0, 0, sizeof v, nullptr), cudaSuccess);
    int back = 0;
    ASSERT_EQ(cudaMemcpy(&back, on0, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, 42);
    // Three refusals: on0 named as belonging to device 1, 8 bytes between 4-byte allocations, and
    // device 2 when only 0 and 1 exist. The last gives a device error, not a value error.
    EXPECT_EQ(cudaMemcpyPeer(on0, 1, on1, 1, sizeof v), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyPeer(on0, 0, on1, 1, 2 * sizeof v), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyPeer(on0, 0, on1, 2, sizeof v), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    // The start value is neither yes nor no, so the check fails if the call succeeds without
    // writing an answer.
    int can = -1;
    EXPECT_EQ(cudaDeviceCanAccessPeer(&can, 1, 0), cudaSuccess);
    EXPECT_EQ(can, 1);
    // Device 1 is still current, so this opens its access to device 0. The state is remembered:
    // enabling twice and disabling twice are each reported as errors.
    EXPECT_EQ(cudaDeviceEnablePeerAccess(0, 0), cudaSuccess);
    EXPECT_EQ(cudaDeviceEnablePeerAccess(0, 0), cudaErrorPeerAccessAlreadyEnabled);
    EXPECT_EQ(cudaDeviceDisablePeerAccess(0), cudaSuccess);
    EXPECT_EQ(cudaDeviceDisablePeerAccess(0), cudaErrorPeerAccessNotEnabled);
    EXPECT_EQ(cudaGetLastError(), cudaErrorPeerAccessNotEnabled);
    EXPECT_EQ(cudaFree(on1), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaFree(on0), cudaSuccess);
    // The device count goes back to one only after both allocations are freed and device 0 is
    // current again.
    ASSERT_EQ(qorcurt::set_device_count(1), cudaSuccess);
}

TEST(Symbols, CopiesReachConstantAndDeviceVariables)
{
    const float table[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    ASSERT_EQ(cudaMemcpyToSymbol(coefficients, table, sizeof table), cudaSuccess);
    const float last = 8.0f;
    // The offset is in bytes, so this replaces just the fourth float and leaves 1, 2, 3, 8.
    ASSERT_EQ(cudaMemcpyToSymbol(coefficients, &last, sizeof last, 3 * sizeof(float)), cudaSuccess);
    float* in = nullptr;
    float* out = nullptr;
    ASSERT_EQ(cudaMallocManaged(&in, 8 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMallocManaged(&out, 8 * sizeof(float)), cudaSuccess);
    for (int i = 0; i < 8; ++i) in[i] = 1.0f;
    // With every input at 1, the output shows the coefficients themselves: out[7] uses index 7 % 4
    // = 3 and gives the replaced value 8.
    ASSERT_EQ(qorcurt::launch(scale_kf, dim3(1), dim3(8), out, in, 8), cudaSuccess);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[7], 8.0f);
    float read_back[2] = {};
    // Reading two floats from an 8-byte offset gives 3 and 8, so offsets work in this direction
    // too.
    ASSERT_EQ(cudaMemcpyFromSymbol(read_back, coefficients, sizeof read_back, 2 * sizeof(float)), cudaSuccess);
    EXPECT_EQ(read_back[0], 3.0f);
    EXPECT_EQ(read_back[1], 8.0f);
    // Device to device, from and to device memory.
    ASSERT_EQ(cudaMemcpyToSymbol(coefficients, in, sizeof(float), 0, cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbolAsync(out, coefficients, 4 * sizeof(float), 0, cudaMemcpyDeviceToDevice, nullptr),
              cudaSuccess);
    EXPECT_EQ(out[3], 8.0f);

    std::size_t bytes = 0;
    EXPECT_EQ(cudaGetSymbolSize(&bytes, coefficients), cudaSuccess);
    EXPECT_EQ(bytes, sizeof coefficients);
    void* counter = nullptr;
    ASSERT_EQ(cudaGetSymbolAddress(&counter, device_counter), cudaSuccess);
    const int zero = 0;
    // The counter is zeroed first so that the total below depends on this launch alone: 2 blocks
    // of 32 threads add up to 64.
    ASSERT_EQ(cudaMemcpyToSymbol(device_counter, &zero, sizeof zero), cudaSuccess);
    // The address may be given to a kernel, also in strict mode.
    ASSERT_EQ(qorcurt::launch(count_kf, dim3(2), dim3(32), static_cast<int*>(counter)), cudaSuccess);
    int count = 0;
    ASSERT_EQ(cudaMemcpyFromSymbol(&count, device_counter, sizeof count), cudaSuccess);
    EXPECT_EQ(count, 64);

    // The 16 bytes would fit at offset 0, but from offset 4 they end 4 bytes past the variable.
    // The size check has to include the offset.
    EXPECT_EQ(cudaMemcpyToSymbol(coefficients, table, sizeof table, sizeof(float)), cudaErrorInvalidValue);
    // A copy to a symbol must end on the device and a copy from one must start there, so the
    // opposite kinds are refused as bad directions.
    EXPECT_EQ(cudaMemcpyToSymbol(coefficients, table, sizeof table, 0, cudaMemcpyDeviceToHost),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpyFromSymbol(read_back, coefficients, 4, 0, cudaMemcpyHostToDevice),
              cudaErrorInvalidMemcpyDirection);
    // A host source named as device memory.
    EXPECT_EQ(cudaMemcpyToSymbol(coefficients, table, 4, 0, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(in), cudaSuccess);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST(FaultInjection, FreeMemsetAndSetDeviceFailOnTheNthCall)
{
    const std::size_t before = qorcurt::live_allocations();
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    // Counting starts when the failure is set up, and cudaMemset and cudaMemsetAsync share the
    // count, so the second call fails whichever form it takes. The failure happens once: the third
    // call succeeds.
    qorcurt::fail_nth_memset(2, cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(d, 0, sizeof(int)), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
    // A count of 1 makes the very next call fail, even though device 0 is valid. With no error
    // given, the failure is the invalid device error.
    qorcurt::fail_nth_set_device(1);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    qorcurt::fail_nth_free(1);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(qorcurt::live_allocations(), before + 1) << "a failed cudaFree frees nothing";
    // After the injected failure the test still owns the memory, so it has to be freed again, this
    // time for real.
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

}  // namespace
