// Kernels' attributes: what cudaFuncSetAttribute and the cache preferences
// set, and what cudaFuncGetAttributes reports. Registers and static shared
// memory are the compiler's knowledge, which a CPU runtime does not have.
#include "compute_capability.hpp"
#include "device_limits.hpp"
#include "kernel_attributes.hpp"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

using qorcurt::internal::fail;
namespace limits = qorcurt::internal::limits;

// Policies of cluster scheduling: default, spread, load balancing.
constexpr int last_cluster_policy = 2;

// What a kernel has before any attribute is set. cudaFuncGetAttributes reports these values for a
// kernel without an entry, and the first cudaFuncSetAttribute starts from them.
struct kernel_settings {
    std::size_t shared_limit = limits::default_shared_bytes;
    int carveout = cudaSharedmemCarveoutDefault;
    int non_portable_clusters = 0;
    int cluster_policy = 0;
};

// One table for the whole process, with its mutex guarding both kernels and device_cache. Kernels
// are keyed by address alone and the pointer is not followed here. device_cache is a single value
// shared by the devices.
struct settings_table {
    std::mutex mutex;
    std::map<const void*, kernel_settings> kernels;
    cudaFuncCache device_cache = cudaFuncCachePreferNone;

    // Built on the first call, which C++ makes thread-safe, so it does not depend on the order of
    // static initialisation.
    static settings_table& get()
    {
        static settings_table t;
        return t;
    }
};

// An enum argument can hold a number that is no enumerator, so the four accepted values are
// spelled out.
bool valid_cache(cudaFuncCache config)
{
    return config == cudaFuncCachePreferNone || config == cudaFuncCachePreferShared ||
           config == cudaFuncCachePreferL1 || config == cudaFuncCachePreferEqual;
}

// Checks value for attribute and keeps it in s; the error otherwise.
cudaError_t apply(kernel_settings& s, cudaFuncAttribute attribute, int value)
{
    // Every branch checks value before it writes to s, so a refused value leaves s as it was.
    switch (attribute) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
        // The sign is tested before the cast, as -1 would turn into a huge std::size_t. Zero
        // passes and means no dynamic shared memory.
        if (value < 0 ||
            static_cast<std::size_t>(value) > qorcurt::internal::compute_capability().shared_per_block_optin)
            return cudaErrorInvalidValue;
        s.shared_limit = static_cast<std::size_t>(value);
        return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
        // The range runs from -1, the default, through 0 to 100 percent of shared memory.
        if (value < cudaSharedmemCarveoutDefault || value > cudaSharedmemCarveoutMaxShared)
            return cudaErrorInvalidValue;
        s.carveout = value;
        return cudaSuccess;
    case cudaFuncAttributeRequiredClusterWidth:
    case cudaFuncAttributeRequiredClusterHeight:
    case cudaFuncAttributeRequiredClusterDepth:
        // Zero asks for no cluster and is accepted without being stored. A width of 2, say, is a
        // valid request that cannot be met, hence the message and a different error from that for
        // -1.
        if (value < 0) return cudaErrorInvalidValue;
        if (value == 0) return cudaSuccess;
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt: cudaFuncSetAttribute refused: thread block clusters are "
                                       "not supported by the CPU runtime\n"));
        return cudaErrorNotSupported;
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
        if (value != 0 && value != 1) return cudaErrorInvalidValue;
        s.non_portable_clusters = value;
        return cudaSuccess;
    case cudaFuncAttributeClusterSchedulingPolicyPreference:
        if (value < 0 || value > last_cluster_policy) return cudaErrorInvalidValue;
        s.cluster_policy = value;
        return cudaSuccess;
    default:
        // cudaFuncAttributeClusterDimMustBeSet is read only.
        return cudaErrorInvalidValue;
    }
}

// Packs the version into one number: major 8 and minor 6 give 86. Both start at 0 because the
// results of the queries are dropped. The overload without arguments in qorcurt::internal is
// another function.
int compute_capability(int device)
{
    int major = 0;
    int minor = 0;
    static_cast<void>(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device));
    static_cast<void>(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device));
    return major * 10 + minor;
}

}  // namespace

cudaError_t cudaFuncSetAttribute(const void* kernel, cudaFuncAttribute attribute, int value)
{
    if (kernel == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    settings_table& t = settings_table::get();
    // Held from the read to the write back, so two threads that set different attributes of one
    // kernel do not lose each other's change.
    const std::lock_guard<std::mutex> lock(t.mutex);
    // A kernel seen for the first time gets a default entry here. If apply then refuses the value,
    // that entry stays, which reads the same as having none.
    kernel_settings s = t.kernels[kernel];
    const cudaError_t e = apply(s, attribute, value);
    if (e != cudaSuccess) return fail(e);
    t.kernels[kernel] = s;
    return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* kernel)
{
    if (attributes == nullptr) return fail(cudaErrorInvalidValue);
    if (kernel == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    // Asked before the lock is taken, so no device query runs with the table's mutex held.
    const int version = compute_capability(qorcurt::internal::current_device());
    kernel_settings s;
    {
        settings_table& t = settings_table::get();
        const std::lock_guard<std::mutex> lock(t.mutex);
        // find rather than operator[], so a query adds no entry.
        const auto it = t.kernels.find(kernel);
        if (it != t.kernels.end()) s = it->second;
    }
    *attributes = cudaFuncAttributes{};
    // The structure was cleared just before, so fields not assigned below read as zero.
    attributes->maxThreadsPerBlock = static_cast<int>(limits::max_threads_per_block);
    attributes->numRegs = limits::kernel_registers;
    attributes->ptxVersion = version;
    attributes->binaryVersion = version;
    // A limit that was set came in as a non-negative int, so it fits back into one.
    attributes->maxDynamicSharedSizeBytes = static_cast<int>(s.shared_limit);
    attributes->preferredShmemCarveout = s.carveout;
    attributes->clusterSchedulingPolicyPreference = s.cluster_policy;
    attributes->nonPortableClusterSizeAllowed = s.non_portable_clusters;
    return cudaSuccess;
}

// A preference a GPU may ignore too; nothing reports it back.
cudaError_t cudaFuncSetCacheConfig(const void* kernel, cudaFuncCache config)
{
    if (kernel == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    return valid_cache(config) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache config)
{
    if (!valid_cache(config)) return fail(cudaErrorInvalidValue);
    settings_table& t = settings_table::get();
    const std::lock_guard<std::mutex> lock(t.mutex);
    t.device_cache = config;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache* config)
{
    if (config == nullptr) return fail(cudaErrorInvalidValue);
    settings_table& t = settings_table::get();
    const std::lock_guard<std::mutex> lock(t.mutex);
    *config = t.device_cache;
    return cudaSuccess;
}

namespace qorcurt::internal {

// The limit in bytes for a launch. A kernel without an entry gets the default, and none is created
// for it.
std::size_t kernel_shared_limit(const void* kernel)
{
    settings_table& t = settings_table::get();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.kernels.find(kernel);
    return it == t.kernels.end() ? limits::default_shared_bytes : it->second.shared_limit;
}

}  // namespace qorcurt::internal
