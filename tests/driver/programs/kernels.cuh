// Kernels in an included header, launched from the including file.
#pragma once

namespace lib {

template <typename T, int N>
__global__ void add_n(T* out)
{
    atomicAdd(out, T(N));
}

__global__ void count(int* out) { atomicAdd(out, 1); }

}  // namespace lib

// A launch in a header, inside an inline function.
inline void header_launch(int* out) { lib::count<<<2, 3>>>(out); }
