// Error texts and the per-thread last error.
#include "internal.hpp"

#include <cstdlib>

namespace {

thread_local cudaError_t last_error = cudaSuccess;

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
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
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

cudaError_t cudaGetLastError()
{
    const cudaError_t e = last_error;
    last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

namespace qorcurt::internal {

cudaError_t fail(cudaError_t error)
{
    last_error = error;
    return error;
}

long long env_setting(const char* name, long long fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

}  // namespace qorcurt::internal
