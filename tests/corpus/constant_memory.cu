// Polynomial coefficients in __constant__ memory, set from the host.
#include <cuda_runtime.h>
#include "check.cuh"

constexpr int DEGREE = 4;
__constant__ float coefficients[DEGREE + 1];
__constant__ int offset;

__global__ void evaluate(const float* x, float* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float acc = 0.0f;
  for (int k = DEGREE; k >= 0; --k) acc = acc * x[i] + coefficients[k];
  y[i] = acc + static_cast<float>(offset);
}

int main() {
  const float host_coefficients[DEGREE + 1] = {1.0f, -2.0f, 0.5f, 0.0f, 0.25f};
  const int host_offset = 10;
  CUDA_CHECK(cudaMemcpyToSymbol(coefficients, host_coefficients, sizeof host_coefficients));
  CUDA_CHECK(cudaMemcpyToSymbol(offset, &host_offset, sizeof host_offset));
  float read_back[DEGREE + 1];
  CUDA_CHECK(cudaMemcpyFromSymbol(read_back, coefficients, sizeof read_back));
  EXPECT(read_back[4] == 0.25f);

  const int n = 33;
  float x[n], y[n];
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i - 16) / 4.0f;
  float *dx, *dy;
  CUDA_CHECK(cudaMalloc(&dx, sizeof x));
  CUDA_CHECK(cudaMalloc(&dy, sizeof y));
  CUDA_CHECK(cudaMemcpy(dx, x, sizeof x, cudaMemcpyHostToDevice));
  evaluate<<<2, 32>>>(dx, dy, n);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(y, dy, sizeof y, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    float acc = 0.0f;
    for (int k = DEGREE; k >= 0; --k) acc = acc * x[i] + host_coefficients[k];
    EXPECT(y[i] == acc + 10.0f);  // quarters: every step is exact
  }
  CUDA_CHECK(cudaFree(dx));
  CUDA_CHECK(cudaFree(dy));
  std::printf("constant memory: ok\n");
  return 0;
}
