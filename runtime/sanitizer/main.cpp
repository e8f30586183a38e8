// qorcurt-sanitizer: runs a CUDA program built for the CPU runtime under one
// of its checking tools, in the form and with the exit status of the GPU
// checkers' command.
#include "options.hpp"
#include "run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

using qorcurt::sanitizer::options;
using qorcurt::sanitizer::outcome;

// The settings the runtime reads, in the environment the program inherits.
void set_environment(const options& o)
{
    setenv("QORCURT_TOOL", o.tool.c_str(), 1);
    setenv("QORCURT_LEAK_CHECK", o.leak_check.c_str(), 1);
    setenv("QORCURT_REPORT_API_ERRORS", o.report_api_errors.c_str(), 1);
    if (!o.print_limit.empty()) setenv("QORCURT_PRINT_LIMIT", o.print_limit.c_str(), 1);
    if (!o.schedule.empty() && o.schedule != "compare") setenv("QORCURT_SCHEDULE", o.schedule.c_str(), 1);
    if (o.track_unused_memory) setenv("QORCURT_TRACK_UNUSED_MEMORY", "1", 1);
    if (!o.log_file.empty()) setenv("QORCURT_LOG_FILE", o.log_file.c_str(), 1);
    // memcheck is the environment's checks: host code that touches device
    // memory outside copies faults on the spot, as on a GPU. A setting the
    // user made stays.
    if (o.tool == "memcheck") setenv("QORCURT_STRICT", "1", 0);
}

// Where the command's own report lines go: with the runtime's.
std::FILE* report_file(const options& o)
{
    if (o.log_file.empty()) return stderr;
    std::FILE* f = std::fopen(o.log_file.c_str(), "a");
    return f != nullptr ? f : stderr;
}

std::string program_name(const options& o) { return o.program.front(); }

// The line that says why the program's errors are not known, if they are not.
void say_missing_summary(const options& o, const outcome& r)
{
    const std::string name = program_name(o);
    if (!r.started)
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt-sanitizer: %s made no report: it is not a program built for the CPU "
                                       "runtime (build it with qorcurt-cc), or it makes no CUDA call\n",
                                       name.c_str()));
    else if (!r.summarised && WIFSIGNALED(r.status))
        static_cast<void>(std::fprintf(stderr, "qorcurt-sanitizer: %s was ended by signal %d (%s) before its summary\n",
                                       name.c_str(), WTERMSIG(r.status), strsignal(WTERMSIG(r.status))));
    else if (!r.summarised)
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt-sanitizer: %s ended without the exit handlers that print the "
                                       "summary (_exit or quick_exit): its errors are not counted\n",
                                       name.c_str()));
}

// The program's own status, a signal raised again on the command.
int pass_on(const outcome& r)
{
    if (WIFSIGNALED(r.status)) {
        const int signal_number = WTERMSIG(r.status);
        static_cast<void>(std::fflush(nullptr));
        static_cast<void>(std::signal(signal_number, SIG_DFL));
        static_cast<void>(raise(signal_number));
        return 128 + signal_number;
    }
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : 1;
}

int exit_status(const options& o, const outcome& r, bool found)
{
    say_missing_summary(o, r);
    if (found && o.error_exitcode_set) return o.error_exitcode;
    // A program that could not be checked is no success of the tool.
    if (!r.started && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return 1;
    return pass_on(r);
}

// The first line where two outputs differ, counted from 1, or 0 when equal.
std::size_t first_difference(const std::string& a, const std::string& b, std::string& line_a, std::string& line_b)
{
    std::size_t line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        const bool end_a = i >= a.size();
        const bool end_b = i >= b.size();
        if (end_a && end_b) return 0;
        if (end_a || end_b || a[i] != b[i]) break;
        if (a[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    line_a = a.substr(start, a.find('\n', start) - start);
    line_b = b.substr(start, b.find('\n', start) - start);
    return line;
}

// --schedule compare: the program runs forward, then reversed; its output
// (shown once, from the first run) and exit status must agree.
bool schedules_differ(const options& o, const outcome& forward, const outcome& reverse)
{
    std::string line_a;
    std::string line_b;
    const std::size_t line = first_difference(forward.output, reverse.output, line_a, line_b);
    if (line == 0 && forward.status == reverse.status) return false;
    std::FILE* f = report_file(o);
    static_cast<void>(std::fprintf(
        f, "========= Schedule-dependent result: %s differs between the forward and the reverse schedule\n",
        line == 0 ? "the exit status" : "the output"));
    if (line != 0)
        static_cast<void>(std::fprintf(f,
                                       "=========     first at line %zu of its output\n=========     forward: %s\n"
                                       "=========     reverse: %s\n",
                                       line, line_a.c_str(), line_b.c_str()));
    static_cast<void>(std::fprintf(f, "=========\n"));
    if (f != stderr) static_cast<void>(std::fclose(f));
    return true;
}

int run(const options& o)
{
    if (!o.log_file.empty()) {
        // The runtime appends to the log; each run starts it afresh.
        std::FILE* f = std::fopen(o.log_file.c_str(), "w");
        if (f == nullptr) {
            static_cast<void>(std::fprintf(stderr, "qorcurt-sanitizer: cannot write %s: %s\n", o.log_file.c_str(),
                                           std::strerror(errno)));
            return 1;
        }
        static_cast<void>(std::fclose(f));
    }
    set_environment(o);
    const bool compare = o.schedule == "compare";
    if (compare) setenv("QORCURT_SCHEDULE", "forward", 1);
    const outcome first = qorcurt::sanitizer::run_program(o.program, compare);
    if (first.exec_error != 0) {
        static_cast<void>(std::fprintf(stderr, "qorcurt-sanitizer: cannot run %s: %s\n", program_name(o).c_str(),
                                       std::strerror(first.exec_error)));
        return first.exec_error == ENOENT ? 127 : 126;
    }
    bool found = first.errors + first.warnings != 0;
    if (!compare) return exit_status(o, first, found);
    static_cast<void>(std::fwrite(first.output.data(), 1, first.output.size(), stdout));
    static_cast<void>(std::fflush(stdout));
    setenv("QORCURT_SCHEDULE", "reverse", 1);
    const outcome second = qorcurt::sanitizer::run_program(o.program, true);
    found = schedules_differ(o, first, second) || found || second.errors + second.warnings != 0;
    return exit_status(o, first, found);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const options o = qorcurt::sanitizer::parse_options(std::vector<std::string>(argv + 1, argv + argc));
        if (o.help) {
            static_cast<void>(std::fputs(qorcurt::sanitizer::usage_text, stdout));
            return 0;
        }
        if (o.version) {
            static_cast<void>(std::printf("qorcurt-sanitizer: the CPU runtime's checking tools (doriduz %s)\n",
                                          QORCURT_SANITIZER_VERSION));
            return 0;
        }
        return run(o);
    } catch (const std::exception& e) {
        static_cast<void>(std::fprintf(stderr, "%s\n", e.what()));
        return 1;
    }
}
