// The sanitizer command's options, as the GPU checkers take them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace qorcurt::sanitizer {

struct options {
    std::string tool = "memcheck";
    std::string leak_check = "no";
    bool error_exitcode_set = false;
    int error_exitcode = 0;
    std::string print_limit;  // empty: the runtime's default
    std::string schedule;     // empty: threads in order
    std::string report_api_errors = "explicit";
    bool track_unused_memory = false;
    std::string log_file;
    bool help = false;
    bool version = false;
    std::vector<std::string> program;  // the program and its arguments
};

// A bad command line: the message names what is wrong.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The options up to the program (or "--"), then the program and its own.
options parse_options(const std::vector<std::string>& args);

extern const char* const usage_text;

}  // namespace qorcurt::sanitizer
