// __match_any_sync and __match_all_sync: the lanes of a mask grouped by the
// bits of their values, 32- and 64-bit, integers and floating point.
#include "support.hpp"

#include <string>
#include <vector>

namespace {

constexpr int outputs = 6;

__global__ void match_kf(unsigned int* out)
{
    const unsigned int lane = threadIdx.x % 32;
    unsigned int* o = out + threadIdx.x * outputs;
    o[0] = __match_any_sync(0xffffffffu, static_cast<int>(lane % 3));
    // 0.0 and -0.0 compare equal but differ in their bits.
    o[1] = __match_any_sync(0xffffffffu, lane < 16 ? 1.5 : (lane < 24 ? -0.0 : 0.0));
    o[2] = __match_any_sync(0xffffffffu, (lane / 8 % 2 == 0 ? 1ULL : 0ULL) << 40);
    int pred = -1;
    o[3] = __match_all_sync(0xffffffffu, 2.5f, &pred);
    o[4] = static_cast<unsigned int>(pred) << 16;
    o[4] |= __match_all_sync(0xffffffffu, lane == 31 ? 7u : 8u, &pred);
    o[4] |= static_cast<unsigned int>(pred) << 20;
    // Lanes outside the mask neither take part nor are waited for.
    if (lane % 2 == 0) o[5] = __match_any_sync(0x55555555u, static_cast<long long>(threadIdx.x / 32));
}

unsigned int lanes_where(bool (*same)(unsigned int, unsigned int), unsigned int lane, unsigned int mask)
{
    unsigned int m = 0;
    for (unsigned int l = 0; l < 32; ++l)
        if ((mask >> l & 1u) && same(l, lane)) m |= 1u << l;
    return m;
}

TEST(WarpMatch, GroupsTheLanesOfTheMaskByTheBitsOfTheirValues)
{
    constexpr unsigned int threads = 64;
    doriduz_test::device_vector<unsigned int> out(threads * outputs, 0);
    ASSERT_EQ(qorcurt::launch(match_kf, dim3(1), dim3(threads), out.get()), cudaSuccess);
    const std::vector<unsigned int> got = out.to_host();
    for (unsigned int t = 0; t < threads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const unsigned int lane = t % 32;
        const unsigned int* o = got.data() + t * outputs;
        EXPECT_EQ(o[0], lanes_where([](unsigned int a, unsigned int b) { return a % 3 == b % 3; }, lane, ~0u));
        EXPECT_EQ(o[1], lane < 16 ? 0x0000ffffu : (lane < 24 ? 0x00ff0000u : 0xff000000u));
        EXPECT_EQ(o[2], lane / 8 % 2 == 0 ? 0x00ff00ffu : 0xff00ff00u);
        EXPECT_EQ(o[3], 0xffffffffu);
        EXPECT_EQ(o[4], 1u << 16);  // all equal: pred 1; one lane differs: 0 and pred 0
        EXPECT_EQ(o[5], lane % 2 == 0 ? 0x55555555u : 0u);
    }
}

}  // namespace
