// Pieces of the CPU runtime shared between its source files.
#pragma once

#include "qorcurt/runtime.hpp"

#include <setjmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Which sanitizer instruments this build: fiber switches, jumps out of kernel
// code and the launch lock depend on it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORCURT_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QORCURT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QORCURT_ASAN)
#define QORCURT_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QORCURT_TSAN)
#define QORCURT_TSAN 1
#endif
#ifndef QORCURT_ASAN
#define QORCURT_ASAN 0
#endif
#ifndef QORCURT_TSAN
#define QORCURT_TSAN 0
#endif

namespace qorcurt::internal {

// Records error as the calling thread's last error and returns it.
cudaError_t fail(cudaError_t error);
// The result of a call, recorded as fail does unless it is cudaSuccess.
inline cudaError_t recorded(cudaError_t result) { return result == cudaSuccess ? result : fail(result); }

// A QORCURT_* setting from the environment (settings.cpp), or fallback when
// it is unset; a bad value has ended the program at start.
long long env_setting(const char* name, long long fallback);
// A QORCURT_* setting that takes a word (QORCURT_TOOL, QORCURT_SCHEDULE, ...),
// checked at start; empty when it is unset.
std::string env_word(const char* name);
// The most workers a pool takes, from the environment or set_worker_count.
constexpr int max_workers = 1024;

// Every byte of memory no kernel or copy has written: a NaN in every float.
constexpr unsigned char poison_byte = 0xFF;

// The size of a memory page, the unit of guard pages and protection.
std::size_t page_bytes();

int current_device();
int device_count();

// True when p is null, or lies inside a live allocation or at its end.
bool is_device_pointer_or_null(const void* p);

// While an access window is open, strict mode leaves device memory mapped
// readable and writable; windows nest and may overlap across threads.
class device_access_window {
public:
    device_access_window();
    ~device_access_window();
    device_access_window(const device_access_window&) = delete;
    device_access_window& operator=(const device_access_window&) = delete;
};

// Strict mode of device memory; the caller holds the launch lock, so that it
// does not change during a grid.
void set_device_memory_strict(bool strict);

// The demangled name of the function at address, or the address in hex.
std::string symbol_name(const void* address);

// Why a GPU thread stopped before its end: a fault, a failed device assert or
// __trap, recorded just before the jump to the thread's landing, starting
// from kernel_fault{} (a bad address of unknown access, the rest zero). No
// initializers: a landing's fault is written only when it is used.
struct kernel_fault {
    enum class kind : unsigned char { bad_address, assertion, trap, arithmetic, stack_overflow, timeout };
    enum class access_kind : unsigned char { unknown, read, write };
    kind what;
    access_kind access;
    std::uintptr_t address;
    const char* expression;
    const char* file;
    const char* function;
    unsigned int line;
    int signal_code;  // of an arithmetic fault: si_code of its SIGFPE
};

// Where kernel code on the calling CPU thread goes when it cannot go on. The
// frame that runs it tests QORCURT_LANDED(landing), false at first, and then
// calls enter_kernel_code before and leave_kernel_code after the kernel; on
// the jump back QORCURT_LANDED is true, the landing is already left and holds
// the fault. The jump saves and restores no signal mask: the fault handler
// blocks no signal. Under ThreadSanitizer it is sigsetjmp, which it follows,
// and under AddressSanitizer too, whose optimised frames keep their base in a
// register the compiler's own jump does not restore; elsewhere the compiler's
// own, which saves only the frame and stack pointers and where to resume.
#if QORCURT_TSAN || QORCURT_ASAN
using landing_buffer = sigjmp_buf;
#define QORCURT_LANDED(landing) (sigsetjmp((landing).jump, 0) != 0)
#else
using landing_buffer = void* [5];
#define QORCURT_LANDED(landing) (__builtin_setjmp((landing).jump) != 0)
#endif
struct fault_landing {
    landing_buffer jump;
    fault_landing* previous = nullptr;
    kernel_fault fault;
    // The guard page below a fiber's stack, [guard, guard + guard_bytes);
    // null on a worker's own stack.
    const char* guard = nullptr;
    std::size_t guard_bytes = 0;
};
// The landing of the GPU thread that the calling CPU thread is running, or
// null outside kernel code.
inline thread_local fault_landing* current_landing = nullptr;
// Kernel code's last error (what its calls such as a device-side launch
// leave), apart from the host code's on the same CPU thread; each grid
// starts with none.
inline thread_local cudaError_t kernel_last_error = cudaSuccess;
inline void enter_kernel_code(fault_landing& landing)
{
    if (current_landing == nullptr) kernel_last_error = cudaSuccess;
    landing.previous = current_landing;
    current_landing = &landing;
}
inline void leave_kernel_code(const fault_landing& landing) { current_landing = landing.previous; }
// True while the calling CPU thread runs kernel code.
inline bool in_kernel_code() { return current_landing != nullptr; }
// For fiber switches: makes landing the current one, returns the one before.
inline fault_landing* swap_fault_landing(fault_landing* landing)
{
    fault_landing* const before = current_landing;
    current_landing = landing;
    return before;
}
// Describes the fault on stderr and makes it the grid's error.
void report_kernel_fault(const fault_landing& landing, const void* kernel);
// Stops the running GPU thread as if it had made fault (surface accesses
// out of range in trap mode); outside kernel code the process aborts.
[[noreturn]] void raise_kernel_fault(const kernel_fault& fault);

// Set once the fault handler is installed, before the first grid runs.
extern std::atomic<bool> fault_handler_installed;
// Live allocations with slack: without any, there is no slack to check.
extern std::atomic<std::size_t> allocations_with_slack;
// Bit d % 64 is set while device d may have a sticky error: a launch on a
// usable device reads one atomic.
extern std::atomic<std::uint64_t> sticky_devices;

// The out-of-line parts of the two calls below.
cudaError_t first_kernel_checks();
cudaError_t last_kernel_checks(const void* kernel, qorcurt::detail::pointer_list pointers, bool blocks_succeeded);

// Around the blocks of a grid, with the launch lock held: begin returns the
// device's sticky error (nothing must run) or cudaSuccess; end checks the
// slack of the allocations the launch's pointers name (slack_checks.cpp
// sweeps the rest later) and returns the grid's error, sticky from then on.
// With no sticky error anywhere, the handler installed, blocks that all
// succeeded (so none reported a fault) and no slack, each is a load.
inline cudaError_t begin_kernel_checks()
{
    if (sticky_devices.load(std::memory_order_acquire) == 0 && fault_handler_installed.load(std::memory_order_acquire))
        return cudaSuccess;
    return first_kernel_checks();
}
inline cudaError_t end_kernel_checks(const void* kernel, qorcurt::detail::pointer_list pointers, bool blocks_succeeded)
{
    if (blocks_succeeded && allocations_with_slack.load(std::memory_order_acquire) == 0) return cudaSuccess;
    return last_kernel_checks(kernel, pointers, blocks_succeeded);
}

// Errors that leave a device unusable until cudaDeviceReset (the query is
// qorcurt::sticky_error); the first one stays. errors_returned counts every
// error a call has returned.
void set_sticky_error(int device, cudaError_t error);
void clear_sticky_error(int device);
unsigned long long errors_returned();
// The error every call on the current device returns after a kernel failed.
cudaError_t current_sticky_error();
inline bool valid_device(int device) { return device >= 0 && device < device_count(); }
// "0x7f..." for an address in a message.
std::string hex_address(std::uintptr_t a);

// Device memory as the checker sees it: what lies at an address ("byte 0 past
// the end of a 4096-byte allocation at 0x..."), the same for a fault in host
// code (empty unless the address is device memory, live or freed), and the
// live allocations for the exit report.
std::string describe_device_address(std::uintptr_t address);
std::string describe_host_fault(std::uintptr_t address);
void print_live_allocations();
// The same in the checking tools' form (tool_reports.hpp): the lines under a
// kernel's bad access that say where the address lies, and the leak check.
std::vector<std::string> device_address_details(std::uintptr_t address);
void report_device_leaks();

// Slack a kernel wrote, and the device of its allocation.
struct slack_damage {
    std::string what;
    int device;
};
// The damaged slack (poisoned again) of every live allocation, or of those
// that hold or end at one of count pointers.
std::vector<slack_damage> damaged_slack();
std::vector<slack_damage> damaged_slack(const void* const* pointers, std::size_t count);

// A launch checks the slack its pointer arguments name; what a kernel reached
// through other pointers is swept at the next synchronising call, which then
// returns cudaErrorIllegalAddress, and at exit. Set while a launch ran since
// the last sweep and allocations with slack were live.
extern std::atomic<bool> slack_unswept;
// Reports slack writes since the last sweep: true when there were none.
bool launch_slack_intact(const void* kernel, qorcurt::detail::pointer_list pointers);
cudaError_t swept_slack(const char* call);
// cudaErrorIllegalAddress, sticky, when launches since the last sweep wrote
// slack; call names the synchronising call in the report.
inline cudaError_t sweep_slack(const char* call)
{
    if (!slack_unswept.load(std::memory_order_acquire)) return cudaSuccess;
    return swept_slack(call);
}

// --- Host API: streams, host and managed memory, copies, devices ---

// Makes the n-th next call fail: n = 1 is the very next one, 0 cancels.
struct injection {
    int countdown = 0;
    cudaError_t code = cudaSuccess;

    // True when this call is the one chosen to fail.
    bool fires()
    {
        if (countdown <= 0) return false;
        return --countdown == 0;
    }
};

// Pinned host memory lives with device memory, guarded alike, but is host
// memory to copies and stays mapped in strict mode, as managed memory does.
// The elements of CUDA arrays are device memory that no pointer copy or set
// may touch: only the array calls and the texture and surface fetches do.
// The device heap (device_heap.cpp) is one allocation per device of a kind of
// its own: kernel code's malloc cuts blocks from it, no host call touches it.
enum class memory_kind { device, managed, pinned, array, device_heap };

struct allocation_info {
    const void* base;
    std::size_t bytes;
    int device;
    memory_kind kind;
};

// Device, managed or pinned memory, as cudaMalloc gives it, allocated by the
// call at site; not recorded. Pinned memory takes no injected failure and
// does not count against the device's capacity.
cudaError_t allocate(void** ptr, std::size_t bytes, memory_kind kind, const void* site);
// cudaMemcpy and cudaMemset without the wait for other streams and without
// recording the error; the check_ forms only check.
cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
cudaError_t check_copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
// The check of a copy that spans dst_bytes at dst and src_bytes at src (rows
// with the bytes between them), each side inside one region.
cudaError_t check_copy(void* dst, std::size_t dst_bytes, const void* src, std::size_t src_bytes, cudaMemcpyKind kind);
cudaError_t fill(void* ptr, int value, std::size_t bytes);
cudaError_t check_fill(void* ptr, std::size_t bytes);
// The live device, managed or pinned allocation holding p, or holding all of
// [p, p + bytes).
bool find_allocation(const void* p, allocation_info& info);
bool find_allocation(const void* p, std::size_t bytes, allocation_info& info);
// Frees the storage of an array, allocated as memory_kind::array.
cudaError_t release_array_storage(void* ptr);
std::size_t live_pinned_allocations(int device);
void release_device_memory(int device);
std::size_t device_capacity();

// Memory pools' mappings (memory_pools.cpp): a pool allocation is device
// memory of its own mapping, which the pool holds, inaccessible, once the
// allocation is freed, and gives a later allocation.
struct pool_mapping {
    std::uintptr_t base;
    std::size_t mapped;
    std::uintptr_t start;  // of the allocation it holds or held
    std::size_t bytes;
    int device;

    std::size_t data_bytes() const { return mapped - 2 * page_bytes(); }
};
// A new allocation of bytes on device, allocated by the call at site.
cudaError_t allocate_mapping(int device, std::size_t bytes, const void* site, pool_mapping& m);
// A held mapping live again as an allocation of bytes (which fit its data
// pages), poisoned; m then describes it.
cudaError_t reuse_mapping(pool_mapping& m, std::size_t bytes, const void* site);
// Frees the live allocation at m.start and keeps its mapping; false when none
// starts there.
bool hold_mapping(const pool_mapping& m);
// A held mapping the pool lets go: into the quarantine.
void release_mapping(const pool_mapping& m);
// cudaFree without its waits, for stream-ordered frees, which run as stream
// work; the error is not recorded.
cudaError_t release_allocation(void* ptr);
// Pool allocations and held mappings exist: cudaFree asks the pools first.
extern std::atomic<std::size_t> pool_blocks;
// cudaFree of a pool's allocation: back to its pool; false when ptr is none.
bool free_to_pool(void* ptr, cudaError_t& result);
// The pools' part of a synchronization: what they hold beyond their release
// thresholds goes.
void trim_pools();
// What cudaDeviceReset does to the pools of device: created ones are
// destroyed, the default one empties; the allocations go with device memory.
void forget_pools(int device);
// The device of a stream (the current one for the default streams); false
// for a handle that is no stream.
bool stream_device(cudaStream_t stream, int& device);

// Registered host memory and variables whose address was taken: host memory
// that kernels may be given besides pinned memory.
bool is_host_memory_for_kernels(const void* p);
void release_host_memory(int device);

// Pieces of work waiting in any stream's queue, and whether a launch failure
// is injected: a launch with neither to see to reads two atomics.
extern std::atomic<int> queued_stream_work;
extern std::atomic<bool> launch_injection_armed;
// The legacy default stream's waits for the blocking streams, before a launch
// (which also takes an injected launch failure), a synchronous copy or set.
cudaError_t launch_waits();
inline cudaError_t before_launch()
{
    if (queued_stream_work.load(std::memory_order_acquire) == 0 &&
        !launch_injection_armed.load(std::memory_order_acquire))
        return cudaSuccess;
    return launch_waits();
}
void legacy_stream_waits();
// Runs the work of every stream, for a call that frees memory.
void run_pending_work();
void forget_streams(int device);

}  // namespace qorcurt::internal
