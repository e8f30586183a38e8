// Simulated devices and the calling thread's current device.
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <atomic>
#include <mutex>

namespace {

// The environment is read once, at the first use; after that only set_device_count changes the
// number.
std::atomic<int>& simulated_devices()
{
    static std::atomic<int> count{static_cast<int>(qorcurt::internal::env_setting("QORCURT_DEVICES", 1))};
    return count;
}

// Each thread starts on device 0, and selecting a device on one thread does not move the others.
thread_local int current = 0;

// A cudaSetDevice chosen to fail.
class set_device_failure {
public:
    static set_device_failure& get()
    {
        static set_device_failure instance;
        return instance;
    }
    void arm(int n, cudaError_t code)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        injection_ = qorcurt::internal::injection{n, code};
    }
    // The injected failure of this call, or cudaSuccess.
    cudaError_t take()
    {
        // Testing the injection also advances its count, so both happen under the lock that arm()
        // takes.
        const std::lock_guard<std::mutex> lock(mutex_);
        return injection_.fires() ? injection_.code : cudaSuccess;
    }

private:
    std::mutex mutex_;
    qorcurt::internal::injection injection_;
};

}  // namespace

cudaError_t cudaGetDeviceCount(int* count)
{
    if (count == nullptr) return qorcurt::internal::fail(cudaErrorInvalidValue);
    *count = qorcurt::internal::device_count();
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device)
{
    if (device == nullptr) return qorcurt::internal::fail(cudaErrorInvalidValue);
    *device = current;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    // Asked before the device number is checked, so calls with an invalid number count towards the
    // chosen one too.
    if (const cudaError_t e = set_device_failure::get().take(); e != cudaSuccess) return qorcurt::internal::fail(e);
    if (device < 0 || device >= qorcurt::internal::device_count())
        return qorcurt::internal::fail(cudaErrorInvalidDevice);
    current = device;
    return cudaSuccess;
}

namespace qorcurt {

cudaError_t set_device_count(int count)
{
    if (count < 1) return internal::fail(cudaErrorInvalidValue);
    // Devices about to disappear must hold no allocations: going from 4 to 2 checks devices 2 and
    // 3, and one live allocation leaves the count unchanged.
    for (int d = count; d < internal::device_count(); ++d)
        if (live_allocations(d) != 0) return internal::fail(cudaErrorInvalidValue);
    simulated_devices() = count;
    if (current >= count) current = 0;
    return cudaSuccess;
}

void fail_nth_set_device(int n, cudaError_t code) { set_device_failure::get().arm(n, code); }

namespace internal {

int current_device() { return current; }

int device_count()
{
    // A setting of 0 or less still gives one device, so device 0 always exists.
    const int n = simulated_devices();
    return n < 1 ? 1 : n;
}

}  // namespace internal
}  // namespace qorcurt
