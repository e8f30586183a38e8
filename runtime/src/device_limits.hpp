// The limits of a simulated device: what launches are checked against and
// what cudaGetDeviceProperties reports.
#pragma once

#include <cstddef>

namespace qorcurt::internal::limits {

constexpr unsigned int max_threads_per_block = 1024;
constexpr unsigned int max_block_z = 64;
constexpr unsigned int max_grid_x = 2147483647u;
constexpr unsigned int max_grid_yz = 65535;
// Dynamic shared memory per block without opting in (the most a kernel may
// opt in to is its capability's).
constexpr std::size_t default_shared_bytes = 48 * 1024;

// A multiprocessor's registers, the same for every capability (its
// threads, blocks and shared memory are the capability's), and the units in
// which registers go to warps and shared memory to blocks.
constexpr int registers_per_multiprocessor = 65536;
constexpr int registers_per_block = 65536;
constexpr int register_unit = 256;
constexpr std::size_t shared_unit = 256;
// What every kernel reports, since its real count is unknown here: enough
// registers to be a real kernel's, few enough to leave the most threads any
// multiprocessor holds (2048) resident.
constexpr int kernel_registers = registers_per_multiprocessor / 2048;

}  // namespace qorcurt::internal::limits
