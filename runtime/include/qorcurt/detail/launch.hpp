// Launch machinery of the CPU runtime. Include <qorcurt/runtime.hpp> instead.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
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

// The same for a callable that runs a range of the grid's threads.
class range_body_ref {
public:
    template <typename F>
    explicit range_body_ref(const F& f)
        : object_(&f), call_([](const void* o, unsigned long long first, unsigned long long count) {
              (*static_cast<const F*>(o))(first, count);
          })
    {}
    void operator()(unsigned long long first, unsigned long long count) const { call_(object_, first, count); }

private:
    const void* object_;
    void (*call_)(const void*, unsigned long long, unsigned long long);
};

struct pointer_list {
    const void* const* items;
    std::size_t count;
};

// The pointers among up to N values, for strict mode's check of a launch.
template <std::size_t N>
class pointer_set {
public:
    template <typename... V>
    explicit pointer_set(const V&... values)
    {
        (add(values), ...);
    }
    pointer_list list() const { return {items_.data(), count_}; }

private:
    // Arrays count as the pointers they decay to; volatile ones too. A
    // function pointer points at no memory.
    template <typename V>
    void add(const V& v)
    {
        using P = std::decay_t<V>;
        if constexpr (std::is_pointer_v<P> && !std::is_function_v<std::remove_pointer_t<P>>)
            items_[count_++] = const_cast<const void*>(static_cast<const volatile void*>(v));
    }

    std::array<const void*, N + 1> items_{};
    std::size_t count_ = 0;
};

// The kernel's parameters, converted once as a launch converts its arguments;
// every GPU thread receives its own copy, as by-value kernel parameters do.
template <typename... Params>
class packed_args {
public:
    template <typename... Args>
    explicit packed_args(Args&&... args)
        : values_(std::forward<Args>(args)...),
          pointers_(std::apply([](const auto&... v) { return pointer_set<sizeof...(Params)>(v...); }, values_))
    {}

    void call(void (*kernel)(Params...)) const { std::apply(kernel, values_); }
    pointer_list pointers() const { return pointers_.list(); }

private:
    std::tuple<std::decay_t<Params>...> values_;
    pointer_set<sizeof...(Params)> pointers_;
};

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

// A grid-stride kernel given as a body: one-dimensional, no barriers, no
// shared memory, so a worker may run any range of the grid's threads in
// lockstep. Each thread's state takes state_bytes, which bounds how many
// threads a worker takes at once.
struct lockstep_launch {
    const void* kernel;  // for messages
    dim3 grid;
    dim3 block;
    pointer_list pointers;
    std::size_t state_bytes;
    range_body_ref run_threads;
};

// The checks of run_kernel, then every thread of the grid in ranges spread
// over the worker pool; records and returns the outcome the same way.
cudaError_t run_lockstep(const lockstep_launch& launch);

// Room for count states of state_bytes each, kept by the calling thread for
// its next range; aligned to 64 bytes.
void* lockstep_states(std::size_t count, std::size_t state_bytes);

// Records a launch refused before it reached the runtime's checks.
cudaError_t refuse_launch(cudaError_t error);

}  // namespace qorcurt::detail
