// The blocks of a grid as work for the pool: how a CPU thread enters a grid,
// runs one block and ends a block stopped by a fault. A block's threads run
// in order (qorcurt/detail/blocks.hpp) until one waits for the others, then
// on fibers (blocks.cpp).
#pragma once

#include "access_tools.hpp"
#include "fiber_stacks.hpp"
#include "internal.hpp"
#include "schedule.hpp"
#include "shared_memory.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <cstddef>

namespace qorcurt::internal {

// The launch whose blocks the calling CPU thread runs, set before its first
// block of the grid (as are blockDim and gridDim).
inline thread_local const detail::kernel_launch* running_launch = nullptr;

// Thrown where a GPU thread waits in a block or range that has failed, to
// unwind its stack; caught where the thread started.
struct block_abort {};

// The rest of a block that went cooperative or failed: the threads left on
// fibers; false when the block failed, which it has reported on stderr.
bool finish_block();

// After a jump to the worker's landing: reports the fault and ends the block
// that was running, unwinding the threads it left on fibers.
void stop_block_after_fault(const fault_landing& landing);

class block_work final : public grid_work {
public:
    // As many CPU threads as the budget of stacks lets run blocks of fibers
    // side by side: more would only take stacks from each other.
    explicit block_work(const detail::kernel_launch& launch)
        : grid_work(1ULL * launch.grid.x * launch.grid.y * launch.grid.z,
                    std::max<std::size_t>(
                        1, stack_budget_size() / (1ULL * launch.block.x * launch.block.y * launch.block.z))),
          launch_(launch)
    {}

    void enter() const override
    {
        gridDim = launch_.grid;
        blockDim = launch_.block;
        running_launch = &launch_;
        reserve_shared(1, launch_.shared_bytes);
    }

    // Runs the threads of block number block; false when the block failed,
    // which it has reported on stderr. The caller has entered kernel code:
    // one landing serves a worker's items of a grid.
    bool run(unsigned long long block) const override
    {
        set_block_index(block);
        start_shared_block(0);
        if (racecheck_on()) racecheck_block_started();
        try {
            if (schedule_permuted())
                run_in_schedule(launch_);
            else
                launch_.run_in_order();
        } catch (const block_abort&) {
            return finish_block();
        }
        // A block whose threads neither waited nor failed is done.
        return !detail::cooperative_block || finish_block();
    }

    void stop_after_fault(const fault_landing& landing) const override { stop_block_after_fault(landing); }

private:
    void set_block_index(unsigned long long linear) const
    {
        const dim3 g = launch_.grid;
        if (g.y == 1 && g.z == 1) {
            blockIdx = uint3{static_cast<unsigned int>(linear), 0, 0};
            return;
        }
        const auto x = static_cast<unsigned int>(linear % g.x);
        const auto y = static_cast<unsigned int>(linear / g.x % g.y);
        const auto z = static_cast<unsigned int>(linear / (1ULL * g.x * g.y));
        blockIdx = uint3{x, y, z};
    }

    const detail::kernel_launch& launch_;
};

}  // namespace qorcurt::internal
