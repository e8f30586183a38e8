/*
 * Declares two kernels, a device function and a device variable defined elsewhere.
 */
#pragma once
#include <cuda_runtime.h>

extern __device__ float d_norm_sq;

__global__ void saxpy(int n, float a, const float* x, float* y);
__device__ void accumulate_norm(float value);
__global__ void norm_sq(const float* v, int n);
