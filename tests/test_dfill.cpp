// Device random fills and their self-check, which writes the array file.
#include "support.hpp"

#include "device_harness.hpp"

#include "doriduz/qorcu_ndarray.hpp"
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcurandlcg.hpp"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>
#endif

namespace {

namespace fs = std::filesystem;
namespace lcg = doriduz::random::lcg;
using doriduz::cuarray;
using doriduz_test::device_vector;
using doriduz_test::lines_of;
using doriduz_test::printed_lines;
using doriduz_test::program_result;
using doriduz_test::python_command;
using doriduz_test::run_program;
using doriduz_test::scratch_directory;
using doriduz_test::source_path;
using doriduz_test::values_of;
using lines = std::vector<std::string>;

// ---- Helpers ----------------------------------------------------------------

// What a fill must produce: the host seed chain, then element j as draw
// (j / P) of thread j mod P.
template <typename Seed, typename Draw>
std::vector<float> reference_fill(int N, Seed* seed, int nblocks, int nthreads, void (*next)(Seed*), Draw draw,
                                  std::size_t length)
{
    const int P = nblocks * nthreads;
    std::vector<Seed> seeds(P);
    // A null seed starts the chain from 1 and gets nothing written back.
    Seed s = seed != nullptr ? *seed : 1;
    for (int j = 0; j < P; ++j) {
        // The sum is taken in the unsigned type because signed overflow would be undefined, while
        // unsigned arithmetic wraps. From seed 1, thread 0 gets next(1 + 0 + 1), and thread 1
        // continues from that result plus 2.
        s = static_cast<Seed>(static_cast<std::make_unsigned_t<Seed>>(s) + j + 1);
        next(&s);
        seeds[j] = s;
    }
    // The last thread's starting seed goes back to the caller, so it depends on the thread count
    // but not on N.
    if (seed != nullptr) *seed = s;
    // The -1 matches what the tests put in the device buffer first, so elements past N compare
    // equal only if the fill left them alone.
    std::vector<float> out(length, -1.0f);
    // Thread t writes elements t, t + P, t + 2P and so on; with P = 16, thread 3 writes 3, 19 and
    // 35. Each draw advances that thread's seed, so its elements must be visited in rising order.
    // Threads with t >= N draw nothing but still had their place in the seed chain.
    for (int t = 0; t < P; ++t)
        for (int j = t; j < N; j += P) out[j] = draw(&seeds[t]);
    return out;
}

std::vector<float> reference_dpr32(int N, int* seed, int nblocks, int nthreads, std::size_t length)
{
    return reference_fill<int>(N, seed, nblocks, nthreads, lcg::dpr32_nextseed, lcg::dpr32_randf, length);
}

// Uses the same seed chain as the uniform reference; only the draw differs.
std::vector<float> reference_dpr32n(int N, int* seed, int nblocks, int nthreads, std::size_t length)
{
    return reference_fill<int>(N, seed, nblocks, nthreads, lcg::dpr32_nextseed, lcg::dpr32_randnf, length);
}

// Normal deviates of a fill against the host's, element by element: the
// GPU's logf and cosf round in their own way. Stops at the first difference.
void expect_normals_match(const std::vector<float>& got, const std::vector<float>& expected, const char* what)
{
    ASSERT_EQ(got.size(), expected.size());
    // HasFailure() covers the whole current test, so an earlier failure in the same test also ends
    // this comparison before its first element.
    for (std::size_t j = 0; j < got.size() && !testing::Test::HasFailure(); ++j) {
        doriduz_test::element_check check(j);
        check(what, got[j], expected[j], doriduz_test::libm(doriduz_test::composite_ulps, 1));
    }
}

// ---- Random fills -------------------------------------------------------------

struct fill_config {
    int N;
    int nblocks;
    int nthreads;
};

// N below, equal to and above the thread count, and a single thread.
const fill_config fill_configs[] = {{1000, 2, 8}, {10, 3, 5}, {15, 3, 5}, {37, 1, 1}, {4096, 4, 64}};

TEST(DbuffRandDpr32, FollowsTheSeedChainAndWritesBackTheLastSeed)
{
    REQUIRE_DEVICE();
    for (const fill_config& c : fill_configs) {
        const std::size_t length = static_cast<std::size_t>(c.N) + 7;  // tail must stay untouched
        const device_vector<float> dev(length, -1.0f);
        int seed = 15;
        int expected_seed = 15;
        const std::vector<float> expected = reference_dpr32(c.N, &expected_seed, c.nblocks, c.nthreads, length);
        EXPECT_TRUE(
            printed_lines([&] { doriduz::dbuff_rand_dpr32(dev.get(), c.N, &seed, c.nblocks, c.nthreads); }).empty());
        // Uniform draws must match the host exactly; only the normal deviates get a tolerance.
        EXPECT_EQ(dev.to_host(), expected) << c.N << " " << c.nblocks << "x" << c.nthreads;
        EXPECT_EQ(seed, expected_seed);

        // A negative seed runs the chain from the other side of zero. The tail still holds -1,
        // since the first fill must not have touched it.
        seed = expected_seed = -123456;
        doriduz::dbuff_rand_dpr32n(dev.get(), c.N, &seed, c.nblocks, c.nthreads);
        expect_normals_match(dev.to_host(), reference_dpr32n(c.N, &expected_seed, c.nblocks, c.nthreads, length),
                             "dpr32n");
        // The reference call above has already advanced expected_seed, so this check has to come
        // after it.
        EXPECT_EQ(seed, expected_seed);
    }
}

TEST(DbuffRandDpr32, NullSeedStartsFromOne)
{
    REQUIRE_DEVICE();
    const int N = 300;
    const device_vector<float> dev(N);
    doriduz::dbuff_rand_dpr32(dev.get(), N, nullptr, 2, 16);
    const std::vector<float> from_null = dev.to_host();
    // The reference gets an explicit 1, so the test shows that a null seed and a seed of 1 give
    // the same buffer.
    int one = 1;
    EXPECT_EQ(from_null, reference_dpr32(N, &one, 2, 16, N));
    int s = 2;
    lcg::dpr32_nextseed(&s);
    EXPECT_EQ(from_null[0], lcg::dpr32_randf(&s));  // thread 0's seed is next(1 + 1)
}

TEST(DbuffRandDpr32, ConsecutiveCallsContinueOneSequence)
{
    REQUIRE_DEVICE();
    const int N = 500;
    const device_vector<float> a(N);
    const device_vector<float> b(N);
    int seed = 99;
    doriduz::dbuff_rand_dpr32(a.get(), N, &seed, 4, 8);
    doriduz::dbuff_rand_dpr32(b.get(), N, &seed, 4, 8);
    // One variable is carried through both reference calls, in the order of the fills: the second
    // reference starts from the seed the first one wrote back.
    int expected_seed = 99;
    EXPECT_EQ(a.to_host(), reference_dpr32(N, &expected_seed, 4, 8, N));
    EXPECT_EQ(b.to_host(), reference_dpr32(N, &expected_seed, 4, 8, N));
    EXPECT_EQ(seed, expected_seed);
    EXPECT_NE(a.to_host(), b.to_host());

    int again = 99;
    doriduz::dbuff_rand_dpr32(b.get(), N, &again, 4, 8);
    EXPECT_EQ(a.to_host(), b.to_host());  // equal starting seeds, equal buffers
}

TEST(DbuffRandDpr32, ValuesDependOnTheThreadCountOfTheLaunch)
{
    REQUIRE_DEVICE();
    const int N = 1000;
    const device_vector<float> a(N);
    const device_vector<float> b(N);
    const device_vector<float> c(N);
    int s1 = 7, s2 = 7, s3 = 7;
    doriduz::dbuff_rand_dpr32(a.get(), N, &s1, 4, 32);
    doriduz::dbuff_rand_dpr32(b.get(), N, &s2, 5, 32);
    doriduz::dbuff_rand_dpr32(c.get(), N, &s3, 8, 16);  // the same 128 threads as 4 x 32
    // 4 x 32 and 5 x 32 share their first 128 thread seeds, so the buffers agree up to element
    // 127. At element 128 one has the second draw of thread 0 and the other the first draw of
    // thread 128.
    EXPECT_NE(a.to_host(), b.to_host());
    EXPECT_NE(s1, s2);
    // Only the product of blocks and threads matters, not how it is split.
    EXPECT_EQ(a.to_host(), c.to_host());
    EXPECT_EQ(s1, s3);
}

TEST(DbuffRandDpr32, NullBufferAndEmptyCountsDoNothing)
{
    REQUIRE_DEVICE();
    const device_vector<float> dev(8, -1.0f);
    int seed = 42;
    long seed64 = 42;
#if QORCU_BACKEND_HOST
    // The launch counter is read before the calls to show that no kernel runs at all, not merely
    // that one runs without effect.
    const unsigned long long launches = qorcurt::last_launch().count;
#endif
    const lines out = printed_lines([&] {
        doriduz::dbuff_rand_dpr32(nullptr, 8, &seed, 2, 4);
        doriduz::dbuff_rand_dpr32(dev.get(), 0, &seed, 2, 4);
        doriduz::dbuff_rand_dpr32n(dev.get(), -5, &seed, 2, 4);
        doriduz::dbuff_rand_dpr64(dev.get(), INT_MIN, &seed64, 2, 4);
    });
    EXPECT_TRUE(out.empty());
    // The seeds stay as they were, so a call with nothing to fill does not advance the caller's
    // sequence.
    EXPECT_EQ(seed, 42);
    EXPECT_EQ(seed64, 42);
    for (float v : dev.to_host()) EXPECT_EQ(v, -1.0f);
#if QORCU_BACKEND_HOST
    EXPECT_EQ(qorcurt::last_launch().count, launches);
#endif
}

TEST(DbuffRandDpr32, RefusedLaunchPrintsTheLineAndLeavesTheBuffer)
{
    REQUIRE_DEVICE();
    const device_vector<float> dev(16, -1.0f);
    struct refused_case {
        void (*fill)(float*, int, int*, int, int);
        int nblocks;
        int nthreads;
    };
    const refused_case cases[] = {
        {doriduz::dbuff_rand_dpr32, 4, 0},
        {doriduz::dbuff_rand_dpr32n, 0, 4},
        {doriduz::dbuff_rand_dpr32, -2, 8},
        {doriduz::dbuff_rand_dpr32, 1, 2000},  // seeds are built, the launch is refused
    };
    for (const refused_case& c : cases) {
        int seed = 5;
        const lines out = printed_lines([&] { c.fill(dev.get(), 16, &seed, c.nblocks, c.nthreads); });
        // The normal fill reports under the name of the uniform one, so the same line is expected
        // for both functions.
        EXPECT_EQ(out, lines{"qorcu::dbuff_rand_dpr32 error: invalid configuration argument"})
            << c.nblocks << "x" << c.nthreads;
        // With 1 x 2000 the seeds are built before the launch is refused, so the caller's seed is
        // left unchecked in that case.
        if (c.nblocks <= 0 || c.nthreads <= 0) {
            EXPECT_EQ(seed, 5);  // no thread, no seed
        }
        for (float v : dev.to_host()) EXPECT_EQ(v, -1.0f);
    }
}

TEST(DbuffRandDpr64, IsTheSixtyFourBitCounterpart)
{
    REQUIRE_DEVICE();
    for (const fill_config& c : fill_configs) {
        const std::size_t length = static_cast<std::size_t>(c.N) + 3;
        const device_vector<float> dev(length, -1.0f);
        // This value does not fit in an int and lies 296 below 2^32, so any step that cut the seed
        // to 32 bits would change the result.
        long seed = 4294967000L;
        long expected_seed = seed;
        const std::vector<float> expected = reference_fill<long>(c.N, &expected_seed, c.nblocks, c.nthreads,
                                                                 lcg::dpr64_nextseed, lcg::dpr64_randf, length);
        doriduz::dbuff_rand_dpr64(dev.get(), c.N, &seed, c.nblocks, c.nthreads);
        EXPECT_EQ(dev.to_host(), expected) << c.N;
        EXPECT_EQ(seed, expected_seed);
    }
    const device_vector<float> dev(4, -1.0f);
    long seed = 3;
    // Zero threads per block means no seeds and no launch: one error line under the 64-bit fill's
    // own name, and an untouched seed.
    EXPECT_EQ(printed_lines([&] { doriduz::dbuff_rand_dpr64(dev.get(), 4, &seed, 1, 0); }),
              lines{"qorcu::dbuff_rand_dpr64 error: invalid configuration argument"});
    EXPECT_EQ(seed, 3);
}

#if QORCU_BACKEND_HOST

// Without its seeds on the device a fill must not launch: buffer and caller's
// seed stay as they were, and what was allocated is freed (checked per test).
TEST(DbuffRandDpr32, SeedStorageFailuresLaunchNothing)
{
    // The buffer is allocated before any failure is set up, so the injected one hits the fill's
    // own calls.
    const device_vector<float> dev(64, -1.0f);
    // A null inject means the failure comes from the configuration itself and not from the
    // runtime's failure hooks.
    struct failure_case {
        const char* what;
        void (*inject)(int, cudaError_t);
        cudaError_t code;
        int nblocks;
        int nthreads;
        const char* text;
    };
    // The first two cases fail the first allocation or the first copy inside the fill. The last
    // asks for about 4.6e18 seeds, a count that no longer fits in an int.
    const failure_case cases[] = {
        {"device seed array", qorcurt::fail_nth_malloc, cudaErrorMemoryAllocation, 2, 8, "out of memory"},
        {"seed copy", qorcurt::fail_nth_memcpy, cudaErrorInvalidValue, 2, 8, "invalid argument"},
        {"host seed array", nullptr, cudaSuccess, INT_MAX, INT_MAX, "out of memory"},  // more than memory can hold
    };
    for (const failure_case& c : cases) {
        int seed = 77;
        long seed64 = 77;
        const unsigned long long launches = qorcurt::last_launch().count;
        if (c.inject != nullptr) c.inject(1, c.code);
        const lines out32 =
            printed_lines([&] { doriduz::dbuff_rand_dpr32n(dev.get(), 64, &seed, c.nblocks, c.nthreads); });
        // Set up afresh, because each of the two fills needs a failure of its own.
        if (c.inject != nullptr) c.inject(1, c.code);
        const lines out64 =
            printed_lines([&] { doriduz::dbuff_rand_dpr64(dev.get(), 64, &seed64, c.nblocks, c.nthreads); });
        EXPECT_EQ(out32, lines{std::string("qorcu::dbuff_rand_dpr32 error: ") + c.text}) << c.what;
        EXPECT_EQ(out64, lines{std::string("qorcu::dbuff_rand_dpr64 error: ") + c.text}) << c.what;
        EXPECT_EQ(seed, 77) << c.what;
        EXPECT_EQ(seed64, 77) << c.what;
        // The count was taken before both fills, so this covers the 32-bit and the 64-bit one.
        EXPECT_EQ(qorcurt::last_launch().count, launches) << c.what;
        for (float v : dev.to_host()) EXPECT_EQ(v, -1.0f) << c.what;
    }
}

TEST(DbuffRandDpr32, RecordsItsLaunchConfiguration)
{
    const device_vector<float> dev(100);
    // The first count becomes the grid and the second the block size; swapping them would give the
    // same numbers in the buffer but a different launch.
    doriduz::dbuff_rand_dpr32(dev.get(), 100, nullptr, 3, 7);
    const qorcurt::launch_record last = qorcurt::last_launch();
    EXPECT_EQ(last.grid.x, 3u);
    EXPECT_EQ(last.block.x, 7u);
}

#endif

// ---- The self-check -----------------------------------------------------------

TEST(TestDbuffRandDpr32, ReportsAFileItCannotOpen)
{
    REQUIRE_DEVICE();             // the device buffer comes first: without one, that is the error
    const scratch_directory dir;  // no test_scripts/ here
    EXPECT_EQ(printed_lines([] { doriduz::test_dbuff_rand_dpr32(); }),
              (lines{"Tests of dbuff_rand_dpr32...",
                     "Error: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for writing."}));
}

#if QORCU_BACKEND_HOST
TEST(TestDbuffRandDpr32, AFailedRunKeepsThePreviousResult)
{
    const scratch_directory dir;
    // With the directory in place, opening the output file is not what fails; the error has to
    // come from the allocation.
    fs::create_directory("test_scripts");
    const char* path = "test_scripts/test_dbuff_rand_dpr32.bin";
    std::FILE* previous = std::fopen(path, "w");
    ASSERT_NE(previous, nullptr);
    std::fputs("previous result", previous);
    std::fclose(previous);
    // Makes the self-check's first device allocation fail, before it has any result to store.
    qorcurt::fail_nth_malloc(1);
    int status = 0;
    const lines out = printed_lines([&] { status = doriduz::test_dbuff_rand_dpr32(); });
    qorcurt::fail_nth_malloc(0);
    EXPECT_EQ(out, (lines{"Tests of dbuff_rand_dpr32...", "qorcu::test_dbuff_rand_dpr32 error: out of memory"}));
    EXPECT_EQ(status, doriduz::qorcu_failure);
    // 15 bytes is the length of "previous result", so the old file was neither truncated nor
    // replaced.
    EXPECT_EQ(fs::file_size(path), 15u);
    // A single directory entry means that the failed run left no second, half-written file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator("test_scripts"), fs::directory_iterator{}), 1);
}
#endif

TEST(TestDbuffRandDpr32, WritesAUniformAndANormalRecord)
{
    REQUIRE_DEVICE();
    // Its 25M-number records and their host references take minutes under
    // ThreadSanitizer; the fills' threads are checked there at small sizes.
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "the self-check's fixed sizes";
    const scratch_directory dir;
    fs::create_directory("elsewhere");
    int status = 0;
    // The path argument replaces the default output file, and its directory has to exist
    // beforehand.
    const lines out = printed_lines([&] { status = doriduz::test_dbuff_rand_dpr32("elsewhere/fills.bin"); });
    EXPECT_EQ(status, doriduz::qorcu_success);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "Tests of dbuff_rand_dpr32...");
    const char* patterns[] = {"dbuff_rand_dpr32 exec time: [0-9]+\\.[0-9]{3} msec",
                              "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec",
                              "dbuff_rand_dpr32n exec time: [0-9]+\\.[0-9]{3} msec",
                              "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec"};
    // Times vary from run to run, so only the wording and the three decimals are matched, and
    // regex_match needs the whole line to fit.
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::regex_match(out[k + 1], std::regex(patterns[k]))) << out[k + 1];

    const fs::path file = "elsewhere/fills.bin";
    // Each of the two records holds 5000 * 5000 floats of 4 bytes, 100000000 bytes, plus 12 bytes
    // of header.
    EXPECT_EQ(fs::file_size(file), 2u * 100000012u);
    EXPECT_FALSE(fs::exists("elsewhere/fills.bin.partial"));

    // Both fills share seed 15, the second continuing the first's chain.
    const int N = 25000000;
    const int P = doriduz::qorcu_defnblocks * doriduz::qorcu_defnthreads;
    int seed = 15;
    // The first P elements are each thread's first draw, so a reference of length P is enough for
    // the start of a record. The seed written back does not depend on N, so the normal reference
    // on the next line continues the right chain.
    const std::vector<float> first_threads = reference_dpr32(P, &seed, 256, 512, P);
    const std::vector<float> first_normals = reference_dpr32n(P, &seed, 256, 512, P);
    int last_seed = 15;
    // The tail needs each thread's later draws, so this reference has to run through all N
    // elements from its own copy of the seed.
    const std::vector<float> uniform_tail = reference_dpr32(N, &last_seed, 256, 512, N);

    FILE* fp = std::fopen(file.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    cuarray<int> shape;
    cuarray<float> values;
    ASSERT_EQ(doriduz::fread_ndarray(fp, &shape, &values), doriduz::qorcu_success);
    EXPECT_EQ(values_of(shape), (std::vector<int>{5000, 5000}));
    ASSERT_EQ(values.length, N);
    EXPECT_EQ(std::vector<float>(values.data, values.data + P), first_threads);
    // Comparing the last P elements covers the final draws, where each thread's count depends on
    // how N divides by P.
    EXPECT_EQ(std::vector<float>(values.data + N - P, values.data + N),
              std::vector<float>(uniform_tail.end() - P, uniform_tail.end()));
    ASSERT_EQ(doriduz::fread_ndarray(fp, &shape, &values), doriduz::qorcu_success);
    EXPECT_EQ(values_of(shape), (std::vector<int>{5000, 5000}));
    ASSERT_EQ(values.length, N);
    expect_normals_match(std::vector<float>(values.data, values.data + P), first_normals, "second record");
    // Reading past the second record gives qorcu_meh, which shows that the file ends there.
    EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &values), doriduz::qorcu_meh);
    std::fclose(fp);

    // The Python reader is an optional cross-check and is passed over when no interpreter is
    // found.
    if (!doriduz_test::python3().empty()) {
        const program_result r =
            run_program(python_command(source_path("test_scripts/read_ndarray.py") + " " + file.string()));
        const lines read = lines_of(r.output);
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(read.size(), 2u);
        // The seed is always 15, so these statistics are repeatable. Mean and deviation lie near
        // 1/2 and 1/sqrt(12) = 0.288675, as a uniform distribution on [0, 1] should have.
        EXPECT_EQ(read[0], "record 0: shape (5000, 5000), min 6.89179e-08, max 1, mean 0.499992, std 0.288727");
        // The GPU's libm may move the normal deviates in the last bits.
        const std::string normal =
            QORCU_BACKEND_HOST
                ? "record 1: shape (5000, 5000), min -4.65334, max 5.96633, mean 0.000483875, std 1.00011"
                : "record 1: shape (5000, 5000), ";
        // Compares only as many characters as the expected text has, so on the GPU just the shape
        // is checked.
        EXPECT_EQ(read[1].substr(0, normal.size()), normal);
    }
}

}  // namespace
