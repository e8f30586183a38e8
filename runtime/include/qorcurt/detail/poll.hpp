// What loops of device code call so that a thread spinning on another's flag
// lets that thread run, and the watchdog's view of kernel code making
// progress. The driver puts poll() into the condition of every loop of
// device code it cannot see end by itself. Include <qorcurt/runtime.hpp>
// instead.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/poll.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <atomic>

namespace qorcurt::detail {

// Polls between two looks at the scheduler: a spin of a few microseconds,
// and short against any loop that computes.
constexpr int polls_per_look = 4096;

// The calling CPU thread's polls left before the next look.
inline thread_local int polls_left = polls_per_look;

// The look: lets the other threads of the block run, and ends kernel code
// the watchdog found stuck.
void look_up_from_loop();

// Almost always a decrement and a branch. The driver writes it as the left
// operand of a comma in front of a loop's condition; nothing in a constant
// expression (a constexpr function's loop).
constexpr void poll()
{
    if (__builtin_is_constant_evaluated()) return;
    if (__builtin_expect(--polls_left <= 0, 0)) look_up_from_loop();
}

// Counts what the calling CPU thread's kernel code finished (threads,
// barriers, warp operations, ranges); the watchdog reads it from its own
// thread, so it is atomic, written with plain loads and stores.
inline thread_local std::atomic<unsigned long long> kernel_progress{0};

inline void note_progress()
{
    kernel_progress.store(kernel_progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace qorcurt::detail
