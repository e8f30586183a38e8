// The stream tool as a statistical battery meets it: raw engine words on
// standard output until the reader leaves, and a refusal of bad seeds.
#include "support.hpp"

#include "doriduz/qorxoroshiro.hpp"

#include <cstdint>
#include <string>

namespace {

using doriduz::random::xoroshiro::xs64ss_next;
using doriduz::random::xoroshiro::xs64ss_state;
using doriduz_test::program_result;
using doriduz_test::run_program;

// The little-endian word at byte offset 4 * i.
std::uint32_t word_at(const std::string& bytes, int i)
{
    std::uint32_t w = 0;
    for (int k = 3; k >= 0; --k) w = w << 8 | static_cast<unsigned char>(bytes.at(4 * i + k));
    return w;
}

TEST(Rngstream, WritesLittleEndianEngineWordsUntilTheReaderLeaves)
{
    const program_result r = run_program(RNGSTREAM_PATH " 1", 4 * 64);
    EXPECT_EQ(r.status, 0) << "a closed pipe is a normal end";
    ASSERT_EQ(r.output.size(), 4u * 64);
    xs64ss_state s(1u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(word_at(r.output, i), xs64ss_next(&s)) << i;
    EXPECT_EQ(word_at(r.output, 0), 3308818989u);
}

TEST(Rngstream, RefusesBadSeeds)
{
    for (const char* args : {"", " -1", " 4294967296", " 12x", " 0x", " 1 2", " 0x1FFFFFFFF"}) {
        const program_result r = run_program(std::string(RNGSTREAM_PATH) + args + " 2>&1");
        EXPECT_EQ(r.status, 2) << "args:" << args;
        EXPECT_EQ(r.output.rfind("usage: rngstream SEED", 0), 0u) << "args:" << args << " got " << r.output;
    }
    const program_result top = run_program(RNGSTREAM_PATH " 0xFFFFFFFF", 4);
    EXPECT_EQ(top.output.size(), 4u);
    EXPECT_EQ(top.status, 0);
}

}  // namespace
