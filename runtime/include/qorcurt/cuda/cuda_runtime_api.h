/* <cuda_runtime_api.h> of the CPU runtime: the host API with C linkage, as
 * the toolkit declares it, for C and C++ callers. The C++ forms (templates,
 * overloads) and the launches come with <cuda_runtime.h>. Each call is
 * documented where its behaviour differs from, or adds to, a GPU's. */
#ifndef __CUDA_RUNTIME_API_H__
#define __CUDA_RUNTIME_API_H__

#include <limits.h>
#include <stddef.h>

#include "driver_types.h"
#include "surface_types.h"
#include "texture_types.h"

/* The toolkit release whose runtime API this follows (major * 1000 + minor * 10). */
#define CUDART_VERSION 13000

/* C++ callers get the toolkit's default arguments. */
#ifdef __cplusplus
#define QORCURT_DEFAULT(value) = value
#else
#define QORCURT_DEFAULT(value)
#endif

#define QORCURT_DEPRECATED(replacement) __attribute__((deprecated("deprecated: use " replacement)))

#ifdef __cplusplus
extern "C" {
#endif

/* --- Errors --- */

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

/* Last error of the calling host thread; Get clears it, Peek does not. */
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);

/* --- Device memory: tracked allocations, checked copies --- */

/* A new allocation is filled with 0xFF bytes so that reading memory nothing
 * wrote yields NaN. */
cudaError_t cudaMalloc(void** ptr, size_t bytes);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, size_t bytes);

/* Kernels run to completion when launched: this runs what stream queues hold
 * and reports the device's sticky error. */
cudaError_t cudaDeviceSynchronize(void);

/* --- Devices ---
 * A simulated device has the limits a launch checks (1024 threads per block,
 * 48 KiB of shared memory, warps of 32), the configured memory capacity, one
 * multiprocessor per worker of the pool, the compute capability the
 * library's device code is built for, and the default compute mode. */

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device);

/* Flags of the current device: kept and reported, without effect. */
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceFlags(unsigned int* flags);

/* Limits of the current device: kept and reported, with a GPU's defaults and
 * ranges. The stack, printf and heap sizes have no effect: kernels use the
 * host's stacks and heap. The device runtime's sync depth is refused on
 * devices of compute capability 9.0 and above, the persisting L2 size below
 * 8.0 (cudaErrorUnsupportedLimit, as for a limit the runtime does not know). */
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value);
cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit);

/* Frees the current device's memory (device, managed and pinned host
 * allocations and host registrations made on it), forgets its streams and
 * events and their pending work, its flags and limits, and clears the
 * calling thread's last error. */
cudaError_t cudaDeviceReset(void);

/* Bytes of the current device: free is the capacity less what its device and
 * managed allocations use. */
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);

/* Both are CUDART_VERSION. */
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaRuntimeGetVersion(int* version);

/* Simulated devices share the host's memory: every pair may access each other. */
cudaError_t cudaDeviceCanAccessPeer(int* can_access, int device, int peer_device);
cudaError_t cudaDeviceEnablePeerAccess(int peer_device, unsigned int flags);
cudaError_t cudaDeviceDisablePeerAccess(int peer_device);

/* The dynamic shared memory limit (up to 227 KiB per block, 48 KiB by
 * default) is checked at launch; the carveout (-1 to 100), the permission of
 * non-portable cluster sizes and the cluster scheduling policy are kept and
 * reported; required cluster dimensions other than 0 are refused with
 * cudaErrorNotSupported (no cluster launches); a bad value, or setting
 * cudaFuncAttributeClusterDimMustBeSet, gives cudaErrorInvalidValue. */
cudaError_t cudaFuncSetAttribute(const void* kernel, cudaFuncAttribute attribute, int value);

/* --- Kernels' attributes and occupancy ---
 * A CPU runtime cannot see a kernel's registers or static shared memory: it
 * reports 32 registers (which leave a multiprocessor's 2048 threads
 * resident) and 0 bytes, and computes occupancy from those, the device's
 * limits and the dynamic shared memory asked for. A null kernel gives
 * cudaErrorInvalidDeviceFunction. */
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* kernel);
/* Checked; the device's preference is kept and reported. The CPU has no
 * cache to split. */
cudaError_t cudaFuncSetCacheConfig(const void* kernel, cudaFuncCache config);
cudaError_t cudaDeviceSetCacheConfig(cudaFuncCache config);
cudaError_t cudaDeviceGetCacheConfig(cudaFuncCache* config);
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const void* kernel, int block_size,
                                                          size_t dynamic_shared_bytes);
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, const void* kernel, int block_size,
                                                                   size_t dynamic_shared_bytes, unsigned int flags);
cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t* dynamic_shared_bytes, const void* kernel, int blocks,
                                                      int block_size);

/* --- Stream-ordered allocation ---
 * Pool allocations are tracked, guarded device memory like cudaMalloc's. A
 * freed one stays inaccessible in its pool (a use after the free, in stream
 * order, is caught) until a later allocation of a similar size takes it
 * back, filled with the poison again; on the stream it was freed on, or on
 * any stream while the pool allows opportunistic reuse or internal
 * dependencies. Stream, event and device synchronization release what
 * pools hold beyond their release threshold. Pools live on devices only. */
cudaError_t cudaMallocAsync(void** ptr, size_t bytes, cudaStream_t stream);
cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t bytes, cudaMemPool_t pool, cudaStream_t stream);
/* Any device allocation may be freed so; the memory goes when the stream
 * reaches the free. */
cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream);
cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* pool, int device);
cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* pool, int device);
cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t pool);
cudaError_t cudaMemPoolCreate(cudaMemPool_t* pool, const cudaMemPoolProps* props);
/* The pool's allocations still live stay valid; its memory goes when they
 * are freed. The default pools cannot be destroyed. */
cudaError_t cudaMemPoolDestroy(cudaMemPool_t pool);
cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attribute, void* value);
cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attribute, void* value);
/* Kept and reported: simulated devices share the host's memory. */
cudaError_t cudaMemPoolSetAccess(cudaMemPool_t pool, const cudaMemAccessDesc* descriptors, size_t count);
cudaError_t cudaMemPoolGetAccess(cudaMemAccessFlags* flags, cudaMemPool_t pool, cudaMemLocation* location);
cudaError_t cudaMemPoolTrimTo(cudaMemPool_t pool, size_t min_bytes_to_keep);

/* The names of the first runtime releases, deprecated there since: each is
 * its cudaDevice* successor. */
QORCURT_DEPRECATED("cudaDeviceSynchronize") cudaError_t cudaThreadSynchronize(void);
QORCURT_DEPRECATED("cudaDeviceReset") cudaError_t cudaThreadExit(void);
QORCURT_DEPRECATED("cudaDeviceSetLimit") cudaError_t cudaThreadSetLimit(cudaLimit limit, size_t value);
QORCURT_DEPRECATED("cudaDeviceGetLimit") cudaError_t cudaThreadGetLimit(size_t* value, cudaLimit limit);

/* --- Streams and events (see qorcurt/detail/streams.hpp for how work runs) --- */

/* Handles of destroyed streams and events are never reused: using one gives
 * cudaErrorInvalidResourceHandle. Only the created streams can be destroyed. */
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
/* Priorities are accepted and have no effect: the range is 0 to 0. */
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority);
cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest);
cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags);
/* Runs what the stream still holds, then forgets it. */
cudaError_t cudaStreamDestroy(cudaStream_t stream);
/* Returns the first failure of the stream's deferred work since the last wait. */
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
/* cudaErrorNotReady while the stream holds work; asking again lets it run. */
cudaError_t cudaStreamQuery(cudaStream_t stream);
/* Later work on stream runs after the work recorded before event. */
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags QORCURT_DEFAULT(0));
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* user_data,
                                  unsigned int flags);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data);
/* Stream attributes (kept, reported; a CPU has no L2 cache to steer), the
 * managed-memory attachment (all memory is reachable from every stream here),
 * the persisting L2 lines (none) and the shared memory bank size (fixed). */
cudaError_t cudaStreamSetAttribute(cudaStream_t stream, cudaStreamAttrID attr, const cudaStreamAttrValue* value);
cudaError_t cudaStreamGetAttribute(cudaStream_t stream, cudaStreamAttrID attr, cudaStreamAttrValue* value);
cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* ptr, size_t length QORCURT_DEFAULT(0),
                                     unsigned int flags QORCURT_DEFAULT(cudaMemAttachSingle));
cudaError_t cudaCtxResetPersistingL2Cache(void);
cudaError_t cudaDeviceSetSharedMemConfig(enum cudaSharedMemConfig config);
cudaError_t cudaDeviceGetSharedMemConfig(enum cudaSharedMemConfig* config);
cudaError_t cudaFuncSetSharedMemConfig(const void* func, enum cudaSharedMemConfig config);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
/* The event completes when the work enqueued on stream before it has run; it
 * then takes the CPU clock's time. */
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream QORCURT_DEFAULT(nullptr));
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

/* Checked as cudaMemcpy and cudaMemset are when called; the copy or set then
 * goes on the stream. */
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream QORCURT_DEFAULT(nullptr));
cudaError_t cudaMemsetAsync(void* ptr, int value, size_t bytes, cudaStream_t stream QORCURT_DEFAULT(nullptr));
/* height rows of width bytes; a width wider than either pitch gives
 * cudaErrorInvalidPitchValue. */
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                              cudaMemcpyKind kind, cudaStream_t stream QORCURT_DEFAULT(nullptr));
/* Between the device memory of two simulated devices. */
cudaError_t cudaMemcpyPeer(void* dst, int dst_device, const void* src, int src_device, size_t bytes);
cudaError_t cudaMemcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, size_t bytes,
                                cudaStream_t stream QORCURT_DEFAULT(nullptr));

/* --- Host memory the device may use, managed memory, pointers --- */

/* Pinned host memory: plain host memory that kernels may also use (as mapped
 * pinned memory is), filled with 0xFF bytes and guarded like device memory
 * (a kernel's access past its end is an illegal address; freed, it stays
 * inaccessible for a while). Only cudaFreeHost frees it; cudaFree of it, or
 * cudaFreeHost of anything else, gives cudaErrorInvalidValue. */
cudaError_t cudaMallocHost(void** ptr, size_t bytes);
cudaError_t cudaHostAlloc(void** ptr, size_t bytes, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);
/* Registered host memory stays the caller's; kernels may use it until it is
 * unregistered. Overlapping a registered range gives
 * cudaErrorHostMemoryAlreadyRegistered. */
cudaError_t cudaHostRegister(void* ptr, size_t bytes, unsigned int flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags);

/* Managed memory: device memory of the current device that host code may also
 * touch, in strict mode too; cudaFree frees it. */
cudaError_t cudaMallocManaged(void** ptr, size_t bytes, unsigned int flags QORCURT_DEFAULT(cudaMemAttachGlobal));

/* Hints: checked (the range must be managed memory) and otherwise without
 * effect. C++ callers also have the older forms that name a device. */
cudaError_t cudaMemPrefetchAsync(const void* ptr, size_t bytes, cudaMemLocation location, unsigned int flags,
                                 cudaStream_t stream QORCURT_DEFAULT(nullptr));
cudaError_t cudaMemAdvise(const void* ptr, size_t bytes, cudaMemoryAdvise advice, cudaMemLocation location);

/* Any pointer may be asked about: one the runtime does not know is
 * unregistered host memory, with no device (-2) and no aliases. */
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);

/* --- CUDA arrays and pitched memory ---
 * An array's elements live in tracked, guarded device memory of their own
 * (the memory checker and the exit report cover it); its handle is no
 * pointer. A freed array's handle is never reused: using it gives
 * cudaErrorInvalidResourceHandle. Copies check every row of both sides before
 * any byte moves. */

struct cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, enum cudaChannelFormatKind f);
cudaError_t cudaMallocArray(cudaArray_t* array, const struct cudaChannelFormatDesc* desc, size_t width,
                            size_t height QORCURT_DEFAULT(0), unsigned int flags QORCURT_DEFAULT(0));
cudaError_t cudaMalloc3DArray(cudaArray_t* array, const struct cudaChannelFormatDesc* desc, struct cudaExtent extent,
                              unsigned int flags QORCURT_DEFAULT(0));
cudaError_t cudaMallocMipmappedArray(cudaMipmappedArray_t* mipmapped_array, const struct cudaChannelFormatDesc* desc,
                                     struct cudaExtent extent, unsigned int levels,
                                     unsigned int flags QORCURT_DEFAULT(0));
/* The level is an array of its own that cudaFreeMipmappedArray frees. */
cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t* level_array, cudaMipmappedArray_const_t mipmapped_array,
                                       unsigned int level);
cudaError_t cudaFreeArray(cudaArray_t array);
cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmapped_array);
cudaError_t cudaArrayGetInfo(struct cudaChannelFormatDesc* desc, struct cudaExtent* extent, unsigned int* flags,
                             cudaArray_t array);
cudaError_t cudaGetChannelDesc(struct cudaChannelFormatDesc* desc, cudaArray_const_t array);

/* Rows of width bytes, pitch bytes apart: width rounded up to 512 bytes. */
cudaError_t cudaMallocPitch(void** ptr, size_t* pitch, size_t width, size_t height);
/* extent.width is in bytes. */
cudaError_t cudaMalloc3D(struct cudaPitchedPtr* pitched, struct cudaExtent extent);
cudaError_t cudaMemset2D(void* ptr, size_t pitch, int value, size_t width, size_t height);
cudaError_t cudaMemset2DAsync(void* ptr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream QORCURT_DEFAULT(nullptr));
cudaError_t cudaMemset3D(struct cudaPitchedPtr pitched, int value, struct cudaExtent extent);
cudaError_t cudaMemset3DAsync(struct cudaPitchedPtr pitched, int value, struct cudaExtent extent,
                              cudaStream_t stream QORCURT_DEFAULT(nullptr));

/* Offsets and widths of the 2D array copies are in bytes. */
cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t w_offset, size_t h_offset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t w_offset, size_t h_offset, const void* src, size_t spitch,
                                     size_t width, size_t height, cudaMemcpyKind kind,
                                     cudaStream_t stream QORCURT_DEFAULT(nullptr));
cudaError_t cudaMemcpy2DFromArray(void* dst, size_t dpitch, cudaArray_const_t src, size_t w_offset, size_t h_offset,
                                  size_t width, size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DFromArrayAsync(void* dst, size_t dpitch, cudaArray_const_t src, size_t w_offset,
                                       size_t h_offset, size_t width, size_t height, cudaMemcpyKind kind,
                                       cudaStream_t stream QORCURT_DEFAULT(nullptr));
cudaError_t cudaMemcpy2DArrayToArray(cudaArray_t dst, size_t w_offset_dst, size_t h_offset_dst, cudaArray_const_t src,
                                     size_t w_offset_src, size_t h_offset_src, size_t width, size_t height,
                                     cudaMemcpyKind kind QORCURT_DEFAULT(cudaMemcpyDeviceToDevice));
/* The 1D forms: bytes from (w_offset, h_offset) on, row after row. */
QORCURT_DEPRECATED("cudaMemcpy2DToArray")
cudaError_t cudaMemcpyToArray(cudaArray_t dst, size_t w_offset, size_t h_offset, const void* src, size_t bytes,
                              cudaMemcpyKind kind);
QORCURT_DEPRECATED("cudaMemcpy2DFromArray")
cudaError_t cudaMemcpyFromArray(void* dst, cudaArray_const_t src, size_t w_offset, size_t h_offset, size_t bytes,
                                cudaMemcpyKind kind);
QORCURT_DEPRECATED("cudaMemcpy2DToArrayAsync")
cudaError_t cudaMemcpyToArrayAsync(cudaArray_t dst, size_t w_offset, size_t h_offset, const void* src, size_t bytes,
                                   cudaMemcpyKind kind, cudaStream_t stream QORCURT_DEFAULT(nullptr));
QORCURT_DEPRECATED("cudaMemcpy2DFromArrayAsync")
cudaError_t cudaMemcpyFromArrayAsync(void* dst, cudaArray_const_t src, size_t w_offset, size_t h_offset, size_t bytes,
                                     cudaMemcpyKind kind, cudaStream_t stream QORCURT_DEFAULT(nullptr));
QORCURT_DEPRECATED("cudaMemcpy2DArrayToArray")
cudaError_t cudaMemcpyArrayToArray(cudaArray_t dst, size_t w_offset_dst, size_t h_offset_dst, cudaArray_const_t src,
                                   size_t w_offset_src, size_t h_offset_src, size_t bytes,
                                   cudaMemcpyKind kind QORCURT_DEFAULT(cudaMemcpyDeviceToDevice));
cudaError_t cudaMemcpy3D(const struct cudaMemcpy3DParms* p);
cudaError_t cudaMemcpy3DAsync(const struct cudaMemcpy3DParms* p, cudaStream_t stream QORCURT_DEFAULT(nullptr));
cudaError_t cudaMemcpy3DPeer(const struct cudaMemcpy3DPeerParms* p);
cudaError_t cudaMemcpy3DPeerAsync(const struct cudaMemcpy3DPeerParms* p, cudaStream_t stream QORCURT_DEFAULT(nullptr));
/* --- Graphs and stream capture ---
 * A graph's nodes run, at each launch, in one order that respects every
 * dependency, as one piece of the launching stream's work. Kernel nodes keep
 * their own copy of the arguments. A kernel node built from parameters
 * (rather than captured) needs a kernel the runtime knows by address: one
 * defined in a file built by qorcurt-cc, or launched or registered before.
 * Only the default (all zero) edge data is supported. */

cudaError_t cudaGraphCreate(cudaGraph_t* graph, unsigned int flags);
cudaError_t cudaGraphDestroy(cudaGraph_t graph);
cudaError_t cudaGraphClone(cudaGraph_t* clone, cudaGraph_t original);
cudaError_t cudaGraphNodeFindInClone(cudaGraphNode_t* node, cudaGraphNode_t original, cudaGraph_t clone);

cudaError_t cudaGraphAddKernelNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                   size_t count, const cudaKernelNodeParams* params);
cudaError_t cudaGraphKernelNodeGetParams(cudaGraphNode_t node, cudaKernelNodeParams* params);
cudaError_t cudaGraphKernelNodeSetParams(cudaGraphNode_t node, const cudaKernelNodeParams* params);
/* A copy as cudaMemcpy3D makes it, checked when the graph runs; a 1D copy
 * node's parameters read back in this form too. */
cudaError_t cudaGraphAddMemcpyNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                   size_t count, const struct cudaMemcpy3DParms* params);
cudaError_t cudaGraphMemcpyNodeGetParams(cudaGraphNode_t node, struct cudaMemcpy3DParms* params);
cudaError_t cudaGraphMemcpyNodeSetParams(cudaGraphNode_t node, const struct cudaMemcpy3DParms* params);
cudaError_t cudaGraphAddMemcpyNode1D(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                     size_t count, void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaGraphMemcpyNodeSetParams1D(cudaGraphNode_t node, void* dst, const void* src, size_t bytes,
                                           cudaMemcpyKind kind);
cudaError_t cudaGraphAddMemsetNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                   size_t count, const cudaMemsetParams* params);
cudaError_t cudaGraphMemsetNodeGetParams(cudaGraphNode_t node, cudaMemsetParams* params);
cudaError_t cudaGraphMemsetNodeSetParams(cudaGraphNode_t node, const cudaMemsetParams* params);
cudaError_t cudaGraphAddHostNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                 size_t count, const cudaHostNodeParams* params);
cudaError_t cudaGraphHostNodeGetParams(cudaGraphNode_t node, cudaHostNodeParams* params);
cudaError_t cudaGraphHostNodeSetParams(cudaGraphNode_t node, const cudaHostNodeParams* params);
cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                  size_t count);
/* The child node holds a copy of child, made now. */
cudaError_t cudaGraphAddChildGraphNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                       size_t count, cudaGraph_t child);
cudaError_t cudaGraphChildGraphNodeGetGraph(cudaGraphNode_t node, cudaGraph_t* graph);
cudaError_t cudaGraphAddEventRecordNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                        size_t count, cudaEvent_t event);
cudaError_t cudaGraphEventRecordNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event);
cudaError_t cudaGraphEventRecordNodeSetEvent(cudaGraphNode_t node, cudaEvent_t event);
cudaError_t cudaGraphAddEventWaitNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                      size_t count, cudaEvent_t event);
cudaError_t cudaGraphEventWaitNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event);
cudaError_t cudaGraphEventWaitNodeSetEvent(cudaGraphNode_t node, cudaEvent_t event);
/* Kernel, memcpy, memset, host, child graph, event and conditional nodes. A
 * conditional node's bodies are new graphs it owns, returned through
 * params->conditional.phGraph_out. */
cudaError_t cudaGraphAddNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                             const cudaGraphEdgeData* edge_data, size_t count, cudaGraphNodeParams* params);
/* The condition starts each launch at default_value with
 * cudaGraphCondAssignDefault, and keeps its last value otherwise. */
cudaError_t cudaGraphConditionalHandleCreate(cudaGraphConditionalHandle* handle, cudaGraph_t graph,
                                             unsigned int default_value QORCURT_DEFAULT(0),
                                             unsigned int flags QORCURT_DEFAULT(0));

cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* count);
cudaError_t cudaGraphGetRootNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* count);
cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to,
                              cudaGraphEdgeData* edge_data, size_t* count);
cudaError_t cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                     const cudaGraphEdgeData* edge_data, size_t count);
cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                        const cudaGraphEdgeData* edge_data, size_t count);
cudaError_t cudaGraphNodeGetType(cudaGraphNode_t node, cudaGraphNodeType* type);
cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t* nodes, cudaGraphEdgeData* edge_data,
                                         size_t* count);
cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t* nodes, cudaGraphEdgeData* edge_data,
                                           size_t* count);
cudaError_t cudaGraphDestroyNode(cudaGraphNode_t node);
/* Writes the graph in Graphviz's dot language. */
cudaError_t cudaGraphDebugDotPrint(cudaGraph_t graph, const char* path, unsigned int flags);

/* An executable graph is a copy of the graph, made now; a cycle gives
 * cudaErrorInvalidValue. Upload has nothing to do on the CPU. */
cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags QORCURT_DEFAULT(0));
cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags);
cudaError_t cudaGraphInstantiateWithParams(cudaGraphExec_t* exec, cudaGraph_t graph,
                                           cudaGraphInstantiateParams* params);
cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream);
cudaError_t cudaGraphUpload(cudaGraphExec_t exec, cudaStream_t stream);
/* Launches already made run to their end. */
cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec);
cudaError_t cudaGraphExecUpdate(cudaGraphExec_t exec, cudaGraph_t graph, cudaGraphExecUpdateResultInfo* info);
cudaError_t cudaGraphExecKernelNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                             const cudaKernelNodeParams* params);
cudaError_t cudaGraphExecMemcpyNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                             const struct cudaMemcpy3DParms* params);
cudaError_t cudaGraphExecMemcpyNodeSetParams1D(cudaGraphExec_t exec, cudaGraphNode_t node, void* dst, const void* src,
                                               size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaGraphExecMemsetNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                             const cudaMemsetParams* params);
cudaError_t cudaGraphExecHostNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                           const cudaHostNodeParams* params);
cudaError_t cudaGraphExecChildGraphNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node, cudaGraph_t child);
cudaError_t cudaGraphExecEventRecordNodeSetEvent(cudaGraphExec_t exec, cudaGraphNode_t node, cudaEvent_t event);
cudaError_t cudaGraphExecEventWaitNodeSetEvent(cudaGraphExec_t exec, cudaGraphNode_t node, cudaEvent_t event);
cudaError_t cudaGraphNodeSetEnabled(cudaGraphExec_t exec, cudaGraphNode_t node, unsigned int enabled);
cudaError_t cudaGraphNodeGetEnabled(cudaGraphExec_t exec, cudaGraphNode_t node, unsigned int* enabled);

/* Graph memory nodes: the alloc node's block is reserved when the node is
 * made, live (poisoned, checked as device memory) from the node's run to its
 * free (a free node, cudaFree or cudaFreeAsync), inaccessible otherwise. A
 * graph with memory nodes has one executable graph at a time and cannot be
 * cloned, nested as a child graph or have nodes or edges removed
 * (cudaErrorNotSupported). */
cudaError_t cudaGraphAddMemAllocNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                     size_t count, struct cudaMemAllocNodeParams* params);
cudaError_t cudaGraphMemAllocNodeGetParams(cudaGraphNode_t node, struct cudaMemAllocNodeParams* params_out);
cudaError_t cudaGraphAddMemFreeNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                    size_t count, void* dptr);
cudaError_t cudaGraphMemFreeNodeGetParams(cudaGraphNode_t node, void* dptr_out);
/* The figures count the blocks of alloc nodes: live ones (used) and all of
 * them (reserved); a block is returned when its graph is gone and it is
 * not live, so trimming has nothing more to release. Setting a high
 * watermark (to 0, the only value allowed) resets it to the current figure. */
cudaError_t cudaDeviceGetGraphMemAttribute(int device, cudaGraphMemAttributeType attribute, void* value);
cudaError_t cudaDeviceSetGraphMemAttribute(int device, cudaGraphMemAttributeType attribute, void* value);
cudaError_t cudaDeviceGraphMemTrim(int device);

/* Capture: work enqueued on a capturing stream (and on streams that joined
 * its capture by waiting for an event recorded in it) becomes nodes of the
 * capture's graph instead of running. Capture of the default streams is not
 * supported (cudaErrorStreamCaptureUnsupported). */
cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode);
cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData* edge_data, size_t count, cudaStreamCaptureMode mode);
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph);
cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status);
cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* status, unsigned long long* id,
                                     cudaGraph_t* graph, const cudaGraphNode_t** dependencies,
                                     const cudaGraphEdgeData** edge_data, size_t* count);
cudaError_t cudaStreamUpdateCaptureDependencies(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                const cudaGraphEdgeData* edge_data, size_t count, unsigned int flags);
cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode);

/* --- Texture and surface objects ---
 * A texture object samples an array, a mipmapped array, linear memory
 * (tex1Dfetch only) or pitched 2D memory with the GPU's addressing,
 * filtering and conversions; linear and pitched memory must lie in one live
 * device allocation, from an address aligned to 512 bytes (pitches to 32).
 * Fetches read the memory itself: a texture whose memory was freed faults
 * in the kernel as any use after free does. A view may select levels and
 * layers of an array; reinterpreting its format is not supported. Handles
 * of destroyed objects are never reused: using one fails the launch, and
 * the calls here give cudaErrorInvalidValue. */
cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texture, const struct cudaResourceDesc* resource,
                                    const struct cudaTextureDesc* description, const struct cudaResourceViewDesc* view);
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texture);
cudaError_t cudaGetTextureObjectResourceDesc(struct cudaResourceDesc* resource, cudaTextureObject_t texture);
cudaError_t cudaGetTextureObjectTextureDesc(struct cudaTextureDesc* description, cudaTextureObject_t texture);
/* cudaErrorInvalidValue when the object was made without a view. */
cudaError_t cudaGetTextureObjectResourceViewDesc(struct cudaResourceViewDesc* view, cudaTextureObject_t texture);

/* --- Texture references (deprecated; removed from the toolkit's 12.0 headers) ---
 * Binding makes a texture object with the reference's fields of that time
 * (fetches notice fields changed since, as a launch would); binding again
 * or unbinding destroys it. An address that is neither 512-byte aligned nor
 * an allocation's start binds at the aligned address below it and reports
 * the difference in *offset (cudaErrorInvalidValue when offset is NULL).
 * The default size, UINT_MAX, binds the rest of the allocation. The array's
 * own format is what an array binding samples; desc must be a valid one. */
cudaError_t cudaBindTexture(size_t* offset, const struct textureReference* texref, const void* devPtr,
                            const struct cudaChannelFormatDesc* desc, size_t size QORCURT_DEFAULT(UINT_MAX));
cudaError_t cudaBindTexture2D(size_t* offset, const struct textureReference* texref, const void* devPtr,
                              const struct cudaChannelFormatDesc* desc, size_t width, size_t height, size_t pitch);
cudaError_t cudaBindTextureToArray(const struct textureReference* texref, cudaArray_const_t array,
                                   const struct cudaChannelFormatDesc* desc);
cudaError_t cudaBindTextureToMipmappedArray(const struct textureReference* texref,
                                            cudaMipmappedArray_const_t mipmappedArray,
                                            const struct cudaChannelFormatDesc* desc);
cudaError_t cudaUnbindTexture(const struct textureReference* texref);
cudaError_t cudaGetTextureAlignmentOffset(size_t* offset, const struct textureReference* texref);
/* symbol is the texture<> variable's address. */
cudaError_t cudaGetTextureReference(const struct textureReference** texref, const void* symbol);

/* Surfaces: arrays allocated with cudaArraySurfaceLoadStore only. */
cudaError_t cudaCreateSurfaceObject(cudaSurfaceObject_t* surface, const struct cudaResourceDesc* resource);
cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surface);
cudaError_t cudaGetSurfaceObjectResourceDesc(struct cudaResourceDesc* resource, cudaSurfaceObject_t surface);

#ifdef __cplusplus
}
#endif

#undef QORCURT_DEFAULT
#undef QORCURT_DEPRECATED

#endif
