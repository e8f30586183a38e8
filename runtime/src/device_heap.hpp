// The device heap's state, for the limits, the device reset and the checks
// of live allocations.
#pragma once

#include "internal.hpp"

#include <cstddef>

namespace qorcurt::internal {

// Whether kernel code on device has used its heap: its size is fixed then.
bool device_heap_in_use(int device);
// What cudaDeviceReset does: the heap and its blocks are gone.
void forget_device_heap(int device);

struct heap_figures {
    std::size_t blocks = 0;        // live blocks
    std::size_t bytes = 0;         // their bytes
    std::size_t region_bytes = 0;  // the heap's own allocation, 0 before its first use
};
heap_figures device_heap_figures(int device);

}  // namespace qorcurt::internal
