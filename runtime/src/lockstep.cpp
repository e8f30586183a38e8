// Running a lockstep launch: its threads in contiguous ranges, each range's
// states kept by the worker, and the failure of a range.
#include "lockstep.hpp"

#include "blocks.hpp"
#include "qorcurt/gridstride.hpp"
#include "tool_reports.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using qorcurt::detail::lockstep_launch;

// Ranges of a few thousand threads: their states stay in the caches, and a
// worker's accesses of one iteration are that many elements side by side.
constexpr std::size_t lockstep_state_budget = 64 * 1024;
constexpr unsigned long long min_range_threads = 64;

unsigned long long grid_threads(const lockstep_launch& launch) { return 1ULL * launch.grid.x * launch.block.x; }

// Threads per range for a pool of workers: as many as the state budget holds
// on one worker; with several, some four ranges per worker so that they
// finish together.
unsigned long long range_for(const lockstep_launch& launch, unsigned long long threads, int workers)
{
    const std::size_t state = launch.state_bytes == 0 ? 1 : launch.state_bytes;
    unsigned long long range = std::max<unsigned long long>(min_range_threads, lockstep_state_budget / state);
    if (workers > 1) {
        const unsigned long long share = (threads + 4ULL * workers - 1) / (4ULL * workers);
        range = std::min(range, std::max(min_range_threads, (share + 15) / 16 * 16));
    }
    return range;
}

// The range the calling CPU thread runs, while in_lockstep_range holds.
struct running_range {
    const void* kernel = nullptr;
    unsigned long long first = 0;
    unsigned long long count = 0;
    bool failed = false;
};
thread_local running_range current_range;

void report(const char* what)
{
    running_range& r = current_range;
    if (r.failed) return;
    r.failed = true;
    if (qorcurt::internal::any_tool()) {
        const std::string where = "in threads " + std::to_string(r.first) + "-" +
                                  std::to_string(r.first + r.count - 1) + " of a grid-stride body";
        qorcurt::internal::report_block_failure(r.kernel, qorcurt::internal::block_failure::launch, where, what);
        return;
    }
    const std::string name = qorcurt::internal::symbol_name(r.kernel);
    static_cast<void>(std::fprintf(stderr, "qorcurt: launch failure in kernel %s, threads %llu-%llu: %s\n",
                                   name.c_str(), r.first, r.first + r.count - 1, what));
}

}  // namespace

namespace qorcurt {

namespace detail {

void* lockstep_states(std::size_t count, std::size_t state_bytes)
{
    // Whole lines, so that the range's states start on one.
    struct alignas(64) line {
        unsigned char bytes[64];
    };
    thread_local std::vector<line> states;
    const std::size_t lines = (count * state_bytes + sizeof(line) - 1) / sizeof(line);
    if (states.size() < lines) states.resize(lines);
    return states.data();
}

}  // namespace detail

namespace internal {

void fail_range(const char* what)
{
    report(what);
    throw block_abort{};
}

void refuse_in_lockstep(const char* what)
{
    const std::string text = std::string(what) + " in a grid-stride body, which runs in lockstep";
    fail_range(text.c_str());
}

range_work::range_work(const lockstep_launch& launch, int workers)
    : range_work(launch, grid_threads(launch), range_for(launch, grid_threads(launch), workers))
{}

range_work::range_work(const lockstep_launch& launch, unsigned long long threads, unsigned long long range)
    : grid_work((threads + range - 1) / range), launch_(launch), range_(range), threads_(threads)
{}

bool range_work::run(unsigned long long item) const
{
    const unsigned long long first = item * range_;
    const unsigned long long count = threads_ - first < range_ ? threads_ - first : range_;
    current_range = running_range{launch_.kernel, first, count, false};
    in_lockstep_range = true;
    try {
        launch_.run_threads(first, count);
    } catch (const block_abort&) {}
    detail::note_progress();
    in_lockstep_range = false;
    return !current_range.failed;
}

void range_work::stop_after_fault(const fault_landing& landing) const
{
    if (!current_range.failed) {
        // The report names the launch indices of the thread that faulted.
        const unsigned long long thread = detail::lockstep_thread;
        blockIdx = uint3{static_cast<unsigned int>(thread / launch_.block.x), 0, 0};
        threadIdx = uint3{static_cast<unsigned int>(thread % launch_.block.x), 0, 0};
        report_kernel_fault(landing, current_range.kernel);
    }
    current_range.failed = true;
    in_lockstep_range = false;
}

}  // namespace internal

}  // namespace qorcurt
