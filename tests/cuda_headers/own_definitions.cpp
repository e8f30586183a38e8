// A program with host fallbacks of device functions of its own, written for
// compilers without them, beside the runtime's: its calls choose its own.
#include <cuda_runtime.h>

namespace {
int own_calls = 0;
}  // namespace

inline float rsqrtf(float x)
{
    ++own_calls;
    return 1.0f / sqrtf(x);
}

__host__ __device__ inline int min(int a, int b)
{
    ++own_calls;
    return a < b ? a : b;
}

static inline float max(float a, float b)
{
    ++own_calls;
    return a > b ? a : b;
}

inline unsigned int umin(unsigned int a, unsigned int b)
{
    ++own_calls;
    return a < b ? a : b;
}

namespace fallbacks {

int own_definitions_called()
{
    own_calls = 0;
    const float r = rsqrtf(4.0f) + max(1.0f, 2.0f);
    const int m = min(3, 4) + static_cast<int>(umin(5u, 6u));
    return r == 2.5f && m == 8 ? own_calls : -1;
}

}  // namespace fallbacks
