// A histogram with atomics: per-block bins in shared memory, then merged.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

constexpr int BINS = 64;

__global__ void histogram(const unsigned char* data, int n, unsigned int* bins) {
  __shared__ unsigned int local[BINS];
  for (int b = threadIdx.x; b < BINS; b += blockDim.x) local[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    atomicAdd(&local[data[i] % BINS], 1u);
  __syncthreads();
  for (int b = threadIdx.x; b < BINS; b += blockDim.x) atomicAdd(&bins[b], local[b]);
}

__global__ void count_max(const unsigned int* bins, int* largest) {
  atomicMax(largest, static_cast<int>(bins[threadIdx.x]));
}

int main() {
  const int n = 1 << 16;
  std::vector<unsigned char> data(n);
  std::vector<unsigned int> expect(BINS, 0);
  for (int i = 0; i < n; ++i) {
    data[i] = static_cast<unsigned char>((i * i + 3 * i) & 0xff);
    ++expect[data[i] % BINS];
  }
  unsigned char* d_data;
  unsigned int* d_bins;
  int* d_largest;
  CUDA_CHECK(cudaMalloc(&d_data, n));
  CUDA_CHECK(cudaMalloc(&d_bins, BINS * sizeof(unsigned int)));
  CUDA_CHECK(cudaMalloc(&d_largest, sizeof(int)));
  CUDA_CHECK(cudaMemcpy(d_data, data.data(), n, cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemset(d_bins, 0, BINS * sizeof(unsigned int)));
  CUDA_CHECK(cudaMemset(d_largest, 0, sizeof(int)));
  histogram<<<16, 128>>>(d_data, n, d_bins);
  count_max<<<1, BINS>>>(d_bins, d_largest);
  CUDA_CHECK(cudaGetLastError());

  std::vector<unsigned int> bins(BINS);
  int largest = 0;
  CUDA_CHECK(cudaMemcpy(bins.data(), d_bins, BINS * sizeof(unsigned int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(&largest, d_largest, sizeof largest, cudaMemcpyDeviceToHost));
  unsigned int most = 0;
  for (int b = 0; b < BINS; ++b) {
    EXPECT(bins[b] == expect[b]);
    if (expect[b] > most) most = expect[b];
  }
  EXPECT(largest == static_cast<int>(most));
  CUDA_CHECK(cudaFree(d_data));
  CUDA_CHECK(cudaFree(d_bins));
  CUDA_CHECK(cudaFree(d_largest));
  std::printf("histogram: ok\n");
  return 0;
}
