// <cuda_fp16.h> of the CPU runtime: __half and __half2 with the toolkit's
// conversions, arithmetic, comparisons and operators, computed on the CPU
// with the GPU's rounding.
#pragma once

#include <qorcurt/half.hpp>
