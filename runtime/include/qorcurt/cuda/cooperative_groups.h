// <cooperative_groups.h> of the CPU runtime: the thread block, its tiles of
// up to a warp, coalesced groups and their partitions, with the reductions
// and scans of reduce.h and scan.h.
// Grid-wide groups are not supported: this_grid() does not compile.
#pragma once

#include <qorcurt/cooperative_groups.hpp>
