// The checking API for tests: what the CPU runtime can tell and do that a GPU cannot.
// Settings start from environment variables read at first use:
//   QORCURT_WORKERS        CPU threads that run blocks (default: the machine's cores; 1 = serial)
//   QORCURT_STRICT         1 = host code may not touch device memory outside launches and copies
//   QORCURT_DEVICES        number of simulated devices (default 1)
//   QORCURT_DEVICE_MEMORY  bytes of memory per simulated device (default 8 GiB)
#pragma once

#include "qorcurt/runtime.hpp"

#include <cstddef>

namespace qorcurt {

// Device memory still allocated on one device: every library call must leave
// these as it found them.
std::size_t live_allocations(int device = 0);
std::size_t live_bytes(int device = 0);

// Makes the n-th next cudaMalloc (or cudaMemcpy) fail with the given code;
// n = 1 is the very next call. n = 0 cancels a pending injection.
void fail_nth_malloc(int n, cudaError_t code = cudaErrorMemoryAllocation);
void fail_nth_memcpy(int n, cudaError_t code = cudaErrorInvalidValue);

// Size of the pool that runs blocks; 1 runs every block on the launching
// thread, in order.
void set_worker_count(int workers);
int worker_count();

// In strict mode device memory is mapped inaccessible except during a launch
// or a copy, so a host dereference of a device pointer faults on the spot.
void set_strict_mode(bool strict);
bool strict_mode();

// Simulated devices; shrinking fails while a removed device has live memory.
cudaError_t set_device_count(int count);
void set_device_memory(std::size_t bytes_per_device);

// Counts launches that ran (refused ones are not counted) and keeps the
// configuration of the last one, for tests of a driver's launch choice.
struct launch_record {
    unsigned long long count;
    dim3 grid;
    dim3 block;
};
launch_record last_launch();

}  // namespace qorcurt
