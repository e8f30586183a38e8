// The checks of the driver's test programs: a failed one names its line and
// makes the program exit with status 1.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK_CUDA(call)                                                                              \
    do {                                                                                              \
        const cudaError_t check_error = (call);                                                       \
        if (check_error != cudaSuccess) {                                                             \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, cudaGetErrorString(check_error)); \
            std::exit(1);                                                                             \
        }                                                                                             \
    } while (0)

#define CHECK(condition)                                                      \
    do {                                                                      \
        if (!(condition)) {                                                   \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::exit(1);                                                     \
        }                                                                     \
    } while (0)

// Device memory of n ints, all value.
inline int* device_ints(int n, int value = 0)
{
    int* d = nullptr;
    CHECK_CUDA(cudaMalloc(&d, n * sizeof(int)));
    int* h = new int[n];
    for (int i = 0; i < n; ++i) h[i] = value;
    CHECK_CUDA(cudaMemcpy(d, h, n * sizeof(int), cudaMemcpyHostToDevice));
    delete[] h;
    return d;
}

inline int device_int(const int* d, int i = 0)
{
    int v = 0;
    CHECK_CUDA(cudaMemcpy(&v, d + i, sizeof v, cudaMemcpyDeviceToHost));
    return v;
}
