// The registry of live allocations (device, managed and pinned memory) by
// start address, and the range lookups it shares with registered host memory.
#pragma once

#include "internal.hpp"

#include <cstdint>
#include <iterator>
#include <map>

namespace qorcurt::internal {

// An allocation starts 256-byte aligned, as on a GPU.
constexpr std::size_t device_alignment = 256;

inline std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The data pages of a mapping of mapped bytes: all but its two guards.
inline std::size_t data_bytes_of(std::size_t mapped) { return mapped - 2 * page_bytes(); }

// In ranges, a map from start address to a value with its bytes: the range
// holding address a (or ending at it, when at_end_too), or ranges.end().
template <class Map>
auto containing(Map& ranges, std::uintptr_t a, bool at_end_too) -> decltype(ranges.begin())
{
    auto it = ranges.upper_bound(a);
    if (it == ranges.begin()) return ranges.end();
    --it;
    const std::uintptr_t end = it->first + it->second.bytes;
    return a < end || (at_end_too && a == end) ? it : ranges.end();
}

// Whether [a, a + n) meets none of ranges, a map as containing takes.
template <class Map>
bool meets_none(const Map& ranges, std::uintptr_t a, std::size_t n)
{
    if (n > UINTPTR_MAX - a) return false;
    const auto it = ranges.lower_bound(a + n);
    return it == ranges.begin() || std::prev(it)->first + std::prev(it)->second.bytes <= a;
}

struct allocation {
    std::size_t bytes;
    int device;
    std::uintptr_t base;  // the mapping, guard pages included
    std::size_t mapped;
    const void* site;  // where cudaMalloc was called
    memory_kind kind;

    std::uintptr_t data() const { return base + page_bytes(); }
    std::size_t data_bytes() const { return data_bytes_of(mapped); }
    // Every size but whole pages leaves slack before or after the allocation.
    bool has_slack() const { return bytes != data_bytes(); }
};

// Not locked: device memory's lock guards it. What each device holds is a
// running count, so that an allocation's capacity check walks nothing.
class allocation_registry {
public:
    using map_type = std::map<std::uintptr_t, allocation>;

    void add(std::uintptr_t start, const allocation& a);
    map_type::iterator erase(map_type::iterator it);

    map_type::iterator find(std::uintptr_t start) { return live_.find(start); }
    map_type::iterator holding(std::uintptr_t a, bool at_end_too) { return containing(live_, a, at_end_too); }
    map_type::iterator begin() { return live_.begin(); }
    map_type::iterator end() { return live_.end(); }
    const map_type& all() const { return live_; }

    // Device and managed bytes on device: what counts against its capacity.
    std::size_t used_bytes(int device) const;
    // Device and managed allocations on device, or pinned ones.
    std::size_t count(int device, bool pinned) const;

private:
    map_type live_;
    std::map<int, std::size_t> used_;
};

}  // namespace qorcurt::internal
