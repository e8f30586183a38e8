// The order in which the threads of a block run between barriers
// (QORCURT_SCHEDULE): in order (the default), reversed, shuffled with a
// seed, or with the lanes of each warp reversed. A kernel whose result
// depends on the order its threads happen to run in (a missing barrier)
// gives another result under another order.
#pragma once

#include "internal.hpp"

#include <vector>

namespace qorcurt::internal {

// False for the default order, when nothing below is used.
bool schedule_permuted();

// The running block's order: order[k] is the k-th of its threads to run
// (linear indices), position its inverse.
struct thread_order {
    std::vector<unsigned int> order;
    std::vector<unsigned int> position;
};
const thread_order& block_order();

// Runs the block's threads (blockIdx, blockDim set) one after another on the
// worker's stack in the schedule's order, until one waits for the others,
// as the launch's in-order run does in the default order.
void run_in_schedule(const detail::kernel_launch& launch);

}  // namespace qorcurt::internal
