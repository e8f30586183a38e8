#include <cstdio>
#include <vector>
#include "kernels.h"

#define CUDA_CHECK(x)                                                                   \
  do {                                                                                  \
    cudaError_t e = (x);                                                                \
    if (e != cudaSuccess) {                                                             \
      std::fprintf(stderr, "%s: %s\n", #x, cudaGetErrorString(e));                      \
      return false;                                                                     \
    }                                                                                   \
  } while (0)

// Runs y = 2x + y and the squared norm of y on the device.
bool run_on_device(int n, std::vector<float>& y, float& norm) {
  std::vector<float> x(n, 1.0f);
  y.assign(n, 0.5f);
  float *dx, *dy;
  CUDA_CHECK(cudaMalloc(&dx, n * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&dy, n * sizeof(float)));
  CUDA_CHECK(cudaMemcpy(dx, x.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(dy, y.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  saxpy<<<8, 128>>>(n, 2.0f, dx, dy);
  const float zero = 0.0f;
  CUDA_CHECK(cudaMemcpyToSymbol(d_norm_sq, &zero, sizeof zero));
  norm_sq<<<(n + 255) / 256, 256>>>(dy, n);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(y.data(), dy, n * sizeof(float), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpyFromSymbol(&norm, d_norm_sq, sizeof norm));
  CUDA_CHECK(cudaFree(dx));
  CUDA_CHECK(cudaFree(dy));
  return true;
}
