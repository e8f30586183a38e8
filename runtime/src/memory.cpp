// Device memory: every allocation is its own mapping, registered with its size
// and device, so copies can be checked and strict mode can unmap access.
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace {

constexpr unsigned char poison_byte = 0xFF;
constexpr std::size_t huge_page = std::size_t{2} << 20;

struct allocation {
    std::size_t bytes;
    std::size_t mapped;
    int device;
};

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

class device_memory {
public:
    static device_memory& get()
    {
        static device_memory instance;
        return instance;
    }

    cudaError_t allocate(void** ptr, std::size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (malloc_injection_.fires()) return malloc_injection_.code;
        if (bytes == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        const int device = qorcurt::internal::current_device();
        if (bytes > capacity_ || used_bytes(device) > capacity_ - bytes) return cudaErrorMemoryAllocation;
        const std::size_t mapped = round_to_pages(bytes);
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return cudaErrorMemoryAllocation;
        // Kernels walk buffers with grid-sized strides, touching a new 4 KiB
        // page on almost every access; huge pages keep those walks out of the TLB.
        if (mapped >= huge_page) madvise(p, mapped, MADV_HUGEPAGE);
        std::memset(p, poison_byte, bytes);
        if (strict_ && open_windows_ == 0) mprotect(p, mapped, PROT_NONE);
        allocations_.emplace(address(p), allocation{bytes, mapped, device});
        *ptr = p;
        return cudaSuccess;
    }

    cudaError_t release(void* ptr)
    {
        if (ptr == nullptr) return cudaSuccess;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = allocations_.find(address(ptr));
        if (it == allocations_.end()) return cudaErrorInvalidValue;
        munmap(ptr, it->second.mapped);
        allocations_.erase(it);
        return cudaSuccess;
    }

    cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (memcpy_injection_.fires()) return memcpy_injection_.code;
            const cudaError_t check = check_copy(dst, src, bytes, kind);
            if (check != cudaSuccess) return check;
        }
        if (bytes == 0) return cudaSuccess;
        const qorcurt::internal::device_access_window window;
        std::memmove(dst, src, bytes);
        return cudaSuccess;
    }

    cudaError_t fill(void* ptr, int value, std::size_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bytes != 0 && !inside_one(ptr, bytes)) return cudaErrorInvalidValue;
        }
        if (bytes == 0) return cudaSuccess;
        const qorcurt::internal::device_access_window window;
        std::memset(ptr, value, bytes);
        return cudaSuccess;
    }

    bool contains_or_ends(const void* p)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = containing(address(p), true);
        return it != allocations_.end();
    }

    std::size_t count(int device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& a : allocations_) n += a.second.device == device;
        return n;
    }

    std::size_t bytes(int device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return used_bytes(device);
    }

    void inject_malloc(int n, cudaError_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        malloc_injection_ = injection{n, code};
    }

    void inject_memcpy(int n, cudaError_t code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        memcpy_injection_ = injection{n, code};
    }

    void set_capacity(std::size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = bytes;
    }

    void set_strict(bool strict)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        strict_ = strict;
        protect_all(strict_ && open_windows_ == 0 ? PROT_NONE : PROT_READ | PROT_WRITE);
    }

    // Read without the lock: launches read it on every call.
    bool strict() const { return strict_.load(std::memory_order_acquire); }

    void open_window()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_windows_++ == 0 && strict_) protect_all(PROT_READ | PROT_WRITE);
    }

    void close_window()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--open_windows_ == 0 && strict_) protect_all(PROT_NONE);
    }

private:
    using map_type = std::map<std::uintptr_t, allocation>;

    device_memory()
        : capacity_(static_cast<std::size_t>(qorcurt::internal::env_setting("QORCURT_DEVICE_MEMORY", 8LL << 30))),
          strict_(qorcurt::internal::env_setting("QORCURT_STRICT", 0) != 0)
    {}

    static std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

    static std::size_t round_to_pages(std::size_t bytes)
    {
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }

    // The allocation holding address a (or ending at it, when at_end_too).
    map_type::iterator containing(std::uintptr_t a, bool at_end_too)
    {
        auto it = allocations_.upper_bound(a);
        if (it == allocations_.begin()) return allocations_.end();
        --it;
        const std::uintptr_t end = it->first + it->second.bytes;
        return a < end || (at_end_too && a == end) ? it : allocations_.end();
    }

    bool inside_one(const void* p, std::size_t n)
    {
        const std::uintptr_t a = address(p);
        const auto it = containing(a, false);
        return it != allocations_.end() && n <= it->first + it->second.bytes - a;
    }

    bool outside_all(const void* p, std::size_t n)
    {
        const std::uintptr_t a = address(p);
        if (n > UINTPTR_MAX - a) return false;
        const auto it = allocations_.lower_bound(a + n);
        if (it == allocations_.begin()) return true;
        const auto& before = *std::prev(it);
        return before.first + before.second.bytes <= a;
    }

    cudaError_t check_copy(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind)
    {
        if (n == 0) return cudaSuccess;
        if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
        switch (kind) {
        case cudaMemcpyHostToHost:
            return outside_all(dst, n) && outside_all(src, n) ? cudaSuccess : cudaErrorInvalidValue;
        case cudaMemcpyHostToDevice:
            return inside_one(dst, n) && outside_all(src, n) ? cudaSuccess : cudaErrorInvalidValue;
        case cudaMemcpyDeviceToHost:
            return inside_one(src, n) && outside_all(dst, n) ? cudaSuccess : cudaErrorInvalidValue;
        case cudaMemcpyDeviceToDevice:
            return inside_one(dst, n) && inside_one(src, n) ? cudaSuccess : cudaErrorInvalidValue;
        }
        return cudaErrorInvalidMemcpyDirection;
    }

    std::size_t used_bytes(int device) const
    {
        std::size_t n = 0;
        for (const auto& a : allocations_)
            if (a.second.device == device) n += a.second.bytes;
        return n;
    }

    void protect_all(int protection)
    {
        for (const auto& a : allocations_) mprotect(reinterpret_cast<void*>(a.first), a.second.mapped, protection);
    }

    std::mutex mutex_;
    map_type allocations_;
    injection malloc_injection_;
    injection memcpy_injection_;
    std::size_t capacity_;
    std::atomic<bool> strict_;
    int open_windows_ = 0;
};

cudaError_t recorded(cudaError_t result) { return result == cudaSuccess ? result : qorcurt::internal::fail(result); }

}  // namespace

cudaError_t cudaMalloc(void** ptr, std::size_t bytes)
{
    if (ptr == nullptr) return qorcurt::internal::fail(cudaErrorInvalidValue);
    return recorded(device_memory::get().allocate(ptr, bytes));
}

cudaError_t cudaFree(void* ptr) { return recorded(device_memory::get().release(ptr)); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    return recorded(device_memory::get().copy(dst, src, bytes, kind));
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes)
{
    return recorded(device_memory::get().fill(ptr, value, bytes));
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

namespace qorcurt {

std::size_t live_allocations(int device) { return device_memory::get().count(device); }
std::size_t live_bytes(int device) { return device_memory::get().bytes(device); }
void fail_nth_malloc(int n, cudaError_t code) { device_memory::get().inject_malloc(n, code); }
void fail_nth_memcpy(int n, cudaError_t code) { device_memory::get().inject_memcpy(n, code); }
void set_device_memory(std::size_t bytes_per_device) { device_memory::get().set_capacity(bytes_per_device); }
bool strict_mode() { return device_memory::get().strict(); }

namespace internal {

bool is_device_pointer_or_null(const void* p) { return p == nullptr || device_memory::get().contains_or_ends(p); }

void set_device_memory_strict(bool strict) { device_memory::get().set_strict(strict); }

device_access_window::device_access_window() { device_memory::get().open_window(); }
device_access_window::~device_access_window() { device_memory::get().close_window(); }

}  // namespace internal
}  // namespace qorcurt
