/* <builtin_types.h> of the CPU runtime: the runtime API's types and the
 * vector types, for C and C++. */
#ifndef __BUILTIN_TYPES_H__
#define __BUILTIN_TYPES_H__

#include "driver_types.h"
#include "vector_types.h"

#endif
