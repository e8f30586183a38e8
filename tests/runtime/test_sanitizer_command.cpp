// qorcurt-sanitizer on a program built by the compiler driver
// (tests/sanitizer/checked_kernels.cu, one row per argument): the report
// blocks, the summaries, the exit status, the leak check, synccheck's rows,
// the schedules and the command line.
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using doriduz_test::program_result;
using doriduz_test::run_program;

// Both paths go into a shell command line without quotes, so neither may contain a space.
const std::string command = SANITIZER_COMMAND_PATH;
const std::string program = CHECKED_KERNELS_PATH;

// The command with options on a row of the program, stdout and stderr
// together.
program_result sanitize(const std::string& options, const std::string& row)
{
    // Options stand before the program and are read by the command; the row stands after it and
    // reaches the program as its arguments. Merging the two outputs lets one string hold both the
    // program's lines and the report's.
    return run_program(command + " " + options + " " + program + " " + row + " 2>&1");
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// Counts overlapping hits too, because each search resumes one character after the last hit: "aa"
// is found twice in "aaa". A marker of nine equals signs therefore counts once only where exactly
// nine stand in a row.
int count_of(const std::string& out, const std::string& text)
{
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

TEST(SanitizerCommand, ACleanProgramHasNoErrorsAndItsOwnStatus)
{
    // The program ends with 4, and 4 comes back rather than 9, so the error exit code replaces the
    // program's status only when there are errors. The sum is that of 0 to 255: 255 * 256 / 2 =
    // 32640.
    const program_result r = sanitize("--error-exitcode 9", "clean 1 4");
    EXPECT_EQ(r.status, 4) << r.output;
    EXPECT_TRUE(has(r.output, "sum 32640")) << r.output;
    EXPECT_TRUE(has(r.output, "========= ERROR SUMMARY: 0 errors\n")) << r.output;
    // One marker in the whole output means the summary is the only report line, with no empty
    // block before it.
    EXPECT_EQ(count_of(r.output, "========="), 1) << r.output;
}

TEST(SanitizerCommand, AFaultIsABlockWithTheNearestAllocation)
{
    // Turning off the reports of failed calls leaves the kernel's fault as the single error.
    // Without --error-exitcode the status stays the program's own 0, even though an error was
    // found.
    const program_result r = sanitize("--tool memcheck --report-api-errors no", "faults");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "faults: an illegal memory access was encountered")) << r.output;
    // Each fragment is looked for on its own, so their order is not checked. The fragments stop
    // short of the addresses, which are not fixed values. A distance of 0 bytes means the write
    // starts exactly where the 256-byte allocation ends, and the closing newline of the last
    // fragment pins the singular "1 error".
    for (const char* line : {"========= Invalid __global__ write\n", "=========     at write_past_end(int*, int)\n",
                             "=========     by thread (0,0,0) in block (0,0,0)\n", " is out of bounds\n",
                             "=========     and is 0 bytes after the nearest allocation at ", " of size 256 bytes\n",
                             "=========\n", "========= ERROR SUMMARY: 1 error\n"})
        EXPECT_TRUE(has(r.output, line)) << line << " not in\n" << r.output;
}

TEST(SanitizerCommand, ErrorsSetTheExitCodeAndThePrintLimitOnlyHidesThem)
{
    // A second fault after cudaDeviceReset ends a ThreadSanitizer build's
    // program with SIGSEGV: a limit of that build, not of the command.
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "repeated kernel faults under ThreadSanitizer";
    // A row gives the options, the exit status they must lead to and how many of the three fault
    // blocks must be printed.
    struct row {
        const char* options;
        int status;
        int shown;
    };
    // The option takes its value after a space or after an equals sign. With a limit of 2, two
    // blocks are printed while the summary still counts 3 and the status is still 5. A limit of 0
    // prints all three, so it means no limit.
    const row rows[] = {
        {"--error-exitcode 7", 7, 3},
        {"--error-exitcode=0", 0, 3},
        {"--print-limit 2 --error-exitcode 5", 5, 2},
        {"--print-limit 0", 0, 3},
    };
    for (const row& w : rows) {
        // The std::string in the middle is needed, since two plain character pointers cannot be
        // added.
        const program_result r = sanitize(w.options + std::string(" --report-api-errors no"), "faults 3");
        EXPECT_EQ(r.status, w.status) << w.options << "\n" << r.output;
        EXPECT_EQ(count_of(r.output, "Invalid __global__ write"), w.shown) << w.options << "\n" << r.output;
        EXPECT_TRUE(has(r.output, "ERROR SUMMARY: 3 errors")) << w.options << "\n" << r.output;
    }
}

TEST(SanitizerCommand, ErrorsThatCallsReturnAreReportedToo)
{
    // With no options the failed calls are reported as well, which is why other tests here pass
    // --report-api-errors no when they expect an exact count.
    const program_result r = sanitize("", "faults");
    EXPECT_TRUE(has(r.output,
                    "========= Program hit cudaErrorIllegalAddress (error 700) due to \"an illegal memory "
                    "access was encountered\" on "))
        << r.output;
    // The failed call counts in addition to the fault, so the total can no longer be 1. The clean
    // row below shows that calls that succeed add nothing.
    EXPECT_FALSE(has(r.output, "ERROR SUMMARY: 1 error\n")) << r.output;
    EXPECT_TRUE(has(sanitize("", "clean").output, "ERROR SUMMARY: 0 errors")) << r.output;
}

TEST(SanitizerCommand, LeakCheckFullReportsEachLiveAllocation)
{
    // Each live allocation counts as one error, so two leaks give 2 errors and bring in exit code
    // 3. The summary adds their sizes: 256 + 4000 = 4256.
    const program_result full = sanitize("--leak-check full --error-exitcode 3", "leak");
    EXPECT_EQ(full.status, 3) << full.output;
    EXPECT_TRUE(has(full.output, "========= Leaked 256 bytes at 0x")) << full.output;
    EXPECT_TRUE(has(full.output, "========= Leaked 4000 bytes at 0x")) << full.output;
    EXPECT_TRUE(has(full.output, "=========     allocated in ")) << full.output;
    EXPECT_TRUE(has(full.output, "========= LEAK SUMMARY: 4256 bytes leaked in 2 allocations\n")) << full.output;
    EXPECT_TRUE(has(full.output, "========= ERROR SUMMARY: 2 errors\n")) << full.output;
    // The same row without the option exits with 0 and names no leak: leaks are neither looked for
    // nor counted unless asked for.
    const program_result none = sanitize("--error-exitcode 3", "leak");
    EXPECT_EQ(none.status, 0) << none.output;
    EXPECT_FALSE(has(none.output, "Leaked")) << none.output;
}

TEST(SanitizerCommand, SynccheckReportsBarrierErrorsAndBadMasks)
{
    // One run of the row must give all three kinds of error. The mask 0xffffffff names lanes 0 to
    // 31, so lanes 0-15 wait for 16-31, which have already exited. The third error is a caller
    // whose own bit is missing from its mask.
    const program_result r = sanitize("--tool synccheck --report-api-errors no", "barriers");
    for (const char* line :
         {"========= Barrier error detected: divergent threads in block", "=========     at divergent_barrier(int*)\n",
          "=========     threads 0-15 wait at __syncthreads\n", "=========     threads 16-31 exited\n",
          "========= Barrier error detected: a warp-synchronous call waits for lanes of its mask that exited",
          "lanes 0-15 wait in __syncwarp with mask 0xffffffff for lanes 16-31",
          "========= Invalid mask in a warp-synchronous call\n",
          "thread 1 calls __shfl_sync with a mask that leaves out its own lane 1",
          "========= ERROR SUMMARY: 3 errors\n"})
        EXPECT_TRUE(has(r.output, line)) << line << " not in\n" << r.output;
}

TEST(SanitizerCommand, ASchedulePermutesTheThreadsBetweenBarriers)
{
    struct row {
        const char* schedule;
        const char* neighbours;  // of read_neighbour, whose result depends on the order
    };
    // The random row checks only the text before the number, because the number depends on the
    // seed. The other schedules have a fixed order and so a fixed result.
    const row rows[] = {
        {"forward", "neighbours seen 1\n"},
        {"reverse", "neighbours seen 63\n"},
        {"warp-reverse", "neighbours seen 63\n"},
        {"random:5", "neighbours seen "},
    };
    for (const row& w : rows) {
        const std::string options = std::string("--schedule ") + w.schedule;
        const program_result racy = sanitize(options, "neighbour");
        EXPECT_TRUE(has(racy.output, w.neighbours)) << w.schedule << "\n" << racy.output;
        // With its barriers a reduction gives one sum whatever the order.
        const program_result correct = sanitize(options, "reduce");
        // The sum of 0 to 511 is 511 * 512 / 2 = 130816.
        EXPECT_TRUE(has(correct.output, "sum 130816\n")) << w.schedule << "\n" << correct.output;
        EXPECT_TRUE(has(correct.output, "ERROR SUMMARY: 0 errors")) << w.schedule << "\n" << correct.output;
    }
    // Two separate runs with one seed must agree in their whole output, so a seed is enough to
    // repeat a failure.
    EXPECT_EQ(sanitize("--schedule random:5", "neighbour").output, sanitize("--schedule random:5", "neighbour").output);
}

TEST(SanitizerCommand, CompareReportsAResultThatDependsOnTheSchedule)
{
    // A difference between the schedules counts as an error, which is what turns the status into
    // 6.
    const program_result racy = sanitize("--schedule compare --error-exitcode 6", "neighbour");
    EXPECT_EQ(racy.status, 6) << racy.output;
    // The program's output shows once, from the forward run.
    const std::vector<std::string> lines = doriduz_test::lines_of(racy.output);
    // Whole lines are compared here, because the report repeats the same words behind its marker
    // and a plain text search would find those too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "neighbours seen 1"), 1) << racy.output;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "neighbours seen 63"), 0) << racy.output;
    for (const char* line :
         {"========= Schedule-dependent result: the output differs between the forward and the "
          "reverse schedule\n",
          "=========     forward: neighbours seen 1\n", "=========     reverse: neighbours seen 63\n"})
        EXPECT_TRUE(has(racy.output, line)) << line << " not in\n" << racy.output;
    // The counterpart: a result that does not depend on the order gives no report and keeps status
    // 0.
    const program_result correct = sanitize("--schedule compare --error-exitcode 6", "reduce");
    EXPECT_EQ(correct.status, 0) << correct.output;
    EXPECT_FALSE(has(correct.output, "Schedule-dependent")) << correct.output;
}

TEST(SanitizerCommand, TheLogFileTakesTheReports)
{
    const doriduz_test::scratch_directory dir;
    // The file name is relative, so the command and the fopen below must share a working
    // directory.
    const program_result r = sanitize("--log-file reports.txt --report-api-errors no", "faults");
    EXPECT_FALSE(has(r.output, "=========")) << r.output;
    std::FILE* f = std::fopen("reports.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string log(4096, '\0');
    // The string is cut to the bytes actually read. The buffer holds 4096 bytes; a longer log
    // would lose its end, where the summary stands.
    log.resize(std::fread(&log[0], 1, log.size(), f));
    static_cast<void>(std::fclose(f));
    EXPECT_TRUE(has(log, "Invalid __global__ write")) << log;
    EXPECT_TRUE(has(log, "ERROR SUMMARY: 1 error")) << log;
}

TEST(SanitizerCommand, BadCommandLinesAndProgramsSaySo)
{
    struct row {
        const char* arguments;
        int status;
        const char* message;
    };
    // Here the rows hold the whole command line, so sanitize() is not used. The command's own
    // refusals give 1, a program that cannot be started gives 127 as in a shell, and a program
    // that ends well without any report still gives 1. The value 256 is the first one past what an
    // exit status can hold.
    const row rows[] = {
        {"--tool drdcheck x", 1, "--tool drdcheck: it takes memcheck|racecheck|initcheck|synccheck"},
        {"--bogus x", 1, "unknown option --bogus"},
        {"--error-exitcode 256 x", 1, "--error-exitcode 256: it takes an integer from 0 to 255"},
        {"--schedule random:x y", 1, "--schedule random:x: the seed is a decimal integer"},
        {"--print-limit", 1, "--print-limit needs a value"},
        {"", 1, "no program to run"},
        {"./no-such-program", 127, "cannot run ./no-such-program: No such file or directory"},
        {"true", 1, "true made no report: it is not a program built for the CPU runtime"},
        {"--help", 0, "Usage: qorcurt-sanitizer [options] program"},
    };
    for (const row& w : rows) {
        const program_result r = run_program(command + " " + w.arguments + " 2>&1");
        EXPECT_EQ(r.status, w.status) << w.arguments << "\n" << r.output;
        EXPECT_TRUE(has(r.output, w.message)) << w.arguments << "\n" << r.output;
    }
}

}  // namespace
