// The usual error-check macro, and the errors a program meets and reports.
#include <cstring>
#include <cuda_runtime.h>
#include "check.cuh"

__global__ void touch(float* p) { p[threadIdx.x] = 1.0f; }

int main() {
  int count = 0;
  CUDA_CHECK(cudaGetDeviceCount(&count));
  EXPECT(count >= 1);

  // An allocation no device can hold fails and is not sticky.
  void* huge = nullptr;
  cudaError_t err = cudaMalloc(&huge, static_cast<size_t>(1) << 60);
  EXPECT(err == cudaErrorMemoryAllocation);
  EXPECT(std::strlen(cudaGetErrorString(err)) > 0);
  EXPECT(std::strcmp(cudaGetErrorName(err), "cudaErrorMemoryAllocation") == 0);
  EXPECT(cudaGetLastError() == cudaErrorMemoryAllocation);
  EXPECT(cudaGetLastError() == cudaSuccess);

  float* d = nullptr;
  CUDA_CHECK(cudaMalloc(&d, 32 * sizeof(float)));
  touch<<<1, 0>>>(d);
  err = cudaGetLastError();
  EXPECT(err == cudaErrorInvalidConfiguration);
  std::printf("refused launch reported: %s\n", cudaGetErrorString(err));

  // A copy in the wrong direction's place is an invalid value, caught by the macro's test.
  err = cudaMemcpy(d, d, 4, static_cast<cudaMemcpyKind>(42));
  EXPECT(err != cudaSuccess);
  cudaGetLastError();

  touch<<<1, 32>>>(d);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());
  CUDA_CHECK(cudaFree(d));
  std::printf("error checks: ok\n");
  return 0;
}
