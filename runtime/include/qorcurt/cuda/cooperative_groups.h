// <cooperative_groups.h> of the CPU runtime: the thread block, its tiles of
// up to a warp, coalesced groups and their partitions, with the reductions
// and scans of reduce.h and scan.h.
// The grid of a cooperative launch too: this_grid() and grid.sync().
#pragma once

#include <qorcurt/cooperative_groups.hpp>
