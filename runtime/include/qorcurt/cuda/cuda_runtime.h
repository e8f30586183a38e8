// <cuda_runtime.h> of the CPU runtime: a CUDA program's usual include brings
// in the runtime API, the launch indices and the device functions, all of
// which run on CPU threads. __CUDACC__ stays undefined: this is not nvcc.
#pragma once

#include <qorcurt/runtime.hpp>
