// Cooperative grids: every block resident at once, each on a CPU thread of
// its own, and the grid barrier of grid.sync() between them.
#pragma once

#include "blocks.hpp"
#include "internal.hpp"
#include "worker_pool.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qorcurt::internal {

// The blocks of one cooperative grid meet here: a block arrives once every
// thread of it still running waits in grid.sync(); the barrier opens when
// every block not yet ended has arrived. A failed block stops the grid, and
// the waiting blocks unwind.
class grid_barrier {
public:
    explicit grid_barrier(unsigned long long blocks) : open_blocks_(blocks) {}

    // False when the grid stopped instead.
    bool arrive_and_wait();
    void block_ended();
    void stop();

private:
    void open_if_complete();

    std::mutex mutex_;
    std::condition_variable opened_;
    unsigned long long open_blocks_;  // blocks not ended
    unsigned long long arrived_ = 0;
    unsigned long long generation_ = 0;
    bool stopped_ = false;
};

// The cooperative grid the calling CPU thread runs a block of, or null.
inline thread_local grid_barrier* running_grid = nullptr;

// The blocks of a cooperative grid, one per CPU thread.
class cooperative_work final : public grid_work {
public:
    explicit cooperative_work(const detail::kernel_launch& launch)
        : grid_work(1ULL * launch.grid.x * launch.grid.y * launch.grid.z, 1), blocks_(launch), barrier_(items())
    {}

    void enter() const override
    {
        blocks_.enter();
        running_grid = &barrier_;
    }
    bool run(unsigned long long block) const override
    {
        const bool ran = blocks_.run(block);
        if (ran)
            barrier_.block_ended();
        else
            barrier_.stop();
        return ran;
    }
    void stop_after_fault(const fault_landing& landing) const override
    {
        blocks_.stop_after_fault(landing);
        barrier_.stop();
    }

    // Runs every block at once: the calling thread block 0, a thread of its
    // own each of the others. False when one failed, or when the system
    // refused a thread.
    bool run_resident() const;

private:
    block_work blocks_;
    mutable grid_barrier barrier_;
};

// cudaSuccess, or why a GPU of multiprocessors (the workers), or the CPU
// threads' stack budget, cannot hold every block of launch at once:
// cudaErrorCooperativeLaunchTooLarge, with a line.
cudaError_t check_cooperative_size(const detail::kernel_launch& launch, int multiprocessors);

// Whether the next kernel launch of the calling thread is cooperative; the
// launch reads and clears it.
bool take_cooperative_request();

}  // namespace qorcurt::internal
