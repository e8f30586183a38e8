// Checks of copies and sets against the allocations, and the checker's
// messages about device memory.
#include "memory_checks.hpp"

#include "tool_reports.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace qorcurt::internal {

std::string hex_address(std::uintptr_t a)
{
    char text[24];
    static_cast<void>(std::snprintf(text, sizeof text, "%#" PRIxPTR, a));
    return text;
}

namespace {

// Slack checked before an allocation's start: writes a little before it are
// the usual ones, and the check runs after every launch and sweep.
constexpr std::size_t checked_head = 256;

// Where address a lies relative to the allocation of bytes at start.
std::string relative_to(std::uintptr_t a, std::uintptr_t start, std::size_t bytes)
{
    const std::string which = "a " + std::to_string(bytes) + "-byte allocation at " + hex_address(start);
    if (a < start) return "byte " + std::to_string(start - a) + " before the start of " + which;
    if (a >= start + bytes) return "byte " + std::to_string(a - start - bytes) + " past the end of " + which;
    return "byte " + std::to_string(a - start) + " of " + which;
}

// What [p, p + n) is to a copy: host memory (pinned memory included),
// device memory, managed memory (either side), or none of these (it
// crosses or leaves an allocation, or meets freed memory).
enum class side { host, device, managed, bad };

side side_of(const allocation_registry& live, const address_space& space, const void* p, std::size_t n)
{
    const std::uintptr_t a = address_of(p);
    if (meets_none(live.all(), a, n) && space.freed_meeting(a, n) == nullptr) return side::host;
    const auto it = containing(live.all(), a, false);
    if (it == live.all().end() || n > it->first + it->second.bytes - a) return side::bad;
    switch (it->second.kind) {
    case memory_kind::device: return side::device;
    case memory_kind::managed: return side::managed;
    case memory_kind::pinned: return side::host;
    case memory_kind::array:
    case memory_kind::device_heap: return side::bad;
    }
    return side::bad;
}

bool device_side(side s) { return s == side::device || s == side::managed; }
bool host_side(side s) { return s == side::host || s == side::managed; }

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

// The damage to one allocation's slack, poisoned again; empty when none.
std::string damaged_slack_of(std::uintptr_t start, const allocation& a)
{
    const std::uintptr_t end = start + a.bytes;
    const std::uintptr_t slack_end = a.data() + a.data_bytes();
    const std::uintptr_t head = start - a.data() > checked_head ? start - checked_head : a.data();
    std::uintptr_t first = 0, last = 0;
    std::string what;
    if (damaged(end, slack_end, first, last))
        what =
            "a write to bytes " + std::to_string(first - end) + "-" + std::to_string(last - end) + " past the end of";
    else if (damaged(head, start, first, last))
        what = "a write to bytes " + std::to_string(start - last) + "-" + std::to_string(start - first) +
               " before the start of";
    else
        return {};
    std::memset(reinterpret_cast<void*>(a.data()), poison_byte, start - a.data());
    std::memset(reinterpret_cast<void*>(end), poison_byte, slack_end - end);
    return what + " a " + std::to_string(a.bytes) + "-byte allocation at " + hex_address(start);
}

void print_live(const allocation_registry& live, bool pinned)
{
    std::size_t count = 0;
    std::size_t total = 0;
    for (const auto& entry : live.all())
        if ((entry.second.kind == memory_kind::pinned) == pinned) {
            ++count;
            total += entry.second.bytes;
        }
    if (pinned && count == 0) return;
    static_cast<void>(std::fprintf(stderr, "qorcurt: %s allocations live at exit: %zu (%zu bytes)\n",
                                   pinned ? "pinned host" : "device", count, total));
    for (const auto& [start, a] : live.all()) {
        if ((a.kind == memory_kind::pinned) != pinned) continue;
        const std::string site = symbol_name(a.site);
        const char* what = a.kind == memory_kind::array         ? " (a CUDA array)"
                           : a.kind == memory_kind::device_heap ? " (the device heap)"
                                                                : "";
        static_cast<void>(std::fprintf(stderr, "qorcurt:   %zu bytes%s %s device %d at %s, allocated in %s\n", a.bytes,
                                       what, pinned ? "for" : "on", a.device, hex_address(start).c_str(),
                                       site.c_str()));
    }
}

// "and is N bytes after (before) the nearest allocation at S of size M bytes".
std::string nearest_line(std::uintptr_t a, std::uintptr_t start, std::size_t bytes)
{
    const std::string which =
        " the nearest allocation at " + hex_address(start) + " of size " + std::to_string(bytes) + " bytes";
    if (a < start) return "and is " + std::to_string(start - a) + " bytes before" + which;
    if (a >= start + bytes) return "and is " + std::to_string(a - start - bytes) + " bytes after" + which;
    return "and is byte " + std::to_string(a - start) + " of" + which;
}

// "and is byte N of a freed allocation at S of size M bytes", or before or
// after it within its guard pages.
std::string freed_line(std::uintptr_t a, std::uintptr_t start, std::size_t bytes)
{
    std::string line = nearest_line(a, start, bytes);
    const std::string nearest = "the nearest allocation";
    return line.replace(line.find(nearest), nearest.size(), "an allocation freed");
}

// The live allocation whose start or end lies nearest a, of a non-empty
// registry.
allocation_registry::map_type::const_iterator nearest_allocation(const allocation_registry& live, std::uintptr_t a)
{
    const auto& all = live.all();
    const auto after = all.upper_bound(a);
    if (after == all.begin()) return after;
    const auto before = std::prev(after);
    if (after == all.end() || a < before->first + before->second.bytes) return before;
    return a - (before->first + before->second.bytes) < after->first - a ? before : after;
}

}  // namespace

cudaError_t copy_sides_error(const allocation_registry& live, const address_space& space, const void* dst,
                             const void* src, std::size_t n, cudaMemcpyKind kind)
{
    return copy_sides_error(live, space, dst, n, src, n, kind);
}

cudaError_t copy_sides_error(const allocation_registry& live, const address_space& space, const void* dst,
                             std::size_t dst_n, const void* src, std::size_t src_n, cudaMemcpyKind kind)
{
    // The direction is an argument, checked before the size.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (dst_n == 0 && src_n == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    const side to = side_of(live, space, dst, dst_n);
    const side from = side_of(live, space, src, src_n);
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

bool fill_allowed(const allocation_registry& live, const address_space& space, const void* p, std::size_t n)
{
    return device_side(side_of(live, space, p, n));
}

std::string describe(const allocation_registry& live, const address_space& space, std::uintptr_t a)
{
    const auto& all = live.all();
    auto it = all.upper_bound(a);
    if (it != all.begin()) {
        const auto before = std::prev(it);
        if (a < before->second.base + before->second.mapped) return relative_to(a, before->first, before->second.bytes);
    }
    // A mapping starts before its allocation: the next one may hold a.
    if (it != all.end() && a >= it->second.base) return relative_to(a, it->first, it->second.bytes);
    if (const freed_allocation* f = space.freed_meeting(a, 1))
        return relative_to(a, f->start, f->bytes) + " that was freed";
    return {};
}

std::string nearest(const allocation_registry& live, std::uintptr_t a)
{
    const auto& all = live.all();
    if (all.empty()) return "outside device memory";
    auto after = all.upper_bound(a);
    auto best = after == all.end() ? std::prev(after) : after;
    if (after != all.begin()) {
        const auto before = std::prev(after);
        if (after == all.end() || a - (before->first + before->second.bytes) < after->first - a) best = before;
    }
    return "outside device memory, " + relative_to(a, best->first, best->second.bytes);
}

void report_freed(const address_space& space, const char* call, const void* p, std::size_t n)
{
    if (p == nullptr || n == 0) return;
    const freed_allocation* f = space.freed_meeting(address_of(p), n);
    if (f == nullptr) return;
    const std::string what = relative_to(address_of(p), f->start, f->bytes);
    static_cast<void>(std::fprintf(stderr, "qorcurt: %s refused: %p is %s that was freed\n", call, p, what.c_str()));
}

std::vector<slack_damage> damaged_slack(const allocation_registry& live)
{
    std::vector<slack_damage> found;
    for (const auto& [start, a] : live.all()) {
        std::string what = damaged_slack_of(start, a);
        if (!what.empty()) found.push_back({std::move(what), a.device});
    }
    return found;
}

std::vector<slack_damage> damaged_slack(const allocation_registry& live, const void* const* pointers, std::size_t count)
{
    std::vector<slack_damage> found;
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = containing(live.all(), address_of(pointers[i]), true);
        if (it == live.all().end()) continue;
        // A second pointer into the same allocation finds it poisoned again.
        std::string what = damaged_slack_of(it->first, it->second);
        if (!what.empty()) found.push_back({std::move(what), it->second.device});
    }
    return found;
}

std::vector<std::string> address_details(const allocation_registry& live, const address_space& space, std::uintptr_t a)
{
    if (const freed_allocation* f = space.freed_meeting(a, 1))
        return {"Address " + hex_address(a) + " is in freed memory", freed_line(a, f->start, f->bytes)};
    std::vector<std::string> lines{"Address " + hex_address(a) + " is out of bounds"};
    if (live.all().empty()) {
        lines.emplace_back("and no device memory is allocated");
        return lines;
    }
    const auto it = nearest_allocation(live, a);
    lines.push_back(nearest_line(a, it->first, it->second.bytes));
    return lines;
}

void report_leaks(const allocation_registry& live)
{
    std::size_t count = 0;
    std::size_t total = 0;
    for (const auto& [start, a] : live.all()) {
        // The heap lives until the device's reset; its blocks are kernel code's.
        if (a.kind == memory_kind::pinned || a.kind == memory_kind::device_heap) continue;
        ++count;
        total += a.bytes;
        tool_report r;
        r.line("Leaked " + std::to_string(a.bytes) + " bytes at " + hex_address(start) +
               (a.kind == memory_kind::array     ? " (a CUDA array)"
                : a.kind == memory_kind::managed ? " (managed)"
                                                 : ""));
        r.detail("allocated in " + symbol_name(a.site) + " on device " + std::to_string(a.device));
        r.print();
    }
    print_tool_line("LEAK SUMMARY: " + std::to_string(total) + " bytes leaked in " + std::to_string(count) +
                    (count == 1 ? " allocation" : " allocations"));
}

void print_live(const allocation_registry& live)
{
    print_live(live, false);
    print_live(live, true);
}

}  // namespace qorcurt::internal
