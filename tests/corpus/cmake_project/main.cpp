// Host code in a .cpp file: the runtime API without kernels.
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <cuda_runtime.h>

bool run_on_device(int n, std::vector<float>& y, float& norm);

int main(int argc, char** argv) {
  // atoi gives 0 for an argument that is not a number.
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  int runtime = 0;
  // The version counts 1000 per major release, so 11000 is 11.0.
  if (cudaRuntimeGetVersion(&runtime) != cudaSuccess || runtime < 11000) {
    std::fprintf(stderr, "runtime version %d\n", runtime);
    return 1;
  }
  std::vector<float> y;
  float norm = 0.0f;
  if (!run_on_device(n, y, norm)) return 1;
  for (float v : y)
    if (v != 2.5f) {
      std::fprintf(stderr, "saxpy gave %f\n", v);
      return 1;
    }
  // 2.5 squared is 6.25, so 1000 values sum to 6250; float holds such multiples of 0.25 exactly at
  // this size.
  if (norm != 6.25f * static_cast<float>(n)) {
    std::fprintf(stderr, "norm %f, expected %f\n", norm, 6.25f * n);
    return 1;
  }
  std::printf("app: ok (%d values)\n", n);
  return 0;
}
