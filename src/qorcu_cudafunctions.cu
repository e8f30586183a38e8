#include "doriduz/qorcu_cudafunctions.hpp"
#include "driver_support.hpp"

#include <cstdio>

namespace doriduz {

int cuda_errortrap(const char* msg)
{
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) return 0;
    std::printf("%s :%s\n", msg, cudaGetErrorString(err));
    return 1;
}

}  // namespace doriduz

namespace doriduz::detail {

bool cuda_status::report(const char* name)
{
    if (!failed()) return true;
    std::printf("%s error: %s\n", name, cudaGetErrorString(first_));
    return settle();
}

}  // namespace doriduz::detail
