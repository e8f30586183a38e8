// A kernel that spins for a number of the device's cycles, timed with clock64()
// and clock() in device code, while host code's clock() stays processor time.
#include <cuda_runtime.h>
#include <ctime>
#include "check.cuh"

// clock()'s interval encloses clock64()'s, so both count at least the cycles.
__global__ void spin(long long cycles, long long* spun64, long long* spun32) {
  const clock_t start = clock();
  const long long start64 = clock64();
  long long now = start64;
  while (now - start64 < cycles) now = clock64();
  spun64[threadIdx.x] = now - start64;
  spun32[threadIdx.x] = static_cast<long long>(clock() - start);
}

int main() {
  int rate_khz = 0;
  CUDA_CHECK(cudaDeviceGetAttribute(&rate_khz, cudaDevAttrClockRate, 0));
  EXPECT(rate_khz > 0);
  // Two milliseconds' worth of cycles.
  const long long cycles = 2LL * rate_khz;
  long long *d64, *d32;
  CUDA_CHECK(cudaMalloc(&d64, 2 * sizeof(long long)));
  CUDA_CHECK(cudaMalloc(&d32, 2 * sizeof(long long)));
  const clock_t host_start = clock();
  cudaEvent_t begin, end;
  CUDA_CHECK(cudaEventCreate(&begin));
  CUDA_CHECK(cudaEventCreate(&end));
  CUDA_CHECK(cudaEventRecord(begin));
  spin<<<1, 2>>>(cycles, d64, d32);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaEventRecord(end));
  CUDA_CHECK(cudaEventSynchronize(end));
  long long spun64[2], spun32[2];
  CUDA_CHECK(cudaMemcpy(spun64, d64, sizeof spun64, cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(spun32, d32, sizeof spun32, cudaMemcpyDeviceToHost));
  for (int t = 0; t < 2; ++t) {
    EXPECT(spun64[t] >= cycles);
    // clock() in device code counts the same cycles (it wraps after 2^32 on a GPU).
    EXPECT(spun32[t] >= cycles);
  }
  float ms = 0;
  CUDA_CHECK(cudaEventElapsedTime(&ms, begin, end));
  EXPECT(ms >= 0.0f);
  // Host code's clock() is still processor time, counted in CLOCKS_PER_SEC.
  EXPECT(clock() >= host_start);
  std::printf("spun %lld cycles at %d kHz in %.3f ms\n", spun64[0], rate_khz, ms);
  CUDA_CHECK(cudaEventDestroy(begin));
  CUDA_CHECK(cudaEventDestroy(end));
  CUDA_CHECK(cudaFree(d64));
  CUDA_CHECK(cudaFree(d32));
  return 0;
}
