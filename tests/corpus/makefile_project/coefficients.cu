#include "stencil.cuh"

__constant__ float c_taps[2 * RADIUS + 1];
__device__ unsigned int d_edge_reads;

__device__ float tap(int k) { return c_taps[k + RADIUS]; }
