/* <sm_20_atomic_functions.h> of the CPU runtime: the atomics, which
 * <cuda_runtime.h> brings in too. */
#ifndef __SM_20_ATOMIC_FUNCTIONS_H__
#define __SM_20_ATOMIC_FUNCTIONS_H__

#include <qorcurt/runtime.hpp>

#endif
