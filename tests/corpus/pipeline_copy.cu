// Staged copies into shared memory as programs write them: a block-wide
// two-stage cuda::pipeline over the tiles of a vector, cg::memcpy_async with
// cg::wait, a cuda::barrier that completes copies and a phase at a time,
// and the per-thread primitives of cuda_pipeline.h.
#include <cuda_runtime.h>
#include <cooperative_groups.h>
#include <cooperative_groups/memcpy_async.h>
#include <cuda/barrier>
#include <cuda/pipeline>
#include <cuda_pipeline.h>
#include <vector>
#include "check.cuh"

// Barriers and pipeline states in shared memory have constructors.
#pragma nv_diag_suppress static_var_with_dynamic_init

namespace cg = cooperative_groups;

constexpr int TILE = 256, THREADS = 128, STAGES = 2;

// out[i] = 2 * in[i], each tile staged through shared memory.
__global__ void doubled(const float* in, float* out, int tiles) {
  alignas(16) __shared__ float stage[STAGES][TILE];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, STAGES> state;
  cg::thread_block block = cg::this_thread_block();
  auto pipe = cuda::make_pipeline(block, &state);
  int first = blockIdx.x * tiles;
  for (int s = 0; s < STAGES && s < tiles; ++s) {
    pipe.producer_acquire();
    cuda::memcpy_async(block, stage[s], in + (first + s) * TILE, cuda::aligned_size_t<16>(sizeof stage[s]), pipe);
    pipe.producer_commit();
  }
  for (int t = 0; t < tiles; ++t) {
    pipe.consumer_wait();
    for (int i = block.thread_rank(); i < TILE; i += block.size())
      out[(first + t) * TILE + i] = 2.0f * stage[t % STAGES][(i + 1) % TILE];
    pipe.consumer_release();
    if (t + STAGES < tiles) {
      pipe.producer_acquire();
      cuda::memcpy_async(block, stage[t % STAGES], in + (first + t + STAGES) * TILE, sizeof stage[0], pipe);
      pipe.producer_commit();
    }
  }
}

// Each thread sums a column of the tile that the block copied together.
__global__ void column_sums(const float* in, float* out) {
  alignas(16) __shared__ float tile[TILE];
  __shared__ cuda::barrier<cuda::thread_scope_block> bar;
  cg::thread_block block = cg::this_thread_block();
  if (block.thread_rank() == 0) init(&bar, block.size());
  block.sync();
  cg::memcpy_async(block, tile, in + blockIdx.x * TILE, sizeof tile);
  cg::wait(block);
  float sum = tile[block.thread_rank()] + tile[block.thread_rank() + THREADS];
  block.sync();  // every thread has read the tile before it is refilled
  cuda::memcpy_async(block, tile, in + (blockIdx.x + 1) * TILE, sizeof tile, bar);
  bar.arrive_and_wait();
  sum += tile[block.thread_rank()] + tile[block.thread_rank() + THREADS];
  out[blockIdx.x * THREADS + block.thread_rank()] = sum;
}

__global__ void staged_copy(const float4* in, float4* out) {
  __shared__ float4 stage[THREADS];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  __pipeline_memcpy_async(&stage[threadIdx.x], &in[i], sizeof(float4));
  __pipeline_commit();
  __pipeline_wait_prior(0);
  out[i] = stage[threadIdx.x];
}

int main() {
  const int blocks = 3, tiles = 5, n = blocks * tiles * TILE;
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i % 1000) * 0.5f;
  float *d_in, *d_out, *d_sums;
  CUDA_CHECK(cudaMalloc(&d_in, n * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&d_out, n * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&d_sums, blocks * THREADS * sizeof(float)));
  CUDA_CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(float), cudaMemcpyHostToDevice));

  doubled<<<blocks, THREADS>>>(d_in, d_out, tiles);
  CUDA_CHECK(cudaGetLastError());
  std::vector<float> out(n);
  CUDA_CHECK(cudaMemcpy(out.data(), d_out, n * sizeof(float), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) EXPECT(out[i] == 2.0f * in[i / TILE * TILE + (i + 1) % TILE]);

  column_sums<<<blocks, THREADS>>>(d_in, d_sums);
  CUDA_CHECK(cudaGetLastError());
  std::vector<float> sums(blocks * THREADS);
  CUDA_CHECK(cudaMemcpy(sums.data(), d_sums, sums.size() * sizeof(float), cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < THREADS; ++t) {
      const float* a = &in[b * TILE];
      const float* c = &in[(b + 1) * TILE];
      EXPECT(sums[b * THREADS + t] == ((a[t] + a[t + THREADS]) + c[t]) + c[t + THREADS]);
    }

  staged_copy<<<n / 4 / THREADS, THREADS>>>(reinterpret_cast<const float4*>(d_in), reinterpret_cast<float4*>(d_out));
  CUDA_CHECK(cudaDeviceSynchronize());
  CUDA_CHECK(cudaMemcpy(out.data(), d_out, n * sizeof(float), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n / 4 / THREADS * THREADS * 4; ++i) EXPECT(out[i] == in[i]);

  CUDA_CHECK(cudaFree(d_in));
  CUDA_CHECK(cudaFree(d_out));
  CUDA_CHECK(cudaFree(d_sums));
  std::printf("pipeline_copy: ok\n");
  return 0;
}
