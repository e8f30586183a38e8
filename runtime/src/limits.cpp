// The limits of each device that cudaDeviceSetLimit sets: a GPU's defaults,
// the documented ranges (a value out of range is clamped, as a GPU may), the
// limits a device of the reported compute capability does not have.
#include "limits.hpp"

#include "compute_capability.hpp"
#include "device_heap.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace {

using qorcurt::internal::fail;

constexpr std::size_t default_stack_limit = 1024;
constexpr std::size_t default_printf_fifo_bytes = 1 << 20;
constexpr std::size_t default_malloc_heap_bytes = 8 << 20;
constexpr std::size_t default_sync_depth = 2;
constexpr std::size_t default_pending_launches = 2048;
// One L2 sector; the granularity is a hint between 0 and 128 bytes.
constexpr std::size_t default_l2_fetch_bytes = 32;
constexpr std::size_t max_l2_fetch_bytes = 128;

struct limit_table {
    std::mutex mutex;
    std::map<std::pair<int, cudaLimit>, std::size_t> set;  // (device, limit); none set means the default
};

limit_table& limit_values()
{
    static limit_table t;
    return t;
}

// Every simulated device reports the same capability.
std::size_t max_persisting_l2_bytes()
{
    return static_cast<std::size_t>(
        qorcurt::internal::max_persisting_l2_bytes(qorcurt::internal::compute_capability()));
}

// The default of a limit on device, or false for one it does not have.
bool default_limit(cudaLimit limit, std::size_t& value)
{
    switch (limit) {
    case cudaLimitStackSize: value = default_stack_limit; return true;
    case cudaLimitPrintfFifoSize: value = default_printf_fifo_bytes; return true;
    case cudaLimitMallocHeapSize: value = default_malloc_heap_bytes; return true;
    // Waiting for child grids in device code went away with 9.0.
    case cudaLimitDevRuntimeSyncDepth:
        value = default_sync_depth;
        return qorcurt::internal::compute_capability().major < 9;
    case cudaLimitDevRuntimePendingLaunchCount: value = default_pending_launches; return true;
    case cudaLimitMaxL2FetchGranularity: value = default_l2_fetch_bytes; return true;
    case cudaLimitPersistingL2CacheSize: value = 0; return max_persisting_l2_bytes() != 0;
    }
    return false;
}

// What the device keeps of a requested value.
std::size_t kept_value(cudaLimit limit, std::size_t value)
{
    switch (limit) {
    case cudaLimitMaxL2FetchGranularity: return std::min(value, max_l2_fetch_bytes);
    case cudaLimitPersistingL2CacheSize: return std::min(value, max_persisting_l2_bytes());
    default: return value;
    }
}

}  // namespace

cudaError_t cudaDeviceSetLimit(cudaLimit limit, std::size_t value)
{
    const int device = qorcurt::internal::current_device();
    std::size_t unused = 0;
    if (!default_limit(limit, unused)) return fail(cudaErrorUnsupportedLimit);
    // As documented: the heap's size is fixed once kernel code has used it.
    if (limit == cudaLimitMallocHeapSize && qorcurt::internal::device_heap_in_use(device))
        return fail(cudaErrorInvalidValue);
    const std::size_t kept = kept_value(limit, value);
    limit_table& t = limit_values();
    const std::lock_guard<std::mutex> lock(t.mutex);
    t.set[{device, limit}] = kept;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(std::size_t* value, cudaLimit limit)
{
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    const int device = qorcurt::internal::current_device();
    std::size_t kept = 0;
    if (!default_limit(limit, kept)) return fail(cudaErrorUnsupportedLimit);
    limit_table& t = limit_values();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.set.find({device, limit});
    *value = it == t.set.end() ? kept : it->second;
    return cudaSuccess;
}

namespace qorcurt::internal {

std::size_t device_limit(int device, cudaLimit limit)
{
    std::size_t value = 0;
    if (!default_limit(limit, value)) return 0;
    limit_table& t = limit_values();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.set.find({device, limit});
    return it == t.set.end() ? value : it->second;
}

void forget_limits(int device)
{
    limit_table& t = limit_values();
    const std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.set.begin(); it != t.set.end();) it = it->first.first == device ? t.set.erase(it) : std::next(it);
}

}  // namespace qorcurt::internal
