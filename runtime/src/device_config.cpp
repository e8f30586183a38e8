// Device settings that change nothing on a CPU, with a GPU's checks: the shared
// memory bank size, fixed at four bytes on every device since 5.0 (setting it
// does nothing, as documented), and the persisting lines of the L2 cache (a
// CPU keeps none, so a reset has nothing to do).
#include "internal.hpp"

using qorcurt::internal::fail;

namespace {

bool valid_config(cudaSharedMemConfig config)
{
    return config == cudaSharedMemBankSizeDefault || config == cudaSharedMemBankSizeFourByte ||
           config == cudaSharedMemBankSizeEightByte;
}

}  // namespace

cudaError_t cudaDeviceSetSharedMemConfig(cudaSharedMemConfig config)
{
    return valid_config(config) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceGetSharedMemConfig(cudaSharedMemConfig* config)
{
    if (config == nullptr) return fail(cudaErrorInvalidValue);
    *config = cudaSharedMemBankSizeFourByte;
    return cudaSuccess;
}

cudaError_t cudaFuncSetSharedMemConfig(const void* func, cudaSharedMemConfig config)
{
    if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    return valid_config(config) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaCtxResetPersistingL2Cache() { return cudaSuccess; }
