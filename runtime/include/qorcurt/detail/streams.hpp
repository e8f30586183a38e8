// Streams, events, host callbacks and the copies and sets that go on a stream:
// how their work runs, and the launches on a stream (their C API is in
// <cuda_runtime_api.h>). Private: included by <qorcurt/runtime.hpp>.
//
// Work on one stream runs in order. By default each piece runs when it is
// enqueued, which is one order a GPU may choose: the legacy default stream's
// waits on and for the other blocking streams hold trivially. In deferred mode
// (QORCURT_DEFER=1, qorcurt::set_deferred_mode) work on created streams waits
// in the stream's queue until something waits for it, so host code that reads
// a result before synchronizing sees it missing, as it may on a GPU.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/streams.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorcurt {

namespace detail {

// A piece of stream work; it returns its own failure.
using stream_work = std::function<cudaError_t()>;

enum class stream_dispatch { invalid, now, queue, device, capture };

// Whether work for stream runs at once (after what the legacy default stream
// waits for), goes on its queue, or, launched by kernel code, waits for the
// running grid to finish, or goes to a stream capture (capture_kernel).
stream_dispatch dispatch_for(cudaStream_t stream);
cudaError_t enqueue(cudaStream_t stream, stream_work work);
cudaError_t launch_from_device(cudaStream_t stream, stream_work work);

}  // namespace detail

}  // namespace qorcurt

#include "qorcurt/detail/graphs.hpp"

namespace qorcurt {

// kernel<<<grid, block, shared_bytes, stream>>>(args...): the arguments are
// converted when the launch is made, as on a GPU. Launches that wait in a
// queue, or for their parent grid, report a refused configuration when they
// run, through the wait.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
cudaError_t launch_on(cudaStream_t stream, void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                      Args&&... args)
{
    const detail::stream_dispatch dispatch = detail::dispatch_for(stream);
    switch (dispatch) {
    case detail::stream_dispatch::invalid: return detail::refuse_launch(cudaErrorInvalidResourceHandle);
    case detail::stream_dispatch::now: return launch(kernel, grid, block, shared_bytes, std::forward<Args>(args)...);
    case detail::stream_dispatch::queue:
    case detail::stream_dispatch::device: break;
    case detail::stream_dispatch::capture:
        return detail::capture_kernel(
            stream, std::make_unique<detail::typed_kernel_args<Params...>>(kernel, std::forward<Args>(args)...), grid,
            block, shared_bytes);
    }
    std::tuple<std::decay_t<Params>...> values(std::forward<Args>(args)...);
    detail::stream_work work = [kernel, grid, block, shared_bytes, values] {
        return std::apply([&](const auto&... v) { return launch(kernel, grid, block, shared_bytes, v...); }, values);
    };
    if (dispatch == detail::stream_dispatch::device) return detail::launch_from_device(stream, std::move(work));
    return detail::enqueue(stream, std::move(work));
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
