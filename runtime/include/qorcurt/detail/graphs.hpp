// What graphs need of users' translation units: a kernel node's own copy of
// its arguments (which knows the kernel's parameter types), the registry of
// kernels by address for nodes built from a void* function, the capture of a
// launch, cudaGraphSetConditional for device code, and the C++ overloads of
// the graph calls' older forms. Private: included by <qorcurt/runtime.hpp>.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/graphs.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorcurt::detail {

// The arguments of one kernel node, converted to the parameter types once,
// as a launch converts them; a graph launched long after the caller's
// variables died still has them.
class kernel_args {
public:
    kernel_args() = default;
    kernel_args(const kernel_args&) = delete;
    kernel_args& operator=(const kernel_args&) = delete;
    virtual ~kernel_args() = default;

    // The kernel's address, or the name standing for it.
    virtual const void* function() const = 0;
    virtual cudaError_t launch(dim3 grid, dim3 block, std::size_t shared_bytes) const = 0;
    // args[i] points to the stored value of parameter i.
    virtual void** params() = 0;
    virtual std::unique_ptr<kernel_args> copy() const = 0;
    // The same kernel with new values, read as a launch reads void** args.
    virtual std::unique_ptr<kernel_args> with_params(void* const* args) const = 0;
};

template <typename... Params>
class typed_kernel_args final : public kernel_args {
public:
    using values_type = std::tuple<std::decay_t<Params>...>;

    template <typename... Args>
    explicit typed_kernel_args(void (*kernel)(Params...), Args&&... args)
        : kernel_(kernel), values_(std::forward<Args>(args)...)
    {
        point(std::index_sequence_for<Params...>{});
    }

    const void* function() const override { return reinterpret_cast<const void*>(kernel_); }
    cudaError_t launch(dim3 grid, dim3 block, std::size_t shared_bytes) const override
    {
        return std::apply([&](const auto&... v) { return qorcurt::launch(kernel_, grid, block, shared_bytes, v...); },
                          values_);
    }
    void** params() override { return pointers_.data(); }
    std::unique_ptr<kernel_args> copy() const override
    {
        return std::apply([&](const auto&... v) { return std::make_unique<typed_kernel_args>(kernel_, v...); },
                          values_);
    }
    std::unique_ptr<kernel_args> with_params(void* const* args) const override
    {
        return unpack(kernel_, args, std::index_sequence_for<Params...>{});
    }

    template <std::size_t... I>
    static std::unique_ptr<kernel_args> unpack(void (*kernel)(Params...), void* const* args, std::index_sequence<I...>)
    {
        return std::make_unique<typed_kernel_args>(kernel, *static_cast<std::decay_t<Params>*>(args[I])...);
    }

private:
    template <std::size_t... I>
    void point(std::index_sequence<I...>)
    {
        ((pointers_[I] = &std::get<I>(values_)), ...);
    }

    void (*kernel_)(Params...);
    values_type values_;
    std::array<void*, sizeof...(Params) + 1> pointers_{};
};

template <typename Call, typename... Values>
cudaError_t launch_call(const char* name, const Call& call, dim3 grid, dim3 block, std::size_t shared_bytes,
                        const std::tuple<Values...>& values);

// A kernel the driver's rewrite could only call (a deduced template, an
// overload): its arguments are the decayed values of the launch.
template <typename Call, typename... Values>
class call_kernel_args final : public kernel_args {
public:
    call_kernel_args(const char* name, const Call& call, std::tuple<Values...> values)
        : name_(name), call_(call), values_(std::move(values))
    {
        point(std::index_sequence_for<Values...>{});
    }

    const void* function() const override { return name_; }
    cudaError_t launch(dim3 grid, dim3 block, std::size_t shared_bytes) const override
    {
        return launch_call(name_, call_, grid, block, shared_bytes, values_);
    }
    void** params() override { return pointers_.data(); }
    std::unique_ptr<kernel_args> copy() const override
    {
        return std::make_unique<call_kernel_args>(name_, call_, values_);
    }
    std::unique_ptr<kernel_args> with_params(void* const* args) const override
    {
        return unpack(args, std::index_sequence_for<Values...>{});
    }

private:
    template <std::size_t... I>
    void point(std::index_sequence<I...>)
    {
        ((pointers_[I] = &std::get<I>(values_)), ...);
    }
    template <std::size_t... I>
    std::unique_ptr<kernel_args> unpack(void* const* args, std::index_sequence<I...>) const
    {
        return std::make_unique<call_kernel_args>(name_, call_,
                                                  std::tuple<Values...>(*static_cast<const Values*>(args[I])...));
    }

    const char* name_;
    Call call_;
    std::tuple<Values...> values_;
    std::array<void*, sizeof...(Values) + 1> pointers_{};
};

// How a node built from (void* func, void** args) gets typed arguments: the
// kernel's address leads to the unpacker its parameter types instantiate.
using args_unpacker = std::unique_ptr<kernel_args> (*)(const void* kernel, void* const* args);

template <typename... Params>
std::unique_ptr<kernel_args> unpack_kernel_args(const void* kernel, void* const* args)
{
    using pointer = void (*)(Params...);
    return typed_kernel_args<Params...>::unpack(reinterpret_cast<pointer>(const_cast<void*>(kernel)), args,
                                                std::index_sequence_for<Params...>{});
}

void register_kernel(const void* kernel, args_unpacker unpack);

template <typename... Params>
bool register_kernel(void (*kernel)(Params...))
{
    register_kernel(reinterpret_cast<const void*>(kernel), &unpack_kernel_args<Params...>);
    return true;
}

// A launch on a capturing stream (or on a default stream while streams
// capture): a kernel node, or the capture's error.
cudaError_t capture_kernel(cudaStream_t stream, std::unique_ptr<kernel_args> args, dim3 grid, dim3 block,
                           std::size_t shared_bytes);

}  // namespace qorcurt::detail

// Device code: the value of a conditional node's condition for the rest of
// this launch of its graph.
void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value);

// The older forms of the graph calls, as programs written for earlier
// releases call them: without edge data, and instantiation with a log.
inline cudaError_t cudaGraphAddNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                    std::size_t count, cudaGraphNodeParams* params)
{
    return cudaGraphAddNode(node, graph, dependencies, nullptr, count, params);
}
inline cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to, std::size_t* count)
{
    return cudaGraphGetEdges(graph, from, to, nullptr, count);
}
inline cudaError_t cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                            std::size_t count)
{
    return cudaGraphAddDependencies(graph, from, to, nullptr, count);
}
inline cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph, const cudaGraphNode_t* from,
                                               const cudaGraphNode_t* to, std::size_t count)
{
    return cudaGraphRemoveDependencies(graph, from, to, nullptr, count);
}
inline cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t* nodes, std::size_t* count)
{
    return cudaGraphNodeGetDependencies(node, nodes, nullptr, count);
}
inline cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t* nodes, std::size_t* count)
{
    return cudaGraphNodeGetDependentNodes(node, nodes, nullptr, count);
}
// The log is left empty: instantiation fails only on a cycle or a bad handle.
cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, cudaGraphNode_t* error_node, char* log,
                                 std::size_t log_bytes);
cudaError_t cudaGraphExecUpdate(cudaGraphExec_t exec, cudaGraph_t graph, cudaGraphNode_t* error_node,
                                cudaGraphExecUpdateResult* result);
inline cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* status,
                                            unsigned long long* id, cudaGraph_t* graph,
                                            const cudaGraphNode_t** dependencies, std::size_t* count)
{
    return cudaStreamGetCaptureInfo(stream, status, id, graph, dependencies, nullptr, count);
}
inline cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* status,
                                            unsigned long long* id)
{
    return cudaStreamGetCaptureInfo(stream, status, id, nullptr, nullptr, nullptr, nullptr);
}
inline cudaError_t cudaStreamUpdateCaptureDependencies(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                       std::size_t count, unsigned int flags)
{
    return cudaStreamUpdateCaptureDependencies(stream, dependencies, nullptr, count, flags);
}
inline cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph,
                                                 const cudaGraphNode_t* dependencies, std::size_t count,
                                                 cudaStreamCaptureMode mode)
{
    return cudaStreamBeginCaptureToGraph(stream, graph, dependencies, nullptr, count, mode);
}
