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

// A reference to a callable without owning it or allocating: the body of one
// block is called once per block, never stored.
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

// Checks the configuration (and, in strict mode, the pointer arguments), then
// runs block_body once per block, with blockIdx, blockDim and gridDim set, on
// the worker pool; block_body runs the threads of its block one after another.
void run_kernel(dim3 grid, dim3 block, pointer_list pointers, body_ref block_body);

}  // namespace qorcurt::detail
