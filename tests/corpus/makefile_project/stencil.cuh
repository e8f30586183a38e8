#pragma once
#include <cstdio>
#include <cuda_runtime.h>

#define CHECK(call)                                                               \
  do {                                                                            \
    cudaError_t status = call;                                                    \
    if (status != cudaSuccess) {                                                  \
      fprintf(stderr, "CUDA error %s at %s:%d\n", cudaGetErrorString(status),     \
              __FILE__, __LINE__);                                                \
      return 1;                                                                   \
    }                                                                             \
  } while (0)

constexpr int RADIUS = 2;
extern __constant__ float c_taps[2 * RADIUS + 1];
extern __device__ unsigned int d_edge_reads;

__device__ float tap(int k);
__global__ void stencil_1d(const float* in, float* out, int n);
