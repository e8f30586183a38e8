// The launch watchdog: a thread of its own that sees a CPU thread in kernel
// code make no progress for the launch timeout and ends its kernel code with
// cudaErrorLaunchTimeout, as a GPU's watchdog ends a kernel that runs too
// long, so that no launch hangs silently.
#pragma once

#include "internal.hpp"

#include <csignal>
#include <string>

namespace qorcurt::internal {

// Around a CPU thread's run of a grid: in between, the watchdog looks at
// the thread's detail::kernel_progress.
void enter_watched_code();
void leave_watched_code();

// True once the watchdog gave up on the calling CPU thread's kernel code,
// which has made no progress since.
bool watchdog_expired();

// Ends the calling CPU thread's kernel code as timed out; it has made no
// progress since the watchdog gave up on it.
[[noreturn]] void end_timed_out_code();

// The launch timeout in seconds (0: none).
double launch_timeout_seconds();

// Which threads of the calling CPU thread's block ran and where the others
// waited, for the timeout's report (blocks.cpp).
std::string stuck_threads_text();

// Set while the calling CPU thread is inside the block scheduler, where the
// watchdog's signal must not jump out: its tables and stacks are half
// changed there. The signal comes again.
inline thread_local volatile std::sig_atomic_t in_scheduler = 0;

class scheduler_section {
public:
    scheduler_section() { in_scheduler = 1; }
    ~scheduler_section() { in_scheduler = 0; }
    scheduler_section(const scheduler_section&) = delete;
    scheduler_section& operator=(const scheduler_section&) = delete;
};

}  // namespace qorcurt::internal
