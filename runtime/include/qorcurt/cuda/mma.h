// <mma.h> of the CPU runtime: the warp matrix functions of nvcuda::wmma
// (fragments, fill_fragment, load_matrix_sync, store_matrix_sync, mma_sync)
// for the documented shapes of __half, __nv_bfloat16, tf32, 8-bit integers
// and double, computed exactly in the inputs' precision and the
// accumulator's type (see qorcurt/detail/wmma.hpp).
#pragma once

#include <qorcurt/runtime.hpp>
#include <qorcurt/detail/wmma.hpp>
