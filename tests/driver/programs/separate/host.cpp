// Plain C++ host code that includes the runtime's header, as nvcc allows.
#include <cuda_runtime.h>

int cpp_device_count()
{
    int n = -1;
    return cudaGetDeviceCount(&n) == cudaSuccess ? n : -1;
}
