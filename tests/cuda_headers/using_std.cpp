// A program that brings std::min into the global namespace and defines a
// generic max of its own there, beside the runtime's overloads.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>

using std::min;

template <class T>
T max(T a, T b)
{
    return a > b ? a : b;
}

namespace fallbacks {

int using_std_min_max()
{
    const short s = max(short{1}, short{2});
    const std::size_t z = min(std::size_t{3}, std::size_t{5});
    return static_cast<int>(z) + s + static_cast<int>(min(2.5, 1.5) + max(0.25f, 0.5f));
}

}  // namespace fallbacks
