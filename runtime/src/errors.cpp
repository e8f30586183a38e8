// Error texts, the per-thread last error and the sticky errors of devices.
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

thread_local cudaError_t last_error = cudaSuccess;
std::atomic<unsigned long long> errors{0};

// Devices left unusable by a kernel, with the error each returns from now on.
class sticky_errors {
public:
    static sticky_errors& get()
    {
        static auto* instance = new sticky_errors;  // kernels may still fail during exit
        return *instance;
    }

    cudaError_t of(int device)
    {
        if ((qorcurt::internal::sticky_devices.load(std::memory_order_acquire) & bit(device)) == 0) return cudaSuccess;
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = errors_.find(device);
        return it == errors_.end() ? cudaSuccess : it->second;
    }

    void set(int device, cudaError_t error)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace(device, error);
        qorcurt::internal::sticky_devices.fetch_or(bit(device), std::memory_order_release);
    }

    void clear(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        errors_.erase(device);
        for (const auto& entry : errors_)
            if (bit(entry.first) == bit(device)) return;
        qorcurt::internal::sticky_devices.fetch_and(~bit(device), std::memory_order_release);
    }

private:
    static std::uint64_t bit(int device) { return std::uint64_t{1} << (static_cast<unsigned int>(device) % 64); }

    std::mutex mutex_;
    std::map<int, cudaError_t> errors_;
};

struct error_text {
    cudaError_t code;
    const char* name;
    const char* text;
};

constexpr error_text error_texts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorUnsupportedLimit, "cudaErrorUnsupportedLimit", "limit is not supported on this architecture"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorPeerAccessAlreadyEnabled, "cudaErrorPeerAccessAlreadyEnabled", "peer access is already enabled"},
    {cudaErrorPeerAccessNotEnabled, "cudaErrorPeerAccessNotEnabled", "peer access has not been enabled"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
};

const error_text* find_text(cudaError_t error)
{
    for (const error_text& e : error_texts)
        if (e.code == error) return &e;
    return nullptr;
}

}  // namespace

const char* cudaGetErrorString(cudaError_t error)
{
    const error_text* e = find_text(error);
    return e ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error)
{
    const error_text* e = find_text(error);
    return e ? e->name : "cudaErrorUnknown";
}

// A sticky error is never cleared, as on a GPU.
cudaError_t cudaGetLastError()
{
    const cudaError_t sticky = qorcurt::sticky_error(qorcurt::internal::current_device());
    const cudaError_t e = last_error;
    last_error = cudaSuccess;
    return sticky != cudaSuccess ? sticky : e;
}

cudaError_t cudaPeekAtLastError()
{
    const cudaError_t sticky = qorcurt::sticky_error(qorcurt::internal::current_device());
    return sticky != cudaSuccess ? sticky : last_error;
}

namespace qorcurt {

cudaError_t sticky_error(int device) { return sticky_errors::get().of(device); }

}  // namespace qorcurt

namespace qorcurt::internal {

std::atomic<std::uint64_t> sticky_devices{0};

cudaError_t fail(cudaError_t error)
{
    last_error = error;
    ++errors;
    return error;
}

unsigned long long errors_returned() { return errors.load(); }

void set_sticky_error(int device, cudaError_t error) { sticky_errors::get().set(device, error); }
void clear_sticky_error(int device) { sticky_errors::get().clear(device); }

long long env_setting(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

}  // namespace qorcurt::internal
