// Mappings with guard pages, the quarantine of freed ones and the spares.
#include "address_space.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qorcurt::internal {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t max_quarantined = 4096;
constexpr std::size_t max_spare_mappings = 256;
constexpr std::size_t max_resident_mapping = 64 * 1024;
constexpr std::size_t resident_budget = 16 << 20;

}  // namespace

std::uintptr_t address_space::map(std::size_t data_bytes)
{
    const std::size_t mapped = data_bytes + 2 * page_bytes();
    bool resident = false;
    void* m = take_spare(mapped, resident);
    if (m == nullptr) m = reserve(mapped);
    if (m == MAP_FAILED) return 0;
    void* data = static_cast<char*>(m) + page_bytes();
    // The data pages are a mapping of their own, which never merges with the
    // guards around it, so that strict mode's switches split nothing.
    if (resident ? mprotect(data, data_bytes, PROT_READ | PROT_WRITE) != 0
                 : mmap(data, data_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
                       MAP_FAILED) {
        munmap(m, mapped);
        return 0;
    }
    // Huge pages make the walks over a large buffer a few per cent faster
    // (fewer TLB misses, which cost more in a virtual machine). They do
    // not help grid-sized strides: running those in lockstep does.
    if (data_bytes >= huge_page) madvise(data, data_bytes, MADV_HUGEPAGE);
    std::memset(data, poison_byte, data_bytes);
    return address_of(m);
}

void address_space::quarantine(std::uintptr_t start, const allocation& a)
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

const freed_allocation* address_space::freed_meeting(std::uintptr_t a, std::size_t n) const
{
    auto it = freed_.upper_bound(a + n - 1);
    if (it == freed_.begin()) return nullptr;
    --it;
    return it->first + it->second.mapped > a ? &it->second : nullptr;
}

void address_space::hold(std::uintptr_t start, const allocation& a)
{
    mprotect(reinterpret_cast<void*>(a.data()), a.data_bytes(), PROT_NONE);
    freed_.emplace(a.base, freed_allocation{start, a.bytes, a.mapped, true});
}

bool address_space::reuse(const allocation& a)
{
    void* data = reinterpret_cast<void*>(a.data());
    if (mprotect(data, a.data_bytes(), PROT_READ | PROT_WRITE) != 0) return false;
    freed_.erase(a.base);
    std::memset(data, poison_byte, a.data_bytes());
    return true;
}

void address_space::let_go(std::uintptr_t start, const allocation& a)
{
    freed_.erase(a.base);
    quarantine(start, a);
}

// Inaccessible address space for a mapping of mapped bytes. The data of a
// large one starts on a huge page, which a mapping's data after its front
// guard would otherwise never do.
void* address_space::reserve(std::size_t mapped)
{
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (data_bytes_of(mapped) < huge_page) return mmap(nullptr, mapped, PROT_NONE, flags, -1, 0);
    void* wide = mmap(nullptr, mapped + huge_page, PROT_NONE, flags, -1, 0);
    if (wide == MAP_FAILED) return wide;
    const std::uintptr_t from = address_of(wide);
    const std::uintptr_t base = round_up(from + page_bytes(), huge_page) - page_bytes();
    if (base > from) munmap(wide, base - from);
    const std::uintptr_t end = from + mapped + huge_page;
    if (end > base + mapped) munmap(reinterpret_cast<void*>(base + mapped), end - base - mapped);
    return reinterpret_cast<void*>(base);
}

// A mapping out of the quarantine, still inaccessible: it waits for an
// allocation of its size, the oldest spare going back when there are too
// many.
void address_space::keep_spare(std::uintptr_t base, std::size_t mapped, bool resident)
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
void* address_space::take_spare(std::size_t mapped, bool& resident)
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

}  // namespace qorcurt::internal
