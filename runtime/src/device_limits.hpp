// The limits of a simulated device: what launches are checked against and
// what cudaGetDeviceProperties reports.
#pragma once

#include <cstddef>

namespace qorcurt::internal::limits {

constexpr unsigned int max_threads_per_block = 1024;
constexpr unsigned int max_block_z = 64;
constexpr unsigned int max_grid_x = 2147483647u;
constexpr unsigned int max_grid_yz = 65535;
// Dynamic shared memory per block without opting in, and the most a kernel
// may opt in to with cudaFuncSetAttribute.
constexpr std::size_t default_shared_bytes = 48 * 1024;
constexpr std::size_t max_opt_in_shared_bytes = 227 * 1024;

}  // namespace qorcurt::internal::limits
