// Coalesced groups and their partitions, and the block's own reductions and
// scans, against host models of the documented groups: which threads, their
// ranks in lane order, the meta-group numbering, the collectives by rank.
#include "support.hpp"

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <random>
#include <vector>

namespace cg = cooperative_groups;

namespace {

// What one thread saw of its group.
struct seen {
    // Filled by the group's own calls. Bit r of ballot belongs to the thread of rank r, not to
    // lane r, so a group of 11 uses only bits 0 to 10.
    unsigned int size, rank, meta_rank, meta_size, ballot;
    // first and next hold thread indices carried over by shuffles, which shows who the neighbours
    // in rank are. any and all hold the votes' int results, meaningful only as zero or nonzero.
    int first, next, any, all;
    float sum, inclusive, exclusive;
};

// Since 7 % 3 is 1, the label equals lane % 3: lane 5 gives 35 % 3 = 2. A full warp therefore
// splits into groups of 11, 11 and 10 lanes, none of them contiguous.
__host__ __device__ int label_of(unsigned int lane) { return static_cast<int>(lane * 7 % 3); }

// Used twice: as the kernel's template argument and as the run-time argument of expected_groups,
// so the device's groups and the host's model are chosen by the same name.
enum class grouping { coalesced, labeled, binary, tiles_of_labeled };

// Builds the group G names, then records what its members see. The collectives below are reached
// by every thread in the same order, which they need because a member that skipped one would leave
// its group incomplete.
template <grouping G>
__global__ void groups_kf(const float* in, seen* out)
{
    // The rank in the block serves as the index into in and out, which holds only because
    // check_grouping launches a single block. The lane is the position within the warp, so labels
    // restart at thread 32.
    const unsigned int t = cg::this_thread_block().thread_rank(), lane = t % 32;
    // An immediately called lambda lets g be const although a switch picks its value. All the
    // branches yield a coalesced_group.
    const cg::coalesced_group g = [&] {
        switch (G) {
        case grouping::coalesced: return cg::coalesced_threads();
        case grouping::labeled: return cg::labeled_partition(cg::coalesced_threads(), label_of(lane));
        case grouping::binary:
            return cg::binary_partition(cg::tiled_partition<32>(cg::this_thread_block()), lane % 3 == 0);
        case grouping::tiles_of_labeled:
            // The inner partition runs first and the tiles are cut from its ranks, not from lanes:
            // label 0 in a full warp has ranks 0 and 1 on lanes 0 and 3, and these form the first
            // tile.
            return cg::tiled_partition(cg::labeled_partition(cg::coalesced_threads(), label_of(lane)), 2);
        }
        // The four enumerators have returned by now; this gives the lambda a value on the path
        // that leaves the switch.
        return cg::coalesced_threads();
    }();
    const float v = in[t];
    seen s{};
    s.size = static_cast<unsigned int>(g.num_threads());
    s.rank = static_cast<unsigned int>(g.thread_rank());
    s.meta_rank = static_cast<unsigned int>(g.meta_group_rank());
    s.meta_size = static_cast<unsigned int>(g.meta_group_size());
    s.ballot = g.ballot(v > 0);
    s.first = g.shfl(static_cast<int>(t), 0);
    // The last rank has no successor and gets its own value back, which the host side models with
    // next = r.
    s.next = g.shfl_down(static_cast<int>(t), 1);
    s.any = g.any(v > 0.9f);
    s.all = g.all(v > -0.9f);
    s.sum = cg::reduce(g, v, cg::plus<float>());
    s.inclusive = cg::inclusive_scan(g, v, cg::plus<float>());
    // The form without an operator adds, and gives rank 0 the value 0.
    s.exclusive = cg::exclusive_scan(g, v);
    out[t] = s;
}

// The host's model of one group. The position in members is the rank, so members[0] is the source
// of shfl from rank 0.
struct host_group {
    std::vector<unsigned int> members;  // thread indices in rank order
    unsigned int meta_rank, meta_size;
};

// The groups of the warp whose threads are lanes, one group per key, in the
// order of their lowest lanes.
template <typename Key>
std::vector<host_group> by_key(const std::vector<unsigned int>& lanes, Key key)
{
    std::vector<host_group> groups;
    std::vector<int> keys;
    // lanes comes in ascending order, so members end up in lane order and a group's place is set
    // by its lowest lane. An unsorted argument would break both the ranks and the meta ranks.
    for (unsigned int t : lanes) {
        // The index of the key if it was met before, otherwise keys.size(), which is exactly the
        // index the new group gets below.
        const auto at = std::find(keys.begin(), keys.end(), key(t)) - keys.begin();
        if (at == static_cast<long>(keys.size())) {
            // keys and groups grow together, so one index is valid in both.
            keys.push_back(key(t));
            groups.push_back({});
        }
        groups[at].members.push_back(t);
    }
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i].meta_rank = static_cast<unsigned int>(i);
    // The number of groups is known only after the last lane has been placed, so meta_size is
    // filled in at the end.
    for (host_group& h : groups) h.meta_size = static_cast<unsigned int>(groups.size());
    return groups;
}

// Takes the threads of one warp in ascending order and returns its groups as the kernel should see
// them. It is called per warp because no group here spans two.
std::vector<host_group> expected_groups(grouping g, const std::vector<unsigned int>& warp)
{
    const auto label = [](unsigned int t) { return label_of(t % 32); };
    switch (g) {
    case grouping::coalesced: return by_key(warp, [](unsigned int) { return 0; });
    case grouping::labeled: return by_key(warp, label);
    // The key is 1 where the predicate holds, but the numbering follows lanes, not keys: lane 0
    // satisfies it, so the true group has meta rank 0 with 11 lanes of a full warp, and the false
    // group has meta rank 1 with 21.
    case grouping::binary: return by_key(warp, [](unsigned int t) { return t % 32 % 3 == 0 ? 1 : 0; });
    case grouping::tiles_of_labeled: break;
    }
    std::vector<host_group> tiles;
    for (const host_group& l : by_key(warp, label)) {
        // Rounded up so that an odd member gets a tile of its own: 11 members make 6 tiles, 10
        // make 5.
        const unsigned int count = static_cast<unsigned int>(l.members.size() + 1) / 2;
        for (unsigned int i = 0; i < count; ++i) {
            // The tile's meta rank and size count the tiles of its own labeled group, not those of
            // the warp, so meta rank 0 appears once per label.
            host_group tile{{l.members[2 * i]}, i, count};
            // Fails only for the last tile of an odd group: with 11 members and i = 5, index 11 is
            // past the end and the tile keeps one thread.
            if (2 * i + 1 < l.members.size()) tile.members.push_back(l.members[2 * i + 1]);
            tiles.push_back(tile);
        }
    }
    return tiles;
}

// The documented orders: the balanced tree (lower part the largest power of
// two below the count) and the scan's doubling steps.
float tree(const float* v, std::size_t n)
{
    // Ends the recursion. n must be at least 1, since an empty range would read v[0] and then wrap
    // n - low.
    if (n == 1) return v[0];
    // low stays strictly below n, so neither part is empty: 11 splits into 8 + 3 and 3 into 2 + 1,
    // while 8 splits into 4 + 4.
    std::size_t low = 1;
    while (low * 2 < n) low *= 2;
    const float lower = tree(v, low);
    return lower + tree(v + low, n - low);
}
std::vector<float> doubling(std::vector<float> v)
{
    for (std::size_t d = 1; d < v.size(); d *= 2) {
        // A step must read only values of the step before, as threads exchanging at once do.
        // Updating in place would let v[i] pick up a v[i - d] already changed in this step.
        const std::vector<float> before = v;
        // Indices below d already hold their full prefix. For a, b, c, e the steps 1 and 2 leave
        // a, a+b, a+(b+c) and (a+b)+(c+e), an association that differs from a running sum.
        for (std::size_t i = d; i < v.size(); ++i) v[i] = before[i - d] + before[i];
    }
    return v;
}

// Runs the kernel once, then rebuilds the expected groups warp by warp and checks what the members
// saw. A failed launch ends only this function, so the test goes on to the next grouping.
template <grouping G>
void check_grouping(unsigned int threads, const char* name)
{
    // Seeded by the thread count, so a failure repeats with the same input and the four groupings
    // of one size share it.
    std::mt19937 engine(threads);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(threads);
    for (float& x : in) x = dist(engine);
    doriduz_test::device_vector<float> din(in);
    doriduz_test::device_vector<seen> out(threads);
    ASSERT_EQ(qorcurt::launch(groups_kf<G>, dim3(1), dim3(threads), din.get(), out.get()), cudaSuccess) << name;
    const std::vector<seen> o = out.to_host();
    for (unsigned int base = 0; base < threads; base += 32) {
        std::vector<unsigned int> warp;
        // The minimum trims the last warp: with 48 threads the second one holds 32 to 47.
        for (unsigned int t = base; t < std::min(threads, base + 32); ++t) warp.push_back(t);
        for (const host_group& h : expected_groups(G, warp)) {
            std::vector<float> values;
            unsigned int ballot = 0;
            for (std::size_t r = 0; r < h.members.size(); ++r) {
                values.push_back(in[h.members[r]]);
                // The bit is placed by rank r, to match the group's ballot.
                if (in[h.members[r]] > 0) ballot |= 1u << r;
            }
            const std::vector<float> scan = doubling(values);
            const bool any = std::any_of(values.begin(), values.end(), [](float x) { return x > 0.9f; });
            const bool all = std::all_of(values.begin(), values.end(), [](float x) { return x > -0.9f; });
            for (std::size_t r = 0; r < h.members.size(); ++r) {
                const seen& s = o[h.members[r]];
                // The last rank is its own successor, as shfl_down leaves it.
                const std::size_t next = r + 1 < h.members.size() ? r + 1 : r;
                SCOPED_TRACE(testing::Message() << name << ", thread " << h.members[r]);
                EXPECT_EQ(s.size, h.members.size());
                EXPECT_EQ(s.rank, r);
                EXPECT_EQ(s.meta_rank, h.meta_rank);
                EXPECT_EQ(s.meta_size, h.meta_size);
                EXPECT_EQ(s.ballot, ballot);
                EXPECT_EQ(s.first, static_cast<int>(h.members[0]));
                EXPECT_EQ(s.next, static_cast<int>(h.members[next]));
                // Compared as truth values, because a vote may return any nonzero int for true.
                EXPECT_EQ(s.any != 0, any);
                EXPECT_EQ(s.all != 0, all);
                EXPECT_SAME(s.sum, tree(values.data(), values.size()));
                EXPECT_SAME(s.inclusive, scan[r]);
                // The value expected at rank r is the inclusive one of rank r - 1, with the same
                // order of additions; rank 0 expects zero.
                EXPECT_SAME(s.exclusive, r == 0 ? 0.0f : scan[r - 1]);
            }
        }
    }
}

// 48 threads: the second warp has only its 16 lower lanes.
TEST(CoalescedGroups, PartitionsRankInLaneOrderAndCombineByRank)
{
    REQUIRE_DEVICE();
    for (unsigned int threads : {32u, 48u}) {
        check_grouping<grouping::coalesced>(threads, "coalesced_threads");
        check_grouping<grouping::labeled>(threads, "labeled_partition");
        check_grouping<grouping::binary>(threads, "binary_partition");
        check_grouping<grouping::tiles_of_labeled>(threads, "tiled_partition of a labeled partition");
    }
}

// Warp-aggregated increments inside a branch: the lanes that take it form
// the group, ranked in lane order; the other branch's lanes form another.
__global__ void aggregated_kf(int* counter, int* slots, unsigned int* sizes)
{
    const unsigned int t = threadIdx.x;
    // Tests the thread index, not the lane. The second warp starts at thread 32, so its first
    // taker is thread 33 on lane 1.
    if (t % 3 == 0) {
        const cg::coalesced_group g = cg::coalesced_threads();
        int base = 0;
        // One atomic reserves slots for the whole group. The other ranks keep base at 0, a value
        // that is never used because the shuffle replaces it.
        if (g.thread_rank() == 0) base = atomicAdd(counter, static_cast<int>(g.num_threads()));
        // Rank 0's base reaches the group and the rank is added, so a warp's slots are
        // consecutive: with base 5, rank 2 gets slot 7.
        slots[t] = g.shfl(base, 0) + static_cast<int>(g.thread_rank());
        sizes[t] = static_cast<unsigned int>(g.num_threads());
    } else {
        sizes[t] = static_cast<unsigned int>(cg::coalesced_threads().num_threads());
    }
}

TEST(CoalescedGroups, AreTheLanesThatTakeTheBranch)
{
    REQUIRE_DEVICE();
    const unsigned int threads = 48;
    doriduz_test::device_vector<int> counter(1, 0), slots(threads, -1);
    doriduz_test::device_vector<unsigned int> sizes(threads, 0);
    ASSERT_EQ(qorcurt::launch(aggregated_kf, dim3(1), dim3(threads), counter.get(), slots.get(), sizes.get()),
              cudaSuccess);
    const std::vector<int> s = slots.to_host();
    const std::vector<unsigned int> z = sizes.to_host();
    // Threads 0 to 47 hold 16 multiples of three: 11 in the first warp and 5 in the second.
    EXPECT_EQ(counter.to_host()[0], 16);
    std::vector<int> taken;
    for (unsigned int t = 0; t < threads; ++t) {
        const bool first_warp = t < 32, branch = t % 3 == 0;
        // Takers and others add up to the warp's threads: 11 + 21 = 32, and 5 + 11 = 16.
        EXPECT_EQ(z[t], first_warp ? (branch ? 11u : 21u) : (branch ? 5u : 11u)) << "thread " << t;
        if (branch) taken.push_back(s[t]);
        // Thread t - 3 took the branch too, but must lie in the same warp. Thread 33 is on lane 1
        // and is skipped, since its warp's base is independent of the first warp's; thread 36 is
        // compared with 33.
        if (branch && t % 32 >= 3) {
            EXPECT_EQ(s[t], s[t - 3] + 1) << "thread " << t;
        }
    }
    // Either warp may reach the counter first, so the slots are sorted before the check. They must
    // then be exactly 0 to 15, with no gap and no slot given twice.
    std::sort(taken.begin(), taken.end());
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], static_cast<int>(i));
}

struct block_seen {
    float sum, inclusive, exclusive;
    int largest, broadcast;
    dim3 dims, index, group;
    unsigned int count;
};

__global__ void block_kf(const float* in, block_seen* out)
{
    const cg::thread_block block = cg::this_thread_block();
    const unsigned int t = block.thread_rank();
    // Position in the whole grid: thread 5 of block 1 uses element 1 * 72 + 5 = 77.
    const unsigned int i = blockIdx.x * block.num_threads() + t;
    block_seen s{};
    s.sum = cg::reduce(block, in[i], cg::plus<float>());
    s.inclusive = cg::inclusive_scan(block, in[i], cg::plus<float>());
    s.exclusive = cg::exclusive_scan(block, in[i]);
    // The factor scatters the values over the ranks, so the maximum is at neither end: thread 30
    // holds 1110 % 101 = 100.
    s.largest = cg::reduce(block, static_cast<int>(t * 37 % 101), cg::greater<int>());
    // The lambda captures the caller's i, so the result tells which thread ran it. The test
    // expects rank 0's value: 1000 in block 0 and 1072 in block 1.
    s.broadcast = cg::invoke_one_broadcast(block, [&] { return static_cast<int>(i) + 1000; });
    s.dims = block.dim_threads();
    s.index = block.thread_index();
    s.group = block.group_index();
    s.count = block.num_threads();
    out[i] = s;
}

// A 3-D block of 72 threads: the block's values meet in rank order, the
// reduction as the balanced tree, the scans left to right.
TEST(BlockGroup, ReducesAndScansOverTheWholeBlock)
{
    REQUIRE_DEVICE();
    // 72 threads are two full warps and 8 lanes more, so neither the warp size nor a power of two
    // divides the block evenly. The tree splits it into 64 + 8.
    const dim3 block(6, 4, 3);
    const unsigned int threads = 72, blocks = 2;
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(threads * blocks);
    for (float& x : in) x = dist(engine);
    doriduz_test::device_vector<float> din(in);
    doriduz_test::device_vector<block_seen> out(threads * blocks);
    ASSERT_EQ(qorcurt::launch(block_kf, dim3(blocks), block, din.get(), out.get()), cudaSuccess);
    const std::vector<block_seen> o = out.to_host();
    int largest = 0;
    for (unsigned int t = 0; t < threads; ++t) largest = std::max(largest, static_cast<int>(t * 37 % 101));
    for (unsigned int b = 0; b < blocks; ++b) {
        const float* v = &in[b * threads];
        float running = 0;
        for (unsigned int t = 0; t < threads; ++t) {
            const block_seen& s = o[b * threads + t];
            SCOPED_TRACE(testing::Message() << "block " << b << ", thread " << t);
            EXPECT_SAME(s.sum, tree(v, threads));
            // Checked before running takes in v[t], while it still holds the sum of the ranks
            // below t.
            EXPECT_SAME(s.exclusive, running);
            // Starts from v[0] itself, not from 0 + v[0], which would turn a negative zero into a
            // positive one.
            running = t == 0 ? v[0] : running + v[t];
            EXPECT_SAME(s.inclusive, running);
            EXPECT_EQ(s.largest, largest);
            EXPECT_EQ(s.broadcast, static_cast<int>(b * threads) + 1000);
            EXPECT_EQ(s.count, threads);
            // Packs the three extents into decimal digits, 6, 4 and 3, to compare them at once.
            EXPECT_EQ(s.dims.x * 100 + s.dims.y * 10 + s.dims.z, 643u);
            // x varies fastest: index (2, 1, 1) is 2 + 6 * (1 + 4 * 1) = thread 32.
            EXPECT_EQ(s.index.x + block.x * (s.index.y + block.y * s.index.z), t);
            EXPECT_EQ(s.group.x, b);
        }
    }
}

}  // namespace
