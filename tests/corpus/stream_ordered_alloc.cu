// Stream-ordered allocation: scratch buffers allocated and freed on streams
// in a loop, a pool that keeps its memory between iterations, and results
// checked on the host.
#include <cuda_runtime.h>
#include <cstdint>
#include "check.cuh"

__global__ void fill(int* data, int n, int value) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] = value + i;
}

__global__ void add_into(const int* scratch, int* sum, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) sum[i] += scratch[i];
}

int main() {
  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  int supported = 0;
  CUDA_CHECK(cudaDeviceGetAttribute(&supported, cudaDevAttrMemoryPoolsSupported, device));
  if (!supported) {
    std::printf("stream-ordered allocation is not supported\n");
    return 0;
  }

  // Keep freed memory in the pool across synchronizations.
  cudaMemPool_t pool;
  CUDA_CHECK(cudaDeviceGetDefaultMemPool(&pool, device));
  uint64_t threshold = UINT64_MAX;
  CUDA_CHECK(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold));

  const int n = 4096, threads = 256, blocks = (n + threads - 1) / threads, rounds = 8;
  cudaStream_t stream;
  CUDA_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  int* sum;
  CUDA_CHECK(cudaMallocAsync(&sum, n * sizeof(int), stream));
  CUDA_CHECK(cudaMemsetAsync(sum, 0, n * sizeof(int), stream));
  for (int r = 0; r < rounds; ++r) {
    int* scratch;
    CUDA_CHECK(cudaMallocAsync(&scratch, n * sizeof(int), stream));
    fill<<<blocks, threads, 0, stream>>>(scratch, n, r);
    add_into<<<blocks, threads, 0, stream>>>(scratch, sum, n);
    CUDA_CHECK(cudaGetLastError());
    CUDA_CHECK(cudaFreeAsync(scratch, stream));
  }
  int host[n];
  CUDA_CHECK(cudaMemcpyAsync(host, sum, sizeof host, cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  for (int i = 0; i < n; ++i) EXPECT(host[i] == rounds * i + rounds * (rounds - 1) / 2);

  uint64_t reserved = 0, used = 0;
  CUDA_CHECK(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &reserved));
  CUDA_CHECK(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used));
  EXPECT(used >= n * sizeof(int) && reserved >= used);

  // A pool of our own, made current for the device.
  cudaMemPoolProps props = {};
  props.allocType = cudaMemAllocationTypePinned;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = device;
  cudaMemPool_t own;
  CUDA_CHECK(cudaMemPoolCreate(&own, &props));
  float* values;
  CUDA_CHECK(cudaMallocFromPoolAsync(&values, 1024 * sizeof(float), own, stream));
  CUDA_CHECK(cudaMemsetAsync(values, 0, 1024 * sizeof(float), stream));
  CUDA_CHECK(cudaFreeAsync(values, stream));
  CUDA_CHECK(cudaFreeAsync(sum, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  CUDA_CHECK(cudaMemPoolTrimTo(pool, 0));
  CUDA_CHECK(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &reserved));
  EXPECT(reserved == 0);
  CUDA_CHECK(cudaMemPoolDestroy(own));
  CUDA_CHECK(cudaStreamDestroy(stream));
  std::printf("stream-ordered allocation: %d rounds\n", rounds);
  return 0;
}
