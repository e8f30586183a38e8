// extern __shared__ arrays in every spelling: all of them are views of the
// block's dynamic shared memory, whatever their type, scope or alignment.
#include <cstdint>

#include "check.cuh"

// At namespace scope, shared by the kernels below.
extern __shared__ float spill[];

namespace inner {
extern __shared__ __align__(16) unsigned char raw[];
}

// Each thread writes its slot, then reads its neighbour's after a barrier.
__global__ void rotate(int* out)
{
    extern __shared__ int slots[];
    slots[threadIdx.x] = static_cast<int>(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = slots[(threadIdx.x + 1) % blockDim.x];
}

template <typename T>
__global__ void sum_as(int* out)
{
    extern __shared__ T values[];
    values[threadIdx.x] = T(threadIdx.x);
    __syncthreads();
    if (threadIdx.x == 0) {
        T total = 0;
        for (unsigned int i = 0; i < blockDim.x; ++i) total += values[i];
        *out = static_cast<int>(total);
    }
}

__global__ void spellings(int* out)
{
    extern __shared__ __align__(8) unsigned char bytes[];
    extern double __shared__ doubles[];
    extern __shared__ alignas(16) float4 vectors[];
    extern __shared__ int grid[][4];
    grid[1][2] = 42;  // element 6
    __syncthreads();
    out[0] = reinterpret_cast<int*>(bytes)[6];
    out[1] = static_cast<int>(reinterpret_cast<std::uintptr_t>(doubles) % 16 == 0 &&
                              static_cast<void*>(vectors) == static_cast<void*>(bytes));
}

__global__ void through_namespace_views(int* out)
{
    spill[threadIdx.x] = 1.5f * threadIdx.x;
    __syncthreads();
    float* as_pointer = spill;
    const float4* as_vectors = (const float4*)spill;
    out[threadIdx.x] = static_cast<int>(2 * *(spill + threadIdx.x)) + static_cast<int>(as_pointer[0]) +
                       static_cast<int>(reinterpret_cast<const float*>(as_vectors)[0]) +
                       (static_cast<void*>(inner::raw) == static_cast<void*>(spill) ? 1000 : 0);
}

__global__ void namespace_view_arithmetic(int* out)
{
    const float* third = spill + 2;
    out[0] = static_cast<int>(third - spill) * 10 + static_cast<int>(spill - third);
}

// The idiom of templated kernels that view the memory through a struct.
template <typename T>
struct shared_memory {
    __device__ operator T*()
    {
        extern __shared__ int memory[];
        return reinterpret_cast<T*>(memory);
    }
};

__global__ void through_struct(int* out)
{
    double* d = shared_memory<double>();
    d[threadIdx.x] = 0.5 * threadIdx.x;
    __syncthreads();
    if (threadIdx.x == 0) *out = static_cast<int>(d[blockDim.x - 1] * 10);
}

int main()
{
    int* d = device_ints(8);
    rotate<<<1, 8, 8 * sizeof(int)>>>(d);
    for (int i = 0; i < 8; ++i) CHECK(device_int(d, i) == (i + 1) % 8);
    sum_as<double><<<1, 8, 8 * sizeof(double)>>>(d);
    CHECK(device_int(d) == 28);
    sum_as<short><<<1, 4, 4 * sizeof(short)>>>(d);
    CHECK(device_int(d) == 6);
    spellings<<<1, 1, 64>>>(d);
    CHECK(device_int(d, 0) == 42 && device_int(d, 1) == 1);
    through_namespace_views<<<1, 4, 4 * sizeof(float)>>>(d);
    for (int i = 0; i < 4; ++i) CHECK(device_int(d, i) == 3 * i + 1000);
    namespace_view_arithmetic<<<1, 1, 16>>>(d);
    CHECK(device_int(d) == 18);
    through_struct<<<1, 5, 5 * sizeof(double)>>>(d);
    CHECK(device_int(d) == 20);
    CHECK_CUDA(cudaGetLastError());
    CHECK_CUDA(cudaFree(d));
    std::puts("dynamic shared: ok");
    return 0;
}
