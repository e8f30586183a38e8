/* <device_functions.h> of the CPU runtime: the device functions and
 * intrinsics, which <cuda_runtime.h> brings in too. */
#ifndef __DEVICE_FUNCTIONS_H__
#define __DEVICE_FUNCTIONS_H__

#include <qorcurt/runtime.hpp>

#endif
