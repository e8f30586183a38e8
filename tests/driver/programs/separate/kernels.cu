// Device code that another file's kernels use: relocatable device code.
__device__ int total = 0;

__device__ int scaled(int v) { return 3 * v; }

__global__ void bump(int v) { atomicAdd(&total, scaled(v)); }
