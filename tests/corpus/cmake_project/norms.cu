#include "kernels.h"

__device__ float d_norm_sq;

__device__ void accumulate_norm(float value) { atomicAdd(&d_norm_sq, value * value); }

__global__ void norm_sq(const float* v, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) accumulate_norm(v[i]);
}
