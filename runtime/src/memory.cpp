// Device memory, and pinned host memory kept alike: every allocation is its
// own mapping (address_space.hpp), registered with its size and device
// (allocations.hpp), so copies can be checked (memory_checks.hpp) and strict
// mode can unmap access. This file holds them under one lock with the
// capacity, the injected failures and strict mode's windows, and the C calls.
//
// The allocation ends where its rounding to 256 bytes meets the back guard;
// the bytes around it in the data pages (the slack) hold the poison, and a
// kernel's write there is found after the launch.
#include "access_tools.hpp"
#include "address_space.hpp"
#include "allocations.hpp"
#include "device_heap.hpp"
#include "internal.hpp"
#include "memory_checks.hpp"
#include "qorcurt/checks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using qorcurt::internal::address_of;
using qorcurt::internal::address_space;
using qorcurt::internal::allocation;
using qorcurt::internal::allocation_info;
using qorcurt::internal::allocation_registry;
using qorcurt::internal::copy_sides_error;
using qorcurt::internal::current_device;
using qorcurt::internal::describe;
using qorcurt::internal::device_access_window;
using qorcurt::internal::device_alignment;
using qorcurt::internal::env_setting;
using qorcurt::internal::fail;
using qorcurt::internal::fill_allowed;
using qorcurt::internal::injection;
using qorcurt::internal::legacy_stream_waits;
using qorcurt::internal::memory_kind;
using qorcurt::internal::nearest;
using qorcurt::internal::page_bytes;
using qorcurt::internal::pool_mapping;
using qorcurt::internal::recorded;
using qorcurt::internal::report_freed;
using qorcurt::internal::round_up;
using qorcurt::internal::run_pending_work;
using qorcurt::internal::slack_damage;
using qorcurt::internal::sweep_slack;

// The calls that take an injected failure.
enum class memory_call { malloc, memcpy, free, memset };

// Each public method except strict() takes mutex_ itself and the private helpers expect it held.
// The mutex is not recursive, so no method may call another public one, or open a
// device_access_window, while it holds the lock. An allocation sits in live_ while the program
// owns it, and goes over to space_ when it is freed or when a pool holds it.
class device_memory {
public:
    // Lives as long as the process: the exit report reads it.
    static device_memory& get()
    {
        static auto* instance = new device_memory;
        return *instance;
    }

    // Gives out the last bytes of a fresh mapping, so that an access past the rounded end meets
    // the guard. Pinned memory takes no injected failure and does not count against the capacity.
    // The order of checks matters to callers: an injected failure comes before the zero-size case,
    // which succeeds with a null pointer and registers nothing.
    cudaError_t allocate(void** ptr, std::size_t bytes, const void* site, memory_kind kind, int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const bool pinned = kind == memory_kind::pinned;
        if (!pinned && fires(memory_call::malloc)) return injected(memory_call::malloc);
        if (bytes == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        // Testing bytes against the capacity first keeps capacity_ - bytes from wrapping round.
        // With a capacity of 100 and 60 in use, a request for 40 passes (60 > 60 is false) and one
        // for 41 is refused (60 > 59).
        if (!pinned && (bytes > capacity_ || live_.used_bytes(device) > capacity_ - bytes))
            return cudaErrorMemoryAllocation;
        // With pages of 4096 bytes, a request for 1000 is rounded to 1024 and takes one data page.
        // It then starts 3072 bytes into that page, and the 24 bytes behind it up to the guard are
        // slack, as are the 3072 in front.
        const std::size_t rounded = round_up(bytes, device_alignment);
        const std::size_t data_bytes = round_up(rounded, page_bytes());
        const std::uintptr_t base = space_.map(data_bytes);
        if (base == 0) return cudaErrorMemoryAllocation;
        // The mapped size counts one guard page on each side of the data pages. The size kept as
        // bytes is the one asked for, not the rounded one.
        const allocation a{bytes, device, base, data_bytes + 2 * page_bytes(), site, kind};
        // In strict mode a new allocation is closed at once, unless a window is open. In that case
        // the last close_window closes it, since protect_all walks over whatever is live by then.
        if (strict_ && open_windows_ == 0 && protected_kind(kind))
            mprotect(reinterpret_cast<void*>(a.data()), data_bytes, PROT_NONE);
        const std::uintptr_t start = a.data() + data_bytes - rounded;
        live_.add(start, a);
        *ptr = reinterpret_cast<void*>(start);
        return cudaSuccess;
    }

    // cudaFree, or cudaFreeHost when pinned.
    cudaError_t release(void* ptr, bool pinned)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // An injected failure is taken before the pointer is looked at, so even freeing null can
        // return it. The memory then stays allocated.
        if (!pinned && fires(memory_call::free)) return injected(memory_call::free);
        if (ptr == nullptr) return cudaSuccess;
        const char* const call = pinned ? "cudaFreeHost" : "cudaFree";
        // The lookup is by the exact start address. A pointer into the middle of an allocation is
        // not found, and is refused like one freed before.
        const auto it = live_.find(address_of(ptr));
        if (it == live_.end()) {
            // A refusal is printed only when the address can be described; for an unknown address
            // the error code alone has to do.
            const std::string what = describe(live_, space_, address_of(ptr));
            if (!what.empty())
                static_cast<void>(std::fprintf(stderr, "qorcurt: %s(%p) refused: %s\n", call, ptr, what.c_str()));
            return cudaErrorInvalidValue;
        }
        // These two kinds have other owners. Array storage goes through release_array, and the
        // heap's region goes with release_device, so neither call may free them by address.
        if (it->second.kind == memory_kind::array || it->second.kind == memory_kind::device_heap) {
            static_cast<void>(std::fprintf(stderr, "qorcurt: %s(%p) refused: it is %s\n", call, ptr,
                                           it->second.kind == memory_kind::array
                                               ? "a CUDA array's storage"
                                               : "the device heap, whose blocks kernel code's free frees"));
            return cudaErrorInvalidValue;
        }
        // Arrays and the heap were turned away above, so a mismatch here means that the wrong one
        // of the two calls was used. The message names the right one.
        if ((it->second.kind == memory_kind::pinned) != pinned) {
            static_cast<void>(std::fprintf(stderr, "qorcurt: %s(%p) refused: it is %s, which %s frees\n", call, ptr,
                                           pinned ? "device memory" : "pinned host memory",
                                           pinned ? "cudaFree" : "cudaFreeHost"));
            return cudaErrorInvalidValue;
        }
        forget(it);
        return cudaSuccess;
    }

    // Accepts nothing but an array's storage, the one kind that release refuses and this frees.
    // Null and other kinds of memory get the same error, with no message printed.
    cudaError_t release_array(void* ptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (fires(memory_call::free)) return injected(memory_call::free);
        const auto it = live_.find(address_of(ptr));
        if (it == live_.end() || it->second.kind != memory_kind::array) return cudaErrorInvalidValue;
        forget(it);
        return cudaSuccess;
    }

    // Pools' mappings: see pool_mapping.
    cudaError_t allocate_mapping(int device, std::size_t bytes, const void* site, pool_mapping& m)
    {
        void* ptr = nullptr;
        // allocate takes the lock itself, so it has to return before this method locks to read the
        // new entry back.
        const cudaError_t e = allocate(&ptr, bytes, site, memory_kind::device, device);
        if (e != cudaSuccess) return e;
        const std::lock_guard<std::mutex> lock(mutex_);
        // Relies on bytes not being zero: a zero-byte allocate succeeds without an entry to find.
        const allocation& a = live_.find(address_of(ptr))->second;
        m = pool_mapping{a.base, a.mapped, address_of(ptr), bytes, device};
        return cudaSuccess;
    }

    // Makes a mapping that a pool has held into a live allocation again, perhaps of another size.
    // It passes the same injection and capacity checks as a new one, and m is changed only after
    // every check has passed, so a failure leaves it as it was.
    cudaError_t reuse_mapping(pool_mapping& m, std::size_t bytes, const void* site)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (fires(memory_call::malloc)) return injected(memory_call::malloc);
        if (bytes > capacity_ || live_.used_bytes(m.device) > capacity_ - bytes) return cudaErrorMemoryAllocation;
        const allocation a{bytes, m.device, m.base, m.mapped, site, memory_kind::device};
        if (!space_.reuse(a)) return cudaErrorMemoryAllocation;
        if (strict_ && open_windows_ == 0) mprotect(reinterpret_cast<void*>(a.data()), a.data_bytes(), PROT_NONE);
        // The mapping keeps its base and length, but the start moves with the size, so that the
        // end still meets the back guard. With 8192 data bytes, a reuse for 1000 bytes starts at
        // offset 7168 and one for 5000 at offset 3072.
        m.start = a.data() + a.data_bytes() - round_up(bytes, device_alignment);
        m.bytes = bytes;
        live_.add(m.start, a);
        return cudaSuccess;
    }

    // Ends the live allocation but keeps its mapping for a later reuse_mapping or release_mapping.
    // It returns false and changes nothing when no allocation starts at m.start, or when the one
    // there belongs to another mapping.
    bool hold_mapping(const pool_mapping& m)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = live_.find(m.start);
        if (it == live_.end() || it->second.base != m.base) return false;
        // The entry is handed over before it is erased, because hold reads its address and figures
        // from it.
        space_.hold(it->first, it->second);
        live_.erase(it);
        return true;
    }

    // For a mapping that hold_mapping took out of live_: with no entry left to look up, the
    // allocation is put together again from m, without its site.
    void release_mapping(const pool_mapping& m)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        space_.let_go(m.start, allocation{m.bytes, m.device, m.base, m.mapped, nullptr, memory_kind::device});
    }

    // Checks both sides under the lock and moves the bytes after letting it go. The inner scope is
    // needed: the window's constructor locks mutex_ too and would wait for itself. A copy of zero
    // bytes still has its pointers and kind checked.
    cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (fires(memory_call::memcpy)) return injected(memory_call::memcpy);
            const cudaError_t check = copy_sides_error(live_, space_, dst, src, bytes, kind);
            if (check != cudaSuccess) {
                // Either side may be the one at fault, so both are looked up among the freed
                // allocations.
                report_freed(space_, "cudaMemcpy", dst, bytes);
                report_freed(space_, "cudaMemcpy", src, bytes);
                return check;
            }
        }
        if (bytes == 0) return cudaSuccess;
        const device_access_window window;
        if (qorcurt::internal::initcheck_on()) qorcurt::internal::initcheck_copied(dst, src, bytes, "cudaMemcpy");
        // memmove rather than memcpy, as the two ranges may overlap within one allocation.
        std::memmove(dst, src, bytes);
        return cudaSuccess;
    }

    // Works like copy, with the lock given up before the window opens. Unlike copy, a fill of zero
    // bytes succeeds whatever the pointer is, unless a failure is injected.
    cudaError_t fill(void* ptr, int value, std::size_t bytes)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (fires(memory_call::memset)) return injected(memory_call::memset);
            if (bytes != 0 && !fill_allowed(live_, space_, ptr, bytes)) {
                report_freed(space_, "cudaMemset", ptr, bytes);
                return cudaErrorInvalidValue;
            }
        }
        if (bytes == 0) return cudaSuccess;
        const device_access_window window;
        if (qorcurt::internal::initcheck_on()) qorcurt::internal::initcheck_filled(ptr, bytes);
        std::memset(ptr, value, bytes);
        return cudaSuccess;
    }

    // The check of copy on its own: it takes no injected failure, reports no freed memory and
    // moves nothing. The sides may differ in length.
    cudaError_t check_copy(void* dst, std::size_t dst_bytes, const void* src, std::size_t src_bytes,
                           cudaMemcpyKind kind)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return copy_sides_error(live_, space_, dst, dst_bytes, src, src_bytes, kind);
    }

    cudaError_t check_fill(void* ptr, std::size_t bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bytes == 0 || fill_allowed(live_, space_, ptr, bytes) ? cudaSuccess : cudaErrorInvalidValue;
    }

    // Finds the allocation that p points into, not just one that starts there. info is written
    // only when the result is true.
    bool find(const void* p, allocation_info& info)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = live_.holding(address_of(p), false);
        if (it == live_.end()) return false;
        info = {reinterpret_cast<const void*>(it->first), it->second.bytes, it->second.device, it->second.kind};
        return true;
    }

    // Unlike find, this also accepts the address just past the end, which kernels may be given as
    // the end of a range.
    bool contains_or_ends(const void* p)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return live_.holding(address_of(p), true) != live_.end();
    }

    // What a device reset frees.
    void release_device(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Pinned memory of the device goes too, as the kind is not looked at. The iterator is
        // advanced by hand because forget erases the entry and returns the one after it.
        for (auto it = live_.begin(); it != live_.end();) {
            if (it->second.device != device) {
                ++it;
                continue;
            }
            it = forget(it);
        }
    }

    std::size_t count(int device, bool pinned)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return live_.count(device, pinned);
    }

    std::size_t bytes(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return live_.used_bytes(device);
    }

    std::size_t capacity()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }

    // Allocations already made stay when the capacity drops below what they use. With 80 in use
    // and a new capacity of 50, a request for 10 is refused (80 > 40) until enough has been freed.
    void set_capacity(std::size_t bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = bytes;
    }

    // The enumerator's value is the index into injections_, so the array needs one slot for each
    // memory_call. A new injection replaces the one set earlier for the same call.
    void inject(memory_call call, int n, cudaError_t code)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        injections_[static_cast<std::size_t>(call)] = injection{n, code};
    }

    // Waits for the lock, unlike describe_host_fault, so it is for use after the signal handler
    // has been left. When the address is in nothing known, the text tells of the nearest
    // allocation instead.
    std::string describe_address(std::uintptr_t a)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string what = describe(live_, space_, a);
        return what.empty() ? nearest(live_, a) : what;
    }

    // Called from the fault handler, which must not wait for the lock.
    std::string describe_host_fault(std::uintptr_t a)
    {
        // The faulting thread may itself hold the lock, and waiting would then hang the process.
        // When the lock is taken the text is empty, and on_fault passes the signal on without its
        // message.
        const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        return lock.owns_lock() ? describe(live_, space_, a) : std::string();
    }

    std::vector<slack_damage> damaged_slack()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The qualified name is needed: this member's own name hides the free function.
        return qorcurt::internal::damaged_slack(live_);
    }

    std::vector<slack_damage> damaged_slack(const void* const* pointers, std::size_t count)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return qorcurt::internal::damaged_slack(live_, pointers, count);
    }

    void print_live()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        qorcurt::internal::print_live(live_);
    }

    // The checking tools' forms of the two above.
    std::vector<std::string> address_details(std::uintptr_t a)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return qorcurt::internal::address_details(live_, space_, a);
    }
    void report_leaks()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        qorcurt::internal::report_leaks(live_);
    }

    // Applies the new mode to what is live already. While a window is open the pages stay
    // accessible, and closing the last window shuts them. Turning the mode off opens everything.
    void set_strict(bool strict)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        strict_ = strict;
        protect_all(strict_ && open_windows_ == 0 ? PROT_NONE : PROT_READ | PROT_WRITE);
    }

    // Read without the lock: launches read it on every call.
    bool strict() const { return strict_.load(std::memory_order_acquire); }

    // Windows of several threads may overlap, so they are counted and only the first one changes
    // the pages. The count is kept outside strict mode as well, so that set_strict can tell
    // whether a launch or copy is under way.
    void open_window()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (open_windows_++ == 0 && strict_) protect_all(PROT_READ | PROT_WRITE);
    }

    void close_window()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Only the last window to close shuts the pages. Of two that overlap, the first to end
        // takes the count from 2 to 1 and leaves memory open for the other.
        if (--open_windows_ == 0 && strict_) protect_all(PROT_NONE);
    }

private:
    // The environment sets the starting values; the defaults are 1 GiB of quarantine, 8 GiB of
    // capacity for each device and strict mode off.
    device_memory()
        : space_(static_cast<std::size_t>(env_setting("QORCURT_QUARANTINE", 1LL << 30))),
          capacity_(static_cast<std::size_t>(env_setting("QORCURT_DEVICE_MEMORY", 8LL << 30))),
          strict_(env_setting("QORCURT_STRICT", 0) != 0)
    {
        // This runs while get() is still making the instance, so nothing called here may call
        // get(). set_exit_report only sets a flag and registers the function that later does.
        if (env_setting("QORCURT_CHECK", 0) != 0) qorcurt::set_exit_report(true);
    }

    // What strict mode keeps inaccessible outside launches and copies.
    static bool protected_kind(memory_kind kind)
    {
        // Pinned memory is left out because host code may touch it at any time.
        return kind == memory_kind::device || kind == memory_kind::array || kind == memory_kind::device_heap;
    }

    bool fires(memory_call call) { return injections_[static_cast<std::size_t>(call)].fires(); }
    cudaError_t injected(memory_call call) const { return injections_[static_cast<std::size_t>(call)].code; }

    // The one way from live to quarantined. The entry is read by quarantine before it is erased,
    // and the next iterator is returned for loops that erase as they go.
    allocation_registry::map_type::iterator forget(allocation_registry::map_type::iterator it)
    {
        space_.quarantine(it->first, it->second);
        return live_.erase(it);
    }

    // Changes the data pages alone; the guard pages around them keep their protection. Its cost
    // grows with the number of live allocations, which is why only the first and last windows call
    // it.
    void protect_all(int protection)
    {
        for (const auto& entry : live_.all())
            if (protected_kind(entry.second.kind))
                mprotect(reinterpret_cast<void*>(entry.second.data()), entry.second.data_bytes(), protection);
    }

    // Guards all the members below. strict_ is atomic besides, for the one reader that does not
    // lock.
    std::mutex mutex_;
    allocation_registry live_;
    address_space space_;
    std::array<injection, 4> injections_{};
    std::size_t capacity_;
    std::atomic<bool> strict_;
    int open_windows_ = 0;
};

using qorcurt::internal::current_sticky_error;

}  // namespace

cudaError_t cudaMalloc(void** ptr, std::size_t bytes)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    // The return address is taken here, in the call the program makes, so that the recorded site
    // lies in the program and not in the runtime.
    return recorded(
        device_memory::get().allocate(ptr, bytes, __builtin_return_address(0), memory_kind::device, current_device()));
}

// After a kernel failed the memory still goes, so that owners that free what
// they hold leave nothing behind; the call returns the failure.
cudaError_t cudaFree(void* ptr)
{
    // Freeing waits for the work that may still use the memory.
    run_pending_work();
    // The result is dropped so that the memory is freed whatever the sweep finds.
    static_cast<void>(sweep_slack("cudaFree"));
    cudaError_t result = cudaSuccess;
    // Memory of a pool goes back to the pool. With no pool blocks the question is skipped, and
    // when free_to_pool returns false the pointer is taken for an ordinary allocation.
    if (qorcurt::internal::pool_blocks.load(std::memory_order_acquire) == 0 ||
        !qorcurt::internal::free_to_pool(ptr, result))
        result = device_memory::get().release(ptr, false);
    // Read after the release, so that an earlier failure decides the returned code but does not
    // keep the memory.
    const cudaError_t e = current_sticky_error();
    return recorded(e != cudaSuccess ? e : result);
}

cudaError_t cudaFreeHost(void* ptr)
{
    run_pending_work();
    // Damage found by the sweep takes precedence in the returned code, but the release below still
    // happens.
    const cudaError_t swept = sweep_slack("cudaFreeHost");
    const cudaError_t result = device_memory::get().release(ptr, true);
    return recorded(swept != cudaSuccess ? swept : result);
}

// The order matters: streams are waited for before the sweep looks at the slack, and damage found
// there stops the copy before a byte has moved.
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    legacy_stream_waits();
    if (const cudaError_t e = sweep_slack("cudaMemcpy"); e != cudaSuccess) return fail(e);
    return recorded(device_memory::get().copy(dst, src, bytes, kind));
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    legacy_stream_waits();
    return recorded(device_memory::get().fill(ptr, value, bytes));
}

namespace qorcurt {

// The device heap counts by its blocks: its own allocation lasts until reset.
std::size_t live_allocations(int device)
{
    // With 3 allocations, one of them the heap's region holding 5 blocks, the result is 3 - 1 + 5
    // = 7. With no region there is nothing to take off.
    const internal::heap_figures heap = internal::device_heap_figures(device);
    return device_memory::get().count(device, false) - (heap.region_bytes != 0 ? 1 : 0) + heap.blocks;
}
std::size_t live_bytes(int device)
{
    // The region's whole size is taken off and the bytes of its blocks are added: a program with
    // 1000 bytes of its own and 64 in heap blocks has 1064 live, however large the region is.
    const internal::heap_figures heap = internal::device_heap_figures(device);
    return device_memory::get().bytes(device) - heap.region_bytes + heap.bytes;
}
void fail_nth_malloc(int n, cudaError_t code) { device_memory::get().inject(memory_call::malloc, n, code); }
void fail_nth_memcpy(int n, cudaError_t code) { device_memory::get().inject(memory_call::memcpy, n, code); }
void fail_nth_free(int n, cudaError_t code) { device_memory::get().inject(memory_call::free, n, code); }
void fail_nth_memset(int n, cudaError_t code) { device_memory::get().inject(memory_call::memset, n, code); }
void set_device_memory(std::size_t bytes_per_device) { device_memory::get().set_capacity(bytes_per_device); }
bool strict_mode() { return device_memory::get().strict(); }

namespace internal {

std::size_t page_bytes()
{
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

bool is_device_pointer_or_null(const void* p)
{
    return p == nullptr || device_memory::get().contains_or_ends(p) || is_host_memory_for_kernels(p);
}

// For the runtime's own allocations: the caller names the kind and the site, and no sticky error
// is looked at.
cudaError_t allocate(void** ptr, std::size_t bytes, memory_kind kind, const void* site)
{
    return device_memory::get().allocate(ptr, bytes, site, kind, current_device());
}
cudaError_t allocate_mapping(int device, std::size_t bytes, const void* site, pool_mapping& m)
{
    return device_memory::get().allocate_mapping(device, bytes, site, m);
}
cudaError_t reuse_mapping(pool_mapping& m, std::size_t bytes, const void* site)
{
    return device_memory::get().reuse_mapping(m, bytes, site);
}
bool hold_mapping(const pool_mapping& m) { return device_memory::get().hold_mapping(m); }
void release_mapping(const pool_mapping& m) { device_memory::get().release_mapping(m); }
// The path of cudaFree without waiting, sweeping or asking the pools. It can take a failure
// injected for free.
cudaError_t release_allocation(void* ptr) { return device_memory::get().release(ptr, false); }
// The bare copy, without the sticky error, the waiting and the sweep of cudaMemcpy. A failure
// injected for memcpy can land here too.
cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    return device_memory::get().copy(dst, src, bytes, kind);
}
cudaError_t check_copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    return device_memory::get().check_copy(dst, bytes, src, bytes, kind);
}
cudaError_t check_copy(void* dst, std::size_t dst_bytes, const void* src, std::size_t src_bytes, cudaMemcpyKind kind)
{
    return device_memory::get().check_copy(dst, dst_bytes, src, src_bytes, kind);
}
cudaError_t fill(void* ptr, int value, std::size_t bytes) { return device_memory::get().fill(ptr, value, bytes); }
cudaError_t check_fill(void* ptr, std::size_t bytes) { return device_memory::get().check_fill(ptr, bytes); }
bool find_allocation(const void* p, allocation_info& info) { return device_memory::get().find(p, info); }
// True when all of the bytes from p on lie in one allocation. A false result may still have filled
// info, when p was found but the range runs past the end.
bool find_allocation(const void* p, std::size_t bytes, allocation_info& info)
{
    if (!find_allocation(p, info)) return false;
    const auto offset =
        static_cast<std::size_t>(static_cast<const unsigned char*>(p) - static_cast<const unsigned char*>(info.base));
    // Comparing with what is left avoids adding bytes to p, which could overflow. In an allocation
    // of 1000 bytes with p at offset 900, up to 100 bytes fit.
    return bytes <= info.bytes - offset;
}
cudaError_t release_array_storage(void* ptr) { return device_memory::get().release_array(ptr); }
std::size_t live_pinned_allocations(int device) { return device_memory::get().count(device, true); }
void release_device_memory(int device) { device_memory::get().release_device(device); }
std::size_t device_capacity() { return device_memory::get().capacity(); }

void set_device_memory_strict(bool strict) { device_memory::get().set_strict(strict); }

std::string describe_device_address(std::uintptr_t address) { return device_memory::get().describe_address(address); }
std::string describe_host_fault(std::uintptr_t address) { return device_memory::get().describe_host_fault(address); }
std::vector<slack_damage> damaged_slack() { return device_memory::get().damaged_slack(); }
std::vector<slack_damage> damaged_slack(const void* const* pointers, std::size_t count)
{
    return device_memory::get().damaged_slack(pointers, count);
}
void print_live_allocations() { device_memory::get().print_live(); }
std::vector<std::string> device_address_details(std::uintptr_t address)
{
    return device_memory::get().address_details(address);
}
void report_device_leaks() { device_memory::get().report_leaks(); }

// The constructor and destructor pair the counts, so a window closes on every way out of its
// scope. Both lock mutex_.
device_access_window::device_access_window() { device_memory::get().open_window(); }
device_access_window::~device_access_window() { device_memory::get().close_window(); }

}  // namespace internal
}  // namespace qorcurt
