/// @file
/// How many CPU threads a host buffer operation over N elements uses.
#pragma once

#include "doriduz/qorcu_common.hpp"

namespace doriduz::util {

/// Between 1 and qorcu_defcputhreads: one thread per 1024 elements, leaving two
/// of the CPUs this process may run on (its affinity mask) free, and 1 for
/// N <= 1024.
int qorcpu_cputhreading_threadplan(int N);

/// The same rule for a given number of CPUs (0 = not reported).
int qorcpu_cputhreading_threadplan(int N, int hardware_threads);

}  // namespace doriduz::util
