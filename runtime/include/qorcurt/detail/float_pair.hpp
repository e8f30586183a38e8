// Two floats, for the pair conversions of the 16-bit types until the runtime
// has its float2. Include <cuda_fp16.h> or <cuda_bf16.h>.
#pragma once

#ifndef __global__
#error "qorcurt/detail/float_pair.hpp is private: include <cuda_fp16.h> or <cuda_bf16.h>"
#endif

namespace qorcurt::detail {

struct alignas(8) float_pair {
    float x, y;
};

}  // namespace qorcurt::detail
