// Pieces of the CPU runtime shared between its source files.
#pragma once

#include "qorcurt/runtime.hpp"

#include <cstddef>
#include <string>

namespace qorcurt::internal {

// Records error as the calling thread's last error and returns it.
cudaError_t fail(cudaError_t error);

// Integer setting from the environment, or fallback when unset or unreadable.
long long env_setting(const char* name, long long fallback);

int current_device();
int device_count();

// True when p is null, or lies inside a live allocation or at its end.
bool is_device_pointer_or_null(const void* p);

// While an access window is open, strict mode leaves device memory mapped
// readable and writable; windows nest and may overlap across threads.
class device_access_window {
public:
    device_access_window();
    ~device_access_window();
    device_access_window(const device_access_window&) = delete;
    device_access_window& operator=(const device_access_window&) = delete;
};

// Runs the threads of the worker's current block (blockIdx, blockDim and
// gridDim set); false when the block failed, which it has reported on stderr.
bool run_block(const detail::kernel_launch& launch);

// Runs threads [first, first + count) of a lockstep launch; false when they
// failed, which they have reported on stderr.
bool run_thread_range(const detail::lockstep_launch& launch, unsigned long long first, unsigned long long count);

// Strict mode of device memory; the caller holds the launch lock, so that it
// does not change during a grid.
void set_device_memory_strict(bool strict);

// The demangled name of the function at address, or the address in hex.
std::string symbol_name(const void* address);

}  // namespace qorcurt::internal
