// __device__ helpers and __host__ __device__ functions shared with the host.
#include <cuda_runtime.h>
#include "check.cuh"

struct Vec2 {
  float x, y;
};

__host__ __device__ inline Vec2 rotate90(Vec2 v) { return Vec2{-v.y, v.x}; }
__host__ __device__ inline float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }

__device__ int collatz_steps(unsigned int n) {
  int steps = 0;
  while (n != 1) {
    n = (n % 2) ? 3 * n + 1 : n / 2;
    ++steps;
  }
  return steps;
}

__device__ __forceinline__ int clamp_index(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

__global__ void work(const Vec2* in, float* dots, int* steps, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  Vec2 v = in[i], w = in[clamp_index(i + 1, n)];
  dots[i] = dot(rotate90(v), w);
  steps[i] = collatz_steps(static_cast<unsigned int>(i + 1));
}

static int host_steps(unsigned int n) {
  int s = 0;
  for (; n != 1; ++s) n = (n % 2) ? 3 * n + 1 : n / 2;
  return s;
}

int main() {
  const int n = 200;
  Vec2 in[n];
  for (int i = 0; i < n; ++i) in[i] = Vec2{static_cast<float>(i % 9), static_cast<float>(i % 4)};
  Vec2* d_in;
  float* d_dots;
  int* d_steps;
  CUDA_CHECK(cudaMalloc(&d_in, sizeof in));
  CUDA_CHECK(cudaMalloc(&d_dots, n * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&d_steps, n * sizeof(int)));
  CUDA_CHECK(cudaMemcpy(d_in, in, sizeof in, cudaMemcpyHostToDevice));
  work<<<(n + 63) / 64, 64>>>(d_in, d_dots, d_steps, n);
  CUDA_CHECK(cudaGetLastError());
  float dots[n];
  int steps[n];
  CUDA_CHECK(cudaMemcpy(dots, d_dots, sizeof dots, cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(steps, d_steps, sizeof steps, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    Vec2 w = in[i + 1 < n ? i + 1 : n - 1];
    EXPECT(dots[i] == dot(rotate90(in[i]), w));
    EXPECT(steps[i] == host_steps(static_cast<unsigned int>(i + 1)));
  }
  EXPECT(steps[26] == 111);  // 27 takes 111 steps
  CUDA_CHECK(cudaFree(d_in));
  CUDA_CHECK(cudaFree(d_dots));
  CUDA_CHECK(cudaFree(d_steps));
  std::printf("device functions: ok\n");
  return 0;
}
