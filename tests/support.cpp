// The shared test helpers that are not templates.
#include "support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

// The build names a python3 with numpy when it found one.
#ifndef DORIDUZ_PYTHON3
#define DORIDUZ_PYTHON3 ""
#endif

namespace doriduz_test {

program_result run_program(const std::string& command, std::size_t max_bytes)
{
    program_result r{"", -1};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char chunk[4096];
    while (r.output.size() < max_bytes) {
        // The last read is cut to what the limit still allows: with max_bytes 5000 the first asks
        // for 4096 bytes and the second for 904, so the output cannot pass the limit.
        const std::size_t want = std::min(sizeof chunk, max_bytes - r.output.size());
        const std::size_t n = std::fread(chunk, 1, want, pipe);
        if (n == 0) break;
        r.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // Text after the last newline becomes a line of its own, while a closing newline adds none:
    // "a\nb" and "a\nb\n" both give two lines, and empty text gives none.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

scratch_directory::scratch_directory() : previous_(std::filesystem::current_path())
{
    // mkdtemp writes the name it chose over the six X's in place, so it needs this writable
    // string, which then holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "doriduz_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
    path_ = pattern;
    std::filesystem::current_path(path_);
}

scratch_directory::~scratch_directory()
{
    std::error_code ignored;
    // The process steps out of the directory before it is deleted, and the error_code overloads
    // keep file system errors from being thrown out of the destructor.
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

const std::string& python3()
{
    static const std::string path = DORIDUZ_PYTHON3;
    return path;
}

std::string python_command(const std::string& script_and_args) { return python3() + " " + script_and_args + " 2>&1"; }

std::string source_path(const std::string& relative) { return std::string(DORIDUZ_SOURCE_DIR) + "/" + relative; }

}  // namespace doriduz_test
