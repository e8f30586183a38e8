// The access checkers fed by the compiler's instrumentation: the driver
// compiles users' device code with -fsanitize=thread when they pass -G or
// -lineinfo, and the runtime defines the entry points that code calls
// (access_hooks.cpp). racecheck watches the block's shared memory for
// hazards between barriers (racecheck.cpp); initcheck watches device
// allocations for reads of bytes nothing wrote (initcheck.cpp). Both cost one
// relaxed load per access while neither is on.
#pragma once

#include "internal.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qorcurt::internal {

enum class access_tool : int { unknown = -1, none = 0, racecheck = 1, initcheck = 2 };

// Which checker the accesses feed; unknown until the first access reads the
// setting.
inline std::atomic<access_tool> active_access_tool{access_tool::unknown};

// The setting, read once (an access can come before main, from a user's
// static initializer).
access_tool read_access_tool();

inline access_tool access_tool_in_use()
{
    const access_tool t = active_access_tool.load(std::memory_order_relaxed);
    return t == access_tool::unknown ? read_access_tool() : t;
}

// An access of bytes at address by instrumented code at site; an atomic one
// never races, but it reads (unless a plain store) and writes initcheck's
// bytes.
void racecheck_access(std::uintptr_t address, std::size_t bytes, bool write, const void* site);
void initcheck_access(std::uintptr_t address, std::size_t bytes, bool write, const void* site);

inline void checked_access(const volatile void* address, std::size_t bytes, bool write, const void* site)
{
    const access_tool t = access_tool_in_use();
    if (t == access_tool::none) return;
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    if (t == access_tool::racecheck)
        racecheck_access(a, bytes, write, site);
    else
        initcheck_access(a, bytes, write, site);
}

inline void checked_atomic(const volatile void* address, std::size_t bytes, bool reads, const void* site)
{
    if (access_tool_in_use() != access_tool::initcheck) return;
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    if (reads) initcheck_access(a, bytes, false, site);
    initcheck_access(a, bytes, true, site);
}

// The scheduler's points of order for racecheck: a block starts, the block's
// barrier completes (or a thread's wait on a shared condition ends), a warp's
// __syncwarp completes.
void racecheck_block_started();
void racecheck_barrier();
void racecheck_warp_synced(unsigned int warp);

inline bool racecheck_on() { return access_tool_in_use() == access_tool::racecheck; }

// What memory calls do to initcheck's bytes: an allocation starts unwritten,
// a set writes, a copy into device memory carries its source's state (all
// written from the host) and a copy out of it reads them (call names it).
void initcheck_allocated(std::uintptr_t start, std::size_t bytes);
void initcheck_freed(std::uintptr_t start, std::size_t bytes);
void initcheck_filled(const void* start, std::size_t bytes);
void initcheck_copied(void* dst, const void* src, std::size_t bytes, const char* call);

inline bool initcheck_on() { return access_tool_in_use() == access_tool::initcheck; }

// One report of a checker, lines in the GPU tools' form (the first says what
// was found), counted as an error or a warning.
void print_access_report(const std::vector<std::string>& lines, bool error);

// Where code is, for reports: function+offset, and the file and line when
// the program has line tables.
std::string site_text(const void* site);

}  // namespace qorcurt::internal
