// The CPU runtime: the subset of the CUDA runtime API that doriduz calls,
// implemented on the host so that the library's .cu files compile as C++ and
// their kernels run on CPU threads. Names, types and numeric error codes are
// those a CUDA program expects; the behaviour is documented per call.
#pragma once

#include <cstddef>

// Execution-space qualifiers have no meaning on the CPU.
#define __host__
#define __device__
#define __global__
#define __constant__

// Numeric values are the toolkit's, so printed codes and comparisons match a GPU
// run. A fixed underlying type keeps any code a caller passes a valid value.
enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchFailure = 719,
};
using cudaError = cudaError_t;

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
};

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// Launch indices of the GPU thread that the calling CPU thread is running.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

// Last error of the calling host thread; Get clears it, Peek does not.
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

// Device memory: tracked allocations, checked copies. A new allocation is
// filled with 0xFF bytes so that reading memory nothing wrote yields NaN.
cudaError_t cudaMalloc(void** ptr, std::size_t bytes);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes);

template <typename T>
cudaError_t cudaMalloc(T** ptr, std::size_t bytes)
{
    return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}

// Kernels run to completion when launched, so there is never work to wait for.
cudaError_t cudaDeviceSynchronize();

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);

#include "qorcurt/detail/launch.hpp"

namespace qorcurt {

// Runs kernel over grid x block, as kernel<<<grid, block>>>(args...) would.
// A refused configuration runs nothing and leaves cudaErrorInvalidConfiguration;
// in strict mode a pointer argument outside device memory runs nothing and
// leaves cudaErrorIllegalAddress.
template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, Args&&... args)
{
    static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
    const detail::packed_args<Params...> packed(std::forward<Args>(args)...);
    const auto run_block = [&] {
        for (unsigned int z = 0; z < blockDim.z; ++z)
            for (unsigned int y = 0; y < blockDim.y; ++y)
                for (unsigned int x = 0; x < blockDim.x; ++x) {
                    threadIdx = uint3{x, y, z};
                    packed.call(kernel);
                }
    };
    detail::run_kernel(grid, block, packed.pointers(), detail::body_ref(run_block));
}

}  // namespace qorcurt
