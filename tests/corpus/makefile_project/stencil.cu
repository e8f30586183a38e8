#include "stencil.cuh"

// Each block stages its span plus a halo of RADIUS on either side.
__global__ void stencil_1d(const float* in, float* out, int n) {
  extern __shared__ float span[];
  int g = blockIdx.x * blockDim.x + threadIdx.x;
  int l = threadIdx.x + RADIUS;
  span[l] = g < n ? in[g] : 0.0f;
  if (threadIdx.x < RADIUS) {
    int left = g - RADIUS, right = g + blockDim.x;
    span[l - RADIUS] = left >= 0 ? in[left] : 0.0f;
    span[l + blockDim.x] = right < n ? in[right] : 0.0f;
    if (left < 0 || right >= n) atomicAdd(&d_edge_reads, 1u);
  }
  __syncthreads();
  if (g >= n) return;
  float acc = 0.0f;
  for (int k = -RADIUS; k <= RADIUS; ++k) acc += tap(k) * span[l + k];
  out[g] = acc;
}
