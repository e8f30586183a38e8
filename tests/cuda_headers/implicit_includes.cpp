// What programs use from the standard headers without including them, as
// the toolkit's runtime header brings those in.
#include <cuda_runtime.h>

namespace fallbacks {

int standard_headers()
{
    char* text = static_cast<char*>(malloc(16));
    if (text == nullptr) exit(EXIT_FAILURE);
    memset(text, 0, 16);
    snprintf(text, 16, "%d", INT_MAX);
    const bool ok =
        strlen(text) == 10 && clock() >= 0 && time(nullptr) > 0 && sqrtf(16.0f) == 4.0f && std::sqrt(4.0) == 2.0;
    free(text);
    alignas(int) unsigned char storage[sizeof(int)];
    const int* placed = new (storage) int(7);
    return ok ? *placed : -1;
}

}  // namespace fallbacks
