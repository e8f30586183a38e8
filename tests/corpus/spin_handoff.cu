// Threads of one block hand values to each other through shared memory with
// no barrier between them, each spinning on a volatile flag until the other
// has written: valid under independent thread scheduling (Volta and later).
// Thread 0 produces into a one-slot mailbox that thread 32, of another warp,
// empties; within warp 1, lane 0 waits for what lane 5 publishes.
#include <cuda_runtime.h>
#include "check.cuh"

constexpr int items = 100;
constexpr int threads = 64;

__device__ void wait_while_equal(volatile int* flag, int value) {
  while (*flag == value) {
  }
}

__global__ void handoff(const int* in, int* out) {
  __shared__ volatile int full;
  __shared__ volatile int slot;
  __shared__ volatile int lane_flag;
  __shared__ volatile int lane_value;
  const int* mine = in + blockIdx.x * items;
  int* result = out + blockIdx.x * (items + 2);
  if (threadIdx.x == 0) full = 0;
  if (threadIdx.x == 32) lane_flag = 0;
  __syncthreads();
  if (threadIdx.x == 0) {
    for (int i = 0; i < items; ++i) {
      wait_while_equal(&full, 1);
      slot = mine[i] * 3;
      __threadfence_block();
      full = 1;
    }
  } else if (threadIdx.x == 32) {
    int sum = 0;
    for (int i = 0; i < items; ++i) {
      do {
      } while (full == 0);
      const int v = slot;
      __threadfence_block();
      full = 0;
      result[i] = v;
      sum += v;
    }
    // Lane 0 of warp 1 now waits for lane 5 of the same warp.
    while (lane_flag == 0) {
    }
    result[items] = sum;
    result[items + 1] = lane_value;
  } else if (threadIdx.x == 37) {
    lane_value = 1000 + static_cast<int>(blockIdx.x);
    __threadfence_block();
    lane_flag = 1;
  }
}

int main() {
  constexpr int blocks = 3;
  int host_in[blocks * items];
  for (int i = 0; i < blocks * items; ++i) host_in[i] = i * 7 - 50;
  int *in, *out;
  CUDA_CHECK(cudaMalloc(&in, sizeof host_in));
  CUDA_CHECK(cudaMalloc(&out, blocks * (items + 2) * sizeof(int)));
  CUDA_CHECK(cudaMemcpy(in, host_in, sizeof host_in, cudaMemcpyHostToDevice));
  handoff<<<blocks, threads>>>(in, out);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());
  int host_out[blocks * (items + 2)];
  CUDA_CHECK(cudaMemcpy(host_out, out, sizeof host_out, cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b) {
    int sum = 0;
    for (int i = 0; i < items; ++i) {
      EXPECT(host_out[b * (items + 2) + i] == host_in[b * items + i] * 3);
      sum += host_in[b * items + i] * 3;
    }
    EXPECT(host_out[b * (items + 2) + items] == sum);
    EXPECT(host_out[b * (items + 2) + items + 1] == 1000 + b);
  }
  std::printf("handed over %d values in each of %d blocks\n", items, blocks);
  CUDA_CHECK(cudaFree(in));
  CUDA_CHECK(cudaFree(out));
  return 0;
}
