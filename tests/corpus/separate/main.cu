// Separate compilation: extern __device__ symbols and a device function
// resolved across files by the device link.
#include <cuda_runtime.h>
#include "../check.cuh"
#include "grid.cuh"

int main() {
  const float weights[4] = {1.0f, 2.0f, 4.0f, 8.0f};
  upload_weights(weights);
  const int n = 77;
  float host[n];
  for (int i = 0; i < n; ++i) host[i] = static_cast<float>(i);
  float* d;
  CUDA_CHECK(cudaMalloc(&d, sizeof host));
  CUDA_CHECK(cudaMemcpy(d, host, sizeof host, cudaMemcpyHostToDevice));
  apply<<<3, 32>>>(d, n);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) EXPECT(host[i] == weights[i % 4] * static_cast<float>(i));
  int calls = 0;
  CUDA_CHECK(cudaMemcpyFromSymbol(&calls, d_calls, sizeof calls));
  EXPECT(calls == n);
  CUDA_CHECK(cudaFree(d));
  std::printf("separate compilation: ok\n");
  return 0;
}
