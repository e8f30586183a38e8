// What a simulated device reports, its flags, limits and reset, the
// runtime's versions, the deprecated names of the first releases, and the
// CPUs the process may run on.
#include "device_heap.hpp"
#include "arrays.hpp"
#include "clocks.hpp"
#include "compute_capability.hpp"
#include "device_limits.hpp"
#include "internal.hpp"
#include "limits.hpp"
#include "qorcurt/checks.hpp"

#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace {

using qorcurt::internal::fail;
namespace limits = qorcurt::internal::limits;

// Plausible figures for programs that print or compute with them.
constexpr int memory_clock_khz = 1000000;
constexpr int memory_bus_bits = 256;
// Reported both per block and per multiprocessor. The value equals registers_per_block and
// registers_per_multiprocessor of the limits header but is a separate constant, so a change there
// has to be repeated here.
constexpr int registers = 65536;
constexpr std::size_t constant_bytes = 64 * 1024;

// The bits cudaSetDeviceFlags accepts; one bit outside this mask makes the whole call fail. The
// scheduling part spans several bits, of which at most one may be set at a time.
constexpr unsigned int known_device_flags = cudaDeviceScheduleMask | cudaDeviceMapHost | cudaDeviceLmemResizeToMax;

// What the calls below remember between them. It is shared by all threads, and the one mutex
// guards both containers, so take it before touching either.
struct device_state {
    std::mutex mutex;
    // Access has a direction: enabling peer 1 while device 0 is current stores (0, 1) and says
    // nothing about (1, 0).
    std::set<std::pair<int, int>> peers;  // (device, peer) with access enabled
    std::map<int, unsigned int> flags;    // by device; none set means 0
};

// Built on first use, which the language makes safe when several threads arrive at once. Callers
// get a reference and must lock its mutex themselves.
device_state& state()
{
    static device_state s;
    return s;
}

using qorcurt::internal::valid_device;

// A GPU's limits of textures and surfaces, the same from 6.0 on.
void texture_limits(cudaDeviceProp& p)
{
    // Sizes are in texels, and arrays of limits hold width, height, then depth or layers. Several
    // fields share these constants, so changing one value moves every limit built from it.
    constexpr int wide = 131072, tall = 65536, layers = 2048;
    constexpr int side = 32768, cube = 32768, volume = 16384;
    p.maxTexture1D = wide;
    p.maxTexture1DMipmap = side;
    // 268435456 texels, which still fits the int field.
    p.maxTexture1DLinear = 1 << 28;
    p.maxTexture2D[0] = wide;
    p.maxTexture2D[1] = tall;
    p.maxTexture2DMipmap[0] = p.maxTexture2DMipmap[1] = side;
    p.maxTexture2DLinear[0] = wide;
    p.maxTexture2DLinear[1] = 65000;
    // The third element is no depth but the largest pitch, in bytes;
    // cudaDevAttrMaxTexture2DLinearPitch reads it.
    p.maxTexture2DLinear[2] = 2097120;
    p.maxTexture2DGather[0] = p.maxTexture2DGather[1] = side;
    p.maxTexture3D[0] = p.maxTexture3D[1] = p.maxTexture3D[2] = volume;
    // The alternative shape of a 3D texture trades cross-section for depth: 8192 x 8192 x 32768
    // instead of 16384 in each direction.
    p.maxTexture3DAlt[0] = p.maxTexture3DAlt[1] = volume / 2;
    p.maxTexture3DAlt[2] = side;
    p.maxTextureCubemap = cube;
    p.maxTexture1DLayered[0] = side;
    p.maxTexture1DLayered[1] = layers;
    p.maxTexture2DLayered[0] = p.maxTexture2DLayered[1] = side;
    p.maxTexture2DLayered[2] = layers;
    p.maxTextureCubemapLayered[0] = cube;
    // Layers of a layered cubemap are counted as faces, six to a cube: 2046 is 6 x 341, the
    // largest whole number of cubes within 2048 layers.
    p.maxTextureCubemapLayered[1] = layers - 2;
    p.maxSurface1D = side;
    p.maxSurface2D[0] = wide;
    p.maxSurface2D[1] = tall;
    p.maxSurface3D[0] = p.maxSurface3D[1] = p.maxSurface3D[2] = volume;
    p.maxSurface1DLayered[0] = side;
    p.maxSurface1DLayered[1] = layers;
    p.maxSurface2DLayered[0] = p.maxSurface2DLayered[1] = side;
    p.maxSurface2DLayered[2] = layers;
    p.maxSurfaceCubemap = cube;
    p.maxSurfaceCubemapLayered[0] = cube;
    p.maxSurfaceCubemapLayered[1] = layers - 2;
    p.surfaceAlignment = 512;
    p.texturePitchAlignment = 32;
}

// What a GPU of the capability supports and the host's memory allows.
void feature_flags(cudaDeviceProp& p, const qorcurt::internal::capability_profile& c)
{
    // Fields set to 1 here are plain support flags. Features that are not supported need no line,
    // because properties() hands over a structure that starts at zero.
    p.streamPrioritiesSupported = 1;
    p.globalL1CacheSupported = 1;
    p.localL1CacheSupported = 1;
    p.hostNativeAtomicSupported = 1;
    // A ratio, not a flag: single precision is reported as twice as fast as double.
    p.singleToDoublePrecisionPerfRatio = 2;
    p.computePreemptionSupported = 1;
    p.canUseHostPointerForRegisteredMem = 1;
    p.directManagedMemAccessFromHost = 1;
    // This and the two other sizes taken from the profile depend on the simulated capability, so
    // they change with it while the flags around them stay the same.
    p.persistingL2CacheMaxSize = qorcurt::internal::max_persisting_l2_bytes(c);
    // 134217728 bytes from the ampere major version on. Below it the size is 0, which tells
    // programs that there is no access policy window to use.
    p.accessPolicyMaxWindowSize = c.major >= qorcurt::internal::ampere ? 128 << 20 : 0;
    p.reservedSharedMemPerBlock = qorcurt::internal::reserved_shared_per_block(c);
    p.hostRegisterSupported = 1;
    p.hostRegisterReadOnlySupported = 1;
    p.clusterLaunch = 0;
}

// Builds the full description anew for each query and keeps no copy. Both cudaGetDeviceProperties
// and cudaDeviceGetAttribute go through it, so the structure and the single attributes cannot
// disagree about a field.
cudaDeviceProp properties(int device)
{
    // Read once and passed on, so that the version numbers, cache, thread and shared memory
    // figures all come from the same profile.
    const qorcurt::internal::capability_profile c = qorcurt::internal::compute_capability();
    // Everything starts at zero, and the attribute functions rely on it: fields that nothing below
    // assigns, such as tccDriver, ECCEnabled, kernelExecTimeoutEnabled and pciDomainID, are
    // reported as 0.
    cudaDeviceProp p{};
    // The text is cut to the size of the field and stays terminated, so a long number cannot
    // overrun it. The length that snprintf returns is not needed.
    static_cast<void>(std::snprintf(p.name, sizeof p.name, "qorcurt CPU runtime device %d", device));
    // The same figure that cudaMemGetInfo returns as the total, so programs may compare the two.
    p.totalGlobalMem = qorcurt::internal::device_capacity();
    // The amount a block gets without opting in, 49152 bytes. The larger amount is reported
    // separately as sharedMemPerBlockOptin.
    p.sharedMemPerBlock = limits::default_shared_bytes;
    p.regsPerBlock = registers;
    p.warpSize = warpSize;
    // The largest int, so the attribute's cast from the wider field keeps the value.
    p.memPitch = 2147483647;
    p.maxThreadsPerBlock = limits::max_threads_per_block;
    // These bound each dimension alone, while maxThreadsPerBlock bounds their product: a block of
    // 1024 x 2 x 1 is within every dimension but has 2048 threads, above the 1024 allowed.
    p.maxThreadsDim[0] = limits::max_threads_per_block;
    p.maxThreadsDim[1] = limits::max_threads_per_block;
    p.maxThreadsDim[2] = limits::max_block_z;
    // The unsigned limit is exactly the largest int, so it converts to the signed field without
    // changing.
    p.maxGridSize[0] = limits::max_grid_x;
    p.maxGridSize[1] = limits::max_grid_yz;
    p.maxGridSize[2] = limits::max_grid_yz;
    p.clockRate = qorcurt::internal::device_clock_khz;
    p.totalConstMem = constant_bytes;
    p.major = c.major;
    p.minor = c.minor;
    p.textureAlignment = 512;
    p.deviceOverlap = 1;
    // One multiprocessor for each worker, so a program that sizes its grids by this number scales
    // with the CPU threads that run the blocks.
    p.multiProcessorCount = qorcurt::worker_count();
    p.integrated = 1;
    p.canMapHostMemory = 1;
    p.computeMode = cudaComputeModeDefault;
    p.concurrentKernels = 1;
    // With the PCI domain and device numbers left at 0, the bus number alone tells devices apart:
    // device 2 reports domain 0, bus 2, device 0.
    p.pciBusID = device;
    p.asyncEngineCount = 1;
    p.unifiedAddressing = 1;
    p.memoryClockRate = memory_clock_khz;
    p.memoryBusWidth = memory_bus_bits;
    p.l2CacheSize = c.l2_cache_bytes;
    p.maxThreadsPerMultiProcessor = c.threads_per_multiprocessor;
    p.sharedMemPerMultiprocessor = c.shared_per_multiprocessor;
    p.regsPerMultiprocessor = registers;
    p.managedMemory = 1;
    p.concurrentManagedAccess = 1;
    // Managed memory is offered, but ordinary pageable host memory is not reported as reachable
    // from kernels.
    p.pageableMemoryAccess = 0;
    p.cooperativeLaunch = 1;  // every block of a cooperative grid runs at once
    // The most a kernel may ask for by opting in. It follows the capability, unlike the default
    // above.
    p.sharedMemPerBlockOptin = c.shared_per_block_optin;
    p.maxBlocksPerMultiProcessor = c.blocks_per_multiprocessor;
    // The other bytes stay 0, so device 3 has the uuid 3, 0, 0 and so on. One byte holds the
    // number, which keeps the first 256 devices distinct.
    p.uuid.bytes[0] = static_cast<char>(device);
    // This call and feature_flags write different fields from each other and from the lines above,
    // so their order does not affect the result.
    texture_limits(p);
    p.memoryPoolsSupported = 1;
    feature_flags(p, c);
    return p;
}

// Looks up texture and surface attributes. It writes value only when it returns true, so
// attribute_value can try it first and pass the same reference on to other_attribute.
bool texture_attribute(const cudaDeviceProp& p, cudaDeviceAttr attribute, int& value)
{
    switch (attribute) {
    case cudaDevAttrMaxTexture1DWidth: value = p.maxTexture1D; return true;
    case cudaDevAttrMaxTexture2DWidth: value = p.maxTexture2D[0]; return true;
    case cudaDevAttrMaxTexture2DHeight: value = p.maxTexture2D[1]; return true;
    case cudaDevAttrMaxTexture3DWidth: value = p.maxTexture3D[0]; return true;
    case cudaDevAttrMaxTexture3DHeight: value = p.maxTexture3D[1]; return true;
    case cudaDevAttrMaxTexture3DDepth: value = p.maxTexture3D[2]; return true;
    case cudaDevAttrMaxTexture2DLayeredWidth: value = p.maxTexture2DLayered[0]; return true;
    case cudaDevAttrMaxTexture2DLayeredHeight: value = p.maxTexture2DLayered[1]; return true;
    case cudaDevAttrMaxTexture2DLayeredLayers: value = p.maxTexture2DLayered[2]; return true;
    // The field is wider than int; 512 fits, so the cast loses nothing.
    case cudaDevAttrSurfaceAlignment: value = static_cast<int>(p.surfaceAlignment); return true;
    case cudaDevAttrMaxTexture1DLayeredWidth: value = p.maxTexture1DLayered[0]; return true;
    case cudaDevAttrMaxTexture1DLayeredLayers: value = p.maxTexture1DLayered[1]; return true;
    case cudaDevAttrMaxTexture2DGatherWidth: value = p.maxTexture2DGather[0]; return true;
    case cudaDevAttrMaxTexture2DGatherHeight: value = p.maxTexture2DGather[1]; return true;
    case cudaDevAttrMaxTexture3DWidthAlt: value = p.maxTexture3DAlt[0]; return true;
    case cudaDevAttrMaxTexture3DHeightAlt: value = p.maxTexture3DAlt[1]; return true;
    case cudaDevAttrMaxTexture3DDepthAlt: value = p.maxTexture3DAlt[2]; return true;
    case cudaDevAttrTexturePitchAlignment: value = static_cast<int>(p.texturePitchAlignment); return true;
    case cudaDevAttrMaxTextureCubemapWidth: value = p.maxTextureCubemap; return true;
    case cudaDevAttrMaxTextureCubemapLayeredWidth: value = p.maxTextureCubemapLayered[0]; return true;
    case cudaDevAttrMaxTextureCubemapLayeredLayers: value = p.maxTextureCubemapLayered[1]; return true;
    case cudaDevAttrMaxSurface1DWidth: value = p.maxSurface1D; return true;
    case cudaDevAttrMaxSurface2DWidth: value = p.maxSurface2D[0]; return true;
    case cudaDevAttrMaxSurface2DHeight: value = p.maxSurface2D[1]; return true;
    case cudaDevAttrMaxSurface3DWidth: value = p.maxSurface3D[0]; return true;
    case cudaDevAttrMaxSurface3DHeight: value = p.maxSurface3D[1]; return true;
    case cudaDevAttrMaxSurface3DDepth: value = p.maxSurface3D[2]; return true;
    case cudaDevAttrMaxSurface1DLayeredWidth: value = p.maxSurface1DLayered[0]; return true;
    case cudaDevAttrMaxSurface1DLayeredLayers: value = p.maxSurface1DLayered[1]; return true;
    case cudaDevAttrMaxSurface2DLayeredWidth: value = p.maxSurface2DLayered[0]; return true;
    case cudaDevAttrMaxSurface2DLayeredHeight: value = p.maxSurface2DLayered[1]; return true;
    case cudaDevAttrMaxSurface2DLayeredLayers: value = p.maxSurface2DLayered[2]; return true;
    case cudaDevAttrMaxSurfaceCubemapWidth: value = p.maxSurfaceCubemap; return true;
    case cudaDevAttrMaxSurfaceCubemapLayeredWidth: value = p.maxSurfaceCubemapLayered[0]; return true;
    case cudaDevAttrMaxSurfaceCubemapLayeredLayers: value = p.maxSurfaceCubemapLayered[1]; return true;
    case cudaDevAttrMaxTexture1DLinearWidth: value = p.maxTexture1DLinear; return true;
    case cudaDevAttrMaxTexture2DLinearWidth: value = p.maxTexture2DLinear[0]; return true;
    case cudaDevAttrMaxTexture2DLinearHeight: value = p.maxTexture2DLinear[1]; return true;
    case cudaDevAttrMaxTexture2DLinearPitch: value = p.maxTexture2DLinear[2]; return true;
    case cudaDevAttrMaxTexture2DMipmappedWidth: value = p.maxTexture2DMipmap[0]; return true;
    case cudaDevAttrMaxTexture2DMipmappedHeight: value = p.maxTexture2DMipmap[1]; return true;
    case cudaDevAttrMaxTexture1DMipmappedWidth: value = p.maxTexture1DMipmap; return true;
    // Not an error yet: the caller goes on to other_attribute.
    default: return false;
    }
}

// The attributes with no field of cudaDeviceProp among them report what a
// simulated device has: one memory-synchronisation domain, no NUMA node of
// its own, no MPS, no flush of remote writes.
bool other_attribute(const cudaDeviceProp& p, cudaDeviceAttr attribute, int& value)
{
    // The last place an attribute is looked for, so a false from here becomes
    // cudaErrorInvalidValue in cudaDeviceGetAttribute.
    switch (attribute) {
    case cudaDevAttrTccDriver: value = p.tccDriver; return true;
    case cudaDevAttrStreamPrioritiesSupported: value = p.streamPrioritiesSupported; return true;
    case cudaDevAttrGlobalL1CacheSupported: value = p.globalL1CacheSupported; return true;
    case cudaDevAttrLocalL1CacheSupported: value = p.localL1CacheSupported; return true;
    case cudaDevAttrMultiGpuBoardGroupID: value = p.multiGpuBoardGroupID; return true;
    case cudaDevAttrHostNativeAtomicSupported: value = p.hostNativeAtomicSupported; return true;
    case cudaDevAttrSingleToDoublePrecisionPerfRatio: value = p.singleToDoublePrecisionPerfRatio; return true;
    case cudaDevAttrComputePreemptionSupported: value = p.computePreemptionSupported; return true;
    case cudaDevAttrCanUseHostPointerForRegisteredMem: value = p.canUseHostPointerForRegisteredMem; return true;
    case cudaDevAttrCooperativeMultiDeviceLaunch: value = p.cooperativeMultiDeviceLaunch; return true;
    case cudaDevAttrPageableMemoryAccessUsesHostPageTables:
        value = p.pageableMemoryAccessUsesHostPageTables;
        return true;
    case cudaDevAttrDirectManagedMemAccessFromHost: value = p.directManagedMemAccessFromHost; return true;
    case cudaDevAttrMaxPersistingL2CacheSize: value = p.persistingL2CacheMaxSize; return true;
    case cudaDevAttrMaxAccessPolicyWindowSize: value = p.accessPolicyMaxWindowSize; return true;
    case cudaDevAttrReservedSharedMemoryPerBlock: value = static_cast<int>(p.reservedSharedMemPerBlock); return true;
    case cudaDevAttrHostRegisterSupported: value = p.hostRegisterSupported; return true;
    // properties() leaves this field at zero, and likewise those for timeline semaphores,
    // GPUDirect RDMA, deferred mapping and IPC events below, so each of them reads as unsupported.
    case cudaDevAttrSparseCudaArraySupported: value = p.sparseCudaArraySupported; return true;
    case cudaDevAttrHostRegisterReadOnlySupported: value = p.hostRegisterReadOnlySupported; return true;
    case cudaDevAttrTimelineSemaphoreInteropSupported: value = p.timelineSemaphoreInteropSupported; return true;
    case cudaDevAttrGPUDirectRDMASupported: value = p.gpuDirectRDMASupported; return true;
    case cudaDevAttrGPUDirectRDMAFlushWritesOptions:
        value = static_cast<int>(p.gpuDirectRDMAFlushWritesOptions);
        return true;
    case cudaDevAttrGPUDirectRDMAWritesOrdering: value = p.gpuDirectRDMAWritesOrdering; return true;
    case cudaDevAttrClusterLaunch: value = p.clusterLaunch; return true;
    case cudaDevAttrDeferredMappingCudaArraySupported: value = p.deferredMappingCudaArraySupported; return true;
    case cudaDevAttrIpcEventSupport: value = p.ipcEventSupported; return true;
    case cudaDevAttrCanFlushRemoteWrites: value = 0; return true;
    case cudaDevAttrMemSyncDomainCount: value = 1; return true;
    case cudaDevAttrNumaConfig: value = 0; return true;
    // Minus one stands for no node; 0 would name a real NUMA node.
    case cudaDevAttrNumaId: value = -1; return true;
    case cudaDevAttrMpsEnabled: value = 0; return true;
    case cudaDevAttrHostNumaId: value = -1; return true;
    default: return false;
    }
}

// The attribute's value, or false for one the runtime does not know.
bool attribute_value(const cudaDeviceProp& p, cudaDeviceAttr attribute, int& value)
{
    // Handles the general attributes itself and leaves the rest to the two functions above.
    // Whichever function knows the attribute writes value; if none does, value keeps what it held.
    switch (attribute) {
    case cudaDevAttrMaxThreadsPerBlock: value = p.maxThreadsPerBlock; return true;
    case cudaDevAttrMaxBlockDimX: value = p.maxThreadsDim[0]; return true;
    case cudaDevAttrMaxBlockDimY: value = p.maxThreadsDim[1]; return true;
    case cudaDevAttrMaxBlockDimZ: value = p.maxThreadsDim[2]; return true;
    case cudaDevAttrMaxGridDimX: value = p.maxGridSize[0]; return true;
    case cudaDevAttrMaxGridDimY: value = p.maxGridSize[1]; return true;
    case cudaDevAttrMaxGridDimZ: value = p.maxGridSize[2]; return true;
    // The attribute interface returns only int, so sizes are narrowed here and below. A new limit
    // must stay within 2147483647 bytes to survive the cast.
    case cudaDevAttrMaxSharedMemoryPerBlock: value = static_cast<int>(p.sharedMemPerBlock); return true;
    case cudaDevAttrTotalConstantMemory: value = static_cast<int>(p.totalConstMem); return true;
    case cudaDevAttrWarpSize: value = p.warpSize; return true;
    case cudaDevAttrMaxPitch: value = static_cast<int>(p.memPitch); return true;
    case cudaDevAttrMaxRegistersPerBlock: value = p.regsPerBlock; return true;
    case cudaDevAttrClockRate: value = p.clockRate; return true;
    case cudaDevAttrTextureAlignment: value = static_cast<int>(p.textureAlignment); return true;
    case cudaDevAttrGpuOverlap: value = p.deviceOverlap; return true;
    case cudaDevAttrMultiProcessorCount: value = p.multiProcessorCount; return true;
    case cudaDevAttrKernelExecTimeout: value = p.kernelExecTimeoutEnabled; return true;
    case cudaDevAttrIntegrated: value = p.integrated; return true;
    case cudaDevAttrCanMapHostMemory: value = p.canMapHostMemory; return true;
    case cudaDevAttrComputeMode: value = p.computeMode; return true;
    case cudaDevAttrConcurrentKernels: value = p.concurrentKernels; return true;
    case cudaDevAttrEccEnabled: value = p.ECCEnabled; return true;
    case cudaDevAttrPciBusId: value = p.pciBusID; return true;
    case cudaDevAttrPciDeviceId: value = p.pciDeviceID; return true;
    case cudaDevAttrMemoryClockRate: value = p.memoryClockRate; return true;
    case cudaDevAttrGlobalMemoryBusWidth: value = p.memoryBusWidth; return true;
    case cudaDevAttrL2CacheSize: value = p.l2CacheSize; return true;
    case cudaDevAttrMaxThreadsPerMultiProcessor: value = p.maxThreadsPerMultiProcessor; return true;
    case cudaDevAttrAsyncEngineCount: value = p.asyncEngineCount; return true;
    case cudaDevAttrUnifiedAddressing: value = p.unifiedAddressing; return true;
    case cudaDevAttrPciDomainId: value = p.pciDomainID; return true;
    case cudaDevAttrComputeCapabilityMajor: value = p.major; return true;
    case cudaDevAttrComputeCapabilityMinor: value = p.minor; return true;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
        value = static_cast<int>(p.sharedMemPerMultiprocessor);
        return true;
    case cudaDevAttrMaxRegistersPerMultiprocessor: value = p.regsPerMultiprocessor; return true;
    case cudaDevAttrManagedMemory: value = p.managedMemory; return true;
    case cudaDevAttrIsMultiGpuBoard: value = p.isMultiGpuBoard; return true;
    case cudaDevAttrPageableMemoryAccess: value = p.pageableMemoryAccess; return true;
    case cudaDevAttrConcurrentManagedAccess: value = p.concurrentManagedAccess; return true;
    case cudaDevAttrCooperativeLaunch: value = p.cooperativeLaunch; return true;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: value = static_cast<int>(p.sharedMemPerBlockOptin); return true;
    case cudaDevAttrMaxBlocksPerMultiprocessor: value = p.maxBlocksPerMultiProcessor; return true;
    case cudaDevAttrMemoryPoolsSupported: value = p.memoryPoolsSupported; return true;
    // No field of the structure carries this one. The constant says that pools cannot be shared
    // through any kind of handle.
    case cudaDevAttrMemoryPoolSupportedHandleTypes: value = cudaMemHandleTypeNone; return true;
    // The second function runs only if the first does not know the attribute, so at most one of
    // them writes value.
    default: return texture_attribute(p, attribute, value) || other_attribute(p, attribute, value);
    }
}

}  // namespace

// The pointer is checked before the device, so a call wrong in both gives cudaErrorInvalidValue.
// On failure the caller's structure is left as it was.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    if (prop == nullptr) return fail(cudaErrorInvalidValue);
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    *prop = properties(device);
    return cudaSuccess;
}

// Fills a whole cudaDeviceProp to read one number from it. That costs more than a direct lookup,
// but keeps a single source for every value.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device)
{
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    // An attribute that none of the lookups knows is an invalid argument, and the caller's int is
    // not written.
    return attribute_value(properties(device), attribute, *value) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

// Sets the flags of the calling thread's current device. They replace the earlier ones entirely
// rather than being added to them, and other threads on that device see the new value.
cudaError_t cudaSetDeviceFlags(unsigned int flags)
{
    // At most one scheduling choice.
    const unsigned int schedule = flags & cudaDeviceScheduleMask;
    // Subtracting 1 and masking removes the lowest set bit, so anything left means two choices:
    // binary 100 & 011 is 0 and passes, 110 & 101 is 100 and fails. Zero wraps to all ones, but 0
    // & that is still 0, so no choice at all is accepted.
    if ((flags & ~known_device_flags) != 0 || (schedule & (schedule - 1)) != 0) return fail(cudaErrorInvalidValue);
    device_state& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.flags[qorcurt::internal::current_device()] = flags;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags)
{
    if (flags == nullptr) return fail(cudaErrorInvalidValue);
    device_state& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // A find rather than an index, so that merely asking does not add an entry for the device.
    const auto it = s.flags.find(qorcurt::internal::current_device());
    *flags = it == s.flags.end() ? 0 : it->second;
    return cudaSuccess;
}

// Returns the current device to its initial state for all threads that use it. The order matters:
// slack is examined while the memory still exists, then what uses the memory is dropped, then the
// memory itself, and the errors are cleared at the end.
cudaError_t cudaDeviceReset()
{
    const int device = qorcurt::internal::current_device();
    // The memory goes: what kernels wrote into its slack is reported first.
    static_cast<void>(qorcurt::internal::sweep_slack("cudaDeviceReset"));
    // Streams go first, ahead of the arrays, pools and memory that their work may refer to.
    qorcurt::internal::forget_streams(device);
    qorcurt::internal::forget_arrays(device);
    qorcurt::internal::forget_limits(device);
    qorcurt::internal::forget_pools(device);
    qorcurt::internal::forget_device_heap(device);
    // From here on, pointers into this device's memory are invalid, so nothing after this point
    // may read through them.
    qorcurt::internal::release_device_memory(device);
    qorcurt::internal::release_host_memory(device);
    {
        // The lock covers only the two containers and ends with this block; the calls before and
        // after run without it.
        device_state& s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        // With no entry left, cudaGetDeviceFlags reports 0 again.
        s.flags.erase(device);
        // Erasing invalidates the iterator, so the loop continues from the one erase returns. Only
        // access that this device enabled is dropped: with (0, 1) and (1, 0) stored, a reset of
        // device 0 leaves (1, 0).
        for (auto it = s.peers.begin(); it != s.peers.end();)
            it = it->first == device ? s.peers.erase(it) : std::next(it);
    }
    // Reading the last error does not remove a sticky one, so it needs this step of its own before
    // the device can be used again.
    qorcurt::internal::clear_sticky_error(device);
    // Called for its side effect: it sets the calling thread's last error back to cudaSuccess.
    // Other threads keep theirs.
    static_cast<void>(cudaGetLastError());
    return cudaSuccess;
}

// Reports on the calling thread's current device. Both pointers are required, and neither is
// written unless both are given.
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total)
{
    if (free == nullptr || total == nullptr) return fail(cudaErrorInvalidValue);
    const std::size_t capacity = qorcurt::internal::device_capacity();
    // Live bytes may reach or pass the capacity, and then free is reported as 0, since subtracting
    // unsigned sizes would wrap to a huge number. With 8 GiB of capacity and 3 GiB live, free is 5
    // GiB.
    const std::size_t used = qorcurt::live_bytes(qorcurt::internal::current_device());
    *total = capacity;
    *free = used < capacity ? capacity - used : 0;
    return cudaSuccess;
}

// The version is fixed when the runtime is built, so no device is needed to answer.
cudaError_t cudaDriverGetVersion(int* version)
{
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = CUDART_VERSION;
    return cudaSuccess;
}

// Forwarding keeps the two versions equal, so a program that checks that its driver is not older
// than its runtime goes on.
cudaError_t cudaRuntimeGetVersion(int* version) { return cudaDriverGetVersion(version); }

// Tells whether access could be enabled, not whether it has been: two different devices always
// give 1, and a device paired with itself gives 0.
cudaError_t cudaDeviceCanAccessPeer(int* can_access, int device, int peer_device)
{
    if (can_access == nullptr) return fail(cudaErrorInvalidValue);
    if (!valid_device(device) || !valid_device(peer_device)) return fail(cudaErrorInvalidDevice);
    *can_access = device != peer_device ? 1 : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peer_device, unsigned int flags)
{
    const int device = qorcurt::internal::current_device();
    // A device is not its own peer, which agrees with the 0 that cudaDeviceCanAccessPeer gives for
    // such a pair.
    if (!valid_device(peer_device) || peer_device == device) return fail(cudaErrorInvalidDevice);
    if (flags != 0) return fail(cudaErrorInvalidValue);
    device_state& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // The insertion itself tells whether the pair was already there, so test and change happen
    // under one lock and two threads cannot both succeed for the same pair.
    return s.peers.emplace(device, peer_device).second ? cudaSuccess : fail(cudaErrorPeerAccessAlreadyEnabled);
}

cudaError_t cudaDeviceDisablePeerAccess(int peer_device)
{
    const int device = qorcurt::internal::current_device();
    if (!valid_device(peer_device) || peer_device == device) return fail(cudaErrorInvalidDevice);
    device_state& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Erasing by key returns 1 if the pair was stored and 0 if not. The pair in the other
    // direction is untouched.
    return s.peers.erase({device, peer_device}) == 1 ? cudaSuccess : fail(cudaErrorPeerAccessNotEnabled);
}

// The old thread names act on the current device and simply forward, so checks and recorded errors
// are those of the newer functions.
cudaError_t cudaThreadSynchronize() { return cudaDeviceSynchronize(); }
// Despite its name this resets the whole device, including memory that other threads allocated on
// it.
cudaError_t cudaThreadExit() { return cudaDeviceReset(); }
cudaError_t cudaThreadSetLimit(cudaLimit limit, std::size_t value) { return cudaDeviceSetLimit(limit, value); }
cudaError_t cudaThreadGetLimit(std::size_t* value, cudaLimit limit) { return cudaDeviceGetLimit(value, limit); }
