/* <surface_functions.h> of the CPU runtime: the device-side texture and surface
 * functions come with <cuda_runtime.h>, as the toolkit's do. */
#ifndef __SURFACE_FUNCTIONS_H__
#define __SURFACE_FUNCTIONS_H__

#include "cuda_runtime.h"

#endif
