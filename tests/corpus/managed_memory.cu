// Unified memory: one pointer used by the host and by kernels.
#include <cuda_runtime.h>
#include "check.cuh"

struct Particle {
  float position, velocity;
};

__global__ void step(Particle* p, int n, float dt) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) p[i].position += p[i].velocity * dt;
}

int main() {
  const int n = 1000;
  Particle* particles = nullptr;
  CUDA_CHECK(cudaMallocManaged(&particles, n * sizeof(Particle)));
  for (int i = 0; i < n; ++i) particles[i] = Particle{0.0f, static_cast<float>(i % 8)};
  for (int s = 0; s < 4; ++s) {
    step<<<(n + 127) / 128, 128>>>(particles, n, 0.5f);
    CUDA_CHECK(cudaDeviceSynchronize());  // before the host reads managed memory
  }
  for (int i = 0; i < n; ++i) EXPECT(particles[i].position == 2.0f * static_cast<float>(i % 8));

  int* counter = nullptr;
  CUDA_CHECK(cudaMallocManaged(&counter, sizeof(int)));
  *counter = 5;
  step<<<1, 1>>>(particles, 0, 0.0f);
  CUDA_CHECK(cudaDeviceSynchronize());
  EXPECT(*counter == 5);
  CUDA_CHECK(cudaFree(counter));
  CUDA_CHECK(cudaFree(particles));
  std::printf("managed memory: ok\n");
  return 0;
}
