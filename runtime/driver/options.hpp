// The driver's command line: nvcc's options as Makefiles and CMake write
// them, read into what the host compiler steps need.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qorcurt::driver {

enum class language { cuda, cxx, c, linker_input };

struct input_file {
    std::string path;
    language lang;
};

enum class mode {
    link,          // compile what needs it, then link an executable (or a shared library with -shared)
    compile,       // -c, -dc: one object per source
    device_link,   // -dlink: the device-link object, empty here
    library,       // -lib: a static library of the objects
    preprocess,    // -E
    dependencies,  // -M, -MM
};

struct options {
    std::vector<input_file> inputs;
    std::string output;  // -o, empty: the default name
    mode what = mode::link;
    bool relocatable = false;  // -rdc=true, -dc
    bool shared = false;
    std::vector<std::string> preprocessor;  // -I, -isystem, -D, -U, -include, in their order
    std::vector<std::string> compiler;      // -O, -g and -Xcompiler's options for the host compiler
    std::vector<std::string> linker;        // -L, -l and -Xlinker's, in their order
    std::string standard;                   // -std's value
    std::string host_compiler;              // -ccbin
    // Dependency files.
    bool dependencies_with_compile = false;       // -MD, -MMD
    bool user_headers_only = false;               // -MM, -MMD
    std::string dependency_file;                  // -MF
    std::vector<std::string> dependency_targets;  // -MT
    // nvcc's predefined macros that depend on options.
    bool relaxed_constexpr = false;
    bool extended_lambda = false;
    bool forward_unknown = false;  // -forward-unknown-to-host-compiler
    std::string architecture;      // the first of -arch, -gencode (70 for sm_70), for -v's report
    bool verbose = false;          // -v: print each command
    bool dry_run = false;          // --dryrun: print them, run nothing
    bool version = false;
    // -G, -lineinfo: accesses of .cu code call the runtime's checkers.
    bool checked_accesses = false;
    bool line_info = false;  // -lineinfo: line tables for the checkers' reports
};

// A command line the driver cannot follow; what() is the one line to print.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads args (without the program name); --options-file contents are read
// in place. Throws usage_error.
options parse_options(const std::vector<std::string>& args);

}  // namespace qorcurt::driver
