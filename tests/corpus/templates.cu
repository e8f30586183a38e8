// Kernel templates launched with explicit and with deduced template arguments.
#include <cuda_runtime.h>
#include "check.cuh"

template <typename T>
__global__ void axpy(T a, const T* x, T* y, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

template <typename T, int Factor>
__global__ void scale(T* v, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] *= Factor;
}

namespace ops {
template <typename T>
__global__ void set(T* v, T value, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = value;
}
}  // namespace ops

template <typename T>
static void check_type(const char* name) {
  const int n = 100;
  T *x, *y;
  CUDA_CHECK(cudaMalloc(&x, n * sizeof(T)));
  CUDA_CHECK(cudaMalloc(&y, n * sizeof(T)));
  ops::set<T><<<1, 128>>>(x, T(2), n);
  ops::set<<<1, 128>>>(y, T(1), n);  // deduced
  axpy<<<4, 32>>>(T(3), x, y, n);    // deduced from the arguments
  axpy<T><<<4, 32>>>(T(1), x, y, n); // explicit
  scale<T, 2><<<(n + 63) / 64, 64>>>(y, n);
  CUDA_CHECK(cudaGetLastError());
  T host[n];
  CUDA_CHECK(cudaMemcpy(host, y, sizeof host, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) EXPECT(host[i] == T(18));
  CUDA_CHECK(cudaFree(x));
  CUDA_CHECK(cudaFree(y));
  std::printf("templates with %s: ok\n", name);
}

int main() {
  check_type<float>("float");
  check_type<double>("double");
  check_type<int>("int");
  return 0;
}
