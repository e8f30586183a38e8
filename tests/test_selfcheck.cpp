// The self-check runner as a user meets it: its arguments, its headings and
// the families' printed lines.
#include "support.hpp"

#include <string>

namespace {

using doriduz_test::program_result;

// Runs the runner with the given arguments; stderr joins stdout.
program_result run_selfcheck(const std::string& args)
{
    return doriduz_test::run_program(std::string(QORCU_SELFCHECK_PATH) + " " + args + " 2>&1");
}

TEST(Selfcheck, ArgumentsAreCheckedAndListed)
{
    const char* usage = "usage: qorcu-selfcheck [--list | --help | FAMILY]\n";
    const program_result unknown = run_selfcheck("--frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.output, std::string("qorcu-selfcheck: unknown argument '--frobnicate'\n") + usage);
    EXPECT_EQ(run_selfcheck("math complex").status, 2);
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
              "complex    complex numbers\n");
}

TEST(Selfcheck, OneFamilyRunsUnderItsHeading)
{
    const program_result math = run_selfcheck("math");
    EXPECT_EQ(math.status, 0);
#if QORCU_BACKEND_HOST
    const std::string first = "doriduz self-check on the CPU runtime (";
    EXPECT_EQ(math.output.rfind(first, 0), 0u) << math.output;
    const std::size_t heading = math.output.find('\n') + 1;
    EXPECT_EQ(math.output.substr(heading), "== math: scalar math\npi = 3.1415926535897936\n");
#endif
}

}  // namespace
