// The CUDA language on a C++ compiler: rewrites a preprocessed translation unit
// (compiled with the runtime's markers for __global__ and __shared__) into
// C++ that the CPU runtime runs. Every newline and directive line stays where
// it was, so line markers keep diagnostics and debug information on the
// user's lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qorcurt::driver {

// The markers that __global__ and __shared__ expand to under the driver.
inline constexpr std::string_view global_marker = "__qorcurt_global__";
inline constexpr std::string_view shared_marker = "__qorcurt_shared__";
// What __device__ expands to under the driver: the rewrite finds device
// functions and lambdas by it, and removes it.
inline constexpr std::string_view device_marker = "__qorcurt_device__";

struct rewrite_problem {
    std::size_t offset;  // into the input text
    std::string message;
};

struct rewrite_result {
    std::string text;
    std::vector<rewrite_problem> problems;  // constructs the rewrite cannot translate
};

// Launches K<<<grid, block[, shared[, stream]]>>>(args) become calls of
// qorcurt::detail::chevron (or chevron_call where no function pointer can be
// formed: kernel templates with deduced arguments, overloaded kernels, omitted
// default arguments); extern __shared__ arrays become views of the block's
// dynamic shared memory; other __shared__ variables become thread_local.
// Loops of device code that need not end by themselves (while, do-while,
// for without a counted condition) poll first in their condition, so that
// a thread spinning on another's flag lets that thread run. Device code's
// malloc, free, new and delete go to the device heap; inline PTX the runtime
// knows becomes its C++ form.
rewrite_result rewrite_cuda(std::string_view text);

// "file:line" of offset in a preprocessed text, from its line markers.
std::string source_location(std::string_view text, std::size_t offset);

}  // namespace qorcurt::driver
