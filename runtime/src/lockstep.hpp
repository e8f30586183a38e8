// The ranges of a lockstep launch (a grid-stride body) as work for the pool:
// threads with no block to wait in, run a range at a time.
#pragma once

#include "internal.hpp"
#include "worker_pool.hpp"

namespace qorcurt::internal {

// True while the calling CPU thread runs a range of a lockstep launch.
inline thread_local bool in_lockstep_range = false;

// Reports what as the failure of the running range and unwinds it.
[[noreturn]] void fail_range(const char* what);

// Barriers and warp operations need the threads of a block, which a
// lockstep run does not keep: what fails the range.
[[noreturn]] void refuse_in_lockstep(const char* what);

class range_work final : public grid_work {
public:
    // The grid's threads in ranges for a pool of workers.
    range_work(const detail::lockstep_launch& launch, int workers);

    void enter() const override {}
    // Runs the threads of range number item; false when they failed, which
    // they have reported on stderr. The caller has entered kernel code.
    bool run(unsigned long long item) const override;
    void stop_after_fault(const fault_landing& landing) const override;

private:
    range_work(const detail::lockstep_launch& launch, unsigned long long threads, unsigned long long range);

    const detail::lockstep_launch& launch_;
    unsigned long long range_;
    unsigned long long threads_;
};

}  // namespace qorcurt::internal
