// Cooperative groups of the CPU runtime, under the toolkit's names: the thread
// block and its tiles of up to a warp (a power of two of threads each), with
// the collectives kernels use most. Include <cooperative_groups.h>.
#pragma once

#include "qorcurt/runtime.hpp"

#include <type_traits>

namespace cooperative_groups {

namespace detail {

inline unsigned int block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
inline unsigned int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
inline constexpr bool valid_tile(unsigned int size) { return size >= 1 && size <= 32 && (size & (size - 1)) == 0; }

// The first lane of the calling thread's tile and the mask of its lanes.
inline unsigned int tile_start(unsigned int size) { return block_rank() % 32 / size * size; }
inline unsigned int tile_mask(unsigned int size)
{
    return size == 32 ? 0xffffffffu : ((1u << size) - 1u) << tile_start(size);
}

}  // namespace detail

// A group of threads that knows its size at run time: the block, or a tile of
// it made by tiled_partition(parent, n).
class thread_group {
public:
    void sync() const
    {
        if (tile_ == 0)
            __syncthreads();
        else
            __syncwarp(detail::tile_mask(tile_));
    }
    unsigned long long num_threads() const { return tile_ == 0 ? detail::block_threads() : tile_; }
    unsigned long long size() const { return num_threads(); }
    unsigned long long thread_rank() const { return tile_ == 0 ? detail::block_rank() : detail::block_rank() % tile_; }
    unsigned long long meta_group_rank() const { return tile_ == 0 ? 0 : detail::block_rank() % parent_ / tile_; }
    unsigned long long meta_group_size() const { return tile_ == 0 ? 1 : (parent_ + tile_ - 1) / tile_; }

protected:
    thread_group(unsigned int tile, unsigned int parent) : tile_(tile), parent_(parent) {}

private:
    friend thread_group tiled_partition(const thread_group& parent, unsigned int tile_size);

    unsigned int tile_;    // 0 for the whole block
    unsigned int parent_;  // threads of the group the tile was cut from
};

class thread_block : public thread_group {
public:
    void sync() const { __syncthreads(); }
    unsigned int num_threads() const { return detail::block_threads(); }
    unsigned int size() const { return num_threads(); }
    unsigned int thread_rank() const { return detail::block_rank(); }
    dim3 group_index() const { return dim3(blockIdx); }
    dim3 thread_index() const { return dim3(threadIdx); }
    dim3 dim_threads() const { return blockDim; }
    dim3 group_dim() const { return blockDim; }

private:
    friend thread_block this_thread_block();
    thread_block() : thread_group(0, 0) {}
};

inline thread_block this_thread_block() { return thread_block(); }

// Tiles of tile_size threads; sizes other than powers of two up to 32 stop
// the kernel with a launch failure.
inline thread_group tiled_partition(const thread_group& parent, unsigned int tile_size)
{
    if (!detail::valid_tile(tile_size))
        qorcurt::detail::fail_block("tiled_partition: the CPU runtime makes tiles of 1, 2, 4, 8, 16 or 32 threads");
    return thread_group(tile_size, static_cast<unsigned int>(parent.num_threads()));
}

template <unsigned int Size, typename ParentT = void>
class thread_block_tile;

// A tile of Size threads; the tile of a known parent type converts to it.
template <unsigned int Size>
class thread_block_tile<Size, void> : public thread_group {
    static_assert(detail::valid_tile(Size), "thread_block_tile: a power of two of threads, up to 32");

public:
    void sync() const { __syncwarp(mask()); }
    static constexpr unsigned long long num_threads() { return Size; }
    static constexpr unsigned long long size() { return Size; }
    unsigned long long thread_rank() const { return detail::block_rank() % Size; }

    template <typename T>
    T shfl(T var, int src_rank) const
    {
        return __shfl_sync(mask(), var, src_rank, Size);
    }
    template <typename T>
    T shfl_down(T var, unsigned int delta) const
    {
        return __shfl_down_sync(mask(), var, delta, Size);
    }
    template <typename T>
    T shfl_up(T var, unsigned int delta) const
    {
        return __shfl_up_sync(mask(), var, delta, Size);
    }
    template <typename T>
    T shfl_xor(T var, unsigned int lane_mask) const
    {
        return __shfl_xor_sync(mask(), var, static_cast<int>(lane_mask), Size);
    }
    int any(int predicate) const { return __any_sync(mask(), predicate); }
    int all(int predicate) const { return __all_sync(mask(), predicate); }
    // Bit i stands for the thread of rank i in this tile.
    unsigned int ballot(int predicate) const { return __ballot_sync(mask(), predicate) >> detail::tile_start(Size); }

    explicit thread_block_tile(unsigned int parent) : thread_group(Size, parent) {}

private:
    static unsigned int mask() { return detail::tile_mask(Size); }
};

template <unsigned int Size, typename ParentT>
class thread_block_tile : public thread_block_tile<Size, void> {
public:
    using thread_block_tile<Size, void>::thread_block_tile;
};

template <unsigned int Size, typename ParentT>
thread_block_tile<Size, ParentT> tiled_partition(const ParentT& parent)
{
    return thread_block_tile<Size, ParentT>(static_cast<unsigned int>(parent.num_threads()));
}

template <typename Group>
void sync(const Group& group)
{
    group.sync();
}

// Grid-wide synchronisation needs every block of the grid resident at once,
// which the CPU runtime does not offer.
template <typename Refused = void>
void this_grid()
{
    static_assert(!std::is_same_v<Refused, Refused>,
                  "cooperative_groups::this_grid: grid-wide groups are not supported by the CPU runtime");
}

}  // namespace cooperative_groups
