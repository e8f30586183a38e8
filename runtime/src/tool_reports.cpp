// The checking tools' report blocks, their counts, the print limit and the
// summary at exit, which also goes to the sanitizer command on the fd it
// named.
#include "tool_reports.hpp"

#include "internal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qorcurt::internal {
namespace {

constexpr const char* prefix = "========= ";
// Blocks shown before the print limit stops them, as the GPU tools' default.
constexpr long long default_print_limit = 100;

tool tool_of(const std::string& name)
{
    for (const tool t : {tool::memcheck, tool::racecheck, tool::initcheck, tool::synccheck})
        if (name == tool_name(t)) return t;
    return tool::none;  // unset: a bad name has ended the program at start
}

// Lives as long as the process: reports may come from exit handlers.
struct report_state {
    std::mutex mutex;
    std::atomic<unsigned long long> errors{0};
    std::atomic<unsigned long long> warnings{0};
    // Under the mutex: what was shown, for the summary.
    unsigned long long shown_errors = 0;
    unsigned long long shown_warnings = 0;
    bool limit_said = false;
    const long long print_limit = env_setting("QORCURT_PRINT_LIMIT", default_print_limit);
    std::FILE* stream = open_stream();
    // The process that started the tool: a child of fork prints no summary.
    const pid_t pid = getpid();

    static std::FILE* open_stream()
    {
        const char* path = std::getenv("QORCURT_LOG_FILE");
        if (path == nullptr || *path == '\0') return stderr;
        // Appended to: the command made it empty, and a child of fork shares it.
        std::FILE* file = std::fopen(path, "a");
        if (file != nullptr) return file;
        static_cast<void>(std::fprintf(stderr, "qorcurt: QORCURT_LOG_FILE=%s: %s; reports go to stderr\n", path,
                                       std::strerror(errno)));
        return stderr;
    }

    static report_state& get()
    {
        static auto* state = new report_state;
        return *state;
    }
};

void put(std::FILE* stream, const std::string& text)
{
    static_cast<void>(std::fputs(prefix, stream));
    static_cast<void>(std::fputs(text.c_str(), stream));
    static_cast<void>(std::fputc('\n', stream));
}

std::string plural(unsigned long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The counts for the sanitizer command: "qorcurt-report PID ERRORS WARNINGS".
void send_counts(const char* what, unsigned long long errors, unsigned long long warnings)
{
    const long long fd = env_setting("QORCURT_REPORT_FD", -1);
    if (fd < 0) return;
    char text[96];
    const int n = std::snprintf(text, sizeof text, "qorcurt-%s %ld %llu %llu\n", what, static_cast<long>(getpid()),
                                errors, warnings);
    if (n > 0) static_cast<void>(write(static_cast<int>(fd), text, static_cast<std::size_t>(n)));
}

void print_summary()
{
    report_state& s = report_state::get();
    if (getpid() != s.pid) return;
    if (env_word("QORCURT_LEAK_CHECK") == "full") report_device_leaks();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const unsigned long long errors = s.errors.load();
    const unsigned long long warnings = s.warnings.load();
    if (active_tool() == tool::racecheck)
        put(s.stream, "RACECHECK SUMMARY: " + plural(s.shown_errors + s.shown_warnings, "hazard", "hazards") +
                          " displayed (" + plural(s.shown_errors, "error", "errors") + ", " +
                          plural(s.shown_warnings, "warning", "warnings") + ")");
    put(s.stream, "ERROR SUMMARY: " + plural(errors, "error", "errors"));
    static_cast<void>(std::fflush(s.stream));
    send_counts("report", errors, warnings);
}

// At start, with a tool: the summary at exit, registered before the program's
// own handlers so that it runs after them, and word to the command that the
// program runs on this runtime.
bool start_tool()
{
    if (!any_tool()) return false;
    report_state::get();
    static_cast<void>(std::atexit(print_summary));
    send_counts("start", 0, 0);
    return true;
}

[[maybe_unused]] const bool tool_started = start_tool();

}  // namespace

tool active_tool()
{
    static const tool active = tool_of(env_word("QORCURT_TOOL"));
    return active;
}

const char* tool_name(tool t)
{
    switch (t) {
    case tool::memcheck: return "memcheck";
    case tool::racecheck: return "racecheck";
    case tool::initcheck: return "initcheck";
    case tool::synccheck: return "synccheck";
    case tool::none: break;
    }
    return "none";
}

void tool_report::print() const
{
    report_state& s = report_state::get();
    const bool warning = kind_ == report_kind::warning;
    (warning ? s.warnings : s.errors).fetch_add(1);
    const std::lock_guard<std::mutex> lock(s.mutex);
    const unsigned long long shown = s.shown_errors + s.shown_warnings;
    if (s.print_limit != 0 && shown >= static_cast<unsigned long long>(s.print_limit)) {
        if (!s.limit_said)
            put(s.stream, "Printing limit of " + std::to_string(s.print_limit) +
                              " reports reached: later ones are counted, not shown");
        s.limit_said = true;
        return;
    }
    ++(warning ? s.shown_warnings : s.shown_errors);
    for (const std::string& text : lines_) put(s.stream, text);
    // A bare prefix line ends the block.
    static_cast<void>(std::fputs("=========\n", s.stream));
    static_cast<void>(std::fflush(s.stream));
}

void print_tool_line(const std::string& text)
{
    report_state& s = report_state::get();
    const std::lock_guard<std::mutex> lock(s.mutex);
    put(s.stream, text);
    static_cast<void>(std::fflush(s.stream));
}

std::string format_text(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) static_cast<void>(std::vsnprintf(&text[0], text.size() + 1, format, again));
    va_end(again);
    return text;
}

std::string at_kernel(const void* kernel, const char* where)
{
    std::string text = "at " + symbol_name(kernel);
    if (where != nullptr && *where != '\0') text += std::string(" in ") + where;
    return text;
}

std::string by_thread(uint3 thread, uint3 block)
{
    return format_text("by thread (%u,%u,%u) in block (%u,%u,%u)", thread.x, thread.y, thread.z, block.x, block.y,
                       block.z);
}

std::string in_block(uint3 block) { return format_text("in block (%u,%u,%u)", block.x, block.y, block.z); }

std::string by_this_thread() { return by_thread(threadIdx, blockIdx); }

unsigned long long tool_errors() { return report_state::get().errors.load(); }
unsigned long long tool_warnings() { return report_state::get().warnings.load(); }

std::FILE* report_stream() { return report_state::get().stream; }

}  // namespace qorcurt::internal
