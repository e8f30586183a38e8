#include "doriduz/qorcu_cputhreading.hpp"
#include "doriduz/qorcu_status.hpp"

#include <qorcurt/available_cpus.hpp>

namespace doriduz::util {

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
    static const int hardware_threads = qorcurt::available_cpus();
    return qorcpu_cputhreading_threadplan(N, hardware_threads);
}

}  // namespace doriduz::util
