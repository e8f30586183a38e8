// The self-check runner as a user meets it: its arguments, its verdicts, its
// exit status, and a failure it must report as one.
#include "support.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using doriduz_test::lines_of;
using doriduz_test::program_result;
namespace fs = std::filesystem;

// Runs the runner with the given arguments after the given environment
// settings; stderr joins stdout.
program_result run_selfcheck(const std::string& args, const std::string& env = "")
{
    return doriduz_test::run_program(env + " " + std::string(QORCU_SELFCHECK_PATH) + " " + args + " 2>&1");
}

const char* usage = "usage: qorcu-selfcheck [--out DIR] [--quiet] [--list | --help | FAMILY]\n";

TEST(Selfcheck, ArgumentsAreCheckedAndListed)
{
    const std::string file = QORCU_SELFCHECK_PATH;  // a regular file, where --out wants a folder
    const struct {
        std::string args;
        std::string first_line;
    } refused[] = {
        {"--frobnicate", "qorcu-selfcheck: unknown argument '--frobnicate'\n"},
        {"math complex", "qorcu-selfcheck: unknown argument 'complex'\n"},
        {"--out", "qorcu-selfcheck: --out needs a directory\n"},
        {"--out " + file + " math", "qorcu-selfcheck: --out " + file + ": not a directory\n"},
    };
    for (const auto& c : refused) {
        const program_result r = run_selfcheck(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.output, c.first_line + usage) << c.args;
    }
    const program_result none = run_selfcheck("vectors");
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.output, "qorcu-selfcheck: vectors has no self-check\n");

    const program_result help = run_selfcheck("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind(usage, 0), 0u);
    const program_result list = run_selfcheck("--list");
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.output,
              "arrays     device arrays\n"
              "devicefill device random fills and the array file\n"
              "random     random generators and statistics\n"
              "math       scalar math\n"
              "complex    complex numbers\n"
              "vectors    vectors and matrices: no self-check (their routines print nothing)\n"
              "frame      error trap, thread plan: no self-check\n");
}

#if QORCU_BACKEND_HOST

// The lines after the first, which names the platform.
std::string after_platform_line(const std::string& output) { return output.substr(output.find('\n') + 1); }

TEST(Selfcheck, OneFamilyRunsUnderItsHeadingWithItsVerdict)
{
    const program_result math = run_selfcheck("math");
    EXPECT_EQ(math.status, 0);
    EXPECT_EQ(math.output.rfind("doriduz self-check on the CPU runtime (", 0), 0u) << math.output;
    EXPECT_EQ(after_platform_line(math.output),
              "== math: scalar math\npi = 3.1415926535897936\nmath: passed\n1 passed, 0 failed\n");
}

// Each statistics block of the random family once: two routines, two blocks.
TEST(Selfcheck, RandomFamilyPrintsEachStatisticsBlockOnce)
{
    const program_result random = run_selfcheck("random");
    EXPECT_EQ(random.status, 0);
    int blocks = 0;
    for (const std::string& line : lines_of(random.output)) blocks += line.rfind("Statistics for ", 0) == 0;
    EXPECT_EQ(blocks, 2);
}

TEST(Selfcheck, EveryFamilyPassesAndTheFillFileLandsInOut)
{
    const doriduz_test::scratch_directory scratch;
    const program_result all = run_selfcheck("--quiet --out results");
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_EQ(all.output,
              "arrays: passed\ndevicefill: passed\nrandom: passed\nmath: passed\ncomplex: passed\n"
              "5 passed, 0 failed\n");
    EXPECT_EQ(fs::file_size("results/test_dbuff_rand_dpr32.bin"), 200000024u);
    EXPECT_FALSE(fs::exists("test_scripts"));
}

// A device too small for the fill's buffer: the family fails, the runner says
// so and exits 1, and the previous array file survives.
TEST(Selfcheck, AFailedFillIsAFailureAndKeepsThePreviousFile)
{
    const doriduz_test::scratch_directory scratch;
    fs::create_directory("test_scripts");
    const std::string previous = "the previous run's records";
    std::ofstream("test_scripts/test_dbuff_rand_dpr32.bin") << previous;
    const program_result r = run_selfcheck("--quiet devicefill", "QORCURT_DEVICE_MEMORY=1000000");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "devicefill: FAILED, line 2: expected \"dbuff_rand_dpr32 exec time: <number> msec\", "
              "got \"qorcu::test_dbuff_rand_dpr32 error: out of memory\"\n"
              "0 passed, 1 failed\n");
    EXPECT_EQ(fs::file_size("test_scripts/test_dbuff_rand_dpr32.bin"), previous.size());
}

#else

// Without a GPU the runner says so once and exits with its own status; with
// one, the families must pass.
TEST(Selfcheck, NoGpuIsSaidOnceWithItsOwnStatus)
{
    const doriduz_test::scratch_directory scratch;
    const program_result r = run_selfcheck("--quiet");
    if (doriduz_test::device_available()) {
        EXPECT_EQ(r.status, 0) << r.output;
        return;
    }
    EXPECT_EQ(r.status, 77);
    const std::vector<std::string> lines = lines_of(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0].rfind("qorcu-selfcheck: no usable GPU (", 0), 0u) << r.output;
}

#endif

}  // namespace
