#include "doriduz/qorcu_cputhreading.hpp"
#include "doriduz/qorcu_status.hpp"

#include <sched.h>

#include <thread>

namespace doriduz::util {

namespace {

// The CPUs the process may run on (taskset, cgroups), as the CPU runtime's
// pool counts them; all the machine's when the mask cannot be read.
int usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int qorcpu_cputhreading_threadplan(int N, int hardware_threads)
{
    if (N <= 1024) return 1;
    int q = N >> 10;
    if (q > hardware_threads - 2) q = hardware_threads - 2;
    if (q <= 0) q = 1;
    if (q > qorcu_defcputhreads) q = qorcu_defcputhreads;
    return q;
}

int qorcpu_cputhreading_threadplan(int N)
{
    // Asked once: the answer does not change while the process runs, and a
    // host fill of a few elements should not pay for a system call.
    static const int hardware_threads = usable_cpus();
    return qorcpu_cputhreading_threadplan(N, hardware_threads);
}

}  // namespace doriduz::util
