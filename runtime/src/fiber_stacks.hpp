// The stacks of the fibers that run a block's threads once one of them waits
// for the others: guarded mappings, kept by each CPU thread for its next
// blocks, within one process-wide budget of mappings.
#pragma once

#include <cstddef>
#include <mutex>

namespace qorcurt::internal {

// One fiber stack: [bottom, bottom + size), above a guard region
// [guard, bottom) that a kernel overrunning its stack faults in instead of
// writing over a neighbour's stack.
struct fiber_stack {
    char* guard = nullptr;
    char* bottom = nullptr;
    std::size_t size = 0;
    std::size_t guard_bytes = 0;

    void* top() const { return bottom + size; }
};

// The bytes of each new fiber stack: room for deep device code, even
// instrumented, or the device's stack limit when it asks for more; pages
// are committed only as a fiber touches them.
std::size_t wanted_stack_bytes();

fiber_stack map_fiber_stack(std::size_t bytes);
void unmap_fiber_stack(const fiber_stack& s);

// An alternate signal stack for the calling CPU thread, on which the fault
// handler reports a fiber that overran its stack; none when the thread has
// one of the program's already.
class signal_stack {
public:
    signal_stack();
    ~signal_stack();
    signal_stack(const signal_stack&) = delete;
    signal_stack& operator=(const signal_stack&) = delete;

private:
    void* base_ = nullptr;
    std::size_t bytes_ = 0;
};

// What holds stacks a thread may take when the budget is spent: the holder
// gives its stacks up while it runs no block, which its lock shows.
class stack_holder {
public:
    stack_holder() = default;
    virtual ~stack_holder();
    stack_holder(const stack_holder&) = delete;
    stack_holder& operator=(const stack_holder&) = delete;

    // Held while the holder's stacks are in use.
    std::mutex& in_use() { return in_use_; }
    // Unmaps every stack; the caller holds in_use. Returns how many.
    virtual std::size_t drop_stacks() = 0;

protected:
    // Within the budget's reach, once the holder is fully built; out of it,
    // the first step of a holder's destructor.
    void join_budget();
    void leave_budget();

private:
    std::mutex in_use_;
    bool listed_ = false;
};

// Counts stacks against the process's budget of mappings (each stack is two).
// acquire waits, with holder's lock released, while the budget is spent,
// taking stacks from holders that run no block; release gives them back.
void acquire_stacks(stack_holder& holder, std::size_t n);
// How many stacks the budget holds.
std::size_t stack_budget_size();
void release_stacks(std::size_t n);
// True while a thread waits for stacks: holders then give up theirs after
// their block.
bool stacks_wanted();

}  // namespace qorcurt::internal
