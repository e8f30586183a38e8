// The text of a block's deadlock: which threads wait where, for whom.
#include "block_threads.hpp"

#include "warp_lanes.hpp"

#include <cstdio>

namespace {

// "0-31, 40" for the indices below n that match.
template <typename Match>
std::string index_ranges(unsigned int n, Match match)
{
    std::string out;
    for (unsigned int i = 0; i < n;) {
        if (!match(i)) {
            ++i;
            continue;
        }
        // Grow the run from i to its last matching index. The bound is tested before the match, so
        // match never sees n, which the callers' lambdas would use to index past the threads.
        unsigned int j = i;
        while (j + 1 < n && match(j + 1)) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(i);
        if (j > i) out += "-" + std::to_string(j);
        i = j + 1;
    }
    return out;
}

}  // namespace

namespace qorcurt::internal {

// Builds one clause per kind of wait, in a fixed order: barrier, warp operations, conditions,
// exited threads. Kinds that no thread is in leave no clause, so the text is empty when no thread
// is in any of these states.
std::string describe_deadlock(const std::vector<gpu_thread>& threads)
{
    const auto in_state = [&](thread_state s) {
        return [&threads, s](unsigned int i) { return threads[i].state == s; };
    };
    const auto n = static_cast<unsigned int>(threads.size());
    std::string what;
    const auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!what.empty()) what += "; ";
        what += part;
    };
    const std::string at_barrier = index_ranges(n, in_state(thread_state::at_barrier));
    if (!at_barrier.empty()) add("threads " + at_barrier + " wait at __syncthreads");
    for (unsigned int base = 0; base < n; base += 32) {
        // The last warp may be short: with 40 threads, base 32 has 8 lanes, and lanes past the end
        // are never looked at.
        const unsigned int lanes = n - base < 32 ? n - base : 32;
        for (unsigned int l = 0; l < lanes; ++l) {
            const gpu_thread& g = threads[base + l];
            if (g.state != thread_state::at_warp) continue;
            // k is a lane of this warp, not a thread index. Lanes wait together only if both
            // operation and mask agree.
            const auto waiting_here = [&](unsigned int k) {
                const gpu_thread& h = threads[base + k];
                return h.state == thread_state::at_warp && h.mask == g.mask && h.op == g.op;
            };
            if (l != 0 && waiting_here(l - 1)) continue;  // described with the first lane of its group
            // Lanes the mask names that are not in this wait: with mask 0xf and lanes 0-2 waiting,
            // lane 3.
            const auto missing = [&](unsigned int k) { return (g.mask >> k & 1u) && !waiting_here(k); };
            char mask_text[16];
            static_cast<void>(std::snprintf(mask_text, sizeof mask_text, "%#010x", g.mask));
            add("warp " + std::to_string(base / 32) + ": lanes " + index_ranges(lanes, waiting_here) + " wait in " +
                op_name(g.op) + " with mask " + mask_text + " for lanes " + index_ranges(lanes, missing) +
                ", which exited or wait elsewhere");
        }
    }
    for (unsigned int i = 0; i < n; ++i) {
        const gpu_thread& g = threads[i];
        const auto waits_for_the_same = [&](unsigned int k) {
            return threads[k].state == thread_state::at_condition && threads[k].what == g.what;
        };
        bool first = true;
        // Look through all lower threads, so that each condition is told once, at its lowest
        // waiter: threads 2, 5 and 9 at one condition give a single clause at i = 2.
        for (unsigned int k = 0; k < i && first; ++k) first = !waits_for_the_same(k);
        if (g.state == thread_state::at_condition && first)
            add("threads " + index_ranges(n, waits_for_the_same) + " wait at " + g.what);
    }
    const std::string exited = index_ranges(n, in_state(thread_state::finished));
    if (!exited.empty()) add("threads " + exited + " exited");
    return what;
}

std::string describe_stuck(const std::vector<gpu_thread>& threads, unsigned int running)
{
    const auto n = static_cast<unsigned int>(threads.size());
    std::string what = "thread " + std::to_string(running) + " ran";
    // The running thread is left out here, as it is already named and may itself still be marked
    // runnable.
    const std::string others =
        index_ranges(n, [&](unsigned int i) { return i != running && threads[i].state == thread_state::runnable; });
    if (!others.empty()) what += "; threads " + others + " could run";
    // Runnable and unstarted threads have no clause in this text, so the clauses around it repeat
    // nothing.
    const std::string waits = describe_deadlock(threads);
    if (!waits.empty()) what += "; " + waits;
    const std::string unstarted =
        index_ranges(n, [&](unsigned int i) { return threads[i].state == thread_state::unstarted; });
    if (!unstarted.empty()) what += "; threads " + unstarted + " had not started";
    return what;
}

}  // namespace qorcurt::internal
