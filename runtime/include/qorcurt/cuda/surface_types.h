/* <surface_types.h> of the CPU runtime: surface objects, for C and C++.
 * Numeric values are the toolkit's. */
#ifndef __SURFACE_TYPES_H__
#define __SURFACE_TYPES_H__

#include "driver_types.h"

#ifdef __cplusplus
#define QORCURT_INT_ENUM : int
#else
#define QORCURT_INT_ENUM
#endif

/* A surface object names what cudaCreateSurfaceObject made; 0 is none.
 * Handles are never reused. */
typedef unsigned long long cudaSurfaceObject_t;

/* What an access outside the surface does: read zero and write nothing,
 * use the nearest element, or fail the launch (cudaErrorIllegalAddress). */
enum cudaSurfaceBoundaryMode QORCURT_INT_ENUM {
    cudaBoundaryModeZero = 0,
    cudaBoundaryModeClamp = 1,
    cudaBoundaryModeTrap = 2
};
typedef enum cudaSurfaceBoundaryMode cudaSurfaceBoundaryMode;

enum cudaSurfaceFormatMode QORCURT_INT_ENUM { cudaFormatModeForced = 0, cudaFormatModeAuto = 1 };
typedef enum cudaSurfaceFormatMode cudaSurfaceFormatMode;

#undef QORCURT_INT_ENUM

#endif
