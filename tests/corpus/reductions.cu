// Two sums of the same data: a shared-memory tree per block, and warp
// shuffles with one partial per warp, each finished with an atomic.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

constexpr int BLOCK = 256;

__global__ void sum_shared(const int* in, int n, unsigned long long* total) {
  __shared__ int partial[BLOCK];
  int t = threadIdx.x;
  int value = 0;
  for (int i = blockIdx.x * blockDim.x + t; i < n; i += gridDim.x * blockDim.x) value += in[i];
  partial[t] = value;
  __syncthreads();
  for (int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) atomicAdd(total, static_cast<unsigned long long>(partial[0]));
}

__device__ int warp_sum(int value) {
  for (int offset = warpSize / 2; offset > 0; offset /= 2)
    value += __shfl_down_sync(0xffffffffu, value, offset);
  return value;
}

__global__ void sum_warps(const int* in, int n, unsigned long long* total) {
  __shared__ int per_warp[BLOCK / 32];
  int value = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    value += in[i];
  value = warp_sum(value);
  int lane = threadIdx.x % warpSize, warp = threadIdx.x / warpSize;
  if (lane == 0) per_warp[warp] = value;
  __syncthreads();
  if (warp == 0) {
    value = lane < static_cast<int>(blockDim.x) / warpSize ? per_warp[lane] : 0;
    value = warp_sum(value);
    if (lane == 0) atomicAdd(total, static_cast<unsigned long long>(value));
  }
}

int main() {
  const int n = 100003;
  std::vector<int> host(n);
  unsigned long long expect = 0;
  for (int i = 0; i < n; ++i) {
    host[i] = (i * 37) % 101;
    expect += host[i];
  }
  int* d_in;
  unsigned long long* d_total;
  CUDA_CHECK(cudaMalloc(&d_in, n * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&d_total, sizeof(unsigned long long)));
  CUDA_CHECK(cudaMemcpy(d_in, host.data(), n * sizeof(int), cudaMemcpyHostToDevice));

  unsigned long long total = 0;
  CUDA_CHECK(cudaMemset(d_total, 0, sizeof total));
  sum_shared<<<32, BLOCK>>>(d_in, n, d_total);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(&total, d_total, sizeof total, cudaMemcpyDeviceToHost));
  EXPECT(total == expect);

  CUDA_CHECK(cudaMemset(d_total, 0, sizeof total));
  sum_warps<<<24, BLOCK>>>(d_in, n, d_total);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(&total, d_total, sizeof total, cudaMemcpyDeviceToHost));
  EXPECT(total == expect);

  CUDA_CHECK(cudaFree(d_in));
  CUDA_CHECK(cudaFree(d_total));
  std::printf("reductions: ok (%llu)\n", total);
  return 0;
}
