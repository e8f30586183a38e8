// Host code in a plain C++ file: it includes the library's headers, allocates
// device memory and reduces a device buffer, and calls the kernels of
// kernels.cu through their host interface.
#include "kernels.hpp"

#include <doriduz/doriduz.hpp>

#include <cstdio>

int main()
{
    std::printf("doriduz %s\n", DORIDUZ_VERSION_STRING);
    const int n = 100000;
    float* lengths = nullptr;
    if (cudaMalloc(&lengths, n * sizeof(float)) != cudaSuccess) {
        std::printf("no device: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 1;
    }
    const int launched = direction_lengths(lengths, n, 2024);
    float shortest = 0;
    float longest = 0;
    doriduz::dbuff_minmax(lengths, n, &shortest, &longest);
    std::printf("%d unit vectors, lengths %.4f .. %.4f\n", n, shortest, longest);
    cudaFree(lengths);
    return launched == 1 ? 0 : 1;
}
