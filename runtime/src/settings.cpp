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
};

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

}  // namespace qorcurt::internal
