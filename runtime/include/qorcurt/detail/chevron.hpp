// What the compiler driver's rewrite of a .cu file calls: launches written
// with chevrons, and the views of extern __shared__ arrays. Include
// <qorcurt/runtime.hpp>, which includes this.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/chevron.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorcurt::detail {

// K<<<grid, block, shared_bytes, stream>>>(args): the call converts the
// arguments to the kernel's parameter types as a call of the kernel does,
// then launches. Like a launch expression it yields nothing; the outcome is
// the last error.
template <typename... Params>
class chevron_launch {
public:
    chevron_launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream)
        : kernel_(kernel), grid_(grid), block_(block), shared_bytes_(shared_bytes), stream_(stream)
    {}

    void operator()(Params... args) const
    {
        static_cast<void>(launch_on(stream_, kernel_, grid_, block_, shared_bytes_, static_cast<Params&&>(args)...));
    }

private:
    void (*kernel_)(Params...);
    dim3 grid_;
    dim3 block_;
    std::size_t shared_bytes_;
    cudaStream_t stream_;
};

template <typename... Params>
chevron_launch<Params...> chevron(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes = 0,
                                  cudaStream_t stream = nullptr)
{
    return chevron_launch<Params...>(kernel, grid, block, shared_bytes, stream);
}

// Names name (a string that outlives the program's launches) in the
// runtime's messages when it stands for a kernel's address.
void register_kernel_name(const char* name);

// Runs call(values...) for every GPU thread; name stands for the kernel.
template <typename Call, typename... Values>
cudaError_t launch_call(const char* name, const Call& call, dim3 grid, dim3 block, std::size_t shared_bytes,
                        const std::tuple<Values...>& values)
{
    register_kernel_name(name);
    const auto pointers = std::apply([](const auto&... v) { return pointer_set<sizeof...(Values)>(v...); }, values);
    return run_threads(name, grid, block, shared_bytes, pointers.list(), [&] { std::apply(call, values); });
}

// What a launch's pointer probe is asked for: the kernel as a Pointer.
template <typename Pointer>
struct kernel_pointer {
    using type = Pointer;
};

// A launch of a kernel the rewrite could not name by a function pointer (a
// template with deduced arguments, an overloaded name, omitted default
// arguments). probe(kernel_pointer<void (*)(A...)>) converts the kernel to
// that pointer where it can: when the decayed argument types pick one
// kernel exactly, the launch goes by its address like any other. Otherwise
// call calls the kernel, so each GPU thread's call picks the overload and
// deduces as the source's call would; the arguments are kept as decayed
// copies and name stands for the kernel in messages.
template <typename Call, typename Probe>
class chevron_call_launch {
public:
    chevron_call_launch(const char* name, Call call, Probe probe, dim3 grid, dim3 block, std::size_t shared_bytes,
                        cudaStream_t stream)
        : name_(name), call_(std::move(call)), probe_(std::move(probe)), grid_(grid), block_(block),
          shared_bytes_(shared_bytes), stream_(stream)
    {}

    template <typename... Args>
    void operator()(Args&&... args) const
    {
        using pointer = kernel_pointer<void (*)(std::decay_t<Args>...)>;
        if constexpr (std::is_invocable_v<const Probe&, pointer>) {
            chevron(probe_(pointer{}), grid_, block_, shared_bytes_, stream_)(std::forward<Args>(args)...);
        } else {
            const std::tuple<std::decay_t<Args>...> values(std::forward<Args>(args)...);
            switch (dispatch_for(stream_)) {
            case stream_dispatch::invalid: static_cast<void>(refuse_launch(cudaErrorInvalidResourceHandle)); return;
            case stream_dispatch::now:
                static_cast<void>(launch_call(name_, call_, grid_, block_, shared_bytes_, values));
                return;
            case stream_dispatch::queue:
            case stream_dispatch::device: break;
            case stream_dispatch::capture:
                static_cast<void>(capture_kernel(
                    stream_, std::make_unique<call_kernel_args<Call, std::decay_t<Args>...>>(name_, call_, values),
                    grid_, block_, shared_bytes_));
                return;
            }
            static_cast<void>(enqueue(
                stream_, [name = name_, call = call_, grid = grid_, block = block_, shared_bytes = shared_bytes_,
                          values] { return launch_call(name, call, grid, block, shared_bytes, values); }));
        }
    }

private:
    const char* name_;
    Call call_;
    Probe probe_;
    dim3 grid_;
    dim3 block_;
    std::size_t shared_bytes_;
    cudaStream_t stream_;
};

template <typename Call, typename Probe>
chevron_call_launch<Call, Probe> chevron_call(const char* name, Call call, Probe probe, dim3 grid, dim3 block,
                                              std::size_t shared_bytes = 0, cudaStream_t stream = nullptr)
{
    return chevron_call_launch<Call, Probe>(name, std::move(call), std::move(probe), grid, block, shared_bytes, stream);
}

// extern __shared__ T name[] at namespace scope, where several kernels see
// it: the running block's dynamic shared memory, used as a T*.
template <typename T>
struct dynamic_shared {
    T* get() const { return static_cast<T*>(dynamic_shared_memory()); }
    operator T*() const { return get(); }
    // For casts to other element types: (float4*)name.
    template <typename U>
    explicit operator U*() const
    {
        return static_cast<U*>(dynamic_shared_memory());
    }
    template <typename I>
    T& operator[](I i) const
    {
        return get()[i];
    }
    T& operator*() const { return *get(); }
    // An offset, or a difference with another pointer.
    template <typename I>
    auto operator+(I i) const
    {
        return get() + i;
    }
    template <typename I>
    auto operator-(I i) const
    {
        return get() - i;
    }
};

}  // namespace qorcurt::detail
