// Device memory, and pinned host memory kept alike: every allocation is its
// own mapping, registered with its size and device, so copies can be checked
// and strict mode can unmap access.
//
// A mapping holds a guard page, the data pages and a guard page. The
// allocation starts 256-byte aligned, as on a GPU, where its rounding to 256
// bytes ends at the back guard; the bytes around it in the data pages (the
// slack) hold the poison, and a kernel's write there is found after the launch.
// Freed mappings stay inaccessible for a while (the quarantine), so a late use
// faults and can be named; leaving it, a mapping is kept, still inaccessible,
// for the next allocation of its size, which then costs one system call.
// Small freed mappings keep their pages, up to a budget, so that their reuse
// takes no page faults either.
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace {

using qorcurt::internal::page_bytes;
using qorcurt::internal::poison_byte;

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t device_alignment = 256;
// Slack checked before an allocation's start: writes a little before it are
// the usual ones, and the check runs after every launch.
constexpr std::size_t checked_head = 256;
constexpr std::size_t max_quarantined = 4096;
constexpr std::size_t max_spare_mappings = 256;
constexpr std::size_t max_resident_mapping = 64 * 1024;
constexpr std::size_t resident_budget = 16 << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The data pages of a mapping of mapped bytes: all but its two guards.
std::size_t data_bytes_of(std::size_t mapped) { return mapped - 2 * page_bytes(); }

struct allocation {
    std::size_t bytes;
    int device;
    std::uintptr_t base;  // the mapping, guard pages included
    std::size_t mapped;
    const void* site;  // where cudaMalloc was called
    qorcurt::internal::memory_kind kind;

    std::uintptr_t data() const { return base + page_bytes(); }
    std::size_t data_bytes() const { return data_bytes_of(mapped); }
};

// "0x7f..." for an address in a message.
std::string hex(std::uintptr_t a)
{
    char text[24];
    static_cast<void>(std::snprintf(text, sizeof text, "%#" PRIxPTR, a));
    return text;
}

// Where address a lies relative to the allocation of bytes at start.
std::string relative_to(std::uintptr_t a, std::uintptr_t start, std::size_t bytes)
{
    const std::string which = "a " + std::to_string(bytes) + "-byte allocation at " + hex(start);
    if (a < start) return "byte " + std::to_string(start - a) + " before the start of " + which;
    if (a >= start + bytes) return "byte " + std::to_string(a - start - bytes) + " past the end of " + which;
    return "byte " + std::to_string(a - start) + " of " + which;
}

// Poison to compare slack with, a run at a time: the C library's memcmp is
// vectorised, and the check runs after every launch.
constexpr std::array<unsigned char, device_alignment> poison_run = [] {
    std::array<unsigned char, device_alignment> run{};
    for (unsigned char& b : run) b = poison_byte;
    return run;
}();

bool all_poison(const unsigned char* p, std::size_t n)
{
    for (std::size_t done = 0; done < n; done += poison_run.size())
        if (std::memcmp(p + done, poison_run.data(), std::min(poison_run.size(), n - done)) != 0) return false;
    return true;
}

// The first and last bytes in [from, to) that no longer hold the poison, or
// false when all do.
bool damaged(std::uintptr_t from, std::uintptr_t to, std::uintptr_t& first, std::uintptr_t& last)
{
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    const std::size_t n = to - from;
    if (all_poison(p, n)) return false;
    std::size_t i = 0;
    while (i < n && p[i] == poison_byte) ++i;
    if (i == n) return false;
    std::size_t j = n - 1;
    while (p[j] == poison_byte) --j;
    first = from + i;
    last = from + j;
    return true;
}

using qorcurt::internal::injection;
using qorcurt::internal::memory_kind;

class device_memory {
public:
    // Lives as long as the process: the exit report reads it.
    static device_memory& get()
    {
        static auto* instance = new device_memory;
        return *instance;
    }

    cudaError_t allocate(void** ptr, std::size_t bytes, const void* site, memory_kind kind)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool pinned = kind == memory_kind::pinned;
        if (!pinned && malloc_injection_.fires()) return malloc_injection_.code;
        if (bytes == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        const int device = qorcurt::internal::current_device();
        if (!pinned && (bytes > capacity_ || used_bytes(device) > capacity_ - bytes)) return cudaErrorMemoryAllocation;
        const std::size_t rounded = round_up(bytes, device_alignment);
        const std::size_t data_bytes = round_up(rounded, page_bytes());
        const std::size_t mapped = data_bytes + 2 * page_bytes();
        bool resident = false;
        void* m = take_spare(mapped, resident);
        if (m == nullptr) m = reserve(mapped);
        if (m == MAP_FAILED) return cudaErrorMemoryAllocation;
        const allocation a{bytes, device, address(m), mapped, site, kind};
        void* data = reinterpret_cast<void*>(a.data());
        // The data pages are a mapping of their own, which never merges with the
        // guards around it, so that strict mode's switches split nothing.
        if (resident ? mprotect(data, data_bytes, PROT_READ | PROT_WRITE) != 0
                     : mmap(data, data_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
                           MAP_FAILED) {
            munmap(m, mapped);
            return cudaErrorMemoryAllocation;
        }
        // Huge pages make the walks over a large buffer a few per cent faster
        // (fewer TLB misses, which cost more in a virtual machine). They do
        // not help grid-sized strides: running those in lockstep does.
        if (data_bytes >= huge_page) madvise(data, data_bytes, MADV_HUGEPAGE);
        std::memset(data, poison_byte, data_bytes);
        if (strict_ && open_windows_ == 0 && kind == memory_kind::device) mprotect(data, data_bytes, PROT_NONE);
        const std::uintptr_t start = a.data() + data_bytes - rounded;
        allocations_.emplace(start, a);
        if (has_slack(a)) ++qorcurt::internal::allocations_with_slack;
        *ptr = reinterpret_cast<void*>(start);
        return cudaSuccess;
    }

    // cudaFree, or cudaFreeHost when pinned.
    cudaError_t release(void* ptr, bool pinned)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pinned && free_injection_.fires()) return free_injection_.code;
        if (ptr == nullptr) return cudaSuccess;
        const char* const call = pinned ? "cudaFreeHost" : "cudaFree";
        const auto it = allocations_.find(address(ptr));
        if (it == allocations_.end()) {
            const std::string what = describe(address(ptr));
            if (!what.empty())
                static_cast<void>(std::fprintf(stderr, "qorcurt: %s(%p) refused: %s\n", call, ptr, what.c_str()));
            return cudaErrorInvalidValue;
        }
        if ((it->second.kind == memory_kind::pinned) != pinned) {
            static_cast<void>(std::fprintf(stderr, "qorcurt: %s(%p) refused: it is %s, which %s frees\n", call, ptr,
                                           pinned ? "device memory" : "pinned host memory",
                                           pinned ? "cudaFree" : "cudaFreeHost"));
            return cudaErrorInvalidValue;
        }
        forget(it);
        return cudaSuccess;
    }

    cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (memcpy_injection_.fires()) return memcpy_injection_.code;
            const cudaError_t check = check_copy(dst, src, bytes, kind);
            if (check != cudaSuccess) {
                report_freed("cudaMemcpy", dst, bytes);
                report_freed("cudaMemcpy", src, bytes);
                return check;
            }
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
            if (memset_injection_.fires()) return memset_injection_.code;
            if (bytes != 0 && !device_side(side_of(ptr, bytes))) {
                report_freed("cudaMemset", ptr, bytes);
                return cudaErrorInvalidValue;
            }
        }
        if (bytes == 0) return cudaSuccess;
        const qorcurt::internal::device_access_window window;
        std::memset(ptr, value, bytes);
        return cudaSuccess;
    }

    cudaError_t check(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return check_copy(dst, src, bytes, kind);
    }

    cudaError_t check_fill(void* ptr, std::size_t bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bytes == 0 || device_side(side_of(ptr, bytes)) ? cudaSuccess : cudaErrorInvalidValue;
    }

    bool find(const void* p, qorcurt::internal::allocation_info& info)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = containing(address(p), false);
        if (it == allocations_.end()) return false;
        info = {reinterpret_cast<const void*>(it->first), it->second.bytes, it->second.device, it->second.kind};
        return true;
    }

    // What a device reset frees.
    void release_device(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = allocations_.begin(); it != allocations_.end();) {
            if (it->second.device != device) {
                ++it;
                continue;
            }
            it = forget(it);
        }
    }

    std::size_t capacity()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }

    bool contains_or_ends(const void* p)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = containing(address(p), true);
        return it != allocations_.end();
    }

    // Device and managed allocations, or pinned ones.
    std::size_t count(int device, bool pinned)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& a : allocations_)
            n += a.second.device == device && (a.second.kind == memory_kind::pinned) == pinned;
        return n;
    }

    std::size_t bytes(int device)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return used_bytes(device);
    }

    std::string describe_address(std::uintptr_t a)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string what = describe(a);
        return what.empty() ? nearest(a) : what;
    }

    // Called from the fault handler, which must not wait for the lock.
    std::string describe_host_fault(std::uintptr_t a)
    {
        const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        return lock.owns_lock() ? describe(a) : std::string();
    }

    std::string damaged_slack()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string found;
        for (const auto& [start, a] : allocations_) {
            const std::uintptr_t end = start + a.bytes;
            const std::uintptr_t slack_end = a.data() + a.data_bytes();
            const std::uintptr_t head = start - a.data() > checked_head ? start - checked_head : a.data();
            std::uintptr_t first = 0, last = 0;
            std::string what;
            if (damaged(end, slack_end, first, last))
                what = "a write to bytes " + std::to_string(first - end) + "-" + std::to_string(last - end) +
                       " past the end of";
            else if (damaged(head, start, first, last))
                what = "a write to bytes " + std::to_string(start - last) + "-" + std::to_string(start - first) +
                       " before the start of";
            else
                continue;
            std::memset(reinterpret_cast<void*>(a.data()), poison_byte, start - a.data());
            std::memset(reinterpret_cast<void*>(end), poison_byte, slack_end - end);
            if (!found.empty()) found += "; ";
            found += what + " a " + std::to_string(a.bytes) + "-byte allocation at " + hex(start);
        }
        return found;
    }

    void print_live()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        print_live(false);
        print_live(true);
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

    void inject_free(int n, cudaError_t code)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_injection_ = injection{n, code};
    }

    void inject_memset(int n, cudaError_t code)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        memset_injection_ = injection{n, code};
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
          quarantine_limit_(static_cast<std::size_t>(qorcurt::internal::env_setting("QORCURT_QUARANTINE", 1LL << 30))),
          strict_(qorcurt::internal::env_setting("QORCURT_STRICT", 0) != 0)
    {
        if (qorcurt::internal::env_setting("QORCURT_CHECK", 0) != 0) qorcurt::set_exit_report(true);
    }

    static std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

    // The device (and managed) allocations, or the pinned ones, which are
    // listed only when there are any.
    void print_live(bool pinned)
    {
        std::size_t count = 0;
        std::size_t total = 0;
        for (const auto& entry : allocations_)
            if ((entry.second.kind == memory_kind::pinned) == pinned) {
                ++count;
                total += entry.second.bytes;
            }
        if (pinned && count == 0) return;
        static_cast<void>(std::fprintf(stderr, "qorcurt: %s allocations live at exit: %zu (%zu bytes)\n",
                                       pinned ? "pinned host" : "device", count, total));
        for (const auto& [start, a] : allocations_) {
            if ((a.kind == memory_kind::pinned) != pinned) continue;
            const std::string site = qorcurt::internal::symbol_name(a.site);
            static_cast<void>(std::fprintf(stderr, "qorcurt:   %zu bytes %s device %d at %s, allocated in %s\n",
                                           a.bytes, pinned ? "for" : "on", a.device, hex(start).c_str(), site.c_str()));
        }
    }

    // Every size but whole pages leaves slack before or after the allocation.
    static bool has_slack(const allocation& a) { return a.bytes != a.data_bytes(); }

    map_type::iterator forget(map_type::iterator it)
    {
        if (has_slack(it->second)) --qorcurt::internal::allocations_with_slack;
        quarantine(it->first, it->second);
        return allocations_.erase(it);
    }

    // Makes a freed allocation's addresses inaccessible, dropping its pages
    // unless it is small and the budget allows; the oldest ones become spares
    // once the quarantine is full.
    void quarantine(std::uintptr_t start, const allocation& a)
    {
        void* m = reinterpret_cast<void*>(a.base);
        const std::size_t data_bytes = a.data_bytes();
        const bool resident = data_bytes <= max_resident_mapping && resident_bytes_ + data_bytes <= resident_budget;
        if (resident ? mprotect(reinterpret_cast<void*>(a.data()), data_bytes, PROT_NONE) != 0
                     : mmap(m, a.mapped, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
                           MAP_FAILED) {
            munmap(m, a.mapped);
            return;
        }
        if (resident) resident_bytes_ += data_bytes;
        freed_.emplace(a.base, freed_allocation{start, a.bytes, a.mapped, resident});
        freed_order_.push_back(a.base);
        quarantined_ += a.mapped;
        while (quarantined_ > quarantine_limit_ || freed_order_.size() > max_quarantined) {
            const auto oldest = freed_.find(freed_order_.front());
            keep_spare(oldest->first, oldest->second.mapped, oldest->second.resident);
            quarantined_ -= oldest->second.mapped;
            freed_.erase(oldest);
            freed_order_.pop_front();
        }
    }

    // Inaccessible address space for a mapping of mapped bytes. The data of a
    // large one starts on a huge page, which a mapping's data after its front
    // guard would otherwise never do.
    static void* reserve(std::size_t mapped)
    {
        constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        if (data_bytes_of(mapped) < huge_page) return mmap(nullptr, mapped, PROT_NONE, flags, -1, 0);
        void* wide = mmap(nullptr, mapped + huge_page, PROT_NONE, flags, -1, 0);
        if (wide == MAP_FAILED) return wide;
        const std::uintptr_t from = address(wide);
        const std::uintptr_t base = round_up(from + page_bytes(), huge_page) - page_bytes();
        if (base > from) munmap(wide, base - from);
        const std::uintptr_t end = from + mapped + huge_page;
        if (end > base + mapped) munmap(reinterpret_cast<void*>(base + mapped), end - base - mapped);
        return reinterpret_cast<void*>(base);
    }

    // A mapping out of the quarantine, still inaccessible: it waits for an
    // allocation of its size, the oldest spare going back when there are
    // too many.
    void keep_spare(std::uintptr_t base, std::size_t mapped, bool resident)
    {
        if (spares_.size() == max_spare_mappings) {
            const spare& oldest = spares_.front();
            munmap(reinterpret_cast<void*>(oldest.base), oldest.mapped);
            if (oldest.resident) resident_bytes_ -= data_bytes_of(oldest.mapped);
            spares_.pop_front();
        }
        spares_.push_back(spare{base, mapped, resident});
    }

    // The newest spare mapping of mapped bytes, and whether it kept its data
    // pages; null when there is none.
    void* take_spare(std::size_t mapped, bool& resident)
    {
        const auto it =
            std::find_if(spares_.rbegin(), spares_.rend(), [mapped](const spare& s) { return s.mapped == mapped; });
        if (it == spares_.rend()) return nullptr;
        void* m = reinterpret_cast<void*>(it->base);
        resident = it->resident;
        if (resident) resident_bytes_ -= data_bytes_of(mapped);
        spares_.erase(std::next(it).base());
        return m;
    }

    // What address a is in device memory, live or freed, guard pages
    // included; empty when it is neither.
    std::string describe(std::uintptr_t a)
    {
        auto live = allocations_.upper_bound(a);
        if (live != allocations_.begin()) {
            --live;
            const allocation& m = live->second;
            if (a < m.base + m.mapped) return relative_to(a, live->first, m.bytes);
        }
        // A mapping starts before its allocation: the next one may hold a.
        live = allocations_.upper_bound(a);
        if (live != allocations_.end() && a >= live->second.base)
            return relative_to(a, live->first, live->second.bytes);
        auto freed = freed_.upper_bound(a);
        if (freed != freed_.begin()) {
            --freed;
            const freed_allocation& f = freed->second;
            if (a < freed->first + f.mapped) return relative_to(a, f.start, f.bytes) + " that was freed";
        }
        return {};
    }

    // Outside device memory: the nearest live allocation, for a message.
    std::string nearest(std::uintptr_t a)
    {
        if (allocations_.empty()) return "outside device memory";
        auto after = allocations_.upper_bound(a);
        auto best = after == allocations_.end() ? std::prev(after) : after;
        if (after != allocations_.begin()) {
            const auto before = std::prev(after);
            if (after == allocations_.end() || a - (before->first + before->second.bytes) < after->first - a)
                best = before;
        }
        return "outside device memory, " + relative_to(a, best->first, best->second.bytes);
    }

    // Says on stderr that a refused call named freed device memory.
    void report_freed(const char* call, const void* p, std::size_t n)
    {
        if (p == nullptr || n == 0) return;
        const std::uintptr_t a = address(p);
        auto freed = freed_.upper_bound(a + n - 1);
        if (freed == freed_.begin()) return;
        --freed;
        if (freed->first + freed->second.mapped <= a) return;
        const std::string what = relative_to(a, freed->second.start, freed->second.bytes);
        static_cast<void>(
            std::fprintf(stderr, "qorcurt: %s refused: %p is %s that was freed\n", call, p, what.c_str()));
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

    // What [p, p + n) is to a copy: host memory (pinned memory included),
    // device memory, managed memory (either side), or none of these (it
    // crosses or leaves an allocation, or meets freed memory).
    enum class side { host, device, managed, bad };

    side side_of(const void* p, std::size_t n)
    {
        if (outside_all(p, n)) return side::host;
        const std::uintptr_t a = address(p);
        const auto it = containing(a, false);
        if (it == allocations_.end() || n > it->first + it->second.bytes - a) return side::bad;
        switch (it->second.kind) {
        case memory_kind::device: return side::device;
        case memory_kind::managed: return side::managed;
        case memory_kind::pinned: return side::host;
        }
        return side::bad;
    }

    static bool device_side(side s) { return s == side::device || s == side::managed; }
    static bool host_side(side s) { return s == side::host || s == side::managed; }

    bool outside_all(const void* p, std::size_t n)
    {
        const std::uintptr_t a = address(p);
        if (n > UINTPTR_MAX - a) return false;
        const auto it = allocations_.lower_bound(a + n);
        if (it != allocations_.begin()) {
            const auto& before = *std::prev(it);
            if (before.first + before.second.bytes > a) return false;
        }
        const auto freed = freed_.lower_bound(a + n);
        return freed == freed_.begin() || std::prev(freed)->first + std::prev(freed)->second.mapped <= a;
    }

    cudaError_t check_copy(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind)
    {
        if (n == 0) return cudaSuccess;
        if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
        const side to = side_of(dst, n);
        const side from = side_of(src, n);
        bool valid = false;
        switch (kind) {
        case cudaMemcpyHostToHost: valid = host_side(to) && host_side(from); break;
        case cudaMemcpyHostToDevice: valid = device_side(to) && host_side(from); break;
        case cudaMemcpyDeviceToHost: valid = host_side(to) && device_side(from); break;
        case cudaMemcpyDeviceToDevice: valid = device_side(to) && device_side(from); break;
        case cudaMemcpyDefault:
            // As with unified addressing: each side is what its pointer is.
            valid = to != side::bad && from != side::bad;
            break;
        default: return cudaErrorInvalidMemcpyDirection;
        }
        return valid ? cudaSuccess : cudaErrorInvalidValue;
    }

    // Device and managed memory count against a device's capacity.
    std::size_t used_bytes(int device) const
    {
        std::size_t n = 0;
        for (const auto& a : allocations_)
            if (a.second.device == device && a.second.kind != memory_kind::pinned) n += a.second.bytes;
        return n;
    }

    void protect_all(int protection)
    {
        for (const auto& a : allocations_)
            if (a.second.kind == memory_kind::device)
                mprotect(reinterpret_cast<void*>(a.second.data()), a.second.data_bytes(), protection);
    }

    struct freed_allocation {
        std::uintptr_t start;
        std::size_t bytes;
        std::size_t mapped;
        bool resident;  // its data pages are kept
    };

    struct spare {
        std::uintptr_t base;
        std::size_t mapped;
        bool resident;
    };

    std::mutex mutex_;
    map_type allocations_;
    std::map<std::uintptr_t, freed_allocation> freed_;  // by mapping
    std::deque<std::uintptr_t> freed_order_;
    std::size_t quarantined_ = 0;
    std::deque<spare> spares_;        // oldest first
    std::size_t resident_bytes_ = 0;  // data pages kept by freed mappings
    injection malloc_injection_;
    injection memcpy_injection_;
    injection free_injection_;
    injection memset_injection_;
    std::size_t capacity_;
    std::size_t quarantine_limit_;
    std::atomic<bool> strict_;
    int open_windows_ = 0;
};

cudaError_t recorded(cudaError_t result) { return result == cudaSuccess ? result : qorcurt::internal::fail(result); }

// The error every call on the current device returns after a kernel failed.
cudaError_t sticky() { return qorcurt::sticky_error(qorcurt::internal::current_device()); }

}  // namespace

cudaError_t cudaMalloc(void** ptr, std::size_t bytes)
{
    if (const cudaError_t e = sticky(); e != cudaSuccess) return qorcurt::internal::fail(e);
    if (ptr == nullptr) return qorcurt::internal::fail(cudaErrorInvalidValue);
    return recorded(device_memory::get().allocate(ptr, bytes, __builtin_return_address(0), memory_kind::device));
}

// After a kernel failed the memory still goes, so that owners that free what
// they hold leave nothing behind; the call returns the failure.
cudaError_t cudaFree(void* ptr)
{
    // Freeing waits for the work that may still use the memory.
    qorcurt::internal::run_pending_work();
    const cudaError_t result = device_memory::get().release(ptr, false);
    const cudaError_t e = sticky();
    return recorded(e != cudaSuccess ? e : result);
}

cudaError_t cudaFreeHost(void* ptr)
{
    qorcurt::internal::run_pending_work();
    return recorded(device_memory::get().release(ptr, true));
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    if (const cudaError_t e = sticky(); e != cudaSuccess) return qorcurt::internal::fail(e);
    qorcurt::internal::legacy_stream_waits();
    return recorded(device_memory::get().copy(dst, src, bytes, kind));
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes)
{
    if (const cudaError_t e = sticky(); e != cudaSuccess) return qorcurt::internal::fail(e);
    qorcurt::internal::legacy_stream_waits();
    return recorded(device_memory::get().fill(ptr, value, bytes));
}

cudaError_t cudaDeviceSynchronize()
{
    const cudaError_t pending = qorcurt::internal::synchronize_streams();
    const cudaError_t e = sticky();
    return recorded(e != cudaSuccess ? e : pending);
}

namespace qorcurt {

std::size_t live_allocations(int device) { return device_memory::get().count(device, false); }
std::size_t live_bytes(int device) { return device_memory::get().bytes(device); }
void fail_nth_malloc(int n, cudaError_t code) { device_memory::get().inject_malloc(n, code); }
void fail_nth_memcpy(int n, cudaError_t code) { device_memory::get().inject_memcpy(n, code); }
void fail_nth_free(int n, cudaError_t code) { device_memory::get().inject_free(n, code); }
void fail_nth_memset(int n, cudaError_t code) { device_memory::get().inject_memset(n, code); }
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

cudaError_t allocate(void** ptr, std::size_t bytes, memory_kind kind, const void* site)
{
    return device_memory::get().allocate(ptr, bytes, site, kind);
}
cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    return device_memory::get().copy(dst, src, bytes, kind);
}
cudaError_t check_copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    return device_memory::get().check(dst, src, bytes, kind);
}
cudaError_t fill(void* ptr, int value, std::size_t bytes) { return device_memory::get().fill(ptr, value, bytes); }
cudaError_t check_fill(void* ptr, std::size_t bytes) { return device_memory::get().check_fill(ptr, bytes); }
bool find_allocation(const void* p, allocation_info& info) { return device_memory::get().find(p, info); }
bool find_allocation(const void* p, std::size_t bytes, allocation_info& info)
{
    if (!find_allocation(p, info)) return false;
    const auto offset =
        static_cast<std::size_t>(static_cast<const unsigned char*>(p) - static_cast<const unsigned char*>(info.base));
    return bytes <= info.bytes - offset;
}
std::size_t live_pinned_allocations(int device) { return device_memory::get().count(device, true); }
void release_device_memory(int device) { device_memory::get().release_device(device); }
std::size_t device_capacity() { return device_memory::get().capacity(); }

void set_device_memory_strict(bool strict) { device_memory::get().set_strict(strict); }

std::string describe_device_address(std::uintptr_t address) { return device_memory::get().describe_address(address); }
std::string describe_host_fault(std::uintptr_t address) { return device_memory::get().describe_host_fault(address); }
std::string damaged_slack() { return device_memory::get().damaged_slack(); }
std::atomic<std::size_t> allocations_with_slack{0};
void print_live_allocations() { device_memory::get().print_live(); }

device_access_window::device_access_window() { device_memory::get().open_window(); }
device_access_window::~device_access_window() { device_memory::get().close_window(); }

}  // namespace internal
}  // namespace qorcurt
