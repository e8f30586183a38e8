// Cooperative groups of the CPU runtime, under the toolkit's names: the thread
// block and its tiles of up to a warp (a power of two of threads each), with
// the collectives kernels use most, and the tile reductions and scans.
// Include <cooperative_groups.h>, <cooperative_groups/reduce.h> or
// <cooperative_groups/scan.h>.
#pragma once

#include "qorcurt/runtime.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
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

// A warp shuffle of any trivially copyable value, eight bytes at a time: every
// lane takes the same steps, so the pieces meet.
template <typename T>
T tile_shuffle(qorcurt::detail::warp_op op, unsigned int mask, const T& var, int operand, int width)
{
    static_assert(std::is_trivially_copyable_v<T>, "tile shuffles move trivially copyable values");
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &var, sizeof bytes);
    for (std::size_t at = 0; at < sizeof bytes; at += sizeof(unsigned long long)) {
        const std::size_t n = std::min(sizeof(unsigned long long), sizeof bytes - at);
        unsigned long long piece = 0;
        std::memcpy(&piece, bytes + at, n);
        piece = qorcurt::detail::warp_collective(op, mask, piece, operand, width);
        std::memcpy(bytes + at, &piece, n);
    }
    T out = var;
    std::memcpy(static_cast<void*>(&out), bytes, sizeof bytes);
    return out;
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

    // Values of any trivially copyable type.
    template <typename T>
    T shfl(T var, int src_rank) const
    {
        return detail::tile_shuffle(qorcurt::detail::warp_op::shfl, mask(), var, src_rank, Size);
    }
    template <typename T>
    T shfl_down(T var, unsigned int delta) const
    {
        return detail::tile_shuffle(qorcurt::detail::warp_op::shfl_down, mask(), var, static_cast<int>(delta), Size);
    }
    template <typename T>
    T shfl_up(T var, unsigned int delta) const
    {
        return detail::tile_shuffle(qorcurt::detail::warp_op::shfl_up, mask(), var, static_cast<int>(delta), Size);
    }
    template <typename T>
    T shfl_xor(T var, unsigned int lane_mask) const
    {
        return detail::tile_shuffle(qorcurt::detail::warp_op::shfl_xor, mask(), var, static_cast<int>(lane_mask), Size);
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

// The operators of reduce and scan: sum, the smaller, the larger, bitwise.
template <typename T>
struct plus {
    T operator()(const T& a, const T& b) const { return a + b; }
};
template <typename T>
struct less {
    T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};
template <typename T>
struct greater {
    T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};
template <typename T>
struct bit_and {
    T operator()(const T& a, const T& b) const { return a & b; }
};
template <typename T>
struct bit_or {
    T operator()(const T& a, const T& b) const { return a | b; }
};
template <typename T>
struct bit_xor {
    T operator()(const T& a, const T& b) const { return a ^ b; }
};

// The tile's values combined by op, returned to every thread. The order is a
// balanced tree over the ranks, always op(lower ranks, higher ranks): for 8
// threads ((v0 op v1) op (v2 op v3)) op ((v4 op v5) op (v6 op v7)). Every
// thread gets the same bits, whatever op is.
template <unsigned int Size, typename ParentT, typename T, typename Op>
auto reduce(const thread_block_tile<Size, ParentT>& tile, T&& value, Op&& op)
    -> std::decay_t<decltype(op(value, value))>
{
    std::decay_t<decltype(op(value, value))> v = value;
    const unsigned long long rank = tile.thread_rank();
    for (unsigned int offset = 1; offset < Size; offset *= 2) {
        const auto other = tile.shfl_xor(v, offset);
        v = (rank & offset) != 0 ? op(other, v) : op(v, other);
    }
    return v;
}

// Thread r gets v0 op ... op vr (inclusive) or v0 op ... op v(r-1) (exclusive;
// rank 0 gets a value-initialised T, 0 for the arithmetic types), combined
// by doubling steps: after the step of distance d a thread holds the
// combination of the 2d ranks up to its own, as op(earlier part, later part).
template <unsigned int Size, typename ParentT, typename T, typename Op>
std::decay_t<T> inclusive_scan(const thread_block_tile<Size, ParentT>& tile, T&& value, Op&& op)
{
    std::decay_t<T> v = value;
    const unsigned long long rank = tile.thread_rank();
    for (unsigned int offset = 1; offset < Size; offset *= 2) {
        const auto earlier = tile.shfl_up(v, offset);
        if (rank >= offset) v = op(earlier, v);
    }
    return v;
}
template <unsigned int Size, typename ParentT, typename T>
std::decay_t<T> inclusive_scan(const thread_block_tile<Size, ParentT>& tile, T&& value)
{
    return inclusive_scan(tile, std::forward<T>(value), plus<std::decay_t<T>>());
}
template <unsigned int Size, typename ParentT, typename T, typename Op>
std::decay_t<T> exclusive_scan(const thread_block_tile<Size, ParentT>& tile, T&& value, Op&& op)
{
    const std::decay_t<T> inclusive = inclusive_scan(tile, std::forward<T>(value), std::forward<Op>(op));
    const std::decay_t<T> before = tile.shfl_up(inclusive, 1);
    return tile.thread_rank() == 0 ? std::decay_t<T>{} : before;
}
template <unsigned int Size, typename ParentT, typename T>
std::decay_t<T> exclusive_scan(const thread_block_tile<Size, ParentT>& tile, T&& value)
{
    return exclusive_scan(tile, std::forward<T>(value), plus<std::decay_t<T>>());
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
