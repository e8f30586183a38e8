// The library's platform header under the driver: it knows the CPU runtime
// is at work, and its launch helper takes dim3 grids and blocks.
#include <doriduz/qorcu_platform.hpp>

#include "check.cuh"

static_assert(QORCU_NVCC == 0 && QORCU_BACKEND_HOST == 1 && QORCU_DEVICE_CODE == 0, "the CPU runtime's build");

__global__ void mark(int* out)
{
    atomicAdd(out, static_cast<int>(blockIdx.y * 100 + threadIdx.y * 10 + 1));
}

int main()
{
    int* d = device_ints(1);
    doriduz::launch(mark, dim3(1, 2), dim3(1, 3), d);  // y: blocks 0,1; threads 0..2
    CHECK_CUDA(cudaGetLastError());
    CHECK(device_int(d) == 2 * 3 * 1 + 3 * 100 + 2 * 30);
    doriduz::launch(mark, 2, 4, std::size_t{0}, nullptr, d);
    CHECK(device_int(d) == 366 + 8);
    CHECK_CUDA(cudaFree(d));
    std::puts("platform: ok");
    return 0;
}
