// Cooperative launches (cudaLaunchCooperativeKernel, cudaLaunchKernelEx with
// cudaLaunchAttributeCooperative) and the device side of a grid-wide group.
// Include <qorcurt/runtime.hpp> instead.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/cooperative.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorcurt::detail {

// grid.sync(): every thread of the grid waits until all have arrived. In a
// launch that is not cooperative the block fails with a line.
void grid_sync();
// True while the calling thread runs a block of a cooperative grid.
bool in_cooperative_grid();

// Runs work, a launch, as a cooperative launch on stream: at once, or in the
// stream's queue; refused in a stream capture and in kernel code.
cudaError_t launch_cooperative(cudaStream_t stream, stream_work work);

// The typed arguments of a kernel known by address (register_kernel), or
// null, which has been reported.
std::unique_ptr<kernel_args> registered_kernel_args(const void* kernel, void** args);

template <typename... Params, typename... Args>
cudaError_t launch_cooperative_on(cudaStream_t stream, void (*kernel)(Params...), dim3 grid, dim3 block,
                                  std::size_t shared_bytes, Args&&... args)
{
    std::tuple<std::decay_t<Params>...> values(std::forward<Args>(args)...);
    return launch_cooperative(stream, [kernel, grid, block, shared_bytes, values] {
        return std::apply([&](const auto&... v) { return launch(kernel, grid, block, shared_bytes, v...); }, values);
    });
}

template <typename... Params, std::size_t... I>
cudaError_t launch_cooperative_unpacked(cudaStream_t stream, void (*kernel)(Params...), dim3 grid, dim3 block,
                                        std::size_t shared_bytes, void** args, std::index_sequence<I...>)
{
    return launch_cooperative_on(stream, kernel, grid, block, shared_bytes,
                                 *static_cast<std::decay_t<Params>*>(args[I])...);
}

inline bool cooperative_attribute(const cudaLaunchAttribute* attrs, unsigned int count)
{
    for (unsigned int i = 0; attrs != nullptr && i < count; ++i)
        if (attrs[i].id == cudaLaunchAttributeCooperative && attrs[i].val.cooperative != 0) return true;
    return false;
}

}  // namespace qorcurt::detail

// args[i] points to the value of the i-th parameter; every block of the grid
// is resident at once, so that grid.sync() may wait for all of them.
template <typename... Params>
cudaError_t cudaLaunchCooperativeKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                                        std::size_t shared_bytes = 0, cudaStream_t stream = nullptr)
{
    if (args == nullptr && sizeof...(Params) != 0) return qorcurt::detail::refuse_launch(cudaErrorInvalidValue);
    return qorcurt::detail::launch_cooperative_unpacked(stream, kernel, grid, block, shared_bytes, args,
                                                        std::index_sequence_for<Params...>{});
}

// The form that names the kernel by address, as (void*)kernel: the kernel's
// parameter types come from its registration (qorcurt-cc registers every
// kernel it compiles).
inline cudaError_t cudaLaunchCooperativeKernel(const void* kernel, dim3 grid, dim3 block, void** args,
                                               std::size_t shared_bytes = 0, cudaStream_t stream = nullptr)
{
    if (kernel == nullptr) return qorcurt::detail::refuse_launch(cudaErrorInvalidDeviceFunction);
    std::shared_ptr<qorcurt::detail::kernel_args> typed = qorcurt::detail::registered_kernel_args(kernel, args);
    if (!typed) return qorcurt::detail::refuse_launch(cudaErrorInvalidDeviceFunction);
    return qorcurt::detail::launch_cooperative(
        stream, [typed, grid, block, shared_bytes] { return typed->launch(grid, block, shared_bytes); });
}
