// What the host drivers of the library share and its users never see: the
// library's handling of CUDA errors and scratch device memory, and the sizes
// its lines and copies use. Private to src/.
#pragma once

#include "doriduz/qorcu_platform.hpp"

#include <cstddef>
#include <limits>

namespace doriduz::detail {

constexpr long bits_of(std::size_t bytes) { return static_cast<long>(bytes * 8); }

template <typename T>
std::size_t bytes_of(int n)
{
    return static_cast<std::size_t>(n) * sizeof(T);
}

// The CUDA errors of one library call. The rule: a call that reports an
// error (by its line or its result) consumes it, so nothing is left pending;
// an error the caller left pending is left alone. The runtime offers no way
// to make an error pending again, so the pending error is never read to
// learn about the call's own steps: they are judged by their results, and a
// launch by the change it makes to the pending error (a refused launch of
// the same code as one the caller left pending cannot be told from it).
// When a step fails, the runtime keeps only that newest error, so consuming
// it leaves nothing of the caller's either.
class cuda_status {
public:
    cuda_status() : pending_(cudaPeekAtLastError()) {}

    // Notes the result of a runtime call; true when it succeeded.
    bool ok(cudaError_t result)
    {
        if (result == cudaSuccess) return true;
        if (first_ == cudaSuccess) first_ = result;
        pending_ = result;
        ours_pending_ = true;
        return false;
    }

    // Notes a failure found before the runtime was asked: nothing pending.
    bool refused(cudaError_t error)
    {
        if (first_ == cudaSuccess) first_ = error;
        return false;
    }

    // Notes a launch, which tells its refusal only through the pending error.
    bool launched()
    {
        const cudaError_t now = cudaPeekAtLastError();
        return now == pending_ || ok(now);
    }

    // Waits for the device; a kernel's fault shows there on a GPU.
    bool synchronized() { return ok(cudaDeviceSynchronize()); }

    bool failed() const { return first_ != cudaSuccess; }
    cudaError_t error() const { return first_; }

    // For calls that report by their result: consumes the error of a failed
    // step; true when every step succeeded.
    bool settle()
    {
        if (!failed()) return true;
        if (ours_pending_) cudaGetLastError();
        return false;
    }

    // The end of a driver that prints: after a failed step, prints "<name>
    // error: <error text>" and consumes the error; true when every step
    // succeeded.
    bool report(const char* name);

private:
    cudaError_t first_ = cudaSuccess;
    cudaError_t pending_;
    bool ours_pending_ = false;
};

// Device memory for count elements of T, released by release() or on scope
// exit; the results of its allocation and release are noted in status. A byte size beyond size_t is
// refused as too large without asking the runtime.
template <typename T>
class device_scratch {
public:
    device_scratch(std::size_t count, cuda_status& status) : status_(status)
    {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
            status.refused(cudaErrorMemoryAllocation);
        else if (!status.ok(cudaMalloc(&ptr_, count * sizeof(T))))
            ptr_ = nullptr;
        else
            ok_ = true;
    }
    ~device_scratch() { release(); }
    device_scratch(const device_scratch&) = delete;
    device_scratch& operator=(const device_scratch&) = delete;

    bool ok() const { return ok_; }
    T* get() const { return ptr_; }

    // Frees the memory now, noting the result in status: a driver releases
    // its scratch before it reports, so that a failed free is reported too.
    void release()
    {
        if (ptr_ != nullptr) status_.ok(cudaFree(ptr_));
        ptr_ = nullptr;
        ok_ = false;
    }

private:
    cuda_status& status_;
    T* ptr_ = nullptr;
    bool ok_ = false;
};

}  // namespace doriduz::detail
