// The GPU threads of a block that runs on fibers, as the scheduler in
// blocks.cpp keeps them, and the description of a block none of whose
// threads can go on.
#pragma once

#include "internal.hpp"

#include <string>
#include <vector>

namespace qorcurt::internal {

using detail::warp_op;

// Where a GPU thread is; unstarted ones have not run yet.
enum class thread_state : unsigned char {
    unstarted,
    runnable,
    at_barrier,
    at_warp,
    at_converge,
    at_condition,
    finished
};

struct gpu_thread {
    thread_state state = thread_state::unstarted;
    warp_op op = warp_op::sync;
    unsigned int mask = 0;
    int operand = 0;
    int width = 0;
    uint3 index{0, 0, 0};  // its threadIdx
    unsigned long long value = 0;
    unsigned long long result = 0;
    const void* site = nullptr;  // where it waits to converge
    const char* what = nullptr;  // at_condition: what it waits for, and until when
    bool (*ready)(const void*) = nullptr;
    const void* ready_state = nullptr;
    fault_landing* landing = nullptr;  // while suspended in kernel code
};

// What each thread of a block that cannot go on waits for, or that it
// exited: "threads 0-31 wait at __syncthreads; threads 32-63 exited".
std::string describe_deadlock(const std::vector<gpu_thread>& threads);

// What a block that timed out was doing: "thread 0 ran; threads 1-31 could
// run; threads 32-63 wait at __syncthreads; threads 64-127 had not started".
std::string describe_stuck(const std::vector<gpu_thread>& threads, unsigned int running);

}  // namespace qorcurt::internal
