// The number of CPUs this process may run on: those of its affinity mask
// (taskset, cpusets, a container's CPU list), not the machine's. The CPU
// runtime's worker pool and the library's host threads both size themselves
// by it. Stands alone: no other runtime header is needed.
#pragma once

#include <sched.h>

#include <thread>

namespace qorcurt {

// At least 1; the machine's count when the mask cannot be read.
inline int available_cpus() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned int cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

}  // namespace qorcurt
