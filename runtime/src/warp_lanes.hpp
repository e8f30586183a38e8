// What each lane of a warp receives from a warp operation, given the values
// of the lanes that take part, and the operations' names for messages.
#pragma once

#include "qorcurt/runtime.hpp"

namespace qorcurt::internal {

using detail::warp_op;

// The CUDA name of op, for messages.
inline const char* op_name(warp_op op)
{
    switch (op) {
    case warp_op::sync: return "__syncwarp";
    case warp_op::shfl: return "__shfl_sync";
    case warp_op::shfl_up: return "__shfl_up_sync";
    case warp_op::shfl_down: return "__shfl_down_sync";
    case warp_op::shfl_xor: return "__shfl_xor_sync";
    case warp_op::ballot: return "__ballot_sync";
    case warp_op::all: return "__all_sync";
    case warp_op::any: return "__any_sync";
    case warp_op::match_any: return "__match_any_sync";
    case warp_op::match_all: return "__match_all_sync";
    }
    return "a warp operation";
}

// The lane whose value lane receives, or lane itself when the source lies
// outside its segment of width lanes (shfl_xor may reach earlier segments).
inline unsigned int source_lane(warp_op op, unsigned int lane, int operand, int width)
{
    // The divisions in 32 bits (a 64-bit one was a third of a shuffle's
    // cost), the sums in 64 so that no operand can overflow them.
    const int segment = width >= 1 && width <= 32 ? width : 32;
    const long long w = segment;
    const long long l = lane;
    const long long start = lane / static_cast<unsigned int>(segment) * static_cast<unsigned int>(segment);
    long long src = l;
    switch (op) {
    case warp_op::shfl: src = start + (operand % segment + segment) % segment; break;
    case warp_op::shfl_up: src = operand >= 0 && l - start >= operand ? l - operand : l; break;
    case warp_op::shfl_down: src = operand >= 0 && l - start + operand < w ? l + operand : l; break;
    case warp_op::shfl_xor: src = l ^ operand; break;
    default: break;
    }
    return src >= 0 && src < start + w ? static_cast<unsigned int>(src) : lane;
}

// What lane receives from a warp operation over the lanes of mask.
template <typename ValueOf>
unsigned long long lane_result(warp_op op, unsigned int lane, unsigned int mask, int operand, int width,
                               ValueOf value_of)
{
    unsigned int votes = 0;
    switch (op) {
    case warp_op::sync: return 0;
    case warp_op::ballot:
    case warp_op::all:
    case warp_op::any:
        for (unsigned int l = 0; l < 32; ++l)
            if ((mask >> l & 1u) && value_of(l) != 0) votes |= 1u << l;
        if (op == warp_op::ballot) return votes;
        return op == warp_op::all ? votes == mask : votes != 0;
    case warp_op::match_any:
    case warp_op::match_all:
        for (unsigned int l = 0; l < 32; ++l)
            if ((mask >> l & 1u) && value_of(l) == value_of(lane)) votes |= 1u << l;
        if (op == warp_op::match_any) return votes;
        return votes == mask ? mask : 0;
    default: {
        const unsigned int src = source_lane(op, lane, operand, width);
        return value_of((mask >> src & 1u) ? src : lane);
    }
    }
}

}  // namespace qorcurt::internal
