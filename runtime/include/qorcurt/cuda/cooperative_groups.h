// <cooperative_groups.h> of the CPU runtime: the thread block and its tiles of
// up to a warp, with the tile reductions and scans of reduce.h and scan.h.
// Grid-wide groups are not supported: this_grid() does not compile.
#pragma once

#include <qorcurt/cooperative_groups.hpp>
