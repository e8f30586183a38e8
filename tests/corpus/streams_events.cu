// Pinned buffers, two streams each copying in, computing and copying out
// asynchronously, an event between them and events for timing.
#include <cuda_runtime.h>
#include "check.cuh"

__global__ void square(float* v, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) v[i] = v[i] * v[i];
}

__global__ void add_into(float* dst, const float* src, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) dst[i] += src[i];
}

int main() {
  const int n = 1 << 14, chunk = n / 2;
  float *host, *device;
  CUDA_CHECK(cudaMallocHost(&host, n * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&device, n * sizeof(float)));
  for (int i = 0; i < n; ++i) host[i] = static_cast<float>(i % 100);

  cudaStream_t streams[2];
  cudaEvent_t start, stop, first_done;
  for (auto& s : streams) CUDA_CHECK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  CUDA_CHECK(cudaEventCreate(&start));
  CUDA_CHECK(cudaEventCreate(&stop));
  CUDA_CHECK(cudaEventCreateWithFlags(&first_done, cudaEventDisableTiming));

  CUDA_CHECK(cudaEventRecord(start, streams[0]));
  for (int s = 0; s < 2; ++s) {
    float* h = host + s * chunk;
    float* d = device + s * chunk;
    CUDA_CHECK(cudaMemcpyAsync(d, h, chunk * sizeof(float), cudaMemcpyHostToDevice, streams[s]));
    square<<<(chunk + 255) / 256, 256, 0, streams[s]>>>(d, chunk);
  }
  // The second stream adds the first half into the second once it is squared.
  CUDA_CHECK(cudaEventRecord(first_done, streams[0]));
  CUDA_CHECK(cudaStreamWaitEvent(streams[1], first_done, 0));
  add_into<<<(chunk + 255) / 256, 256, 0, streams[1]>>>(device + chunk, device, chunk);
  for (int s = 0; s < 2; ++s)
    CUDA_CHECK(cudaMemcpyAsync(host + s * chunk, device + s * chunk, chunk * sizeof(float),
                               cudaMemcpyDeviceToHost, streams[s]));
  CUDA_CHECK(cudaEventRecord(stop, streams[1]));
  CUDA_CHECK(cudaEventSynchronize(stop));
  for (auto& s : streams) CUDA_CHECK(cudaStreamSynchronize(s));
  EXPECT(cudaStreamQuery(streams[0]) == cudaSuccess);

  float ms = -1.0f;
  CUDA_CHECK(cudaEventElapsedTime(&ms, start, stop));
  EXPECT(ms >= 0.0f);
  for (int i = 0; i < chunk; ++i) {
    float a = static_cast<float>(i % 100), b = static_cast<float>((i + chunk) % 100);
    EXPECT(host[i] == a * a);
    EXPECT(host[i + chunk] == b * b + a * a);
  }

  CUDA_CHECK(cudaEventDestroy(start));
  CUDA_CHECK(cudaEventDestroy(stop));
  CUDA_CHECK(cudaEventDestroy(first_done));
  for (auto& s : streams) CUDA_CHECK(cudaStreamDestroy(s));
  CUDA_CHECK(cudaFree(device));
  CUDA_CHECK(cudaFreeHost(host));
  std::printf("streams and events: ok\n");
  return 0;
}
