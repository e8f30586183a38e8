// Occupancy: how many blocks of a kernel a multiprocessor of the simulated
// device holds at once, as a GPU computes it from the block's warps,
// registers and shared memory against the multiprocessor's (those of the
// reported compute capability), and the block size that makes the most
// threads resident.
#include "address_space.hpp"
#include "compute_capability.hpp"
#include "device_limits.hpp"
#include "fiber_stacks.hpp"
#include "kernel_attributes.hpp"

#include <algorithm>

namespace {

using qorcurt::internal::capability_profile;
using qorcurt::internal::compute_capability;
using qorcurt::internal::fail;
using qorcurt::internal::kernel_shared_limit;
using qorcurt::internal::reserved_shared_per_block;
using qorcurt::internal::resident_blocks;
namespace limits = qorcurt::internal::limits;

constexpr int warp_threads = 32;
constexpr unsigned int known_occupancy_flags = cudaOccupancyDisableCachingOverride;

int ceil_div(int n, int d) { return (n + d - 1) / d; }

int multiprocessors()
{
    int count = 1;
    static_cast<void>(
        cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, qorcurt::internal::current_device()));
    return count;
}

cudaError_t active_blocks(int* blocks, const void* kernel, int block_size, std::size_t dynamic_shared,
                          unsigned int flags)
{
    if (blocks == nullptr || block_size <= 0 || (flags & ~known_occupancy_flags) != 0)
        return fail(cudaErrorInvalidValue);
    if (kernel == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    *blocks = resident_blocks(block_size, dynamic_shared, kernel_shared_limit(kernel), multiprocessors());
    return cudaSuccess;
}

}  // namespace

namespace qorcurt::internal {

int resident_blocks(int block_threads, std::size_t dynamic_shared, std::size_t shared_limit, int multiprocessors)
{
    if (block_threads <= 0 || block_threads > static_cast<int>(limits::max_threads_per_block)) return 0;
    if (dynamic_shared > shared_limit) return 0;
    const capability_profile c = compute_capability();
    const int warps = ceil_div(block_threads, warp_threads);
    const int by_threads = c.threads_per_multiprocessor / warp_threads / warps;
    const int warp_registers =
        ceil_div(limits::kernel_registers * warp_threads, limits::register_unit) * limits::register_unit;
    if (warp_registers * warps > limits::registers_per_block) return 0;
    const int by_registers = limits::registers_per_multiprocessor / warp_registers / warps;
    const std::size_t block_shared = round_up(dynamic_shared, limits::shared_unit) + reserved_shared_per_block(c);
    const int by_shared =
        block_shared == 0 ? c.blocks_per_multiprocessor : static_cast<int>(c.shared_per_multiprocessor / block_shared);
    // The CPU threads' fibers hold stack_budget_size() GPU threads at once;
    // each multiprocessor (a worker) its share, so that a grid of resident
    // blocks, as a cooperative launch sizes it, fits. One block at least: a
    // grid sized by this figure must be launchable.
    const auto share = stack_budget_size() / static_cast<std::size_t>(std::max(1, multiprocessors));
    const int by_stacks = std::max(1, static_cast<int>(share / static_cast<std::size_t>(block_threads)));
    return std::min({c.blocks_per_multiprocessor, by_threads, by_registers, by_shared, by_stacks});
}

}  // namespace qorcurt::internal

namespace qorcurt::detail {

cudaError_t potential_block_size(int* min_grid_size, int* block_size, const void* kernel,
                                 std::size_t (*shared_for)(const void*, int), const void* shared_context,
                                 int block_size_limit, unsigned int flags)
{
    if (min_grid_size == nullptr || block_size == nullptr || (flags & ~known_occupancy_flags) != 0)
        return fail(cudaErrorInvalidValue);
    if (kernel == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    const std::size_t shared_limit = kernel_shared_limit(kernel);
    int largest = static_cast<int>(limits::max_threads_per_block);
    if (block_size_limit > 0) largest = std::min(largest, block_size_limit);
    const int sms = multiprocessors();
    int best_threads = 0;
    int best_size = 0;
    int best_blocks = 0;
    // From the largest size down, whole warps after the first; the first size
    // with the most resident threads wins.
    for (int size = largest; size > 0; size = (size - 1) / warp_threads * warp_threads) {
        const int blocks = resident_blocks(size, shared_for(shared_context, size), shared_limit, sms);
        if (blocks * size > best_threads) {
            best_threads = blocks * size;
            best_size = size;
            best_blocks = blocks;
        }
        if (best_threads == compute_capability().threads_per_multiprocessor) break;
    }
    *block_size = best_size;
    *min_grid_size = best_blocks * sms;
    return cudaSuccess;
}

}  // namespace qorcurt::detail

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const void* kernel, int block_size,
                                                          std::size_t dynamic_shared_bytes)
{
    return active_blocks(blocks, kernel, block_size, dynamic_shared_bytes, cudaOccupancyDefault);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, const void* kernel, int block_size,
                                                                   std::size_t dynamic_shared_bytes, unsigned int flags)
{
    return active_blocks(blocks, kernel, block_size, dynamic_shared_bytes, flags);
}

// The most each of blocks blocks may ask for when they are to be resident
// together; 0 when that many cannot be, whatever their shared memory.
cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(std::size_t* dynamic_shared_bytes, const void* kernel, int blocks,
                                                      int block_size)
{
    if (dynamic_shared_bytes == nullptr || blocks <= 0 || block_size <= 0) return fail(cudaErrorInvalidValue);
    if (kernel == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    const std::size_t shared_limit = kernel_shared_limit(kernel);
    if (resident_blocks(block_size, 0, shared_limit, multiprocessors()) < blocks) {
        *dynamic_shared_bytes = 0;
        return cudaSuccess;
    }
    // Each block's share, less what the system keeps of it.
    const capability_profile c = compute_capability();
    const std::size_t share = c.shared_per_multiprocessor / static_cast<std::size_t>(blocks);
    const std::size_t reserved = reserved_shared_per_block(c);
    const std::size_t usable = share > reserved ? (share - reserved) / limits::shared_unit * limits::shared_unit : 0;
    *dynamic_shared_bytes = std::min(usable, shared_limit);
    return cudaSuccess;
}
