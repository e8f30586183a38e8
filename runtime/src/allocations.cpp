// The registry of live allocations.
#include "allocations.hpp"

#include "access_tools.hpp"

namespace qorcurt::internal {

void allocation_registry::add(std::uintptr_t start, const allocation& a)
{
    // The start must not be registered yet: emplace would keep the old entry while the counters
    // below still grew.
    live_.emplace(start, a);
    if (a.kind != memory_kind::pinned) used_[a.device] += a.bytes;
    if (a.has_slack()) ++allocations_with_slack;
    if (a.kind == memory_kind::device && initcheck_on()) initcheck_allocated(start, a.bytes);
}

allocation_registry::map_type::iterator allocation_registry::erase(map_type::iterator it)
{
    // This refers into the map's entry, so every use of it has to come before live_.erase(). The
    // counters undo what add() did, under the same conditions, and the returned iterator lets a
    // caller go on walking.
    const allocation& a = it->second;
    if (a.kind == memory_kind::device && initcheck_on()) initcheck_freed(it->first, a.bytes);
    if (a.kind != memory_kind::pinned) used_[a.device] -= a.bytes;
    if (a.has_slack()) --allocations_with_slack;
    return live_.erase(it);
}

std::size_t allocation_registry::used_bytes(int device) const
{
    // Looked up with find, since operator[] would insert and cannot be used in a const method; a
    // device with no entry has used 0.
    const auto it = used_.find(device);
    return it == used_.end() ? 0 : it->second;
}

std::size_t allocation_registry::count(int device, bool pinned) const
{
    std::size_t n = 0;
    for (const auto& entry : live_)
        n += entry.second.device == device && (entry.second.kind == memory_kind::pinned) == pinned;
    return n;
}

// Live allocations with slack: without any, a launch checks no slack.
std::atomic<std::size_t> allocations_with_slack{0};

}  // namespace qorcurt::internal
