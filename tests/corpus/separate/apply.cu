// The kernel: calls a device function of another translation unit.
#include "grid.cuh"

__global__ void apply(float* v, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = weighted(v[i], i);
}
