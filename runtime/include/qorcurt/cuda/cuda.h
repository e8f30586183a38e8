/* <cuda.h> of the CPU runtime: the driver API's version and handle types,
 * for programs that test the version or pass handles between the two APIs.
 * The driver API's calls are not provided. */
#ifndef __cuda_cuda_h__
#define __cuda_cuda_h__

#include "driver_types.h"

#define CUDA_VERSION 13000

typedef int CUdevice;
typedef unsigned long long CUdeviceptr;
typedef struct CUstream_st* CUstream;
typedef struct CUevent_st* CUevent;

#endif
