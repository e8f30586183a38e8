// The schedules: one permutation of a block's threads, fixed for the block,
// the same whichever CPU thread runs it.
#include "schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qorcurt::internal {
namespace {

enum class schedule { forward, reverse, random, warp_reverse };

struct schedule_setting {
    schedule kind = schedule::forward;
    std::uint64_t seed = 1;  // of the random schedule, when none is given
};

// Text that matches none of the words, such as an empty one, leaves the forward order and seed 1.
schedule_setting read_schedule()
{
    // The words were checked at start (settings.cpp).
    const std::string text = env_word("QORCURT_SCHEDULE");
    schedule_setting s;
    if (text == "reverse") s.kind = schedule::reverse;
    if (text == "warp-reverse") s.kind = schedule::warp_reverse;
    if (text.compare(0, 6, "random") == 0) {
        s.kind = schedule::random;
        // The seed starts at index 7, after the six letters of "random" and one separator
        // character; without digits there, strtoull gives 0.
        if (text.size() > 7) s.seed = std::strtoull(text.c_str() + 7, nullptr, 10);
    }
    return s;
}

const schedule_setting& setting()
{
    // Read once, at the first call from any thread; later changes to the environment have no
    // effect.
    static const schedule_setting s = read_schedule();
    return s;
}

// SplitMix64: a well-mixed sequence from any seed, the block's own.
std::uint64_t next_random(std::uint64_t& state)
{
    std::uint64_t z = state += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void fill_order(std::vector<unsigned int>& order, unsigned int n, unsigned long long block)
{
    order.resize(n);
    for (unsigned int i = 0; i < n; ++i) order[i] = i;
    switch (setting().kind) {
    case schedule::forward: break;
    case schedule::reverse: std::reverse(order.begin(), order.end()); break;
    case schedule::warp_reverse:
        // The last warp may be partial: with n = 40 the order is 31 down to 0, then 39 down to 32.
        for (unsigned int base = 0; base < n; base += 32)
            std::reverse(order.begin() + base, order.begin() + std::min(n, base + 32));
        break;
    case schedule::random: {
        // The state comes only from the seed and the block's linear index, so a rerun shuffles
        // each block the same way.
        std::uint64_t state = setting().seed ^ (block * 0xD1B54A32D192ED03ULL);
        // Fisher-Yates from the end; 1ULL keeps i + 1 from wrapping.
        for (unsigned int i = n - 1; i > 0; --i) std::swap(order[i], order[next_random(state) % (i + 1ULL)]);
        break;
    }
    }
}

// Refilled for each block this CPU thread runs, so a reference from block_order() shows the latest
// one.
thread_local thread_order running_order;

}  // namespace

bool schedule_permuted() { return setting().kind != schedule::forward; }

const thread_order& block_order() { return running_order; }

void run_in_schedule(const detail::kernel_launch& launch)
{
    const dim3 b = blockDim;
    const unsigned int n = b.x * b.y * b.z;
    // 1ULL widens the products to 64 bits, as a large grid's block count can exceed 32.
    const unsigned long long block = blockIdx.x + 1ULL * gridDim.x * (blockIdx.y + 1ULL * gridDim.y * blockIdx.z);
    thread_order& o = running_order;
    fill_order(o.order, n, block);
    o.position.resize(n);
    // Order {2, 0, 1} gives position {1, 2, 0}.
    for (unsigned int k = 0; k < n; ++k) o.position[o.order[k]] = k;
    for (const unsigned int t : o.order) {
        // In a 4x2x2 block, t = 13 is thread (1, 1, 1).
        threadIdx = uint3{t % b.x, t / b.x % b.y, t / (b.x * b.y)};
        launch.run_thread(t);
        // The remaining threads are not run here; order and position stay filled for whatever
        // continues the block.
        if (detail::cooperative_block) return;
        detail::note_progress();
    }
}

}  // namespace qorcurt::internal
