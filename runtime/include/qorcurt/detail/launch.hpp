// Launch machinery of the CPU runtime. Include <qorcurt/runtime.hpp> instead.
#pragma once

#ifndef __global__
#error "qorcurt/detail/launch.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qorcurt::detail {

// A reference to a callable without owning it or allocating: the bodies of a
// launch live on the launching thread's stack until the grid is done.
class body_ref {
public:
    template <typename F>
    explicit body_ref(const F& f) : object_(&f), call_([](const void* o) { (*static_cast<const F*>(o))(); })
    {}
    void operator()() const { call_(object_); }

private:
    const void* object_;
    void (*call_)(const void*);
};

// The same for a callable that runs one GPU thread, given its linear index.
class thread_body_ref {
public:
    template <typename F>
    explicit thread_body_ref(const F& f)
        : object_(&f), call_([](const void* o, unsigned int t) { (*static_cast<const F*>(o))(t); })
    {}
    void operator()(unsigned int linear) const { call_(object_, linear); }

private:
    const void* object_;
    void (*call_)(const void*, unsigned int);
};

struct pointer_list {
    const void* const* items;
    std::size_t count;
};

// The kernel's parameters, converted once as a launch converts its arguments;
// every GPU thread receives its own copy, as by-value kernel parameters do.
template <typename... Params>
class packed_args {
public:
    template <typename... Args>
    explicit packed_args(Args&&... args) : values_(std::forward<Args>(args)...)
    {
        std::size_t n = 0;
        std::apply([&](const auto&... v) { ((collect(v, n)), ...); }, values_);
        count_ = n;
    }

    void call(void (*kernel)(Params...)) const { std::apply(kernel, values_); }
    pointer_list pointers() const { return {pointers_.data(), count_}; }

private:
    template <typename V>
    void collect(const V& v, std::size_t& n)
    {
        if constexpr (std::is_pointer_v<V>) pointers_[n++] = static_cast<const void*>(v);
    }

    std::tuple<std::decay_t<Params>...> values_;
    std::array<const void*, sizeof...(Params) + 1> pointers_{};
    std::size_t count_ = 0;
};

// Set while the running block has left the in-order run for fibers: the
// in-order loop must then stop and leave the rest to the fibers.
inline thread_local bool cooperative_block = false;

// The threadIdx of the linear-th thread of the running block.
inline uint3 thread_index(unsigned int linear)
{
    return uint3{linear % blockDim.x, linear / blockDim.x % blockDim.y, linear / (blockDim.x * blockDim.y)};
}

struct kernel_launch {
    const void* kernel;  // for messages and per-kernel limits
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
    pointer_list pointers;
    body_ref run_in_order;       // runs the block's threads in order, stops early if a thread waits
    thread_body_ref run_thread;  // runs one thread, on a fiber
};

// Checks the configuration (and, in strict mode, the pointer arguments), then
// runs every block, with blockIdx, blockDim and gridDim set, on the worker
// pool; records and returns the outcome as the calling thread's last error.
cudaError_t run_kernel(const kernel_launch& launch);

// Records a launch refused before it reached the runtime's checks.
cudaError_t refuse_launch(cudaError_t error);

}  // namespace qorcurt::detail
