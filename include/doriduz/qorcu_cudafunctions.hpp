// Reporting of GPU errors, and the scratch device memory the host drivers use.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cstddef>

namespace doriduz {

// Reads and clears the calling thread's pending GPU error. With none pending it
// prints nothing and returns 0; otherwise it prints "<tag> :<error text>" and
// returns 1. Never exits or resets the device.
int cuda_errortrap(const char* msg);

// The end of a synchronous driver: waits for the device, and when a GPU error
// is pending prints "<name> error: <error text>" and returns false.
bool cuda_driver_ok(const char* name);

// Index of the calling GPU thread in its one-dimensional grid, and the number
// of threads in the grid: the start and step of a grid-stride loop. 64 bits,
// so that stepping past the last element of a buffer of 2^31 - 1 cannot overflow.
__device__ inline long long grid_thread_index()
{
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}
__device__ inline long long grid_thread_count() { return static_cast<long long>(blockDim.x) * gridDim.x; }

// Device memory for count elements of T, released on scope exit. ok() is false
// when the allocation failed; the error stays pending for the driver's report.
template <typename T>
class device_scratch {
public:
    explicit device_scratch(std::size_t count) : ok_(cudaMalloc(&ptr_, count * sizeof(T)) == cudaSuccess) {}
    ~device_scratch() { cudaFree(ptr_); }
    device_scratch(const device_scratch&) = delete;
    device_scratch& operator=(const device_scratch&) = delete;

    bool ok() const { return ok_; }
    T* get() const { return ptr_; }

private:
    T* ptr_ = nullptr;
    bool ok_;
};

}  // namespace doriduz
