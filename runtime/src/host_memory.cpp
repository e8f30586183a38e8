// Host memory that kernels may use: registered ranges and variables whose
// address was taken; pinned and managed memory (allocated and guarded with
// device memory) and what any pointer is.
#include "allocations.hpp"
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace {

using qorcurt::internal::address_of;
using qorcurt::internal::containing;
using qorcurt::internal::fail;
using qorcurt::internal::meets_none;
using qorcurt::internal::memory_kind;
using qorcurt::internal::recorded;

// The kind decides what a range is good for: a registered one can be unregistered, counted,
// released with its device and reported by pointer queries, while a symbol only makes a variable's
// address acceptable to kernels.
enum class host_kind { registered, symbol };

// One entry of the range map, whose key is the start address. The device is the one current when
// the entry was made, and later counts and releases go by it.
struct host_range {
    std::size_t bytes;
    int device;
    host_kind kind;
};

class host_memory {
public:
    static host_memory& get()
    {
        static host_memory instance;
        return instance;
    }

    cudaError_t add(void* ptr, std::size_t bytes)
    {
        // The overlap test and the insertion share one lock, so of two threads registering the
        // same range just one succeeds and the other gets cudaErrorHostMemoryAlreadyRegistered.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!outside_all(ptr, bytes)) return cudaErrorHostMemoryAlreadyRegistered;
        ranges_.emplace(address_of(ptr), host_range{bytes, qorcurt::internal::current_device(), host_kind::registered});
        return cudaSuccess;
    }

    // Looks up the exact start address, so a pointer into the middle of a registered range is
    // refused. A symbol entry is refused as well and stays in the map.
    cudaError_t remove(void* ptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = ranges_.find(address_of(ptr));
        if (it == ranges_.end() || it->second.kind != host_kind::registered) return cudaErrorHostMemoryNotRegistered;
        ranges_.erase(it);
        return cudaSuccess;
    }

    // Does nothing when the variable overlaps an entry, so taking the same address repeatedly
    // keeps the first entry with the device it was given then.
    void add_symbol(void* symbol, std::size_t bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (outside_all(symbol, bytes))
            ranges_.emplace(address_of(symbol),
                            host_range{bytes, qorcurt::internal::current_device(), host_kind::symbol});
    }

    // The registered range or variable holding p.
    bool find(const void* p, host_range& range, bool at_end_too)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = containing(ranges_, address_of(p), at_end_too);
        if (it == ranges_.end()) return false;
        // The entry is copied out under the lock, because another thread may erase it as soon as
        // the lock is gone. On failure range is left untouched.
        range = it->second;
        return true;
    }

    // Symbols are left out: nobody registered them, so they must not show up as live allocations.
    std::size_t count(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : ranges_) n += r.second.device == device && r.second.kind != host_kind::symbol;
        return n;
    }

    // Drops the registrations made while this device was current. Symbols stay, since the
    // variables still exist and kernels may be handed their addresses again.
    void release_device(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // advances by itself only past entries it keeps.
        for (auto it = ranges_.begin(); it != ranges_.end();) {
            if (it->second.device == device && it->second.kind == host_kind::registered)
                it = ranges_.erase(it);
            else
                ++it;
        }
    }

private:
    using map_type = std::map<std::uintptr_t, host_range>;

    host_memory() = default;

    // Takes no lock: the callers already hold mutex_, and locking it a second time in the same
    // thread would be undefined for a std::mutex.
    bool outside_all(const void* p, std::size_t n) const { return meets_none(ranges_, address_of(p), n); }

    std::mutex mutex_;
    map_type ranges_;
};

// The flags the entry points accept; a bit outside these masks makes the call fail with
// cudaErrorInvalidValue.
constexpr unsigned int host_alloc_flags = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
constexpr unsigned int host_register_flags =
    cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory | cudaHostRegisterReadOnly;

// The allocation of the kind holding p.
bool allocation_of(const void* p, memory_kind kind)
{
    qorcurt::internal::allocation_info info{};
    return p != nullptr && qorcurt::internal::find_allocation(p, info) && info.kind == kind;
}

// The managed allocation holding all of [p, p + bytes).
bool managed_range(const void* p, std::size_t bytes)
{
    qorcurt::internal::allocation_info info{};
    return p != nullptr && qorcurt::internal::find_allocation(p, bytes, info) && info.kind == memory_kind::managed;
}

// A stream counts as valid unless dispatch_for classes it as invalid.
bool valid_stream(cudaStream_t stream)
{
    return qorcurt::detail::dispatch_for(stream) != qorcurt::detail::stream_dispatch::invalid;
}

// The common end of the prefetch and advice calls. It only checks arguments: a good hint succeeds
// without moving or marking memory. The range is judged before the stream, so when both are bad
// the caller sees cudaErrorInvalidValue.
cudaError_t check_hint(const void* ptr, std::size_t bytes, cudaStream_t stream)
{
    if (bytes == 0 || !managed_range(ptr, bytes)) return fail(cudaErrorInvalidValue);
    return valid_stream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

// The id matters for a device location only; for the host it is ignored. Other location types are
// refused.
bool valid_location(cudaMemLocation location)
{
    if (location.type == cudaMemLocationTypeHost) return true;
    return location.type == cudaMemLocationTypeDevice && location.id >= 0 &&
           location.id < qorcurt::internal::device_count();
}

// The device number that means the host in the prefetch and advice overloads taking an int; it has
// to be let through before the range check on device numbers.
constexpr int cpu_device_id = -1;

// The switch has no default, so a compiler can warn when a new memory_kind is not handled; a value
// outside the cases falls through to unregistered.
cudaMemoryType memory_type(memory_kind kind)
{
    switch (kind) {
    case memory_kind::device:
    case memory_kind::array:
    case memory_kind::device_heap: return cudaMemoryTypeDevice;
    case memory_kind::managed: return cudaMemoryTypeManaged;
    case memory_kind::pinned: return cudaMemoryTypeHost;
    }
    return cudaMemoryTypeUnregistered;
}

// Whether every page of [p, p + bytes) is mapped in the process, as pinning
// needs; msync is the one call that says so without touching the pages.
bool mapped(const void* p, std::size_t bytes)
{
    const std::uintptr_t page = qorcurt::internal::page_bytes();
    // Rounds outward to whole pages. With 4096-byte pages, p = 0x1ff0 and 0x20 bytes give start
    // 0x1000 and end 0x3000, so both pages touched by the range are tested.
    const std::uintptr_t start = address_of(p) & ~(page - 1);
    std::uintptr_t end = 0;
    // The first test keeps bytes + page - 1 from wrapping, the second catches the sum with the
    // address wrapping. Without them a huge size could shrink to a short range that passes.
    if (bytes > SIZE_MAX - page || __builtin_add_overflow(address_of(p), bytes + page - 1, &end)) return false;
    end &= ~(page - 1);
    return msync(reinterpret_cast<void*>(start), end - start, MS_ASYNC) == 0;
}

// Shared by both pinned entry points. The flags are checked and then dropped: they do not change
// how the block is allocated.
cudaError_t allocate_pinned(void** ptr, std::size_t bytes, unsigned int flags, const void* site)
{
    if (ptr == nullptr || (flags & ~host_alloc_flags) != 0) return fail(cudaErrorInvalidValue);
    return recorded(qorcurt::internal::allocate(ptr, bytes, memory_kind::pinned, site));
}

}  // namespace

cudaError_t cudaMallocHost(void** ptr, std::size_t bytes)
{
    // The return address is taken in the entry point itself so that the recorded site is in the
    // caller's code, not in this runtime.
    return allocate_pinned(ptr, bytes, cudaHostAllocDefault, __builtin_return_address(0));
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned int flags)
{
    return allocate_pinned(ptr, bytes, flags, __builtin_return_address(0));
}

cudaError_t cudaHostRegister(void* ptr, std::size_t bytes, unsigned int flags)
{
    // The order counts: mapped runs last, after null and zero size have been ruled out.
    if (ptr == nullptr || bytes == 0 || (flags & ~host_register_flags) != 0 || !mapped(ptr, bytes))
        return fail(cudaErrorInvalidValue);
    qorcurt::internal::allocation_info info{};
    // Memory the runtime allocated itself is already known to it, so it cannot be registered on
    // top of that.
    if (qorcurt::internal::find_allocation(ptr, info)) return fail(cudaErrorInvalidValue);
    return recorded(host_memory::get().add(ptr, bytes));
}

cudaError_t cudaHostUnregister(void* ptr) { return recorded(host_memory::get().remove(ptr)); }

// Host and device share addresses here, so the answer is the host pointer itself, offset included.
// It must lie in a registered range or a pinned allocation; a variable known only as a symbol does
// not qualify.
cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags)
{
    host_range range{};
    const bool registered = host_memory::get().find(host_ptr, range, false) && range.kind == host_kind::registered;
    if (device_ptr == nullptr || flags != 0 || !(registered || allocation_of(host_ptr, memory_kind::pinned)))
        return fail(cudaErrorInvalidValue);
    *device_ptr = host_ptr;
    return cudaSuccess;
}

cudaError_t cudaMallocManaged(void** ptr, std::size_t bytes, unsigned int flags)
{
    // Exactly one of the two attach flags is required: zero fails, and so do both together.
    if (ptr == nullptr || bytes == 0 || (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost))
        return fail(cudaErrorInvalidValue);
    return recorded(qorcurt::internal::allocate(ptr, bytes, memory_kind::managed, __builtin_return_address(0)));
}

// The device number is checked first, so a bad one gives cudaErrorInvalidDevice even when the
// range is bad too.
cudaError_t cudaMemPrefetchAsync(const void* ptr, std::size_t bytes, int device, cudaStream_t stream)
{
    if (device != cpu_device_id && (device < 0 || device >= qorcurt::internal::device_count()))
        return fail(cudaErrorInvalidDevice);
    return check_hint(ptr, bytes, stream);
}

// Unlike the overload taking an int, a bad location here is cudaErrorInvalidValue, not
// cudaErrorInvalidDevice.
cudaError_t cudaMemPrefetchAsync(const void* ptr, std::size_t bytes, cudaMemLocation location, unsigned int flags,
                                 cudaStream_t stream)
{
    if (flags != 0 || !valid_location(location)) return fail(cudaErrorInvalidValue);
    return check_hint(ptr, bytes, stream);
}

cudaError_t cudaMemAdvise(const void* ptr, std::size_t bytes, cudaMemoryAdvise advice, int device)
{
    // A range check on the enum's values, which relies on the advice constants lying between these
    // two. A cast integer outside them is refused.
    if (advice < cudaMemAdviseSetReadMostly || advice > cudaMemAdviseUnsetAccessedBy)
        return fail(cudaErrorInvalidValue);
    if (device != cpu_device_id && (device < 0 || device >= qorcurt::internal::device_count()))
        return fail(cudaErrorInvalidDevice);
    // Advice has no stream, so the null stream is passed to satisfy the shared check.
    return check_hint(ptr, bytes, nullptr);
}

cudaError_t cudaMemAdvise(const void* ptr, std::size_t bytes, cudaMemoryAdvise advice, cudaMemLocation location)
{
    if (advice < cudaMemAdviseSetReadMostly || advice > cudaMemAdviseUnsetAccessedBy || !valid_location(location))
        return fail(cudaErrorInvalidValue);
    return check_hint(ptr, bytes, nullptr);
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr)
{
    // Only a null attributes pointer is an error. Asking about null or an unknown pointer succeeds
    // and describes it as unregistered, with device -2 and no addresses.
    if (attributes == nullptr) return fail(cudaErrorInvalidValue);
    void* p = const_cast<void*>(ptr);
    qorcurt::internal::allocation_info info{};
    host_range range{};
    // Runtime allocations are looked up before registered ranges. Managed and pinned blocks get
    // the same address for host and device; other kinds get a null host pointer.
    if (ptr != nullptr && qorcurt::internal::find_allocation(ptr, info)) {
        const bool host_alias = info.kind == memory_kind::managed || info.kind == memory_kind::pinned;
        *attributes = cudaPointerAttributes{memory_type(info.kind), info.device, p, host_alias ? p : nullptr};
    } else if (ptr != nullptr && host_memory::get().find(ptr, range, false) && range.kind != host_kind::symbol) {
        *attributes = cudaPointerAttributes{cudaMemoryTypeHost, range.device, p, p};
    } else {
        *attributes = cudaPointerAttributes{cudaMemoryTypeUnregistered, -2, nullptr, nullptr};
    }
    return cudaSuccess;
}

namespace qorcurt {

// Adds pinned allocations, kept with device memory, to the ranges registered here.
std::size_t live_host_allocations(int device)
{
    return internal::live_pinned_allocations(device) + host_memory::get().count(device);
}

namespace detail {

// Returns the variable's own address, as kernels run on host memory; the entry made on the way
// lets is_host_memory_for_kernels recognise it later.
void* symbol_address(void* symbol, std::size_t symbol_bytes)
{
    host_memory::get().add_symbol(symbol, symbol_bytes);
    return symbol;
}

cudaError_t fail_call(cudaError_t error) { return internal::fail(error); }

}  // namespace detail

namespace internal {

// Accepts symbols as well as registered ranges, and passes true for at_end_too, unlike the pointer
// queries above.
bool is_host_memory_for_kernels(const void* p)
{
    host_range range{};
    return host_memory::get().find(p, range, true);
}

void release_host_memory(int device) { host_memory::get().release_device(device); }

}  // namespace internal
}  // namespace qorcurt
