// What the host drivers of the library share and its users never see: the
// end-of-driver error check and scratch device memory. Private to src/.
#pragma once

#include "doriduz/qorcu_platform.hpp"

#include <cstddef>

namespace doriduz::detail {

// The end of a synchronous driver: waits for the device, and when a GPU error
// is pending prints "<name> error: <error text>" and returns false.
bool cuda_driver_ok(const char* name);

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

}  // namespace doriduz::detail
