// Inline PTX reads of the global timer, the clocks and the lane id, as
// profiling code writes them, and warp matches grouping lanes by key.
#include <cuda_runtime.h>
#include <cstdio>
#include "check.cuh"

__device__ unsigned long long global_timer() {
  unsigned long long t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return t;
}

__device__ unsigned int lane_id() {
  unsigned int lane;
  asm("mov.u32 %0, %%laneid;" : "=r"(lane));
  return lane;
}

// Each thread: the timer before and after a 100 us sleep, its clock64
// interval over the same span, its lane and the lanes sharing its key.
__global__ void timed(unsigned long long* before, unsigned long long* after, long long* cycles,
                      unsigned int* lanes, unsigned int* groups) {
  const int i = threadIdx.x;
  long long c0;
  asm volatile("mov.u64 %0, %%clock64;" : "=l"(c0));
  before[i] = global_timer();
  __nanosleep(100000);
  after[i] = global_timer();
  long long c1;
  asm volatile("mov.u64 %0, %%clock64;" : "=l"(c1));
  cycles[i] = c1 - c0;
  lanes[i] = lane_id();
  groups[i] = __match_any_sync(0xffffffffu, i / 4 % 2);
}

int main() {
  const int n = 64;
  unsigned long long *before, *after;
  long long* cycles;
  unsigned int *lanes, *groups;
  CUDA_CHECK(cudaMallocManaged(&before, n * sizeof(unsigned long long)));
  CUDA_CHECK(cudaMallocManaged(&after, n * sizeof(unsigned long long)));
  CUDA_CHECK(cudaMallocManaged(&cycles, n * sizeof(long long)));
  CUDA_CHECK(cudaMallocManaged(&lanes, n * sizeof(unsigned int)));
  CUDA_CHECK(cudaMallocManaged(&groups, n * sizeof(unsigned int)));
  timed<<<1, n>>>(before, after, cycles, lanes, groups);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());
  int rate_khz = 0;
  CUDA_CHECK(cudaDeviceGetAttribute(&rate_khz, cudaDevAttrClockRate, 0));
  for (int i = 0; i < n; ++i) {
    // The sleep lasts about 100 us; a GPU may end it early, so only order is sure.
    EXPECT(after[i] > before[i]);
    EXPECT(cycles[i] > 0);
    EXPECT(lanes[i] == static_cast<unsigned int>(i % 32));
    EXPECT(groups[i] == (i / 4 % 2 == 0 ? 0x0f0f0f0fu : 0xf0f0f0f0u));
  }
  std::printf("ptx_timers_match: ok\n");
  CUDA_CHECK(cudaFree(before));
  CUDA_CHECK(cudaFree(after));
  CUDA_CHECK(cudaFree(cycles));
  CUDA_CHECK(cudaFree(lanes));
  CUDA_CHECK(cudaFree(groups));
  return 0;
}
