/* C host code: the runtime's C API. */
#include <cuda_runtime_api.h>

int c_device_count(void)
{
    int n = -1;
    return cudaGetDeviceCount(&n) == cudaSuccess ? n : -1;
}
