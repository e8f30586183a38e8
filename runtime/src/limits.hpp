// The limits a program sets with cudaDeviceSetLimit, for the parts of the
// runtime that honour them.
#pragma once

#include "internal.hpp"

#include <cstddef>

namespace qorcurt::internal {

// The value of limit on device: what was set, or a GPU's default; 0 for a
// limit the device does not have.
std::size_t device_limit(int device, cudaLimit limit);
// What cudaDeviceReset does to them: back to the defaults.
void forget_limits(int device);

}  // namespace qorcurt::internal
