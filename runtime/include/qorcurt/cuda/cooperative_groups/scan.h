// <cooperative_groups/scan.h> of the CPU runtime: cg::inclusive_scan and
// cg::exclusive_scan over a tile, a coalesced group or the block.
#pragma once

#include <qorcurt/cooperative_groups.hpp>
