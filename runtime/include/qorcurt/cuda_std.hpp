// cuda::std on the CPU runtime: the freestanding subset of the standard
// library that CUDA code names through cuda::std is the host's own standard
// library here, so cuda::std is another name for std.
#pragma once

// Declares namespace std, which an alias needs to exist.
#include <cstddef>

namespace cuda {
namespace std = ::std;
}  // namespace cuda
