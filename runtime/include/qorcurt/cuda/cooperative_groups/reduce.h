// <cooperative_groups/reduce.h> of the CPU runtime: cg::reduce over a tile, a
// coalesced group or the block, and the operators plus, less, greater,
// bit_and, bit_or and bit_xor.
#pragma once

#include <qorcurt/cooperative_groups.hpp>
