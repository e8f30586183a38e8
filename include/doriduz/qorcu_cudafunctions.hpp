/// @file
/// Reporting of GPU errors, and the index arithmetic of grid-stride kernels.
#pragma once

#include "doriduz/qorcu_common.hpp"

namespace doriduz {

/// Reads and clears the calling thread's pending GPU error. With none pending it
/// prints nothing and returns 0; otherwise it prints "<tag> :<error text>" and
/// returns 1. Never exits or resets the device.
int cuda_errortrap(const char* msg);

#if QORCU_NVCC || QORCU_BACKEND_HOST
///@{
/// Index of the calling GPU thread in its one-dimensional grid, and the number
/// of threads in the grid: the start and step of a grid-stride loop. 64 bits,
/// so that stepping past the last element of a buffer of 2^31 - 1 cannot overflow.
/// Device code only: a host compiler in the cuda backend knows no thread indices.
__device__ inline long long grid_thread_index()
{
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}
__device__ inline long long grid_thread_count() { return static_cast<long long>(blockDim.x) * gridDim.x; }
///@}
#endif

}  // namespace doriduz
