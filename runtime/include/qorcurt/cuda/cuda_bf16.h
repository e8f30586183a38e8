// <cuda_bf16.h> of the CPU runtime: __nv_bfloat16 and __nv_bfloat162 with the
// toolkit's conversions, arithmetic, comparisons and operators, computed on
// the CPU with the GPU's rounding.
#pragma once

#include <qorcurt/bfloat16.hpp>
