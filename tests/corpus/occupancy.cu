// Picks the block size with the occupancy API, launches with it, and checks
// the occupancy calls agree with each other and with the device.
#include <cuda_runtime.h>
#include "check.cuh"

__global__ void saxpy(int n, float a, const float* x, float* y) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

__global__ void block_sums(const int* in, int* out, int n) {
  extern __shared__ int partial[];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  partial[threadIdx.x] = i < n ? in[i] : 0;
  __syncthreads();
  for (unsigned int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}

// The reduction's dynamic shared memory for a block of size threads.
static size_t shared_for_block(int size) { return size * sizeof(int); }

// A power of two at most limit, as the reduction needs.
static int power_of_two_at_most(int limit) {
  int size = 1;
  while (size * 2 <= limit) size *= 2;
  return size;
}

int main() {
  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  cudaDeviceProp prop;
  CUDA_CHECK(cudaGetDeviceProperties(&prop, device));

  int min_grid = 0, block = 0;
  CUDA_CHECK(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, saxpy, 0, 0));
  EXPECT(block > 0 && block <= prop.maxThreadsPerBlock && block % prop.warpSize == 0);
  int per_sm = 0;
  CUDA_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, saxpy, block, 0));
  EXPECT(per_sm > 0);
  EXPECT(min_grid == per_sm * prop.multiProcessorCount);
  EXPECT(per_sm * block <= prop.maxThreadsPerMultiProcessor);

  const int n = 100000;
  float* x;
  float* y;
  CUDA_CHECK(cudaMallocManaged(&x, n * sizeof(float)));
  CUDA_CHECK(cudaMallocManaged(&y, n * sizeof(float)));
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i);
    y[i] = 1.0f;
  }
  const int grid = (n + block - 1) / block;
  saxpy<<<grid, block>>>(n, 2.0f, x, y);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());
  for (int i = 0; i < n; ++i) EXPECT(y[i] == 2.0f * i + 1.0f);

  // Shared memory that grows with the block: the chosen size must still fit.
  int sum_block = 0;
  CUDA_CHECK(cudaOccupancyMaxPotentialBlockSizeVariableSMem(
      &min_grid, &sum_block, block_sums, shared_for_block, 512));
  EXPECT(sum_block > 0 && sum_block <= 512);
  sum_block = power_of_two_at_most(sum_block);
  size_t available = 0;
  CUDA_CHECK(cudaOccupancyAvailableDynamicSMemPerBlock(&available, block_sums, 1, sum_block));
  EXPECT(available >= sum_block * sizeof(int));

  int* in;
  int* out;
  const int blocks = (n + sum_block - 1) / sum_block;
  CUDA_CHECK(cudaMallocManaged(&in, n * sizeof(int)));
  CUDA_CHECK(cudaMallocManaged(&out, blocks * sizeof(int)));
  for (int i = 0; i < n; ++i) in[i] = i % 7;
  block_sums<<<blocks, sum_block, sum_block * sizeof(int)>>>(in, out, n);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());
  long long total = 0;
  for (int b = 0; b < blocks; ++b) total += out[b];
  long long expected = 0;
  for (int i = 0; i < n; ++i) expected += i % 7;
  EXPECT(total == expected);

  cudaFuncAttributes attributes;
  CUDA_CHECK(cudaFuncGetAttributes(&attributes, block_sums));
  EXPECT(attributes.maxThreadsPerBlock >= sum_block);

  CUDA_CHECK(cudaFree(x));
  CUDA_CHECK(cudaFree(y));
  CUDA_CHECK(cudaFree(in));
  CUDA_CHECK(cudaFree(out));
  std::printf("occupancy: block %d, %d blocks per multiprocessor\n", block, per_sm);
  return 0;
}
