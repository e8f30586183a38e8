// The checking tools' reports, in the form GPU checkers print them: which
// tool runs (QORCURT_TOOL), the report blocks, the count of errors and the
// summary at exit. Private to the runtime.
//
// How a checker reports:
//
//     if (active_tool() != tool::racecheck) return;   // a load of a constant
//     tool_report r;                                  // an error; racecheck may
//                                                     // pass report_kind::warning
//     r.line("Invalid __global__ write of size 4 bytes");   // first: the kind
//     r.detail(at_kernel(kernel, "file.cu:12"));             // "at KERNEL ..."
//     r.detail(by_thread(threadIdx, blockIdx));
//     r.detail(format_text("Address %#llx is out of bounds", address));
//     r.print();
//
// Each line goes out with the "========= " prefix, details indented under
// the kind; one block prints whole under one lock, from any CPU thread. A
// block counts whether or not QORCURT_PRINT_LIMIT let it show (0: no limit).
// At exit the runtime prints "========= ERROR SUMMARY: N errors" (racecheck
// adds its RACECHECK SUMMARY line before it) and passes the counts to the
// sanitizer command. Reports go to stderr, or to QORCURT_LOG_FILE.
#pragma once

#include "qorcurt/runtime.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qorcurt::internal {

enum class tool : unsigned char { none, memcheck, racecheck, initcheck, synccheck };

// The tool QORCURT_TOOL names, read once; tool::none when it is unset.
tool active_tool();
inline bool any_tool() { return active_tool() != tool::none; }
const char* tool_name(tool t);

// A warning is one of racecheck's hazards that may be harmless; every other
// report is an error.
enum class report_kind : unsigned char { error, warning };

class tool_report {
public:
    explicit tool_report(report_kind kind = report_kind::error) : kind_(kind) {}
    // The first line, what went wrong.
    void line(std::string text) { lines_.push_back(std::move(text)); }
    // A line under it: where, by whom, which address.
    void detail(const std::string& text) { lines_.push_back("    " + text); }
    // Counts the block and prints it unless the print limit was reached.
    void print() const;

private:
    report_kind kind_;
    std::vector<std::string> lines_;
};

// One line with the prefix outside any block, not counted: a tool's own
// summary ("LEAK SUMMARY: ...").
void print_tool_line(const std::string& text);

// printf's formatting into a string, for report lines.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "at KERNEL" with the kernel's demangled name, and " in WHERE" when a source
// place (file:line) is known.
std::string at_kernel(const void* kernel, const char* where = nullptr);
// "by thread (x,y,z) in block (x,y,z)".
std::string by_thread(uint3 thread, uint3 block);
// The same for the GPU thread running on the calling CPU thread.
std::string by_this_thread();

// "in block (x,y,z)".
std::string in_block(uint3 block);

// A block's launch failure in the tools' form (sync_reports.cpp): a barrier
// some threads wait at that others cannot reach (the deadlock's text, parts
// split at "; "), a warp-synchronous call's bad mask, or any other failure;
// where names the block or the range of threads.
enum class block_failure : unsigned char { launch, barrier, mask };
void report_block_failure(const void* kernel, block_failure kind, const std::string& where, const std::string& what);

// An error a CUDA call returned, the call known by an address inside it
// (api_reports.cpp); QORCURT_REPORT_API_ERRORS=no leaves them out.
void report_api_error(cudaError_t error, const void* caller);

// The counts so far, of every block printed or not.
unsigned long long tool_errors();
unsigned long long tool_warnings();

// The stream reports go to (the log file, or stderr).
std::FILE* report_stream();

}  // namespace qorcurt::internal
