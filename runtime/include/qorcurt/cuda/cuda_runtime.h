/* <cuda_runtime.h> of the CPU runtime: a CUDA program's usual include. In C++
 * it brings in the whole runtime (the API with its C++ forms, launches, the
 * launch indices, the device functions), all of which run on CPU threads; in
 * C the C API and the vector types. __CUDACC__ is defined only by qorcurt-cc
 * for .cu files (with __QORCURT__), as nvcc defines it. */
#ifndef __CUDA_RUNTIME_H__
#define __CUDA_RUNTIME_H__

/* The standard headers the toolkit's runtime header brings in, which
 * programs rely on without including them (clock, memset, malloc, exit,
 * INT_MAX, sqrtf, printf, placement new). */
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
/* A program's own min and max macros, defined before this header, would
 * break the standard C++ headers the runtime includes: they are set aside
 * meanwhile. */
#pragma push_macro("min")
#pragma push_macro("max")
#undef min
#undef max
#include <cmath>
#include <new>

#include <qorcurt/runtime.hpp>
#pragma pop_macro("min")
#pragma pop_macro("max")
#else
#include "cuda_runtime_api.h"
#include "driver_functions.h"
#include "vector_functions.h"
#endif

#endif
