// Declarations shared by the files of one separately compiled program.
#pragma once
#include <cuda_runtime.h>

extern __device__ int d_calls;
extern __device__ float d_weights[4];

__device__ float weighted(float x, int which);
__global__ void apply(float* v, int n);
void upload_weights(const float (&weights)[4]);
