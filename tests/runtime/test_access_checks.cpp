// racecheck and initcheck on a program built by the compiler driver with
// -lineinfo, as a GPU sanitizer's user builds it: each row runs one kernel
// (or copy) of tests/access_checks/hazard_kernels.cu under the tool and
// expects its report, or none.
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using doriduz_test::program_result;
using doriduz_test::run_program;

struct access_row {
    const char* tool;
    const char* row;   // "race NAME" or "init NAME"
    const char* kind;  // the report's first words, or nullptr for none
};

// Most hazards have a twin ending in _correct that must stay silent, so a checker that reports
// everything fails as surely as one that reports nothing.
const access_row rows[] = {
    {"racecheck", "race reduce", "Error: Race reported"},
    {"racecheck", "race reduce_correct", nullptr},
    {"racecheck", "race tile", "Error: Race reported"},
    {"racecheck", "race tile_correct", nullptr},
    {"racecheck", "race two_warps_one_word", "Write-after-write hazard"},
    {"racecheck", "race two_lanes_one_word", "Warning: Warp level programming hazard"},
    {"racecheck", "race one_thread_one_word_correct", nullptr},
    {"racecheck", "race atomic_counter_correct", nullptr},
    {"racecheck", "race warp_reduce", "Warning: Warp level programming hazard"},
    {"racecheck", "race warp_reduce_correct", nullptr},
    {"racecheck", "race dynamic", "Read-after-write hazard"},
    {"racecheck", "race dynamic_correct", nullptr},
    {"initcheck", "init kernel_reads_unwritten", "Uninitialized __global__ memory read of size 4 bytes"},
    {"initcheck", "init memset_then_read_correct", nullptr},
    {"initcheck", "init copy_then_read_correct", nullptr},
    {"initcheck", "init device_copy_then_read_correct", nullptr},
    {"initcheck", "init copy_out_unwritten", "cudaMemcpy reads 512 of 1024 bytes that nothing wrote"},
};

// Builds a shell command: variable assignments first, then the program, then the row, whose space
// splits it into two arguments. Anything in more must therefore be an assignment too.
std::string run_under(const char* tool, const char* row, const char* more = "")
{
    const program_result r =
        run_program(std::string("QORCURT_TOOL=") + tool + " " + more + " " + HAZARD_KERNELS_PATH + " " + row + " 2>&1");
    // A reported hazard must not change the exit status. The check does not stop the caller, which
    // still gets the output to examine.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// The report blocks in out, each opened by its kind's line.
int reports(const std::string& out)
{
    int n = 0;
    // A block's first line has exactly one space after the equals signs, and its further lines
    // have at least two. So "========= Error: Race reported" counts, while an indented detail line
    // and the summary do not.
    for (const std::string& line : doriduz_test::lines_of(out))
        n += line.rfind("========= ", 0) == 0 && line.rfind("=========  ", 0) != 0 &&
             line.find("SUMMARY") == std::string::npos;
    return n;
}

TEST(AccessChecks, EachRowGetsItsReportOrNone)
{
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "the runtime's checkers are ThreadSanitizer's there";
    for (const access_row& r : rows) {
        const std::string out = run_under(r.tool, r.row);
        if (r.kind == nullptr) {
            // A silent row has no text to search for, so the count catches a report of any kind.
            EXPECT_EQ(reports(out), 0) << r.row << "\n" << out;
        } else {
            EXPECT_NE(out.find(r.kind), std::string::npos) << r.row << "\n" << out;
        }
    }
}

// Threads 0 and 32 are the first lanes of two different 32-lane warps, which makes this an error
// and not a warp level warning.
TEST(AccessChecks, ReportsNameBothSitesThreadsAndLines)
{
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "the runtime's checkers are ThreadSanitizer's there";
    const std::string out = run_under("racecheck", "race two_warps_one_word");
    EXPECT_NE(out.find("by threads (0,0,0) and (32,0,0) in block (0,0,0) of kernel one_word"), std::string::npos)
        << out;
    EXPECT_NE(out.find("hazard_kernels.cu:46"), std::string::npos) << out;
    EXPECT_NE(out.find("RACECHECK SUMMARY: 1 hazard displayed (1 error, 0 warnings)"), std::string::npos) << out;
    const std::string read = run_under("initcheck", "init kernel_reads_unwritten");
    EXPECT_NE(read.find("by thread (0,0,0) in block (1,0,0) of kernel copy_kernel"), std::string::npos) << read;
    // The block's offset fits the first unwritten element: 512 bytes at 4 bytes each is element
    // 128.
    EXPECT_NE(read.find("is 512 bytes inside a block of 1024 bytes"), std::string::npos) << read;
}

TEST(AccessChecks, UnusedAllocationsAreListedOnRequest)
{
    if (DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "the runtime's checkers are ThreadSanitizer's there";
    const std::string out = run_under("initcheck", "init unused_allocation", "QORCURT_TRACK_UNUSED_MEMORY=1");
    // Of the two allocations only the one nothing set is unused.
    EXPECT_NE(out.find("Unused memory in allocation"), std::string::npos) << out;
    // Equal first and last positions mean a single match. They would also be equal with no match
    // at all, so the check before this one is needed.
    EXPECT_EQ(out.find("Unused memory in allocation"), out.rfind("Unused memory in allocation")) << out;
    // Without the variable the same run must not mention unused memory.
    EXPECT_EQ(run_under("initcheck", "init unused_allocation").find("Unused"), std::string::npos);
}

TEST(AccessChecks, UnavailableUnderThreadSanitizer)
{
    if (!DORIDUZ_TEST_UNDER_TSAN) GTEST_SKIP() << "only a ThreadSanitizer build lacks the checkers";
    // The program still has to run to a normal end, since run_under also expects status 0 here.
    EXPECT_NE(run_under("racecheck", "race reduce").find("racecheck is unavailable"), std::string::npos);
}

}  // namespace
