// Runs the program in a child process with the tool's settings in its
// environment, and collects what its runtime reported.
#pragma once

#include <string>
#include <vector>

namespace qorcurt::sanitizer {

struct outcome {
    int exec_error = 0;       // errno of a failed exec; 0 when the program ran
    int status = 0;           // the wait status
    bool started = false;     // its runtime said it started a tool
    bool summarised = false;  // and printed its summary at exit
    unsigned long long errors = 0;
    unsigned long long warnings = 0;
    std::string output;  // its stdout, when captured
};

// Runs program (execvp: no shell) with the environment of this process;
// with capture, its stdout is collected instead of shown.
outcome run_program(const std::vector<std::string>& program, bool capture);

}  // namespace qorcurt::sanitizer
