// extern __shared__ arrays of several types, each a view of the block's
// dynamic shared memory, sized at launch.
#include <cuda_runtime.h>
#include "check.cuh"

__global__ void reverse_floats(float* data) {
  extern __shared__ float staged[];
  int t = threadIdx.x;
  staged[t] = data[blockIdx.x * blockDim.x + t];
  __syncthreads();
  data[blockIdx.x * blockDim.x + t] = staged[blockDim.x - 1 - t];
}

__global__ void pair_sums(const int* in, int* out) {
  extern __shared__ int2 pairs[];
  int t = threadIdx.x;
  pairs[t] = make_int2(in[2 * t], in[2 * t + 1]);
  __syncthreads();
  int2 mine = pairs[(t + 1) % blockDim.x];
  out[t] = mine.x + mine.y;
}

// Bytes first, then doubles behind them in the same allocation.
__global__ void mixed_layout(double* out, int count) {
  extern __shared__ __align__(8) unsigned char raw[];
  double* values = reinterpret_cast<double*>(raw);
  unsigned char* flags = raw + count * sizeof(double);
  int t = threadIdx.x;
  values[t] = 0.5 * t;
  flags[t] = static_cast<unsigned char>(t % 2);
  __syncthreads();
  int other = count - 1 - t;
  out[t] = flags[other] ? values[other] : -values[other];
}

int main() {
  const int threads = 64, blocks = 3, n = threads * blocks;
  float host_f[n];
  for (int i = 0; i < n; ++i) host_f[i] = static_cast<float>(i);
  float* d_f;
  CUDA_CHECK(cudaMalloc(&d_f, sizeof host_f));
  CUDA_CHECK(cudaMemcpy(d_f, host_f, sizeof host_f, cudaMemcpyHostToDevice));
  reverse_floats<<<blocks, threads, threads * sizeof(float)>>>(d_f);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(host_f, d_f, sizeof host_f, cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t)
      EXPECT(host_f[b * threads + t] == static_cast<float>(b * threads + threads - 1 - t));

  int host_in[2 * threads], host_out[threads];
  for (int i = 0; i < 2 * threads; ++i) host_in[i] = i;
  int *d_in, *d_out;
  CUDA_CHECK(cudaMalloc(&d_in, sizeof host_in));
  CUDA_CHECK(cudaMalloc(&d_out, sizeof host_out));
  CUDA_CHECK(cudaMemcpy(d_in, host_in, sizeof host_in, cudaMemcpyHostToDevice));
  pair_sums<<<1, threads, threads * sizeof(int2)>>>(d_in, d_out);
  CUDA_CHECK(cudaMemcpy(host_out, d_out, sizeof host_out, cudaMemcpyDeviceToHost));
  for (int t = 0; t < threads; ++t) {
    int next = (t + 1) % threads;
    EXPECT(host_out[t] == 4 * next + 1);
  }

  double host_d[threads];
  double* d_d;
  CUDA_CHECK(cudaMalloc(&d_d, sizeof host_d));
  mixed_layout<<<1, threads, threads * (sizeof(double) + 1)>>>(d_d, threads);
  CUDA_CHECK(cudaMemcpy(host_d, d_d, sizeof host_d, cudaMemcpyDeviceToHost));
  for (int t = 0; t < threads; ++t) {
    int other = threads - 1 - t;
    EXPECT(host_d[t] == (other % 2 ? 0.5 * other : -0.5 * other));
  }

  CUDA_CHECK(cudaFree(d_f));
  CUDA_CHECK(cudaFree(d_in));
  CUDA_CHECK(cudaFree(d_out));
  CUDA_CHECK(cudaFree(d_d));
  std::printf("dynamic shared memory: ok\n");
  return 0;
}
