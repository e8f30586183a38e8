// Where the driver finds the runtime and the host compiler, and how it runs
// the host tools.
#pragma once

#include <string>
#include <vector>

namespace qorcurt::driver {

struct toolchain {
    std::string cxx;                        // the host C++ compiler (also compiles C, with -x c)
    std::vector<std::string> include_dirs;  // the runtime's headers, CUDA's names first
    std::vector<std::string> link;          // the runtime's library and what it needs
    // The folder laid out like a CUDA toolkit next to the runtime's library,
    // which CMake's CUDA support is pointed at; it may not exist.
    std::string toolkit;
};

// The runtime of the build tree when this is the build tree's driver, else
// the installed one next to it (../include, ../lib from the executable).
// host_compiler: -ccbin's value, or empty. Throws std::runtime_error with the
// line to print when the runtime is not where it should be.
toolchain find_toolchain(const std::string& host_compiler);

// Runs argv (argv[0] looked up on PATH) and waits; the exit status, or
// 128 + the signal that ended it. verbose prints the command first (as "#$ "
// and the arguments, -L ones quoted), dry_run only prints it.
int run_command(const std::vector<std::string>& argv, bool verbose, bool dry_run);

// A fresh directory for intermediate files, removed with everything in it.
class temporary_directory {
public:
    temporary_directory();
    ~temporary_directory();
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qorcurt::driver
