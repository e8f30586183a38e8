// Cooperative groups as programs use them: a histogram whose warps add
// each key's count once through labeled partitions, odd and even sums
// through a binary partition, stream compaction by a warp's exclusive scan,
// and a maximum with cg::reduce.
#include <cuda_runtime.h>
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
#include <vector>
#include "check.cuh"

namespace cg = cooperative_groups;

constexpr int BINS = 8, BLOCK = 128, WARP = 32;

__global__ void histogram(const int* keys, int n, int* bins) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  int key = i < n ? keys[i] : BINS;  // past the end: a bin of its own, not counted
  cg::coalesced_group same = cg::labeled_partition(warp, key);
  if (same.thread_rank() == 0 && key < BINS) atomicAdd(&bins[key], static_cast<int>(same.num_threads()));
}

__global__ void odd_even_sums(const int* values, long long* sums) {
  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(cg::this_thread_block());
  int v = values[blockIdx.x * blockDim.x + threadIdx.x];
  bool odd = v % 2 != 0;
  cg::coalesced_group part = cg::binary_partition(warp, odd);
  long long sum = cg::reduce(part, static_cast<long long>(v), cg::plus<long long>());
  if (part.thread_rank() == 0) atomicAdd(reinterpret_cast<unsigned long long*>(&sums[odd]), sum);
}

// Keeps the positive values, in order, one warp.
__global__ void compact(const int* in, int* out, int* kept, int* largest) {
  cg::thread_block_tile<32> warp = cg::tiled_partition<32>(cg::this_thread_block());
  int v = in[warp.thread_rank()];
  int keep = v > 0;
  int at = cg::exclusive_scan(warp, keep);
  if (keep) out[at] = v;
  int total = cg::reduce(warp, keep, cg::plus<int>());
  int most = cg::reduce(warp, v, cg::greater<int>());
  if (warp.thread_rank() == 0) {
    *kept = total;
    *largest = most;
  }
}

int main() {
  const int n = 1000, blocks = (n + BLOCK - 1) / BLOCK;
  std::vector<int> keys(n), values(blocks * BLOCK), in(WARP);
  for (int i = 0; i < n; ++i) keys[i] = (i * i + 3 * i) % BINS;
  for (int i = 0; i < blocks * BLOCK; ++i) values[i] = (i * 17) % 23;
  for (int i = 0; i < WARP; ++i) in[i] = (i * 29) % 41 - 20;

  int *d_keys, *d_bins, *d_values, *d_in, *d_out, *d_kept, *d_largest;
  long long* d_sums;
  CUDA_CHECK(cudaMalloc(&d_keys, n * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&d_bins, BINS * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&d_values, values.size() * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&d_sums, 2 * sizeof(long long)));
  CUDA_CHECK(cudaMalloc(&d_in, WARP * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&d_out, WARP * sizeof(int)));
  CUDA_CHECK(cudaMalloc(&d_kept, sizeof(int)));
  CUDA_CHECK(cudaMalloc(&d_largest, sizeof(int)));
  CUDA_CHECK(cudaMemcpy(d_keys, keys.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_values, values.data(), values.size() * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_in, in.data(), WARP * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemset(d_bins, 0, BINS * sizeof(int)));
  CUDA_CHECK(cudaMemset(d_sums, 0, 2 * sizeof(long long)));

  histogram<<<blocks, BLOCK>>>(d_keys, n, d_bins);
  odd_even_sums<<<blocks, BLOCK>>>(d_values, d_sums);
  compact<<<1, WARP>>>(d_in, d_out, d_kept, d_largest);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());

  std::vector<int> bins(BINS), out(WARP);
  long long sums[2];
  int kept, largest;
  CUDA_CHECK(cudaMemcpy(bins.data(), d_bins, BINS * sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(sums, d_sums, sizeof sums, cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(out.data(), d_out, WARP * sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(&kept, d_kept, sizeof kept, cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(&largest, d_largest, sizeof largest, cudaMemcpyDeviceToHost));

  std::vector<int> expect_bins(BINS, 0);
  for (int k : keys) ++expect_bins[k];
  for (int b = 0; b < BINS; ++b) EXPECT(bins[b] == expect_bins[b]);
  long long expect_sums[2] = {0, 0};
  for (int v : values) expect_sums[v % 2] += v;
  EXPECT(sums[0] == expect_sums[0] && sums[1] == expect_sums[1]);
  int at = 0, most = in[0];
  for (int v : in) {
    if (v > 0) EXPECT(out[at++] == v);
    most = v > most ? v : most;
  }
  EXPECT(kept == at);
  EXPECT(largest == most);

  for (void* p : {static_cast<void*>(d_keys), static_cast<void*>(d_bins), static_cast<void*>(d_values),
                  static_cast<void*>(d_sums), static_cast<void*>(d_in), static_cast<void*>(d_out),
                  static_cast<void*>(d_kept), static_cast<void*>(d_largest)})
    CUDA_CHECK(cudaFree(p));
  std::printf("cg_partitions: ok\n");
  return 0;
}
