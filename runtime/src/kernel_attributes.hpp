// What the runtime knows of a kernel beyond its code: the dynamic shared
// memory it may ask for (cudaFuncSetAttribute) and how many of its blocks a
// multiprocessor holds at once (the occupancy calls, cooperative launches).
#pragma once

#include "internal.hpp"

#include <cstddef>

namespace qorcurt::internal {

// The most dynamic shared memory a launch of kernel may ask for: 48 KiB, or
// what it opted in to. Takes a lock of its own, never the launch lock.
std::size_t kernel_shared_limit(const void* kernel);

// Blocks of block_threads threads, each with dynamic_shared bytes, that one
// multiprocessor of multiprocessors holds at once, for a kernel whose dynamic
// shared memory limit is shared_limit: 0 when such a block cannot run at all.
int resident_blocks(int block_threads, std::size_t dynamic_shared, std::size_t shared_limit, int multiprocessors);

}  // namespace qorcurt::internal
