// The QORCURT_* settings of the environment: each one read strictly, the
// whole text a decimal integer within its range. A bad value ends the program
// as it starts, with a line naming the variable and what it accepts.
#include "internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct setting_range {
    const char* name;
    long long lowest;
    long long highest;
};

// Every setting, so that all are checked at start, also those read later.
constexpr setting_range settings[] = {
    {"QORCURT_WORKERS", 1, qorcurt::internal::max_workers},
    {"QORCURT_STRICT", 0, 1},
    {"QORCURT_DEVICES", 1, 1024},
    {"QORCURT_DEVICE_MEMORY", 1, 1LL << 46},
    {"QORCURT_DEFER", 0, 1},
    {"QORCURT_CHECK", 0, 1},
    {"QORCURT_QUARANTINE", 0, 1LL << 46},
    // The checking tools (tool_reports.cpp): reports shown, the fd the
    // sanitizer command reads the counts from, initcheck's unused memory.
    {"QORCURT_PRINT_LIMIT", 0, 1LL << 40},
    {"QORCURT_REPORT_FD", 0, 1 << 20},
    {"QORCURT_TRACK_UNUSED_MEMORY", 0, 1},
};

// Settings that take one of a few words, listed with '|' between them; a
// word ending in ":SEED" takes the part before it alone or followed by a
// decimal integer.
struct word_setting {
    const char* name;
    const char* words;
};

constexpr word_setting word_settings[] = {
    {"QORCURT_TOOL", "memcheck|racecheck|initcheck|synccheck"},
    {"QORCURT_LEAK_CHECK", "full|no"},
    {"QORCURT_REPORT_API_ERRORS", "explicit|all|no"},
    {"QORCURT_SCHEDULE", "forward|reverse|random:SEED|warp-reverse"},
};

bool digits_only(const char* text)
{
    if (*text == '\0' || std::strlen(text) > 19) return false;
    for (; *text != '\0'; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Whether text is the word [word, end) or, for "X:SEED", X or X:digits.
bool matches_word(const char* text, const char* word, const char* end)
{
    constexpr std::size_t seed_bytes = 5;  // ":SEED"
    const auto n = static_cast<std::size_t>(end - word);
    if (n > seed_bytes && std::strncmp(end - seed_bytes, ":SEED", seed_bytes) == 0) {
        const std::size_t stem = n - seed_bytes;
        if (std::strncmp(text, word, stem) != 0) return false;
        return text[stem] == '\0' || (text[stem] == ':' && digits_only(text + stem + 1));
    }
    return std::strlen(text) == n && std::strncmp(text, word, n) == 0;
}

bool read_word(const word_setting& s)
{
    const char* text = std::getenv(s.name);
    if (text == nullptr || *text == '\0') return true;
    const char* word = s.words;
    for (;;) {
        const char* end = std::strchr(word, '|');
        if (end == nullptr) end = word + std::strlen(word);
        if (matches_word(text, word, end)) return true;
        if (*end == '\0') break;
        word = end + 1;
    }
    static_cast<void>(std::fprintf(stderr, "qorcurt: %s=%s refused: it takes one of %s\n", s.name, text, s.words));
    return false;
}

// False when the variable is set to anything but an integer in range; value
// is left alone when it is unset or empty.
bool read_setting(const setting_range& s, long long& value)
{
    const char* text = std::getenv(s.name);
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // strtoll would take leading blanks and a plus sign too.
    const bool number = (*text == '-' || (*text >= '0' && *text <= '9')) && *end == '\0' && errno == 0;
    if (!number || v < s.lowest || v > s.highest) {
        static_cast<void>(std::fprintf(stderr, "qorcurt: %s=%s refused: it takes an integer from %lld to %lld\n",
                                       s.name, text, s.lowest, s.highest));
        return false;
    }
    value = v;
    return true;
}

bool check_settings()
{
    bool good = true;
    for (const setting_range& s : settings) {
        long long ignored = 0;
        good = read_setting(s, ignored) && good;
    }
    for (const word_setting& s : word_settings) good = read_word(s) && good;
    if (!good) {
        // No exit handlers: they may need the runtime that is starting.
        static_cast<void>(std::fflush(nullptr));
        std::_Exit(EXIT_FAILURE);
    }
    return good;
}

// Checked while the program starts, before main.
const bool settings_checked = check_settings();

}  // namespace

namespace qorcurt::internal {

long long env_setting(const char* name, long long fallback)
{
    if (!settings_checked) check_settings();  // read during another file's start
    for (const setting_range& s : settings)
        if (std::strcmp(s.name, name) == 0) {
            long long value = fallback;
            read_setting(s, value);
            return value;
        }
    return fallback;
}

std::string env_word(const char* name)
{
    if (!settings_checked) check_settings();
    const char* text = std::getenv(name);
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace qorcurt::internal
