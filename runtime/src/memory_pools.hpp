// Graph memory nodes' blocks, for the graphs' alloc and free nodes: device
// memory whose address is fixed when the node is made and which is live
// while the graph's work between its alloc and its free runs.
#pragma once

#include "internal.hpp"

#include <cstddef>

namespace qorcurt::internal {

// A block of bytes on device for an alloc node: its address, not live yet.
cudaError_t reserve_graph_block(std::size_t bytes, int device, void** ptr);
// The alloc node runs: the block becomes a live allocation, poisoned;
// cudaErrorInvalidValue when it is live already or no block.
cudaError_t map_graph_block(void* ptr);
// A free node runs (cudaFreeAsync and cudaFree of it do the same): freed,
// inaccessible, kept for the next run; cudaErrorInvalidValue when not live.
cudaError_t unmap_graph_block(void* ptr);
// The graph is destroyed: a block that is not live goes now, a live one when
// it is freed.
void release_graph_block(void* ptr);

// Whether ptr is the start of a graph block, live or not.
bool is_graph_block(const void* ptr);
// Whether bytes at ptr lie in one graph block. Nodes and captured copies
// and sets naming them are checked when they run, when the block is live.
bool in_graph_block(const void* ptr, std::size_t bytes);

// Bytes of device's graph blocks: live ones, and all of them.
struct graph_memory_usage {
    unsigned long long used;
    unsigned long long used_high;
    unsigned long long reserved;
    unsigned long long reserved_high;
};
graph_memory_usage graph_memory(int device);
// Resets a high watermark to the current value.
void reset_graph_memory_high(int device, bool used);

}  // namespace qorcurt::internal
