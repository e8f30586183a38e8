// A program whose own header defines min, max and rsqrtf as macros before it
// includes the runtime's header; they still hold after it.
#include <cmath>
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define rsqrtf(x) (1.0f / sqrtf(x))
#include <cuda_runtime.h>

namespace fallbacks {

int min_macro_after_include()
{
#ifndef min
    return -1;
#else
    return min(3, 4) + max(-1, 0) + (rsqrtf(0.25f) == 2.0f ? 0 : 100);
#endif
}

}  // namespace fallbacks
