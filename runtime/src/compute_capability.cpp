// The reported compute capability: a setting picks one of the GPUs' values,
// and the device's figures (threads, blocks and shared memory per
// multiprocessor, the L2 cache) follow it.
#include "compute_capability.hpp"
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using qorcurt::internal::capability_profile;

constexpr std::size_t kib = 1024;
constexpr int mib = 1 << 20;
// The documented figures of each capability.
constexpr capability_profile profiles[] = {
    {5, 0, 2048, 32, 64 * kib, 48 * kib, 2 * mib},      {5, 2, 2048, 32, 96 * kib, 48 * kib, 2 * mib},
    {5, 3, 2048, 32, 64 * kib, 48 * kib, mib / 4},      {6, 0, 2048, 32, 64 * kib, 48 * kib, 4 * mib},
    {6, 1, 2048, 32, 96 * kib, 48 * kib, 2 * mib},      {6, 2, 2048, 32, 64 * kib, 48 * kib, mib / 2},
    {7, 0, 2048, 32, 96 * kib, 96 * kib, 6 * mib},      {7, 2, 2048, 32, 96 * kib, 96 * kib, mib / 2},
    {7, 5, 1024, 16, 64 * kib, 64 * kib, 4 * mib},      {8, 0, 2048, 32, 164 * kib, 163 * kib, 40 * mib},
    {8, 6, 1536, 16, 100 * kib, 99 * kib, 6 * mib},     {8, 7, 1536, 16, 164 * kib, 163 * kib, 4 * mib},
    {8, 9, 1536, 24, 100 * kib, 99 * kib, 48 * mib},    {9, 0, 2048, 32, 228 * kib, 227 * kib, 50 * mib},
    {10, 0, 2048, 32, 228 * kib, 227 * kib, 126 * mib}, {12, 0, 1536, 32, 100 * kib, 99 * kib, 96 * mib},
};
constexpr int default_profile = 9;  // 8.0
const char* const setting = "QORCURT_COMPUTE_CAPABILITY";

int find_profile(int major, int minor)
{
    for (int i = 0; i < static_cast<int>(std::size(profiles)); ++i)
        if (profiles[i].major == major && profiles[i].minor == minor) return i;
    return -1;
}

// MAJOR.MINOR exactly, one of the known capabilities; anything else ends
// the program with one line, as a bad value of the other settings does.
int profile_from_setting()
{
    const char* text = std::getenv(setting);
    if (text == nullptr || *text == '\0') return default_profile;
    int major = 0, minor = 0, consumed = 0;
    if (std::sscanf(text, "%2d.%1d%n", &major, &minor, &consumed) == 2 &&
        static_cast<std::size_t>(consumed) == std::strlen(text) && text[0] >= '0' && text[0] <= '9') {
        const int found = find_profile(major, minor);
        if (found >= 0) return found;
    }
    static_cast<void>(std::fprintf(stderr,
                                   "qorcurt: %s=%s refused: it takes MAJOR.MINOR, one of 5.0 5.2 5.3 6.0 6.1 6.2 7.0 "
                                   "7.2 7.5 8.0 8.6 8.7 8.9 9.0 10.0 12.0\n",
                                   setting, text));
    // No exit handlers: they may need the runtime that is starting.
    static_cast<void>(std::fflush(nullptr));
    std::_Exit(EXIT_FAILURE);
}

std::atomic<int>& current_profile()
{
    static std::atomic<int> index{profile_from_setting()};
    return index;
}

// Checked while the program starts, with the other settings.
[[maybe_unused]] const bool capability_checked = current_profile().load() >= 0;

}  // namespace

namespace qorcurt {

cudaError_t set_compute_capability(int major, int minor)
{
    const int found = find_profile(major, minor);
    if (found < 0) return internal::fail(cudaErrorInvalidValue);
    current_profile() = found;
    return cudaSuccess;
}

}  // namespace qorcurt

namespace qorcurt::internal {

capability_profile compute_capability() { return profiles[current_profile().load()]; }

}  // namespace qorcurt::internal
