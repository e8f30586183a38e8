// The stacks of the fibers that run a block's threads once one of them waits
// for the others.
#pragma once

#include <boost/context/stack_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace qorcurt::internal {

// Fiber stacks of the process, kept for the next block. Each ends in a guard
// page, so a kernel that overruns its stack faults instead of writing over a
// neighbour's. A block reserves its stacks before it goes cooperative and
// waits while the budget is spent, so stacks in use and kept stay within it.
class stack_pool {
public:
    void reserve(std::size_t n);
    void release(std::size_t n);
    boost::context::stack_context take();
    void give_back(const boost::context::stack_context& s);

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<boost::context::stack_context> free_;
    std::size_t reserved_ = 0;
};

// Lives as long as the process: workers may still return stacks during exit.
stack_pool& fiber_stacks();

// The allocator a fiber is given: stacks from the pool and back.
struct pooled_stack {
    boost::context::stack_context allocate() { return fiber_stacks().take(); }
    void deallocate(boost::context::stack_context& s) noexcept { fiber_stacks().give_back(s); }
};

}  // namespace qorcurt::internal
