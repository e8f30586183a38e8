// <cooperative_groups/scan.h> of the CPU runtime: cg::inclusive_scan and
// cg::exclusive_scan over a tile.
#pragma once

#include <qorcurt/cooperative_groups.hpp>
