/*
 * Checks random buffer fills, a binary array writer and reader, a .npy writer, two Python scripts
 * and the library's own self-check against expectations built in the tests. Fill results are
 * compared with reference_fill, which replays on the host the seed chain and the per-thread draws.
 * For the file formats, assign turns vectors into cuarray arguments, the library writes to or
 * reads from a stream, and record_bytes or split_npy gives the bytes or fields to compare. Console
 * messages are captured with printed_lines and matched as text. Tests that use relative file names
 * run inside a scratch_directory, which changes the working directory of the whole process, so
 * they must not overlap within one process.
 */
#include "support.hpp"

#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcurandlcg.hpp"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>
#endif

// The build names a python3 with numpy when it found one.
#ifndef DORIDUZ_PYTHON3
#define DORIDUZ_PYTHON3 ""
#endif

namespace {

namespace fs = std::filesystem;
namespace lcg = doriduz::random::lcg;
using doriduz::cuarray;
using doriduz_test::device_vector;
using doriduz_test::printed_lines;
using lines = std::vector<std::string>;
using bytes = std::vector<unsigned char>;

// ---- Helpers ----------------------------------------------------------------

// What a fill must produce: the host seed chain, then element j as draw
// (j / P) of thread j mod P.
template <typename Seed, typename Draw>
std::vector<float> reference_fill(int N, Seed* seed, int nblocks, int nthreads, void (*next)(Seed*), Draw draw,
                                  std::size_t length)
{
    // The total number of threads sets both the length of the seed chain and the stride between
    // the elements of one thread, so results depend on this product and not on how it is split.
    const int P = nblocks * nthreads;
    std::vector<Seed> seeds(P);
    // A null seed pointer starts the chain from 1 and has nothing written back.
    Seed s = seed != nullptr ? *seed : 1;
    for (int j = 0; j < P; ++j) {
        // The sum is taken in the unsigned type because the chain may pass the signed maximum,
        // where signed addition would be undefined. Starting from 1, thread 0 gets next(1 + 1);
        // thread 1 gets next applied to that result plus 2.
        s = static_cast<Seed>(static_cast<std::make_unsigned_t<Seed>>(s) + j + 1);
        next(&s);
        seeds[j] = s;
    }
    // The caller gets the seed of the last thread as it was before any draw: the draws below
    // advance the copies in seeds, not s. The value written back therefore depends on P but not on
    // N.
    if (seed != nullptr) *seed = s;
    // Elements from N onwards keep -1, the same filler the tests put in the device buffer, so an
    // overrun shows up as a mismatch. The length must be at least N.
    std::vector<float> out(length, -1.0f);
    // Each thread walks its own elements in rising order, advancing its seed with every draw. With
    // P = 16, thread 3 fills elements 3, 19, 35 and so on; with N = 10 and P = 15, threads 10 to
    // 14 draw nothing.
    for (int t = 0; t < P; ++t)
        for (int j = t; j < N; j += P) out[j] = draw(&seeds[t]);
    return out;
}

// Advances *seed like the fill under test, so a second call with the same variable gives the
// reference for a second consecutive fill.
std::vector<float> reference_dpr32(int N, int* seed, int nblocks, int nthreads, std::size_t length)
{
    return reference_fill<int>(N, seed, nblocks, nthreads, lcg::dpr32_nextseed, lcg::dpr32_randf, length);
}

// Shares the seed chain with reference_dpr32 and differs just in the draw, so both leave the same
// value in *seed for equal arguments.
std::vector<float> reference_dpr32n(int N, int* seed, int nblocks, int nthreads, std::size_t length)
{
    return reference_fill<int>(N, seed, nblocks, nthreads, lcg::dpr32_nextseed, lcg::dpr32_randnf, length);
}

// The GPU's logf and cosf may differ from the host's in the last bits.
void expect_normals_match(const std::vector<float>& got, const std::vector<float>& expected, const char* what)
{
    // A failed ASSERT returns from this helper alone, not from the calling test. The size check
    // has to come first because the loop indexes both vectors by the length of got.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        // The host backend must agree exactly. Elsewhere the tolerance is absolute near zero and
        // grows with the value: 1e-5 for an expected 0, 5e-5 for an expected 4.
        if (QORCU_BACKEND_HOST)
            ASSERT_EQ(got[j], expected[j]) << what << " element " << j;
        else
            ASSERT_NEAR(got[j], expected[j], 1e-5f * (1.0f + std::fabs(expected[j]))) << what << " element " << j;
    }
}

// A cuarray holding values, owned as cuarray owns its storage.
template <typename T>
void assign(cuarray<T>& a, const std::vector<T>& values)
{
    // The old storage must be null or come from new[]. It is released before the copy, so values
    // must not refer to the array's own memory; an empty vector leaves a null pointer with length
    // 0.
    delete[] a.data;
    a.data = values.empty() ? nullptr : new T[values.size()];
    a.length = static_cast<int>(values.size());
    std::copy(values.begin(), values.end(), a.data);
}

template <typename T>
std::vector<T> values_of(const cuarray<T>& a)
{
    // A length of zero or less gives an empty vector without reading the pointer, which may be
    // null then.
    return a.length > 0 ? std::vector<T>(a.data, a.data + a.length) : std::vector<T>{};
}

// Copies the object representation, so the result has the byte order of this machine and T must be
// trivially copyable.
template <typename T>
void append(bytes& out, const T& value)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Builds the expected image of one record: the header integers, then the elements, with no padding
// or type tag between them. Calls that pass {} as data must name T, since it cannot be deduced
// from empty braces.
template <typename T>
bytes record_bytes(const std::vector<int>& header, const std::vector<T>& data)
{
    bytes out;
    for (int v : header) append(out, v);
    for (const T& v : data) append(out, v);
    return out;
}

// Needs a stream open for both reading and writing, such as one from tmpfile. It reads from the
// very start whatever the current position, and leaves the stream at its end.
bytes stream_bytes(FILE* fp)
{
    std::fflush(fp);
    std::rewind(fp);
    bytes out;
    // The character is held in an int so that a data byte of 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(fp)) != EOF;) out.push_back(static_cast<unsigned char>(c));
    return out;
}

// The caller closes the returned stream. The rewind puts the first record in front of the reader
// and is also the positioning call C requires between writing and reading one stream.
FILE* stream_of(const bytes& content)
{
    FILE* fp = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), fp);
    std::rewind(fp);
    return fp;
}

// A file that cannot be opened gives an empty vector, so callers check the size before looking at
// the content.
bytes file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory that is the working directory while the object lives;
// removed with everything in it afterwards.
class scratch_directory {
public:
    scratch_directory() : previous_(fs::current_path())
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a modifiable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "doriduz_dfill_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        fs::current_path(path_);
    }
    ~scratch_directory()
    {
        // The process leaves the directory before it is deleted, so that later tests do not start
        // in a removed working directory.
        fs::current_path(previous_);
        std::error_code ignored;
        // The overload with an error code reports failures without throwing a filesystem error,
        // which would end the program if it escaped a destructor.
        fs::remove_all(path_, ignored);
    }
    // A copy would delete the same directory a second time and restore the working directory at
    // the wrong moment.
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

private:
    fs::path previous_;
    fs::path path_;
};

// Output lines and exit status of a shell command.
struct command_result {
    lines out;
    // The value pclose returns, or -1 when the shell could not be started. It is a wait status and
    // not a plain exit code, so tests compare it with 0 alone.
    int status;
};

command_result run_command(const std::string& command)
{
    command_result r{{}, -1};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    std::string text;
    char chunk[4096];
    // The pipe is drained to its end before pclose, so a command with much output neither blocks
    // on a full pipe nor loses its reader.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    r.status = ::pclose(pipe);
    // Each newline closes one line, and text after the last newline is not returned: "a\nb\n"
    // gives two lines, while "a\nb" gives just "a".
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        r.out.push_back(text.substr(start, nl - start));
    return r;
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave the test running. The do-while makes it a single statement.
#define REQUIRE_PYTHON()                                                                   \
    do {                                                                                   \
        if (std::string(DORIDUZ_PYTHON3).empty()) GTEST_SKIP() << "no python3 with numpy"; \
    } while (0)

// Standard error is merged into standard output, so that tests can compare a script's error
// messages through command_result.
std::string python_command(const std::string& script_and_args)
{
    return std::string(DORIDUZ_PYTHON3) + " " + script_and_args + " 2>&1";
}

// Built from the source directory and not from the working directory, which scratch_directory
// changes before the scripts run.
std::string test_script(const char* name) { return std::string(DORIDUZ_SOURCE_DIR) + "/test_scripts/" + name; }

// ---- Random fills -------------------------------------------------------------

struct fill_config {
    // Elements to fill. The launch has nblocks x nthreads threads, so {10, 3, 5} leaves five of
    // its fifteen threads without an element.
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
        // The reference also advances expected_seed, which is compared with the caller's seed
        // after the fill.
        const std::vector<float> expected = reference_dpr32(c.N, &expected_seed, c.nblocks, c.nthreads, length);
        EXPECT_TRUE(
            printed_lines([&] { doriduz::dbuff_rand_dpr32(dev.get(), c.N, &seed, c.nblocks, c.nthreads); }).empty());
        EXPECT_EQ(dev.to_host(), expected) << c.N << " " << c.nblocks << "x" << c.nthreads;
        EXPECT_EQ(seed, expected_seed);

        // Both variables restart from the same negative value, so the chain is also followed from
        // below zero. The normal fill overwrites the uniform values in the same buffer, while the
        // tail must still hold -1.
        seed = expected_seed = -123456;
        doriduz::dbuff_rand_dpr32n(dev.get(), c.N, &seed, c.nblocks, c.nthreads);
        expect_normals_match(dev.to_host(), reference_dpr32n(c.N, &expected_seed, c.nblocks, c.nthreads, length),
                             "dpr32n");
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
    int one = 1;
    // Passing null must equal passing a seed of 1; the lines below check element 0 again without
    // going through reference_fill.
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
    // The second call starts from the seed the first one wrote back. The two reference calls
    // further down share expected_seed in the same way, so their order matters.
    doriduz::dbuff_rand_dpr32(a.get(), N, &seed, 4, 8);
    doriduz::dbuff_rand_dpr32(b.get(), N, &seed, 4, 8);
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
    // Each fill needs its own seed variable, since a shared one would be advanced by the first
    // call. The launches have 128, 160 and 128 threads, and the seed written back differs with 160
    // because the chain is longer.
    int s1 = 7, s2 = 7, s3 = 7;
    doriduz::dbuff_rand_dpr32(a.get(), N, &s1, 4, 32);
    doriduz::dbuff_rand_dpr32(b.get(), N, &s2, 5, 32);
    doriduz::dbuff_rand_dpr32(c.get(), N, &s3, 8, 16);  // the same 128 threads as 4 x 32
    EXPECT_NE(a.to_host(), b.to_host());
    EXPECT_NE(s1, s2);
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
    // The launch count is taken before the calls so that the end of the test can show that none of
    // them reached the device.
    const unsigned long long launches = qorcurt::last_launch().count;
#endif
    const lines out = printed_lines([&] {
        // Either a null buffer or a count of zero or less must end the call before the seed chain
        // runs. INT_MIN is the extreme case, as it cannot be negated in an int.
        doriduz::dbuff_rand_dpr32(nullptr, 8, &seed, 2, 4);
        doriduz::dbuff_rand_dpr32(dev.get(), 0, &seed, 2, 4);
        doriduz::dbuff_rand_dpr32n(dev.get(), -5, &seed, 2, 4);
        doriduz::dbuff_rand_dpr64(dev.get(), INT_MIN, &seed64, 2, 4);
    });
    EXPECT_TRUE(out.empty());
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
        // Both 32-bit fills fit this signature. The one expected line used for all cases shows
        // that the normal fill reports its errors under the name of the uniform fill.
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
        EXPECT_EQ(out, lines{"qorcu::dbuff_rand_dpr32 error: invalid configuration argument"})
            << c.nblocks << "x" << c.nthreads;
        // With 4 x 0, 0 x 4 or -2 x 8 there is no thread to seed, so the seed must stay 5. For 1 x
        // 2000 the chain does run before the refusal, and the test makes no claim about the seed.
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
        // This value lies above INT_MAX and below 2^32, so a path that narrowed the seed to an int
        // would change it and break the comparison.
        long seed = 4294967000L;
        long expected_seed = seed;
        const std::vector<float> expected = reference_fill<long>(c.N, &expected_seed, c.nblocks, c.nthreads,
                                                                 lcg::dpr64_nextseed, lcg::dpr64_randf, length);
        doriduz::dbuff_rand_dpr64(dev.get(), c.N, &seed, c.nblocks, c.nthreads);
        EXPECT_EQ(dev.to_host(), expected) << c.N;
        EXPECT_EQ(seed, expected_seed);
    }
    const device_vector<float> dev(4, -1.0f);
    // A launch with zero threads per block must report under the 64-bit name and leave the seed
    // alone.
    long seed = 3;
    EXPECT_EQ(printed_lines([&] { doriduz::dbuff_rand_dpr64(dev.get(), 4, &seed, 1, 0); }),
              lines{"qorcu::dbuff_rand_dpr64 error: invalid configuration argument"});
    EXPECT_EQ(seed, 3);
}

#if QORCU_BACKEND_HOST

// Without its seeds on the device a fill must not launch: buffer and caller's
// seed stay as they were, and what was allocated is freed (checked per test).
TEST(DbuffRandDpr32, SeedStorageFailuresLaunchNothing)
{
    // The buffer is created before any failure is armed, so that the failure meets the fill's own
    // allocation or copy and not this one.
    const device_vector<float> dev(64, -1.0f);
    struct failure_case {
        const char* what;
        // The hook that arms the failure, called with a position of 1 and the code below. It is
        // null in the last case, where 2147483647 x 2147483647 threads, about 4.6e18 seeds, make
        // the host allocation fail by itself.
        void (*inject)(int, cudaError_t);
        cudaError_t code;
        int nblocks;
        int nthreads;
        const char* text;
    };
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
        // Armed again because the 32-bit and the 64-bit fill must each meet a failure of their
        // own.
        if (c.inject != nullptr) c.inject(1, c.code);
        const lines out64 =
            printed_lines([&] { doriduz::dbuff_rand_dpr64(dev.get(), 64, &seed64, c.nblocks, c.nthreads); });
        EXPECT_EQ(out32, lines{std::string("qorcu::dbuff_rand_dpr32 error: ") + c.text}) << c.what;
        EXPECT_EQ(out64, lines{std::string("qorcu::dbuff_rand_dpr64 error: ") + c.text}) << c.what;
        // The seed may be written back only once the fill can go ahead; otherwise a retry after a
        // failure would start from a different point in the chain.
        EXPECT_EQ(seed, 77) << c.what;
        EXPECT_EQ(seed64, 77) << c.what;
        EXPECT_EQ(qorcurt::last_launch().count, launches) << c.what;
        for (float v : dev.to_host()) EXPECT_EQ(v, -1.0f) << c.what;
    }
}

TEST(DbuffRandDpr32, RecordsItsLaunchConfiguration)
{
    const device_vector<float> dev(100);
    doriduz::dbuff_rand_dpr32(dev.get(), 100, nullptr, 3, 7);
    // The x extents show that the block count goes to the grid and the thread count to the block;
    // two different numbers make a swap visible.
    const qorcurt::launch_record last = qorcurt::last_launch();
    EXPECT_EQ(last.grid.x, 3u);
    EXPECT_EQ(last.block.x, 7u);
}

#endif

// ---- The array file writer ----------------------------------------------------

TEST(FwriteNdarray, WritesRecordsOrExplainsTheMismatch)
{
    struct record_case {
        std::vector<int> shape;
        int buffer_length;
        int status;
        lines messages;
        std::vector<int> header;  // expected ndim and extents; the data follows when status is success
    };
    // The size of a shape is the product of its extents, 1 for an empty shape and 0 if an extent
    // is zero or negative. It needs 64 bits: 65536 x 65536 is 4294967296, which would be 0 in 32
    // bits. Three extents of INT_MAX pass even the 64-bit range, and the reported size stops at
    // 9223372036854775807.
    const record_case cases[] = {
        {{3, 4}, 12, doriduz::qorcu_success, {}, {2, 3, 4}},
        {{5}, 5, doriduz::qorcu_success, {}, {1, 5}},
        {{3, 0}, 0, doriduz::qorcu_success, {}, {2, 3, 0}},
        {{-2, 5}, 0, doriduz::qorcu_success, {}, {2, -2, 5}},
        {{}, 1, doriduz::qorcu_success, {}, {0}},  // an empty shape stores no element
        {{3, 0}, 1, doriduz::qorcu_failure, {"fwrite_ndarray: buffer is size 1, while shape is size 0"}, {}},
        {{}, 2, doriduz::qorcu_failure, {"fwrite_ndarray: buffer is size 2, while shape is size 1"}, {}},
        {{}, 0, doriduz::qorcu_failure, {"fwrite_ndarray: buffer is size 0, while shape is size 1"}, {}},
        {{65536, 65536},
         1,
         doriduz::qorcu_failure,
         {"fwrite_ndarray: buffer is size 1, while shape is size 4294967296"},
         {}},
        {{INT_MAX, INT_MAX, INT_MAX},
         0,
         doriduz::qorcu_failure,
         {"fwrite_ndarray: buffer is size 0, while shape is size 9223372036854775807"},
         {}},
    };
    for (const record_case& c : cases) {
        cuarray<int> shape;
        assign(shape, c.shape);
        std::vector<float> data(c.buffer_length);
        // Neighbouring elements differ (-1, -0.5, 0, 0.5 and so on), so a shifted or repeated
        // element changes the bytes.
        for (int k = 0; k < c.buffer_length; ++k) data[k] = 0.5f * k - 1.0f;
        cuarray<float> buffer;
        assign(buffer, data);
        FILE* fp = std::tmpfile();
        int status = 0;
        const lines out = printed_lines([&] { status = doriduz::fwrite_ndarray(fp, &shape, &buffer); });
        EXPECT_EQ(status, c.status) << c.shape.size() << " dims";
        EXPECT_EQ(out, c.messages);
        // A header of one integer means ndim 0, for which the single buffer element is accepted
        // but not written. A failing case must leave the stream empty, so the sizes have to be
        // compared before the first byte goes out.
        const bytes expected =
            c.status == doriduz::qorcu_success
                ? record_bytes(c.header, c.header.size() > 1 && c.buffer_length > 0 ? data : std::vector<float>{})
                : bytes{};
        EXPECT_EQ(stream_bytes(fp), expected) << c.shape.size() << " dims";
        std::fclose(fp);
    }
}

TEST(FwriteNdarray, AppendsRecordsOfEachElementType)
{
    cuarray<int> shape;
    assign(shape, {2, 2});
    cuarray<double> d;
    assign(d, {1.0, -2.5, 1e300, 0.125});
    cuarray<int> i;
    assign(i, {7, -8, INT_MAX, INT_MIN});
    FILE* fp = std::tmpfile();
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &d), doriduz::qorcu_success);
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &i), doriduz::qorcu_success);
    // The second record follows the first directly, and neither one names its element type;
    // whoever reads the file has to know the types and their order.
    bytes expected = record_bytes({2, 2, 2}, values_of(d));
    const bytes second = record_bytes({2, 2, 2}, values_of(i));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(stream_bytes(fp), expected);
    std::fclose(fp);
}

TEST(FwriteNdarray, NullArgumentsAndShortWritesFail)
{
    cuarray<int> shape;
    assign(shape, {4096});
    cuarray<float> buffer;
    assign(buffer, std::vector<float>(4096, 1.0f));
    FILE* fp = std::tmpfile();
    int status[3] = {0, 0, 0};
    const lines out = printed_lines([&] {
        // T is named because it cannot be deduced from a null pointer argument; the same form is
        // kept for all three calls.
        status[0] = doriduz::fwrite_ndarray<float>(nullptr, &shape, &buffer);
        status[1] = doriduz::fwrite_ndarray<float>(fp, nullptr, &buffer);
        status[2] = doriduz::fwrite_ndarray<float>(fp, &shape, nullptr);
    });
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(out, (lines{"fwrite_ndarray: fp=NULL", "fwrite_ndarray: shape=NULL", "fwrite_ndarray: buffer=NULL"}));
    for (int s : status) EXPECT_EQ(s, doriduz::qorcu_failure);
    EXPECT_TRUE(stream_bytes(fp).empty());
    std::fclose(fp);

    // A full device takes the buffered header, then refuses the data.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    int full_status = 0;
    EXPECT_EQ(printed_lines([&] { full_status = doriduz::fwrite_ndarray(full, &shape, &buffer); }),
              lines{"fwrite_ndarray: write error: No space left on device"});
    EXPECT_EQ(full_status, doriduz::qorcu_failure);
    std::fclose(full);

    // A stream opened for reading refuses the write itself, which gives a different system error
    // from the full device above.
    FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    int ro_status = 0;
    EXPECT_EQ(printed_lines([&] { ro_status = doriduz::fwrite_ndarray(read_only, &shape, &buffer); }),
              lines{"fwrite_ndarray: write error: Bad file descriptor"});
    EXPECT_EQ(ro_status, doriduz::qorcu_failure);
    std::fclose(read_only);
}

// ---- The array file reader ----------------------------------------------------

TEST(FreadNdarray, ReadsBackWhatTheWriterWrote)
{
    struct round_trip {
        std::vector<int> shape;
        int buffer_length;
        // What the reader must return, which is not always what was written: the last trip writes
        // shape {} with one element and reads back an empty shape and an empty buffer.
        std::vector<int> read_shape;  // the file keeps no extents for ndim 0 ...
        int read_length;              // ... and no element for an empty shape or a zero extent
    };
    const round_trip trips[] = {
        {{2, 3}, 6, {2, 3}, 6}, {{200000}, 200000, {200000}, 200000},
        {{3, 0}, 0, {3, 0}, 0}, {{1, 1, 1, 2}, 2, {1, 1, 1, 2}, 2},
        {{}, 1, {}, 0},
    };
    FILE* fp = std::tmpfile();
    std::vector<std::vector<float>> written;
    for (const round_trip& t : trips) {
        cuarray<int> shape;
        assign(shape, t.shape);
        std::vector<float> data(t.buffer_length);
        for (int k = 0; k < t.buffer_length; ++k) data[k] = std::sin(0.001f * k);
        cuarray<float> buffer;
        assign(buffer, data);
        ASSERT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
        written.push_back(data);
    }
    std::rewind(fp);
    cuarray<int> shape;
    cuarray<float> buffer;
    // The outputs start with unrelated content, and the same two arrays serve all records, so each
    // successful read has to replace both the values and the length.
    assign(shape, {9, 9});
    assign(buffer, {1.0f});
    const lines out = printed_lines([&] {
        for (std::size_t k = 0; k < std::size(trips); ++k) {
            // This ASSERT returns from the lambda alone; the checks after printed_lines still run.
            ASSERT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_success) << k;
            EXPECT_EQ(values_of(shape), trips[k].read_shape) << k;
            EXPECT_EQ(buffer.length, trips[k].read_length) << k;
            if (trips[k].read_length > 0) {
                EXPECT_EQ(values_of(buffer), written[k]) << k;
            }
        }
        // The end of the stream is not an error, and changes nothing.
        EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_meh);
        // A repeated read at the end must give the same answer, so a caller can loop until the
        // status is no longer success.
        EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_meh);
    });
    EXPECT_TRUE(out.empty());
    // Still the empty shape of the last record, since the two reads at the end of the stream left
    // it as it was.
    EXPECT_EQ(values_of(shape), std::vector<int>{});
    std::fclose(fp);

    FILE* ints = std::tmpfile();
    cuarray<int> s2;
    assign(s2, {2});
    cuarray<int> i;
    assign(i, {INT_MIN, INT_MAX});
    cuarray<double> d;
    assign(d, {-0.0, 6.02214076e23});
    ASSERT_EQ(doriduz::fwrite_ndarray(ints, &s2, &i), doriduz::qorcu_success);
    ASSERT_EQ(doriduz::fwrite_ndarray(ints, &s2, &d), doriduz::qorcu_success);
    std::rewind(ints);
    cuarray<int> shape_back;
    cuarray<int> ints_back;
    cuarray<double> doubles_back;
    // The reads must ask for the types in the order they were written, as the stream gives no hint
    // of them.
    ASSERT_EQ(doriduz::fread_ndarray(ints, &shape_back, &ints_back), doriduz::qorcu_success);
    ASSERT_EQ(doriduz::fread_ndarray(ints, &shape_back, &doubles_back), doriduz::qorcu_success);
    EXPECT_EQ(values_of(ints_back), values_of(i));
    EXPECT_EQ(values_of(doubles_back), values_of(d));
    // -0.0 compares equal to 0.0, so the vector comparison alone would not notice a lost sign.
    EXPECT_TRUE(std::signbit(doubles_back.data[0]));
    std::fclose(ints);
}

TEST(FreadNdarray, RejectsBadRecordsAndKeepsTheOutputs)
{
    struct bad_record {
        const char* what;
        bytes content;
        long limit;
        const char* message;
    };
    // One integer takes four bytes; cutting it to two leaves a stream that ends inside ndim, which
    // must count as truncated and not as a regular end.
    bytes partial_ndim = record_bytes<float>({1}, {});
    partial_ndim.resize(2);
    // The array length is an int, so this is the largest element count a cuarray can describe.
    const long no_limit = std::numeric_limits<int>::max();
    // The records fail at successive stages: ndim, extents, total size, elements. In {3, 2, -4, 0}
    // the negative extent must be reported even though the zero after it would make the product 0.
    // The record claiming INT_MAX elements holds two, and has to end as truncated.
    const bad_record cases[] = {
        {"partial ndim", partial_ndim, no_limit, "fread_ndarray: truncated record"},
        {"missing extent", record_bytes<float>({2, 3}, {}), no_limit, "fread_ndarray: truncated record"},
        {"missing element", record_bytes<float>({1, 4}, {1, 2, 3}), no_limit, "fread_ndarray: truncated record"},
        {"claims 2^31 - 1 elements", record_bytes<float>({1, INT_MAX}, {1, 2}), no_limit,
         "fread_ndarray: truncated record"},
        {"negative ndim", record_bytes<float>({-1}, {}), no_limit, "fread_ndarray: ndim -1 is outside 0 ... 64"},
        {"absurd ndim", record_bytes<float>({65}, {}), no_limit, "fread_ndarray: ndim 65 is outside 0 ... 64"},
        {"huge ndim", record_bytes<float>({INT_MAX}, {}), no_limit,
         "fread_ndarray: ndim 2147483647 is outside 0 ... 64"},
        {"negative extent", record_bytes<float>({3, 2, -4, 0}, {}), no_limit,
         "fread_ndarray: extent -4 of dimension 1 is negative"},
        {"overflowing size", record_bytes<float>({3, INT_MAX, INT_MAX, INT_MAX}, {}), no_limit,
         "fread_ndarray: shape holds more than 2147483647 elements"},
        {"over the caller's limit", record_bytes<float>({2, 2, 5}, std::vector<float>(10, 1.0f)), 9,
         "fread_ndarray: shape holds more than 9 elements"},
    };
    for (const bad_record& c : cases) {
        FILE* fp = stream_of(c.content);
        cuarray<int> shape;
        cuarray<float> buffer;
        assign(shape, {9});
        assign(buffer, {1.5f, 2.5f});
        // Comparing the pointer later shows that the old array was kept, and not freed and
        // replaced by one with equal content.
        int* shape_storage = shape.data;
        int status = 0;
        const lines out = printed_lines([&] { status = doriduz::fread_ndarray(fp, &shape, &buffer, c.limit); });
        EXPECT_EQ(status, doriduz::qorcu_failure) << c.what;
        EXPECT_EQ(out, lines{c.message}) << c.what;
        EXPECT_EQ(shape.data, shape_storage) << c.what;
        EXPECT_EQ(values_of(shape), std::vector<int>{9}) << c.what;
        EXPECT_EQ(values_of(buffer), (std::vector<float>{1.5f, 2.5f})) << c.what;
        std::fclose(fp);
    }
}

TEST(FreadNdarray, AcceptsTheLimitExactlyAndRefusesNullArguments)
{
    // A 3 x 3 record holds exactly the nine elements the limit allows; the preceding test refuses
    // ten elements under the same limit.
    FILE* fp = stream_of(record_bytes<float>({2, 3, 3}, std::vector<float>(9, 4.0f)));
    cuarray<int> shape;
    cuarray<float> buffer;
    EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer, 9), doriduz::qorcu_success);
    EXPECT_EQ(buffer.length, 9);
    int status[3] = {0, 0, 0};
    const lines out = printed_lines([&] {
        status[0] = doriduz::fread_ndarray<float>(nullptr, &shape, &buffer);
        status[1] = doriduz::fread_ndarray<float>(fp, nullptr, &buffer);
        status[2] = doriduz::fread_ndarray<float>(fp, &shape, nullptr);
    });
    EXPECT_EQ(out, (lines{"fread_ndarray: fp=NULL", "fread_ndarray: shape=NULL", "fread_ndarray: buffer=NULL"}));
    for (int s : status) EXPECT_EQ(s, doriduz::qorcu_failure);
    std::fclose(fp);
}

// ---- .npy ---------------------------------------------------------------------

struct npy_parts {
    int major;
    std::string header;
    // Offset from the start of the file at which the raw elements begin.
    std::size_t data_offset;
};

// Splits a .npy file into version, header text and start of data. Reads through at() throw if the
// file is shorter than its fixed prefix.
npy_parts split_npy(const bytes& file)
{
    npy_parts p{file.at(6), {}, 0};
    // The prefix is six magic bytes, two version bytes and the header length, which takes two
    // bytes in version 1 and four in version 2.
    const std::size_t prefix = p.major == 1 ? 10 : 12;
    // The length is little-endian: bytes 0x76 and 0x00 give 118, so version 1 data would start at
    // 10 + 118 = 128. The two upper bytes are added for version 2 only, because in version 1 those
    // positions already hold header text.
    std::size_t length = file.at(8) | (file.at(9) << 8);
    if (p.major == 2)
        length |= (static_cast<std::size_t>(file.at(10)) << 16) | (static_cast<std::size_t>(file.at(11)) << 24);
    p.header.assign(file.begin() + prefix, file.begin() + prefix + length);
    p.data_offset = prefix + length;
    return p;
}

TEST(FwriteNpy, HeadersAreAlignedDictionariesInVersionOneUnlessTooLong)
{
    struct npy_case {
        std::vector<int> shape;
        int length;
        const char* dict;
    };
    // The dictionary is Python source, so one dimension needs the trailing comma of a one-element
    // tuple. The shape () is a scalar with one element, and (4, 0, 2) has none.
    const npy_case cases[] = {
        {{2, 3}, 6, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }"},
        {{5}, 5, "{'descr': '<f4', 'fortran_order': False, 'shape': (5,), }"},
        {{}, 1, "{'descr': '<f4', 'fortran_order': False, 'shape': (), }"},
        {{4, 0, 2}, 0, "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 0, 2), }"},
    };
    for (const npy_case& c : cases) {
        cuarray<int> shape;
        assign(shape, c.shape);
        std::vector<float> data(c.length);
        for (int k = 0; k < c.length; ++k) data[k] = 1.0f + k;
        cuarray<float> buffer;
        assign(buffer, data);
        FILE* fp = std::tmpfile();
        ASSERT_EQ(doriduz::fwrite_npy(fp, &shape, &buffer), doriduz::qorcu_success) << c.dict;
        const bytes file = stream_bytes(fp);
        std::fclose(fp);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "\x93NUMPY");
        EXPECT_EQ(file[7], 0);
        const npy_parts p = split_npy(file);
        EXPECT_EQ(p.major, 1) << c.dict;
        // The data must start at a multiple of 64 bytes, counted from the start of the file and
        // not from the start of the header.
        EXPECT_EQ(p.data_offset % 64, 0u) << c.dict;
        EXPECT_EQ(p.header.substr(0, std::strlen(c.dict)), c.dict);
        // After the dictionary the first character that is not a space must be the last one of the
        // header, so the padding is spaces alone with the newline closing it.
        EXPECT_EQ(p.header.find_first_not_of(' ', std::strlen(c.dict)), p.header.size() - 1) << c.dict;
        EXPECT_EQ(p.header.back(), '\n');
        // The shape is already in the text header, so the data part is compared with the bare
        // elements and an empty integer header.
        EXPECT_EQ(bytes(file.begin() + p.data_offset, file.end()), record_bytes<float>({}, data)) << c.dict;
    }

    // 22000 extents make a header too long for a 16-bit length.
    cuarray<int> shape;
    // Each extent takes three characters as "1, ", so the tuple alone needs about 66000, more than
    // the 65535 a 16-bit length can express. The product of the ones is still 1, so a single
    // element fills the array.
    assign(shape, std::vector<int>(22000, 1));
    cuarray<int> one;
    assign(one, {42});
    FILE* fp = std::tmpfile();
    ASSERT_EQ(doriduz::fwrite_npy(fp, &shape, &one), doriduz::qorcu_success);
    const bytes file = stream_bytes(fp);
    std::fclose(fp);
    const npy_parts p = split_npy(file);
    EXPECT_EQ(p.major, 2);
    EXPECT_GT(p.header.size(), 65535u);
    EXPECT_EQ(p.data_offset % 64, 0u);
    const std::string start = "{'descr': '<i4', 'fortran_order': False, 'shape': (1, 1, ";
    EXPECT_EQ(p.header.substr(0, start.size()), start);
    // The element is passed in the header position; as it is an int too, the bytes are the same.
    EXPECT_EQ(bytes(file.begin() + p.data_offset, file.end()), record_bytes<int>({42}, {}));
}

TEST(FwriteNpy, RefusesWhatNpyCannotHold)
{
    cuarray<int> shape;
    cuarray<double> buffer;
    assign(buffer, {1.0, 2.0});
    FILE* fp = std::tmpfile();
    int status[4] = {0, 0, 0, 0};
    const lines out = printed_lines([&] {
        // A negative extent is an error here, although fwrite_ndarray stores one as it stands.
        assign(shape, {2, -1});
        status[0] = doriduz::fwrite_npy(fp, &shape, &buffer);
        assign(shape, {3});
        status[1] = doriduz::fwrite_npy(fp, &shape, &buffer);
        // The shape still says 3 while the buffer holds 2, yet the expected message names the null
        // stream: null arguments must be found before the sizes are compared. The same holds for
        // the null buffer in the next call.
        status[2] = doriduz::fwrite_npy<double>(nullptr, &shape, &buffer);
        status[3] = doriduz::fwrite_npy<double>(fp, &shape, nullptr);
    });
    EXPECT_EQ(out, (lines{"fwrite_npy: extent -1 of dimension 1 is negative",
                          "fwrite_npy: buffer is size 2, while shape is size 3", "fwrite_npy: fp=NULL",
                          "fwrite_npy: buffer=NULL"}));
    for (int s : status) EXPECT_EQ(s, doriduz::qorcu_failure);
    EXPECT_TRUE(stream_bytes(fp).empty());
    std::fclose(fp);
}

// The path is relative to the working directory. A failed open ends this helper alone, and the
// test would then see the missing file in the script's output.
template <typename T>
void write_npy_file(const std::string& path, const std::vector<int>& extents, const std::vector<T>& values)
{
    cuarray<int> shape;
    assign(shape, extents);
    cuarray<T> buffer;
    assign(buffer, values);
    FILE* fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(doriduz::fwrite_npy(fp, &shape, &buffer), doriduz::qorcu_success) << path;
    std::fclose(fp);
}

TEST(FwriteNpy, NumpyLoadsTheFiles)
{
    REQUIRE_PYTHON();
    const scratch_directory dir;
    // The values are exact in a float, including 2^-100, so the script can compare without a
    // tolerance; infinity checks a special bit pattern.
    write_npy_file<float>("f.npy", {2, 3}, {0.5f, -1.0f, 2.0f, 0x1p-100f, INFINITY, 6.0f});
    write_npy_file<double>("d.npy", {4}, {1.0, -2.0, 1e300, 0.1});
    write_npy_file<int>("i.npy", {2, 1, 2}, {1, -2, INT_MAX, INT_MIN});
    write_npy_file<float>("s.npy", {}, {3.25f});
    write_npy_file<double>("e.npy", {3, 0}, {});
    // The script prints one line for each file, so a mismatch names the file and shows what was
    // loaded, and the later files are still checked.
    const char* check = R"(
import numpy as np
def same(name, dtype, shape, values):
    a = np.load(name)
    ok = a.dtype == np.dtype(dtype) and a.shape == shape and np.array_equal(a.ravel(), np.array(values, dtype).ravel())
    print(name, "ok" if ok else "differs: %r %r %r" % (a.dtype, a.shape, a))
same("f.npy", "<f4", (2, 3), [0.5, -1.0, 2.0, 2.0**-100, np.inf, 6.0])
same("d.npy", "<f8", (4,), [1.0, -2.0, 1e300, 0.1])
same("i.npy", "<i4", (2, 1, 2), [1, -2, 2**31 - 1, -2**31])
same("s.npy", "<f4", (), [3.25])
same("e.npy", "<f8", (3, 0), [])
)";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream("check.py") << check;
    const command_result r = run_command(python_command("check.py"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, (lines{"f.npy ok", "d.npy ok", "i.npy ok", "s.npy ok", "e.npy ok"}));
}

// ---- The Python scripts -------------------------------------------------------

TEST(NdarrayScripts, ReadAndPlotAFileTheLibraryWrote)
{
    REQUIRE_PYTHON();
    const scratch_directory dir;
    FILE* fp = std::fopen("records.bin", "wb");
    ASSERT_NE(fp, nullptr);
    cuarray<int> shape;
    cuarray<float> buffer;
    assign(shape, {2, 3});
    assign(buffer, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
    assign(shape, {4});
    assign(buffer, {1, 2, 3, 4});
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
    // A record with a zero extent has no minimum or mean, so the scripts must handle it as a
    // separate case and still finish with status 0.
    assign(shape, {3, 0});
    assign(buffer, {});
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
    // Closing flushes the buffered records; the scripts run as separate processes and see just
    // what has reached the file.
    std::fclose(fp);

    const command_result read = run_command(python_command(test_script("read_ndarray.py") + " records.bin"));
    EXPECT_EQ(read.status, 0);
    // The expected deviations divide by the element count: for 0 to 5 the squared distances from
    // 2.5 add up to 17.5, and the root of 17.5 / 6 is 1.70783.
    EXPECT_EQ(read.out,
              (lines{"record 0: shape (2, 3), min 0, max 5, mean 2.5, std 1.70783",
                     "record 1: shape (4,), min 1, max 4, mean 2.5, std 1.11803", "record 2: shape (3, 0), empty"}));

    const command_result plot =
        run_command(python_command(test_script("plot_ndarray.py") + " records.bin --prefix out"));
    EXPECT_EQ(plot.status, 0);
    EXPECT_EQ(plot.out,
              (lines{"record 0: out_record0.png", "record 1: out_record1.png", "record 2: empty, no histogram"}));
    for (const char* png : {"out_record0.png", "out_record1.png"}) {
        const bytes image = file_bytes(png);
        // A PNG file opens with an eight-byte signature whose bytes 1 to 3 spell the name. The
        // size must be known before those bytes are read.
        ASSERT_GT(image.size(), 8u) << png;
        EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 4), "PNG") << png;
    }

    // A truncated file is reported, not half read.
    std::ofstream("cut.bin", std::ios::binary).write("\x02\x00\x00\x00\x03\x00", 6);
    const command_result cut = run_command(python_command(test_script("read_ndarray.py") + " cut.bin"));
    EXPECT_NE(cut.status, 0);
    EXPECT_EQ(cut.out, lines{"read_ndarray.py: cut.bin: truncated record: the extents needs 8 bytes, 2 left"});
}

// ---- The self-check -----------------------------------------------------------

TEST(TestDbuffRandDpr32, ReportsAFileItCannotOpen)
{
    const scratch_directory dir;  // no test_scripts/ here
    EXPECT_EQ(printed_lines(doriduz::test_dbuff_rand_dpr32),
              (lines{"Tests of dbuff_rand_dpr32...",
                     "Error: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for writing."}));
}

#if QORCU_BACKEND_HOST
TEST(TestDbuffRandDpr32, ReportsAFailedDeviceBufferAndWritesNoRecord)
{
    const scratch_directory dir;
    // With the directory in place the file can be opened, so the run gets as far as the device
    // allocation. The file must then exist but be empty.
    fs::create_directory("test_scripts");
    qorcurt::fail_nth_malloc(1);
    const lines out = printed_lines(doriduz::test_dbuff_rand_dpr32);
    qorcurt::fail_nth_malloc(0);
    EXPECT_EQ(out, (lines{"Tests of dbuff_rand_dpr32...", "qorcu::test_dbuff_rand_dpr32 error: out of memory"}));
    EXPECT_EQ(fs::file_size("test_scripts/test_dbuff_rand_dpr32.bin"), 0u);
}
#endif

TEST(TestDbuffRandDpr32, WritesAUniformAndANormalRecord)
{
    REQUIRE_DEVICE();
    const scratch_directory dir;
    fs::create_directory("test_scripts");
    const lines out = printed_lines(doriduz::test_dbuff_rand_dpr32);
    // An ASSERT, because the lines below index out up to position 4.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], "Tests of dbuff_rand_dpr32...");
    // The times vary from run to run, so just their form with three decimals is fixed. The
    // parentheses of the shape are escaped to match as plain characters.
    const char* patterns[] = {"dbuff_rand_dpr32 exec time: [0-9]+\\.[0-9]{3} msec",
                              "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec",
                              "dbuff_rand_dpr32n exec time: [0-9]+\\.[0-9]{3} msec",
                              "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec"};
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::regex_match(out[k + 1], std::regex(patterns[k]))) << out[k + 1];

    const fs::path file = "test_scripts/test_dbuff_rand_dpr32.bin";
    // Each record has 4 bytes for ndim, 8 for two extents and 25000000 x 4 for the floats, which
    // makes 100000012; there are two records.
    EXPECT_EQ(fs::file_size(file), 2u * 100000012u);

    // Both fills share seed 15, the second continuing the first's chain.
    const int N = 25000000;
    const int P = doriduz::qorcu_defnblocks * doriduz::qorcu_defnthreads;
    int seed = 15;
    // With as many elements as threads each thread draws once, which is enough for the start of
    // the record. The seed chain does not depend on the element count, so seed ends where the full
    // fill leaves it and the next line can continue from there.
    const std::vector<float> first_threads = reference_dpr32(P, &seed, 256, 512, P);
    const std::vector<float> first_normals = reference_dpr32n(P, &seed, 256, 512, P);
    int last_seed = 15;
    // The end of the record needs the full replay, because a thread's late values depend on all
    // its earlier draws. As 25000000 = 190 x 131072 + 96320, the first 96320 threads draw 191
    // times and the others 190.
    const std::vector<float> uniform_tail = reference_dpr32(N, &last_seed, 256, 512, N);

    FILE* fp = std::fopen(file.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    cuarray<int> shape;
    cuarray<float> values;
    ASSERT_EQ(doriduz::fread_ndarray(fp, &shape, &values), doriduz::qorcu_success);
    EXPECT_EQ(values_of(shape), (std::vector<int>{5000, 5000}));
    ASSERT_EQ(values.length, N);
    EXPECT_EQ(std::vector<float>(values.data, values.data + P), first_threads);
    EXPECT_EQ(std::vector<float>(values.data + N - P, values.data + N),
              std::vector<float>(uniform_tail.end() - P, uniform_tail.end()));
    // This read replaces the uniform values in the same arrays, so the checks of the first record
    // have to be finished by now.
    ASSERT_EQ(doriduz::fread_ndarray(fp, &shape, &values), doriduz::qorcu_success);
    EXPECT_EQ(values_of(shape), (std::vector<int>{5000, 5000}));
    ASSERT_EQ(values.length, N);
    expect_normals_match(std::vector<float>(values.data, values.data + P), first_normals, "second record");
    // The stream must end right after the second record.
    EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &values), doriduz::qorcu_meh);
    std::fclose(fp);

    // A plain condition and not REQUIRE_PYTHON, so that without Python the checks above still
    // count as a passed test and not as a skipped one.
    if (!std::string(DORIDUZ_PYTHON3).empty()) {
        const command_result r = run_command(python_command(test_script("read_ndarray.py") + " " + file.string()));
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(r.out.size(), 2u);
        EXPECT_EQ(r.out[0], "record 0: shape (5000, 5000), min 6.89179e-08, max 1, mean 0.499992, std 0.288727");
        // The GPU's libm may move the normal deviates in the last bits.
        const std::string normal =
            QORCU_BACKEND_HOST
                ? "record 1: shape (5000, 5000), min -4.65334, max 5.96633, mean 0.000483875, std 1.00011"
                : "record 1: shape (5000, 5000), ";
        // Only as many characters as the expected text has are compared, so outside the host
        // backend the statistics after the shape are left open.
        EXPECT_EQ(r.out[1].substr(0, normal.size()), normal);
    }
}

}  // namespace
