// Every way a launch configuration is commonly written.
#include <cuda_runtime.h>
#include "check.cuh"

#define LAUNCH_FILL(ptr, n, v) fill<<<((n) + 127) / 128, 128>>>(ptr, n, v)

__global__ void fill(int* out, int n, int value) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = value;
}

__global__ void fill2d(int* out, int width, int height) {
  int x = blockIdx.x * blockDim.x + threadIdx.x;
  int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < width && y < height) out[y * width + x] = y * 1000 + x;
}

__global__ void scale_with_scratch(int* out, int n) {
  extern __shared__ int scratch[];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  scratch[threadIdx.x] = i < n ? out[i] : 0;
  __syncthreads();
  if (i < n) out[i] = scratch[threadIdx.x] * 3;
}

struct Launcher {
  void (*kernel)(int*, int, int);
};

static int sum(const int* host, int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += host[i];
  return total;
}

int main() {
  const int n = 1000;
  int* d = nullptr;
  int host[n];
  CUDA_CHECK(cudaMalloc(&d, n * sizeof(int)));

  fill<<<(n + 255) / 256, 256>>>(d, n, 1);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  EXPECT(sum(host, n) == n);

  dim3 block(128);
  dim3 grid((n + block.x - 1) / block.x);
  fill<<<grid, block>>>(d, n, 2);
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  EXPECT(sum(host, n) == 2 * n);

  LAUNCH_FILL(d, n, 3);
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  EXPECT(sum(host, n) == 3 * n);

  scale_with_scratch<<<(n + 63) / 64, 64, 64 * sizeof(int)>>>(d, n);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  EXPECT(sum(host, n) == 9 * n);

  cudaStream_t stream;
  CUDA_CHECK(cudaStreamCreate(&stream));
  fill<<<8, 128, 0, stream>>>(d, n, 4);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  EXPECT(sum(host, n) == 4 * n);

  Launcher launcher{fill};
  void (*kernel)(int*, int, int) = fill;
  launcher.kernel<<<8, 128>>>(d, n, 5);
  (*kernel)<<<8, 128, 0, 0>>>(d, n / 2, 6);
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  EXPECT(sum(host, n) == 6 * (n / 2) + 5 * (n - n / 2));

  const int width = 50, height = 20;
  fill2d<<<dim3((width + 15) / 16, (height + 15) / 16),
           dim3(16, 16)>>>(d, width, height);
  CUDA_CHECK(cudaDeviceSynchronize());
  CUDA_CHECK(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  EXPECT(host[0] == 0 && host[width - 1] == width - 1 && host[width * height - 1] == 19049);

  // A configuration no device accepts is reported by the launch.
  fill<<<1, 4096>>>(d, n, 7);
  EXPECT(cudaGetLastError() == cudaErrorInvalidConfiguration);

  CUDA_CHECK(cudaStreamDestroy(stream));
  CUDA_CHECK(cudaFree(d));
  std::printf("launch forms: ok\n");
  return 0;
}
