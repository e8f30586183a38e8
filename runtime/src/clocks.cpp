// The device's clocks in kernel code: clock(), clock64(), the global timer and
// __nanosleep. clock() is the C library's function, which kernel code calls
// unqualified; the runtime's definition takes its place in the program (the
// executable's definition of a symbol comes before the C library's) and answers
// the device's counter on a CPU thread that runs kernel code, and the C
// standard's processor time everywhere else, computed as the C library does.
#include "clocks.hpp"
#include "internal.hpp"

#include <chrono>
#include <thread>

#include <time.h>

namespace {

using qorcurt::internal::device_clock_khz;

std::chrono::steady_clock::time_point device_epoch()
{
    static const auto epoch = std::chrono::steady_clock::now();
    return epoch;
}

// Cycles since the process first read the clock: monotonic, at clockRate.
long long device_cycles()
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - device_epoch()).count();
    return static_cast<long long>(static_cast<__int128>(ns) * device_clock_khz / 1000000);
}

clock_t processor_time()
{
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return static_cast<clock_t>(-1);
    return static_cast<clock_t>(t.tv_sec * CLOCKS_PER_SEC + t.tv_nsec / (1000000000 / CLOCKS_PER_SEC));
}

}  // namespace

clock_t clock() noexcept
{
    return qorcurt::internal::current_landing != nullptr ? static_cast<clock_t>(device_cycles()) : processor_time();
}

long long clock64() { return device_cycles(); }

namespace qorcurt::detail {

// The wall clock at the first read, then the steady clock's advance: a step
// of the system's time never sends it back.
unsigned long long global_timer_ns()
{
    using std::chrono::nanoseconds;
    static const auto start_ns =
        std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto since = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - device_epoch());
    return static_cast<unsigned long long>(start_ns) + static_cast<unsigned long long>(since.count());
}

}  // namespace qorcurt::detail

// A GPU sleeps for about ns, at most a millisecond.
void __nanosleep(unsigned int ns)
{
    constexpr unsigned int most_ns = 1000000;
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns < most_ns ? ns : most_ns));
}
