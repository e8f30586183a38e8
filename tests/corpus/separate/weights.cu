// The device symbols and the device function, defined once, used from another file.
#include "../check.cuh"
#include "grid.cuh"

__device__ int d_calls = 0;
__device__ float d_weights[4];

__device__ float weighted(float x, int which) {
  atomicAdd(&d_calls, 1);
  return d_weights[which % 4] * x;
}

void upload_weights(const float (&weights)[4]) {
  CUDA_CHECK(cudaMemcpyToSymbol(d_weights, weights, sizeof weights));
}
