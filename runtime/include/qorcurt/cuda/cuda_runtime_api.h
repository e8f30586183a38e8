// <cuda_runtime_api.h> of the CPU runtime: the host API, which the CPU
// runtime declares together with the rest.
#pragma once

#include <qorcurt/runtime.hpp>
