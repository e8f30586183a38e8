// Kernel code: built by nvcc in the cuda backend and as C++ on the CPU runtime
// in the host backend (doriduz_cuda_sources in CMakeLists.txt). It calls the
// library's device functions, so in the cuda backend it device-links with the
// library's device code.
#include "kernels.hpp"

#include <doriduz/doriduz.hpp>

namespace {

__global__ void direction_lengths_kf(float* lengths, int n, int seed)
{
    for (long long i = doriduz::grid_thread_index(); i < n; i += doriduz::grid_thread_count()) {
        int s = seed + static_cast<int>(i);
        const float x = doriduz::random::lcg::dpr32_randf(&s) - 0.5f;
        const float y = doriduz::random::lcg::dpr32_randf(&s) - 0.5f;
        const float z = doriduz::random::lcg::dpr32_randf(&s) - 0.5f;
        lengths[i] = doriduz::cuvec3f_norm(doriduz::cuvec3f_normalize(doriduz::cuvec3f(x, y, z)));
    }
}

}  // namespace

int direction_lengths(float* lengths, int n, int seed)
{
    doriduz::launch(direction_lengths_kf, 64, 256, lengths, n, seed);
    cudaDeviceSynchronize();
    return doriduz::cuda_errortrap("direction_lengths_kf") == 0 ? 1 : 0;
}
