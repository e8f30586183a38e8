// The self-check runner as a user meets it: its arguments, its headings and
// the families' printed lines.
#include "support.hpp"

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct run_result {
    std::string out;
    int status;
};

// Runs the runner with the given arguments; stderr joins stdout.
run_result run_selfcheck(const std::string& args)
{
    const std::string command = std::string(QORCU_SELFCHECK_PATH) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    run_result r{"", -1};
    if (p == nullptr) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Selfcheck, ArgumentsAreCheckedAndListed)
{
    const char* usage = "usage: qorcu-selfcheck [--list | --help | FAMILY]\n";
    const run_result unknown = run_selfcheck("--frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, std::string("qorcu-selfcheck: unknown argument '--frobnicate'\n") + usage);
    EXPECT_EQ(run_selfcheck("math complex").status, 2);
    const run_result help = run_selfcheck("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(usage, 0), 0u);
    const run_result list = run_selfcheck("--list");
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out,
              "arrays     device arrays\n"
              "devicefill device random fills and the array file\n"
              "random     random generators and statistics\n"
              "math       scalar math\n"
              "complex    complex numbers\n");
}

TEST(Selfcheck, OneFamilyRunsUnderItsHeading)
{
    const run_result math = run_selfcheck("math");
    EXPECT_EQ(math.status, 0);
#if QORCU_BACKEND_HOST
    const std::string first = "doriduz self-check on the CPU runtime (";
    EXPECT_EQ(math.out.rfind(first, 0), 0u) << math.out;
    const std::size_t heading = math.out.find('\n') + 1;
    EXPECT_EQ(math.out.substr(heading), "== math: scalar math\npi = 3.1415926535897936\n");
#endif
}

}  // namespace
