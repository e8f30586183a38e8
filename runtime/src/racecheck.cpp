// racecheck: hazards on the block's shared memory. Per byte, the last writer
// and up to two readers of the current barrier interval, each with its
// warp's __syncwarp count at the access; two different threads' accesses to
// one byte in one interval, one of them a write, are a hazard, unless they
// are lanes of one warp that a __syncwarp ordered. Threads of different
// warps make an error, lanes of one warp a warp-level programming hazard (a
// real race under independent thread scheduling). The block's threads run
// on one CPU thread, so each CPU thread keeps its own shadow and order, and
// the interval is a count that the block's barriers advance.
#include "access_tools.hpp"
#include "blocks.hpp"
#include "lockstep.hpp"
#include "shared_ranges.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace qorcurt::internal {

namespace {

constexpr std::uint16_t nobody = 0xFFFF;

struct access_mark {
    std::uint16_t thread = nobody;
    std::uint32_t warp_syncs = 0;
    const void* site = nullptr;
};

struct byte_shadow {
    std::uint32_t interval = 0;  // the barrier interval the marks belong to
    access_mark writer, reader, other_reader;
};

struct watched_range {
    memory_range range;
    std::vector<byte_shadow> bytes;
};

enum class hazard_kind { read_after_write, write_after_read, write_after_write };

struct race_state {
    std::vector<watched_range> ranges;  // by start address
    std::uintptr_t lowest = 0, highest = 0;
    std::uint32_t interval = 0;
    std::vector<std::uint32_t> warp_syncs;  // per warp of the block, its completed __syncwarps

    void watch(const std::vector<memory_range>& shared)
    {
        std::vector<memory_range> sorted = shared;
        std::sort(sorted.begin(), sorted.end(),
                  [](const memory_range& a, const memory_range& b) { return a.start < b.start; });
        bool same = sorted.size() == ranges.size();
        for (std::size_t i = 0; same && i < sorted.size(); ++i) same = sorted[i] == ranges[i].range;
        if (same) return;
        ranges.clear();
        for (const memory_range& r : sorted) ranges.push_back({r, std::vector<byte_shadow>(r.bytes)});
        lowest = sorted.empty() ? 0 : sorted.front().start;
        highest = sorted.empty() ? 0 : sorted.back().start + sorted.back().bytes;
    }

    byte_shadow* shadow_of(std::uintptr_t a)
    {
        if (a < lowest || a >= highest) return nullptr;
        auto it = std::upper_bound(ranges.begin(), ranges.end(), a,
                                   [](std::uintptr_t x, const watched_range& w) { return x < w.range.start; });
        if (it == ranges.begin()) return nullptr;
        --it;
        if (a - it->range.start >= it->range.bytes) return nullptr;
        return &it->bytes[a - it->range.start];
    }
};

thread_local race_state* race = nullptr;  // the CPU thread's, once it ran a block under racecheck
thread_local std::unique_ptr<race_state> race_owner;

unsigned int running_thread() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }

std::string thread_text(unsigned int t)
{
    const unsigned int x = t % blockDim.x;
    const unsigned int y = t / blockDim.x % blockDim.y;
    const unsigned int z = t / blockDim.x / blockDim.y;
    return "(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) + ")";
}

const char* access_name(bool write) { return write ? "Write" : "Read"; }

// Each hazard is shown once per pair of sites and kind: a loop makes the
// same one at every byte.
bool first_of_its_kind(hazard_kind kind, bool warp_level, const void* earlier, const void* later)
{
    static std::mutex lock;
    static std::set<std::tuple<int, bool, const void*, const void*>> seen;
    const std::lock_guard<std::mutex> hold(lock);
    return seen.emplace(static_cast<int>(kind), warp_level, earlier, later).second;
}

void report_hazard(hazard_kind kind, const access_mark& earlier, bool earlier_write, unsigned int t, bool write,
                   const void* site, std::uintptr_t address, bool warp_level)
{
    if (!first_of_its_kind(kind, warp_level, earlier.site, site)) return;
    std::vector<std::string> lines;
    if (warp_level)
        lines.emplace_back("Warning: Warp level programming hazard (no __syncwarp) between " +
                           std::string(access_name(earlier_write)) + " access at " + site_text(earlier.site));
    else
        lines.emplace_back("Error: Race reported between " + std::string(access_name(earlier_write)) + " access at " +
                           site_text(earlier.site));
    lines.emplace_back("and " + std::string(access_name(write)) + " access at " + site_text(site));
    static const char* const kinds[] = {"Read-after-write", "Write-after-read", "Write-after-write"};
    lines.emplace_back(
        std::string(kinds[static_cast<int>(kind)]) + " hazard on shared memory at " +
        [&] {
            char hex[32];
            static_cast<void>(std::snprintf(hex, sizeof hex, "%#lx", static_cast<unsigned long>(address)));
            return std::string(hex);
        }() +
        " by threads " + thread_text(earlier.thread) + " and " + thread_text(t) + " in block (" +
        std::to_string(blockIdx.x) + "," + std::to_string(blockIdx.y) + "," + std::to_string(blockIdx.z) +
        ") of kernel " + symbol_name(running_launch->kernel));
    print_access_report(lines, !warp_level);
}

// Whether the earlier access conflicts with thread t's now, and reports it.
void check_pair(hazard_kind kind, const access_mark& earlier, bool earlier_write, unsigned int t, bool write,
                const void* site, std::uintptr_t address)
{
    if (earlier.thread == nobody || earlier.thread == t) return;
    const bool same_warp = earlier.thread / 32 == t / 32;
    if (same_warp && race->warp_syncs[t / 32] != earlier.warp_syncs) return;
    report_hazard(kind, earlier, earlier_write, t, write, site, address, same_warp);
}

void mark(access_mark& m, unsigned int t, const void* site)
{
    m.thread = static_cast<std::uint16_t>(t);
    m.warp_syncs = race->warp_syncs[t / 32];
    m.site = site;
}

void note_byte(byte_shadow& b, std::uintptr_t address, bool write, const void* site)
{
    const unsigned int t = running_thread();
    if (b.interval != race->interval) b = byte_shadow{race->interval, {}, {}, {}};
    if (write) {
        check_pair(hazard_kind::write_after_write, b.writer, true, t, true, site, address);
        check_pair(hazard_kind::write_after_read, b.reader, false, t, true, site, address);
        if (b.reader.thread == t || b.reader.thread == nobody)
            check_pair(hazard_kind::write_after_read, b.other_reader, false, t, true, site, address);
        mark(b.writer, t, site);
        return;
    }
    check_pair(hazard_kind::read_after_write, b.writer, true, t, false, site, address);
    if (b.reader.thread == nobody || b.reader.thread == t)
        mark(b.reader, t, site);
    else
        mark(b.other_reader, t, site);
}

}  // namespace

void racecheck_access(std::uintptr_t address, std::size_t bytes, bool write, const void* site)
{
    race_state* r = race;
    if (r == nullptr || current_landing == nullptr || in_lockstep_range) return;
    for (std::size_t i = 0; i < bytes; ++i)
        if (byte_shadow* b = r->shadow_of(address + i)) note_byte(*b, address + i, write, site);
}

void racecheck_block_started()
{
    if (race == nullptr) {
        race_owner = std::make_unique<race_state>();
        race = race_owner.get();
    }
    race->watch(block_shared_ranges());
    const unsigned int warps = (blockDim.x * blockDim.y * blockDim.z + 31) / 32;
    if (race->warp_syncs.size() < warps) race->warp_syncs.resize(warps);
    racecheck_barrier();
}

void racecheck_barrier()
{
    if (race == nullptr) return;
    // On the rare wrap every byte's marks would look current again.
    if (++race->interval != 0) return;
    for (watched_range& w : race->ranges) std::fill(w.bytes.begin(), w.bytes.end(), byte_shadow{});
    race->interval = 1;
}

void racecheck_warp_synced(unsigned int warp)
{
    if (race != nullptr && warp < race->warp_syncs.size()) ++race->warp_syncs[warp];
}

}  // namespace qorcurt::internal
