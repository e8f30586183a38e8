// The checking API for tests: what the CPU runtime can tell and do that a GPU cannot.
// Settings start from environment variables read at first use:
//   QORCURT_WORKERS        CPU threads that run blocks (default: the CPUs of the affinity mask; 1 = serial)
//   QORCURT_STRICT         1 = host code may not touch device memory outside launches and copies
//   QORCURT_DEVICES        number of simulated devices (default 1)
//   QORCURT_DEVICE_MEMORY  bytes of memory per simulated device (default 8 GiB)
//   QORCURT_QUARANTINE     bytes of freed device memory kept inaccessible before
//                          reuse, to catch uses after free (default 1 GiB; 0 = none)
//   QORCURT_CHECK          1 = report live device allocations and errors at exit
//   QORCURT_DEFER          1 = work on created streams runs only when something waits for it
//   QORCURT_COMPUTE_CAPABILITY  MAJOR.MINOR the devices report (default 8.0), with
//                          the figures of a GPU of that capability
//   QORCURT_LAUNCH_TIMEOUT seconds (a fraction allowed) a CPU thread may spend in kernel code
//                          without progress before its launch ends with
//                          cudaErrorLaunchTimeout (default 60; 0 = never)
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
// The compute capability every simulated device reports, one of a GPU's
// (5.0 to 12.0); cudaErrorInvalidValue for any other.
cudaError_t set_compute_capability(int major, int minor);

// Counts launches that ran (refused ones are not counted) and keeps the
// configuration of the last one, for tests of a driver's launch choice.
struct launch_record {
    unsigned long long count;
    dim3 grid;
    dim3 block;
};
launch_record last_launch();

// The error every call on device returns since a kernel on it failed (an
// illegal address, a device assert, a launch failure), until cudaDeviceReset;
// cudaSuccess while it is usable.
cudaError_t sticky_error(int device = 0);

// At exit, prints the device allocations still live (size, device, where
// they were allocated) and the number of errors returned, on stderr.
void set_exit_report(bool on);

// --- Host API checks ---

// Makes the n-th next call of its kind fail with the given code, as
// fail_nth_malloc does; n = 0 cancels. A launch counts whether or not it
// would have been refused; a failed cudaFree frees nothing.
void fail_nth_launch(int n, cudaError_t code = cudaErrorLaunchFailure);
void fail_nth_free(int n, cudaError_t code = cudaErrorInvalidValue);
void fail_nth_memset(int n, cudaError_t code = cudaErrorInvalidValue);
void fail_nth_set_device(int n, cudaError_t code = cudaErrorInvalidDevice);
void fail_nth_device_synchronize(int n, cudaError_t code = cudaErrorLaunchFailure);

// Deferred mode: work on created streams waits in its stream's queue until a
// synchronize, a blocking call on the legacy default stream (for blocking
// streams), an event or stream wait, or a second query of it. Turning the
// mode off runs what waits.
void set_deferred_mode(bool deferred);
bool deferred_mode();

// Pinned host allocations and host registrations made on device and still
// live: every library call must leave these as it found them too.
std::size_t live_host_allocations(int device = 0);

// The launch timeout: a launch whose kernel code makes no progress (no
// thread finishes, no barrier or warp operation completes) for this many
// seconds ends with cudaErrorLaunchTimeout, sticky, and a line naming the
// threads that ran and waited. 0 turns the watchdog off; a negative or
// larger value than 1e6 is refused with a line.
void set_launch_timeout(double seconds);
double launch_timeout();

}  // namespace qorcurt
