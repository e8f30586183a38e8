/* <device_launch_parameters.h> of the CPU runtime: threadIdx, blockIdx,
 * blockDim, gridDim and warpSize. */
#ifndef __DEVICE_LAUNCH_PARAMETERS_H__
#define __DEVICE_LAUNCH_PARAMETERS_H__

#include <qorcurt/runtime.hpp>

#endif
