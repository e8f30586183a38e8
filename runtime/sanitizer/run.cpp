// The child: fork and execvp, a pipe whose write end the runtime finds in
// QORCURT_REPORT_FD for its counts, and one that tells a failed exec.
#include "run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qorcurt::sanitizer {
namespace {

struct pipe_ends {
    int read = -1;
    int write = -1;

    pipe_ends()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("qorcurt-sanitizer: pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~pipe_ends()
    {
        close_read();
        close_write();
    }
    pipe_ends(const pipe_ends&) = delete;
    pipe_ends& operator=(const pipe_ends&) = delete;

    void close_read()
    {
        if (read >= 0) close(read);
        read = -1;
    }
    void close_write()
    {
        if (write >= 0) close(write);
        write = -1;
    }
};

// All of fd until its writers close it.
std::string read_all(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return text;
    }
}

// What is in the pipe now (its writers may live on in the program's own
// children, so no waiting for the end).
std::string drain(int fd)
{
    static_cast<void>(fcntl(fd, F_SETFL, O_NONBLOCK));
    return read_all(fd);
}

// The child's records ("qorcurt-start PID 0 0", "qorcurt-report PID E W"),
// of the child itself: a program's own children have theirs.
void read_records(const std::string& text, pid_t child, outcome& o)
{
    std::istringstream lines(text);
    std::string what;
    long pid = 0;
    unsigned long long errors = 0;
    unsigned long long warnings = 0;
    while (lines >> what >> pid >> errors >> warnings) {
        if (pid != child) continue;
        if (what == "qorcurt-start") o.started = true;
        if (what == "qorcurt-report") {
            o.summarised = true;
            o.errors = errors;
            o.warnings = warnings;
        }
    }
}

[[noreturn]] void exec_child(const std::vector<std::string>& program, pipe_ends& reports, pipe_ends& exec_status,
                             pipe_ends* output)
{
    // The report pipe's write end stays open across the exec.
    static_cast<void>(fcntl(reports.write, F_SETFD, 0));
    const std::string fd = std::to_string(reports.write);
    setenv("QORCURT_REPORT_FD", fd.c_str(), 1);
    if (output != nullptr && dup2(output->write, STDOUT_FILENO) < 0) _exit(127);
    std::vector<char*> argv;
    argv.reserve(program.size() + 1);
    for (const std::string& word : program) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    const int error = errno;
    static_cast<void>(write(exec_status.write, &error, sizeof error));
    _exit(127);
}

// Interrupts from the terminal go to the program; the command waits for it.
struct ignored_interrupts {
    struct sigaction old_int {};
    struct sigaction old_quit {};

    ignored_interrupts()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &old_int);
        sigaction(SIGQUIT, &ignore, &old_quit);
    }
    ~ignored_interrupts()
    {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    }
    ignored_interrupts(const ignored_interrupts&) = delete;
    ignored_interrupts& operator=(const ignored_interrupts&) = delete;
};

}  // namespace

outcome run_program(const std::vector<std::string>& program, bool capture)
{
    pipe_ends reports;
    pipe_ends exec_status;
    pipe_ends output;
    static_cast<void>(std::fflush(nullptr));
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("qorcurt-sanitizer: fork failed");
    if (child == 0) exec_child(program, reports, exec_status, capture ? &output : nullptr);
    const ignored_interrupts interrupts;
    reports.close_write();
    exec_status.close_write();
    output.close_write();
    outcome o;
    if (capture) o.output = read_all(output.read);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    o.status = status;
    int error = 0;
    if (read(exec_status.read, &error, sizeof error) == static_cast<ssize_t>(sizeof error)) o.exec_error = error;
    read_records(drain(reports.read), child, o);
    return o;
}

}  // namespace qorcurt::sanitizer
