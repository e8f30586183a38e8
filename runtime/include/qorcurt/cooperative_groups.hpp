// Cooperative groups of the CPU runtime, under the toolkit's names: the thread
// block, its tiles of up to a warp (a power of two of threads each), the
// coalesced groups of a warp's lanes (coalesced_threads and the binary,
// labeled and tiled partitions), their collectives, reductions and scans.
// Include <cooperative_groups.h>, <cooperative_groups/reduce.h> or
// <cooperative_groups/scan.h>.
#pragma once

#include "qorcurt/runtime.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace cooperative_groups {

namespace detail {

inline unsigned int block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
inline unsigned int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
inline unsigned int lane() { return block_rank() % 32; }
inline constexpr bool valid_tile(unsigned int size) { return size >= 1 && size <= 32 && (size & (size - 1)) == 0; }

// The first lane of the calling thread's tile and the mask of its lanes.
inline unsigned int tile_start(unsigned int size) { return lane() / size * size; }
inline unsigned int tile_mask(unsigned int size)
{
    return size == 32 ? 0xffffffffu : ((1u << size) - 1u) << tile_start(size);
}

inline unsigned int lanes_below(unsigned int l) { return (1u << l) - 1u; }

// The lane of the rank-th set bit of mask (rank counted from the lowest lane).
inline unsigned int nth_lane(unsigned int mask, unsigned int rank)
{
    for (unsigned int l = 0; l < 32; ++l)
        if ((mask >> l & 1u) != 0 && rank-- == 0) return l;
    return lane();
}

// The bits of a lane-indexed word that mask selects, packed by rank.
inline unsigned int by_rank(unsigned int lanes_word, unsigned int mask)
{
    unsigned int out = 0;
    unsigned int rank = 0;
    for (unsigned int l = 0; l < 32; ++l)
        if ((mask >> l & 1u) != 0) out |= (lanes_word >> l & 1u) << rank++;
    return out;
}

// A warp shuffle of any trivially copyable value, eight bytes at a time: every
// lane takes the same steps, so the pieces meet.
template <typename T>
T shuffle_value(qorcurt::detail::warp_op op, unsigned int mask, const T& var, int operand, int width)
{
    static_assert(std::is_trivially_copyable_v<T>, "group shuffles move trivially copyable values");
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

// The lanes of a group inside one warp and the caller's rank among them
// (ranks follow the lanes' order).
struct warp_lanes {
    unsigned int mask;
    unsigned int size;
    unsigned int rank;

    static warp_lanes of_mask(unsigned int mask)
    {
        return {mask, static_cast<unsigned int>(__builtin_popcount(mask)),
                static_cast<unsigned int>(__builtin_popcount(mask & lanes_below(lane())))};
    }
    // The tile of n ranks that holds the caller's rank.
    warp_lanes tile(unsigned int n) const
    {
        const unsigned int first = rank / n * n;
        unsigned int m = 0;
        for (unsigned int r = first; r < first + n && r < size; ++r) m |= 1u << nth_lane(mask, r);
        return {m, std::min(n, size - first), rank - first};
    }

    // What the thread of rank src (taken modulo the size) holds.
    template <typename T>
    T shfl(const T& var, unsigned int src) const
    {
        return shuffle_value(qorcurt::detail::warp_op::shfl, mask, var, static_cast<int>(nth_lane(mask, src % size)),
                             32);
    }
    // Ranks outside the group keep their own value.
    template <typename T>
    T shfl_from(const T& var, long long src) const
    {
        const unsigned int r = src >= 0 && src < size ? static_cast<unsigned int>(src) : rank;
        return shuffle_value(qorcurt::detail::warp_op::shfl, mask, var, static_cast<int>(nth_lane(mask, r)), 32);
    }
    unsigned int ballot(int predicate) const { return by_rank(__ballot_sync(mask, predicate), mask); }
};

}  // namespace detail

// A group of threads that knows its size at run time: the block, or a group
// of lanes of one warp (a tile, a coalesced group or one of their partitions).
class thread_group {
public:
    void sync() const
    {
        if (block_)
            __syncthreads();
        else
            __syncwarp(lanes_.mask);
    }
    unsigned long long num_threads() const { return block_ ? detail::block_threads() : lanes_.size; }
    unsigned long long size() const { return num_threads(); }
    unsigned long long thread_rank() const { return block_ ? detail::block_rank() : lanes_.rank; }
    unsigned long long meta_group_rank() const { return meta_rank_; }
    unsigned long long meta_group_size() const { return meta_size_; }

    // The lanes of a group within a warp; meaningless for the block.
    const detail::warp_lanes& lanes() const { return lanes_; }
    bool is_block() const { return block_; }

protected:
    thread_group(bool block, detail::warp_lanes lanes, unsigned int meta_rank, unsigned int meta_size)
        : lanes_(lanes), meta_rank_(meta_rank), meta_size_(meta_size), block_(block)
    {}

    detail::warp_lanes lanes_;

private:
    friend thread_group tiled_partition(const thread_group& parent, unsigned int tile_size);

    unsigned int meta_rank_;
    unsigned int meta_size_;
    bool block_;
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

    // The split barrier: every thread's arrival is complete once all have
    // waited, a schedule the GPU's barrier allows.
    struct arrival_token {};
    arrival_token barrier_arrive() const { return {}; }
    void barrier_wait(arrival_token&&) const { __syncthreads(); }

private:
    friend thread_block this_thread_block();
    thread_block() : thread_group(true, detail::warp_lanes{0, 0, 0}, 0, 1) {}
};

inline thread_block this_thread_block() { return thread_block(); }

namespace detail {

// The tile of size threads holding the caller, cut from parent.
inline warp_lanes tile_of(const thread_group& parent, unsigned int size)
{
    if (parent.is_block()) {
        // The last warp of a block may lack its upper lanes.
        const unsigned int mask = tile_mask(size) & qorcurt::detail::active_lanes();
        return {mask, static_cast<unsigned int>(__builtin_popcount(mask)), block_rank() % size};
    }
    return parent.lanes().tile(size);
}

// Meta-group rank and size of the tiles of size threads cut from parent.
inline unsigned int tile_index(const thread_group& parent, unsigned int size)
{
    return static_cast<unsigned int>(parent.thread_rank() / size);
}
inline unsigned int tile_count(const thread_group& parent, unsigned int size)
{
    return static_cast<unsigned int>((parent.num_threads() + size - 1) / size);
}

inline void check_tile(unsigned int size)
{
    if (!valid_tile(size))
        qorcurt::detail::fail_block("tiled_partition: the CPU runtime makes tiles of 1, 2, 4, 8, 16 or 32 threads");
}

}  // namespace detail

// Tiles of tile_size threads; sizes other than powers of two up to 32 stop
// the kernel with a launch failure.
inline thread_group tiled_partition(const thread_group& parent, unsigned int tile_size)
{
    detail::check_tile(tile_size);
    return thread_group(false, detail::tile_of(parent, tile_size), detail::tile_index(parent, tile_size),
                        detail::tile_count(parent, tile_size));
}

// The lanes of one warp that call together: their shuffles, votes and
// partitions speak of ranks 0 .. num_threads() - 1 in lane order.
class coalesced_group : public thread_group {
public:
    void sync() const { __syncwarp(lanes_.mask); }
    unsigned long long num_threads() const { return lanes_.size; }
    unsigned long long size() const { return lanes_.size; }
    unsigned long long thread_rank() const { return lanes_.rank; }

    template <typename T>
    T shfl(T var, unsigned int src_rank) const
    {
        return lanes_.shfl(var, src_rank);
    }
    template <typename T>
    T shfl_down(T var, unsigned int delta) const
    {
        return lanes_.shfl_from(var, static_cast<long long>(lanes_.rank) + delta);
    }
    template <typename T>
    T shfl_up(T var, unsigned int delta) const
    {
        return lanes_.shfl_from(var, static_cast<long long>(lanes_.rank) - delta);
    }
    int any(int predicate) const { return __any_sync(lanes_.mask, predicate); }
    int all(int predicate) const { return __all_sync(lanes_.mask, predicate); }
    // Bit i stands for the thread of rank i in this group.
    unsigned int ballot(int predicate) const { return lanes_.ballot(predicate); }

    coalesced_group(detail::warp_lanes lanes, unsigned int meta_rank, unsigned int meta_size)
        : thread_group(false, lanes, meta_rank, meta_size)
    {}
};

namespace detail {

// A call site of coalesced_threads, as an address: lanes meet at a site as a
// GPU's converged lanes meet at an instruction.
inline const void* call_site(const char* file, int line)
{
    const auto key = reinterpret_cast<std::uintptr_t>(file) * 1000003u + static_cast<std::uintptr_t>(line);
    return reinterpret_cast<const void*>(key);
}

}  // namespace detail

// The lanes of the caller's warp that call here together: those that reach
// this call while the rest of the block runs until it waits or exits.
inline coalesced_group coalesced_threads(const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    const unsigned int lanes = qorcurt::detail::converge(detail::call_site(file, line));
    return coalesced_group(detail::warp_lanes::of_mask(lanes), 0, 1);
}

inline coalesced_group tiled_partition(const coalesced_group& parent, unsigned int tile_size)
{
    detail::check_tile(tile_size);
    return coalesced_group(parent.lanes().tile(tile_size), detail::tile_index(parent, tile_size),
                           detail::tile_count(parent, tile_size));
}

template <unsigned int Size, typename ParentT = void>
class thread_block_tile;

// A tile of Size threads; the tile of a known parent type converts to it.
template <unsigned int Size>
class thread_block_tile<Size, void> : public thread_group {
    static_assert(detail::valid_tile(Size), "thread_block_tile: a power of two of threads, up to 32");

public:
    void sync() const { __syncwarp(lanes_.mask); }
    static constexpr unsigned long long num_threads() { return Size; }
    static constexpr unsigned long long size() { return Size; }
    unsigned long long thread_rank() const { return lanes_.rank; }

    // Values of any trivially copyable type.
    template <typename T>
    T shfl(T var, int src_rank) const
    {
        return lanes_.shfl(var, static_cast<unsigned int>(src_rank));
    }
    template <typename T>
    T shfl_down(T var, unsigned int delta) const
    {
        return lanes_.shfl_from(var, static_cast<long long>(lanes_.rank) + delta);
    }
    template <typename T>
    T shfl_up(T var, unsigned int delta) const
    {
        return lanes_.shfl_from(var, static_cast<long long>(lanes_.rank) - delta);
    }
    template <typename T>
    T shfl_xor(T var, unsigned int lane_mask) const
    {
        return lanes_.shfl_from(var, static_cast<long long>(lanes_.rank ^ lane_mask));
    }
    int any(int predicate) const { return __any_sync(lanes_.mask, predicate); }
    int all(int predicate) const { return __all_sync(lanes_.mask, predicate); }
    // Bit i stands for the thread of rank i in this tile.
    unsigned int ballot(int predicate) const { return lanes_.ballot(predicate); }

    thread_block_tile(detail::warp_lanes lanes, unsigned int meta_rank, unsigned int meta_size)
        : thread_group(false, lanes, meta_rank, meta_size)
    {}
};

template <unsigned int Size, typename ParentT>
class thread_block_tile : public thread_block_tile<Size, void> {
public:
    using thread_block_tile<Size, void>::thread_block_tile;
};

template <unsigned int Size, typename ParentT>
thread_block_tile<Size, ParentT> tiled_partition(const ParentT& parent)
{
    return thread_block_tile<Size, ParentT>(detail::tile_of(parent, Size), detail::tile_index(parent, Size),
                                            detail::tile_count(parent, Size));
}

// The calling thread alone.
inline thread_block_tile<1> this_thread()
{
    return thread_block_tile<1>(detail::warp_lanes{1u << detail::lane(), 1, 0}, 0, 1);
}

namespace detail {

// The lanes of g whose label equals the caller's. The partitions are
// numbered in the order of their lowest lanes: meta_group_rank and _size.
template <typename Label>
coalesced_group partition_by_label(const warp_lanes& g, Label label)
{
    Label labels[32] = {};
    for (unsigned int r = 0; r < g.size; ++r) labels[r] = g.shfl(label, r);
    unsigned int same = 0;
    unsigned int partitions = 0;
    unsigned int mine = 0;
    for (unsigned int r = 0; r < g.size; ++r) {
        if (labels[r] == label) same |= 1u << nth_lane(g.mask, r);
        const bool first = std::find(labels, labels + r, labels[r]) == labels + r;
        if (first && labels[r] == label) mine = partitions;
        partitions += first ? 1u : 0u;
    }
    return coalesced_group(warp_lanes::of_mask(same), mine, partitions);
}

inline coalesced_group partition_by_predicate(const warp_lanes& g, bool predicate)
{
    const unsigned int set = __ballot_sync(g.mask, predicate) & g.mask;
    const unsigned int same = predicate ? set : g.mask & ~set;
    const unsigned int other = g.mask & ~same;
    const bool first = other == 0 || (same & (0u - same)) < (other & (0u - other));
    return coalesced_group(warp_lanes::of_mask(same), first ? 0u : 1u, other == 0 ? 1u : 2u);
}

}  // namespace detail

// The threads of a warp-sized group split by a label or a predicate: each
// thread gets the group of those with its own label, ranked in lane order.
inline coalesced_group labeled_partition(const coalesced_group& group, int label)
{
    return detail::partition_by_label(group.lanes(), label);
}
inline coalesced_group labeled_partition(const coalesced_group& group, unsigned int label)
{
    return detail::partition_by_label(group.lanes(), label);
}
template <unsigned int Size, typename ParentT>
coalesced_group labeled_partition(const thread_block_tile<Size, ParentT>& tile, int label)
{
    return detail::partition_by_label(tile.lanes(), label);
}
template <unsigned int Size, typename ParentT>
coalesced_group labeled_partition(const thread_block_tile<Size, ParentT>& tile, unsigned int label)
{
    return detail::partition_by_label(tile.lanes(), label);
}
inline coalesced_group binary_partition(const coalesced_group& group, bool predicate)
{
    return detail::partition_by_predicate(group.lanes(), predicate);
}
template <unsigned int Size, typename ParentT>
coalesced_group binary_partition(const thread_block_tile<Size, ParentT>& tile, bool predicate)
{
    return detail::partition_by_predicate(tile.lanes(), predicate);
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

namespace detail {

template <typename T, typename Op>
using combined = std::decay_t<decltype(std::declval<Op&>()(std::declval<const T&>(), std::declval<const T&>()))>;

// The values of ranks first .. first + n - 1 combined as a balanced tree,
// op(lower part, upper part), the lower part the largest power of two below
// n: for 8 ranks ((v0 op v1) op (v2 op v3)) op ((v4 op v5) op (v6 op v7)).
template <typename T, typename Value, typename Op>
T combine_tree(unsigned int first, unsigned int n, const Value& value, Op& op)
{
    if (n == 1) return value(first);
    unsigned int low = 1;
    while (low * 2 < n) low *= 2;
    const T lower = combine_tree<T>(first, low, value, op);
    return op(lower, combine_tree<T>(first + low, n - low, value, op));
}

// The doubling steps of a scan over a warp group: after the step of distance
// d a thread holds the combination of the 2d ranks up to its own, as
// op(earlier part, later part).
template <typename Group, typename T, typename Op>
T doubling_scan(const Group& group, T v, Op& op)
{
    const unsigned long long rank = group.thread_rank();
    for (unsigned int offset = 1; offset < group.num_threads(); offset *= 2) {
        const T earlier = group.shfl_up(v, offset);
        if (rank >= offset) v = op(earlier, v);
    }
    return v;
}

template <typename Group, typename T>
T exclusive_from(const Group& group, const T& inclusive)
{
    const T before = group.shfl_up(inclusive, 1);
    return group.thread_rank() == 0 ? T{} : before;
}

// Room for one value of each thread of the block and one more; a block runs
// on one CPU thread, so a thread-local buffer is the block's own.
template <typename T>
inline thread_local std::vector<unsigned char> block_scratch;

template <typename T>
unsigned char* block_slots(unsigned int threads)
{
    static_assert(std::is_trivially_copyable_v<T>, "block reductions and scans keep trivially copyable values");
    std::vector<unsigned char>& bytes = block_scratch<T>;
    if (bytes.size() < (threads + 1) * sizeof(T)) bytes.resize((threads + 1) * sizeof(T));
    return bytes.data();
}
template <typename T>
T slot(const unsigned char* slots, unsigned int k, const T& like)
{
    T out = like;
    std::memcpy(static_cast<void*>(&out), slots + k * sizeof(T), sizeof(T));
    return out;
}
template <typename T>
void set_slot(unsigned char* slots, unsigned int k, const T& v)
{
    std::memcpy(slots + k * sizeof(T), static_cast<const void*>(&v), sizeof(T));
}

// Every thread's value in the block's slots, then thread 0 combines them:
// the balanced tree into the extra slot (reduce), or the running
// combination in rank order, op(v0 .. v(k-1), vk), in place (scan).
enum class block_step { reduce, scan };
template <typename T, typename Op>
unsigned char* block_combine(const T& v, Op& op, block_step step)
{
    const unsigned int n = block_threads();
    unsigned char* slots = block_slots<T>(n);
    set_slot(slots, block_rank(), v);
    __syncthreads();
    if (block_rank() == 0) {
        slots = block_slots<T>(n);
        const auto value = [&](unsigned int k) { return slot(slots, k, v); };
        if (step == block_step::reduce) {
            set_slot(slots, n, combine_tree<T>(0, n, value, op));
        } else {
            for (unsigned int k = 1; k < n; ++k) set_slot(slots, k, op(value(k - 1), value(k)));
        }
    }
    __syncthreads();
    return block_slots<T>(n);
}

}  // namespace detail

// The group's values combined by op, returned to every thread, as a balanced
// tree over the ranks (detail::combine_tree): every thread gets the same
// bits, whatever op is. Tiles combine by a butterfly over shfl_xor, which
// builds the same tree.
template <unsigned int Size, typename ParentT, typename T, typename Op>
auto reduce(const thread_block_tile<Size, ParentT>& tile, T&& value, Op&& op) -> detail::combined<std::decay_t<T>, Op>
{
    detail::combined<std::decay_t<T>, Op> v = value;
    const unsigned long long rank = tile.thread_rank();
    for (unsigned int offset = 1; offset < Size; offset *= 2) {
        const auto other = tile.shfl_xor(v, offset);
        v = (rank & offset) != 0 ? op(other, v) : op(v, other);
    }
    return v;
}
template <typename T, typename Op>
auto reduce(const coalesced_group& group, T&& value, Op&& op) -> detail::combined<std::decay_t<T>, Op>
{
    using R = detail::combined<std::decay_t<T>, Op>;
    const R v = value;
    const auto of_rank = [&](unsigned int r) { return group.shfl(v, r); };
    return detail::combine_tree<R>(0, static_cast<unsigned int>(group.num_threads()), of_rank, op);
}
template <typename T, typename Op>
auto reduce(const thread_block& block, T&& value, Op&& op) -> detail::combined<std::decay_t<T>, Op>
{
    using R = detail::combined<std::decay_t<T>, Op>;
    const R v = value;
    const unsigned char* slots = detail::block_combine(v, op, detail::block_step::reduce);
    const R out = detail::slot(slots, block.num_threads(), v);
    __syncthreads();
    return out;
}

// Thread r gets v0 op ... op vr (inclusive) or v0 op ... op v(r-1) (exclusive;
// rank 0 gets a value-initialised T, 0 for the arithmetic types). Warp groups
// combine by doubling steps (detail::doubling_scan), the block in rank order.
template <unsigned int Size, typename ParentT, typename T, typename Op>
std::decay_t<T> inclusive_scan(const thread_block_tile<Size, ParentT>& tile, T&& value, Op&& op)
{
    return detail::doubling_scan(tile, std::decay_t<T>(value), op);
}
template <typename T, typename Op>
std::decay_t<T> inclusive_scan(const coalesced_group& group, T&& value, Op&& op)
{
    return detail::doubling_scan(group, std::decay_t<T>(value), op);
}
template <typename T, typename Op>
std::decay_t<T> inclusive_scan(const thread_block& block, T&& value, Op&& op)
{
    const std::decay_t<T> v = value;
    const unsigned char* slots = detail::block_combine(v, op, detail::block_step::scan);
    const std::decay_t<T> out = detail::slot(slots, block.thread_rank(), v);
    __syncthreads();
    return out;
}
template <typename T, typename Op>
std::decay_t<T> exclusive_scan(const thread_block& block, T&& value, Op&& op)
{
    const std::decay_t<T> v = value;
    const unsigned char* slots = detail::block_combine(v, op, detail::block_step::scan);
    const unsigned int rank = block.thread_rank();
    const std::decay_t<T> out = rank == 0 ? std::decay_t<T>{} : detail::slot(slots, rank - 1, v);
    __syncthreads();
    return out;
}
template <typename Group, typename T, typename Op>
std::decay_t<T> exclusive_scan(const Group& group, T&& value, Op&& op)
{
    return detail::exclusive_from(group, inclusive_scan(group, std::forward<T>(value), std::forward<Op>(op)));
}
template <typename Group, typename T>
std::decay_t<T> inclusive_scan(const Group& group, T&& value)
{
    return inclusive_scan(group, std::forward<T>(value), plus<std::decay_t<T>>());
}
template <typename Group, typename T>
std::decay_t<T> exclusive_scan(const Group& group, T&& value)
{
    return exclusive_scan(group, std::forward<T>(value), plus<std::decay_t<T>>());
}

// One thread of the group (rank 0) calls fn; the broadcast form hands its
// result to every thread of the group.
template <typename Group, typename Fn, typename... Args>
void invoke_one(const Group& group, Fn&& fn, Args&&... args)
{
    if (group.thread_rank() == 0) std::forward<Fn>(fn)(std::forward<Args>(args)...);
}
template <typename Fn, typename... Args>
auto invoke_one_broadcast(const thread_block& block, Fn&& fn, Args&&... args)
{
    using R = std::decay_t<decltype(fn(args...))>;
    unsigned char* slots = detail::block_slots<R>(block.num_threads());
    if (block.thread_rank() == 0) detail::set_slot(slots, 0, R(std::forward<Fn>(fn)(std::forward<Args>(args)...)));
    __syncthreads();
    const R out = detail::slot(detail::block_slots<R>(block.num_threads()), 0, R{});
    __syncthreads();
    return out;
}
template <typename Group, typename Fn, typename... Args>
auto invoke_one_broadcast(const Group& group, Fn&& fn, Args&&... args)
{
    using R = std::decay_t<decltype(fn(args...))>;
    R out{};
    if (group.thread_rank() == 0) out = std::forward<Fn>(fn)(std::forward<Args>(args)...);
    return group.shfl(out, 0);
}

// The grid of a cooperative launch (cudaLaunchCooperativeKernel, or
// cudaLaunchKernelEx with cudaLaunchAttributeCooperative), whose blocks are
// all resident at once: sync() waits for every thread of the grid. Outside
// such a launch the group is not valid, and sync() fails the block with a
// line instead of waiting for ever.
class grid_group {
public:
    bool is_valid() const { return ::qorcurt::detail::in_cooperative_grid(); }
    void sync() const { ::qorcurt::detail::grid_sync(); }
    static unsigned long long num_blocks() { return 1ULL * gridDim.x * gridDim.y * gridDim.z; }
    static unsigned long long block_rank()
    {
        return blockIdx.x + 1ULL * gridDim.x * (blockIdx.y + 1ULL * gridDim.y * blockIdx.z);
    }
    static unsigned long long num_threads() { return num_blocks() * detail::block_threads(); }
    static unsigned long long thread_rank() { return block_rank() * detail::block_threads() + detail::block_rank(); }
    unsigned long long size() const { return num_threads(); }
    static dim3 dim_blocks() { return gridDim; }
    static dim3 block_index() { return dim3(blockIdx); }
    static dim3 group_dim() { return gridDim; }
    static dim3 dim_threads() { return dim3(gridDim.x * blockDim.x, gridDim.y * blockDim.y, gridDim.z * blockDim.z); }

    // The split barrier: an arrival is complete once every thread waited.
    struct arrival_token {};
    arrival_token barrier_arrive() const { return {}; }
    void barrier_wait(arrival_token&&) const { sync(); }
};

inline grid_group this_grid() { return grid_group(); }

}  // namespace cooperative_groups
