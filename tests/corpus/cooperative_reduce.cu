// A persistent-thread reduction on a cooperative grid sized by the
// occupancy API: every block sums its grid-stride share in shared memory,
// the whole grid synchronises, thread 0 of the grid adds the blocks' sums,
// and after a second grid barrier every thread counts its elements above the
// mean that the first phase found.
#include <cooperative_groups.h>
#include <cuda_runtime.h>
#include <algorithm>
#include <vector>
#include "check.cuh"

namespace cg = cooperative_groups;

constexpr int THREADS = 128;

__global__ void sum_then_count_above_mean(const int* data, int n, long long* partial, long long* total,
                                          unsigned int* above) {
  cg::grid_group grid = cg::this_grid();
  cg::thread_block block = cg::this_thread_block();
  __shared__ long long sums[THREADS];
  __shared__ unsigned int block_above;
  long long s = 0;
  for (long long i = grid.thread_rank(); i < n; i += grid.size()) s += data[i];
  sums[threadIdx.x] = s;
  if (threadIdx.x == 0) block_above = 0;
  block.sync();
  for (int stride = THREADS / 2; stride > 0; stride /= 2) {
    if (static_cast<int>(threadIdx.x) < stride) sums[threadIdx.x] += sums[threadIdx.x + stride];
    block.sync();
  }
  if (threadIdx.x == 0) partial[blockIdx.x] = sums[0];
  grid.sync();
  if (grid.thread_rank() == 0) {
    long long t = 0;
    for (unsigned int b = 0; b < gridDim.x; ++b) t += partial[b];
    *total = t;
  }
  grid.sync();
  const long long t = *total;
  for (long long i = grid.thread_rank(); i < n; i += grid.size())
    if (static_cast<long long>(data[i]) * n > t) atomicAdd(&block_above, 1u);
  block.sync();
  if (threadIdx.x == 0) atomicAdd(above, block_above);
}

int main() {
  const int n = 5000;
  std::vector<int> host(n);
  for (int i = 0; i < n; ++i) host[i] = (i * 37) % 101 - 20;

  int device = 0, cooperative = 0, per_multiprocessor = 0;
  cudaDeviceProp prop;
  CUDA_CHECK(cudaGetDevice(&device));
  CUDA_CHECK(cudaGetDeviceProperties(&prop, device));
  CUDA_CHECK(cudaDeviceGetAttribute(&cooperative, cudaDevAttrCooperativeLaunch, device));
  EXPECT(cooperative == 1);
  CUDA_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_multiprocessor, sum_then_count_above_mean, THREADS, 0));
  const int blocks = std::min(per_multiprocessor * prop.multiProcessorCount, (n + THREADS - 1) / THREADS);
  EXPECT(blocks >= 1);

  int* data;
  long long *partial, *total;
  unsigned int* above;
  CUDA_CHECK(cudaMalloc(&data, n * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&partial, blocks * sizeof(long long)));
  CUDA_CHECK(cudaMalloc(&total, sizeof(long long)));
  CUDA_CHECK(cudaMalloc(&above, sizeof(unsigned int)));
  CUDA_CHECK(cudaMemcpy(data, host.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemset(above, 0, sizeof(unsigned int)));

  int count = n;
  void* args[] = {&data, &count, &partial, &total, &above};
  CUDA_CHECK(cudaLaunchCooperativeKernel((void*)sum_then_count_above_mean, dim3(blocks), dim3(THREADS), args));
  CUDA_CHECK(cudaDeviceSynchronize());

  long long got_total = 0;
  unsigned int got_above = 0;
  CUDA_CHECK(cudaMemcpy(&got_total, total, sizeof(long long), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(&got_above, above, sizeof(unsigned int), cudaMemcpyDeviceToHost));
  long long want_total = 0;
  for (int v : host) want_total += v;
  unsigned int want_above = 0;
  for (int v : host) want_above += static_cast<long long>(v) * n > want_total ? 1u : 0u;
  EXPECT(got_total == want_total);
  EXPECT(got_above == want_above);

  CUDA_CHECK(cudaFree(data));
  CUDA_CHECK(cudaFree(partial));
  CUDA_CHECK(cudaFree(total));
  CUDA_CHECK(cudaFree(above));
  std::printf("cooperative_reduce: ok\n");
  return 0;
}
