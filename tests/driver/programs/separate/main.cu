// A program of several files: a kernel and device symbols from another .cu
// file, host code from a .cpp and a .c file that use the runtime's API.
#include "../check.cuh"

extern __device__ int total;
__device__ int scaled(int v);
__global__ void bump(int v);

extern "C" int c_device_count(void);
int cpp_device_count();

__global__ void bump_twice(int v) { atomicAdd(&total, 2 * scaled(v)); }

int main()
{
    bump<<<2, 3>>>(1);
    bump_twice<<<1, 1>>>(2);
    CHECK_CUDA(cudaGetLastError());
    int host = 0;
    CHECK_CUDA(cudaMemcpyFromSymbol(&host, total, sizeof host));
    CHECK(host == 6 * 3 + 12);
    int devices = 0;
    CHECK_CUDA(cudaGetDeviceCount(&devices));
    CHECK(cpp_device_count() == devices && c_device_count() == devices);
    std::puts("separate: ok");
    return 0;
}
