// Kernels that launch kernels: each block of a parent hands its segment to a
// child grid; a recursive kernel halves its range down to a few elements; a
// tail launch on cudaStreamTailLaunch adds up what the children wrote once
// they are all done. Built with relocatable device code, as dynamic
// parallelism needs.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

constexpr int SEGMENT = 1024;
constexpr int LEAF = 64;

__global__ void square_segment(int* data, int first, int count) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) data[first + i] *= data[first + i];
}

__global__ void square_by_segments(int* data, int n, int* launch_errors) {
  if (threadIdx.x != 0) return;
  int first = blockIdx.x * SEGMENT;
  int count = min(SEGMENT, n - first);
  square_segment<<<(count + 127) / 128, 128>>>(data, first, count);
  if (cudaGetLastError() != cudaSuccess) atomicAdd(launch_errors, 1);
}

// Sums [first, first + count) into *out: a leaf adds its elements, a larger
// range launches itself on its two halves.
__global__ void range_sum(const int* data, int first, int count, unsigned long long* out) {
  if (count <= LEAF) {
    unsigned long long s = 0;
    for (int i = 0; i < count; ++i) s += data[first + i];
    atomicAdd(out, s);
    return;
  }
  int half = count / 2;
  range_sum<<<1, 1>>>(data, first, half, out);
  range_sum<<<1, 1>>>(data, first + half, count - half, out);
}

__global__ void copy_total(const unsigned long long* partial, unsigned long long* total) { *total = *partial; }

__global__ void sum_then_copy(const int* data, int n, unsigned long long* partial, unsigned long long* total) {
  range_sum<<<1, 1>>>(data, 0, n, partial);
  // Runs after this grid and everything it launched.
  copy_total<<<1, 1, 0, cudaStreamTailLaunch>>>(partial, total);
}

int main() {
  const int n = 10 * SEGMENT + 300;
  std::vector<int> host(n);
  for (int i = 0; i < n; ++i) host[i] = i % 97 - 40;

  int* data;
  int* launch_errors;
  unsigned long long *partial, *total;
  CUDA_CHECK(cudaMalloc(&data, n * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&launch_errors, sizeof(int)));
  CUDA_CHECK(cudaMalloc(&partial, sizeof(unsigned long long)));
  CUDA_CHECK(cudaMalloc(&total, sizeof(unsigned long long)));
  CUDA_CHECK(cudaMemcpy(data, host.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemset(launch_errors, 0, sizeof(int)));
  CUDA_CHECK(cudaMemset(partial, 0, sizeof(unsigned long long)));
  CUDA_CHECK(cudaMemset(total, 0, sizeof(unsigned long long)));

  square_by_segments<<<(n + SEGMENT - 1) / SEGMENT, 32>>>(data, n, launch_errors);
  CUDA_CHECK(cudaGetLastError());
  sum_then_copy<<<1, 1>>>(data, n, partial, total);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());

  int errors = -1;
  unsigned long long result = 0;
  std::vector<int> squared(n);
  CUDA_CHECK(cudaMemcpy(&errors, launch_errors, sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(&result, total, sizeof(result), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(squared.data(), data, n * sizeof(int), cudaMemcpyDeviceToHost));
  unsigned long long expected = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT(squared[i] == host[i] * host[i]);
    expected += static_cast<unsigned long long>(host[i] * host[i]);
  }
  EXPECT(errors == 0);
  EXPECT(result == expected);

  CUDA_CHECK(cudaFree(data));
  CUDA_CHECK(cudaFree(launch_errors));
  CUDA_CHECK(cudaFree(partial));
  CUDA_CHECK(cudaFree(total));
  std::printf("dynamic parallelism: %d squares, sum %llu\n", n, result);
  return 0;
}
