// The compute capability a simulated device reports, and the figures of a GPU
// of that capability that cudaDeviceProp reports with it.
#pragma once

#include <cstddef>

namespace qorcurt::internal {

struct capability_profile {
    int major;
    int minor;
    int threads_per_multiprocessor;
    int blocks_per_multiprocessor;
    std::size_t shared_per_multiprocessor;
    std::size_t shared_per_block_optin;
    int l2_cache_bytes;
};

// The capability picked by qorcurt::set_compute_capability or
// QORCURT_COMPUTE_CAPABILITY, else the default.
capability_profile compute_capability();

// From 8.0 on: what a kernel's shared memory loses to the system, and the
// persisting part of the L2 cache.
constexpr int ampere = 8;
inline std::size_t reserved_shared_per_block(const capability_profile& c) { return c.major >= ampere ? 1024 : 0; }
inline int max_persisting_l2_bytes(const capability_profile& c)
{
    return c.major >= ampere ? c.l2_cache_bytes / 4 * 3 : 0;
}

}  // namespace qorcurt::internal
