// Fills a device buffer and reduces it: the smallest program that needs the
// library's headers, its kernels and, in the cuda backend, its device image.
#include <doriduz/doriduz.hpp>

#include <cstdio>

int main()
{
    const int n = 1000;
    float* buffer = nullptr;
    if (cudaMalloc(&buffer, n * sizeof(float)) != cudaSuccess) {
        std::printf("no device: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 0;
    }
    doriduz::dbuff_setall(buffer, n, 0.5f, doriduz::qorcu_defnblocks, doriduz::qorcu_defnthreads);
    std::printf("sum %g\n", static_cast<double>(doriduz::dbuff_sum(buffer, n)));
    cudaFree(buffer);
    return 0;
}
