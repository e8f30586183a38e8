// <device_launch_parameters.h> of the CPU runtime: threadIdx, blockIdx,
// blockDim, gridDim and warpSize.
#pragma once

#include <qorcurt/runtime.hpp>
