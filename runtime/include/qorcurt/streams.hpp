// Streams, events, host callbacks and the copies and sets that go on a stream.
// Include <qorcurt/runtime.hpp>, which includes this.
//
// Work on one stream runs in order. By default each piece runs when it is
// enqueued, which is one order a GPU may choose: the legacy default stream's
// waits on and for the other blocking streams hold trivially. In deferred mode
// (QORCURT_DEFER=1, qorcurt::set_deferred_mode) work on created streams waits
// in the stream's queue until something waits for it, so host code that reads
// a result before synchronizing sees it missing, as it may on a GPU.
#pragma once

#ifndef __global__
#error "qorcurt/streams.hpp is part of the CPU runtime: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

struct CUevent_st;
using cudaEvent_t = CUevent_st*;

// The two default streams have fixed handles; 0 is the legacy one.
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(std::uintptr_t{0x1}))
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(std::uintptr_t{0x2}))

inline constexpr unsigned int cudaStreamDefault = 0x0;
inline constexpr unsigned int cudaStreamNonBlocking = 0x1;

inline constexpr unsigned int cudaEventDefault = 0x0;
inline constexpr unsigned int cudaEventBlockingSync = 0x1;
inline constexpr unsigned int cudaEventDisableTiming = 0x2;
inline constexpr unsigned int cudaEventInterprocess = 0x4;

inline constexpr unsigned int cudaEventWaitDefault = 0x0;

using cudaStreamCallback_t = void (*)(cudaStream_t stream, cudaError_t status, void* user_data);
using cudaHostFn_t = void (*)(void* user_data);

// Handles of destroyed streams and events are never reused: using one gives
// cudaErrorInvalidResourceHandle. Only the created streams can be destroyed.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
// Priorities are accepted and have no effect: the range is 0 to 0.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority);
cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest);
cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags);
// Runs what the stream still holds, then forgets it.
cudaError_t cudaStreamDestroy(cudaStream_t stream);
// Returns the first failure of the stream's deferred work since the last wait.
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// cudaErrorNotReady while the stream holds work; asking again lets it run.
cudaError_t cudaStreamQuery(cudaStream_t stream);
// Later work on stream runs after the work recorded before event.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* user_data,
                                  unsigned int flags);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
// The event completes when the work enqueued on stream before it has run; it
// then takes the CPU clock's time.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);

// Checked as cudaMemcpy and cudaMemset are when called; the copy or set then
// goes on the stream.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t bytes, cudaStream_t stream = nullptr);
// height rows of width bytes; a width wider than either pitch gives
// cudaErrorInvalidPitchValue.
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, cudaMemcpyKind kind, cudaStream_t stream = nullptr);
// Between the device memory of two simulated devices.
cudaError_t cudaMemcpyPeer(void* dst, int dst_device, const void* src, int src_device, std::size_t bytes);
cudaError_t cudaMemcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, std::size_t bytes,
                                cudaStream_t stream = nullptr);

namespace qorcurt {

namespace detail {

// A piece of stream work; it returns its own failure.
using stream_work = std::function<cudaError_t()>;

enum class stream_dispatch { invalid, now, queue };

// Whether work for stream runs at once (after what the legacy default stream
// waits for) or goes on its queue.
stream_dispatch dispatch_for(cudaStream_t stream);
cudaError_t enqueue(cudaStream_t stream, stream_work work);

}  // namespace detail

// kernel<<<grid, block, shared_bytes, stream>>>(args...): the arguments are
// converted when the launch is made, as on a GPU. Launches that wait in a
// queue report a refused configuration when they run, through the wait.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
cudaError_t launch_on(cudaStream_t stream, void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                      Args&&... args)
{
    switch (detail::dispatch_for(stream)) {
    case detail::stream_dispatch::invalid: return detail::refuse_launch(cudaErrorInvalidResourceHandle);
    case detail::stream_dispatch::now: return launch(kernel, grid, block, shared_bytes, std::forward<Args>(args)...);
    case detail::stream_dispatch::queue: break;
    }
    std::tuple<std::decay_t<Params>...> values(std::forward<Args>(args)...);
    return detail::enqueue(stream, [kernel, grid, block, shared_bytes, values] {
        return std::apply([&](const auto&... v) { return launch(kernel, grid, block, shared_bytes, v...); }, values);
    });
}

namespace detail {

template <typename... Params, std::size_t... I>
cudaError_t launch_unpacked(cudaStream_t stream, void (*kernel)(Params...), dim3 grid, dim3 block,
                            std::size_t shared_bytes, void** args, std::index_sequence<I...>)
{
    return launch_on(stream, kernel, grid, block, shared_bytes, *static_cast<std::decay_t<Params>*>(args[I])...);
}

}  // namespace detail

}  // namespace qorcurt
