/// @file
/// How many CPU threads a host buffer operation over N elements uses.
#pragma once

#include "doriduz/qorcu_common.hpp"

namespace doriduz::util {

/// Between 1 and qorcu_defcputhreads: one thread per 1024 elements, leaving two
/// of the machine's hardware threads free, and 1 for N <= 1024.
int qorcpu_cputhreading_threadplan(int N);

/// The same rule for a given hardware concurrency (0 = not reported).
int qorcpu_cputhreading_threadplan(int N, int hardware_threads);

}  // namespace doriduz::util
