// The entry points that code compiled with -fsanitize=thread calls for every
// access, function and atomic operation; the program is linked without the
// sanitizer's library, so these are the runtime's. Plain accesses feed the
// active checker; atomics are real atomics (sequentially consistent whatever
// order is asked: never weaker than the program meant). A build of the
// runtime under ThreadSanitizer has the real ones, so none is defined there.
#include "access_tools.hpp"
#include "tool_reports.hpp"

#include <cstdio>
#include <cstring>

namespace qorcurt::internal {

// Turns the runtime's tool setting into the checker that accesses feed, and caches it so that
// access_tool_in_use() comes here only while the cached value is still unknown. Threads making
// their first access together can each run this and store what they read. A tool other than
// racecheck or initcheck gives none, and checked_access() then returns at once.
access_tool read_access_tool()
{
    const tool active = active_tool();
    access_tool t = active == tool::racecheck   ? access_tool::racecheck
                    : active == tool::initcheck ? access_tool::initcheck
                                                : access_tool::none;
    // Without the entry points below, a chosen checker would see no access and report nothing,
    // which would pass for a good result. Falling back to none also makes racecheck_on() and
    // initcheck_on() false.
    if (QORCURT_TSAN && t != access_tool::none) {
        static_cast<void>(std::fprintf(report_stream(),
                                       "qorcurt: %s is unavailable in a runtime built with ThreadSanitizer\n",
                                       tool_name(active)));
        t = access_tool::none;
    }
    // Relaxed is enough: the value stands alone, and no other data is published through it.
    active_access_tool.store(t, std::memory_order_relaxed);
    return t;
}

// The first line becomes the report's headline and the rest its details, so lines must hold at
// least one entry: front() of an empty vector is undefined.
void print_access_report(const std::vector<std::string>& lines, bool error)
{
    tool_report r(error ? report_kind::error : report_kind::warning);
    r.line(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) r.detail(lines[i]);
    r.print();
}

}  // namespace qorcurt::internal

#if !QORCURT_TSAN

using qorcurt::internal::checked_access;
using qorcurt::internal::checked_atomic;

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

// A macro, so that it expands inside each entry point and gives the address in the user's code
// that the hook returns to. In a helper function it could name the hook instead. Being a return
// address, it lies just after the call, which is why site_text() looks up the byte before it.
#define QORCURT_SITE __builtin_return_address(0)

// Instrumented code calls these, so they must exist for the program to link, but they have nothing
// to do: the setting is read at the first access, and a site comes from the return address, not
// from a recorded call stack.
void __tsan_init();
void __tsan_init() {}
void __tsan_func_entry(void*);
void __tsan_func_entry(void*) {}
void __tsan_func_exit();
void __tsan_func_exit() {}
void __tsan_vptr_read(void**);
void __tsan_vptr_read(void**) {}
void __tsan_vptr_update(void**, void*);
void __tsan_vptr_update(void**, void*) {}

// The size n is both pasted into the name and passed as the byte count: QORCURT_ACCESS(4) defines
// __tsan_read4, which calls checked_access(a, 4, false, site). Unaligned and volatile accesses are
// checked like plain ones. These hooks only announce an access; the instrumented code performs it
// afterwards.
#define QORCURT_ACCESS(n)                                                                 \
    void __tsan_read##n(void*);                                                           \
    void __tsan_read##n(void* a) { checked_access(a, n, false, QORCURT_SITE); }           \
    void __tsan_write##n(void*);                                                          \
    void __tsan_write##n(void* a) { checked_access(a, n, true, QORCURT_SITE); }           \
    void __tsan_unaligned_read##n(void*);                                                 \
    void __tsan_unaligned_read##n(void* a) { checked_access(a, n, false, QORCURT_SITE); } \
    void __tsan_unaligned_write##n(void*);                                                \
    void __tsan_unaligned_write##n(void* a) { checked_access(a, n, true, QORCURT_SITE); } \
    void __tsan_volatile_read##n(void*);                                                  \
    void __tsan_volatile_read##n(void* a) { checked_access(a, n, false, QORCURT_SITE); }  \
    void __tsan_volatile_write##n(void*);                                                 \
    void __tsan_volatile_write##n(void* a) { checked_access(a, n, true, QORCURT_SITE); }
QORCURT_ACCESS(1)
QORCURT_ACCESS(2)
QORCURT_ACCESS(4)
QORCURT_ACCESS(8)
QORCURT_ACCESS(16)
#undef QORCURT_ACCESS

void __tsan_read_range(void*, unsigned long);
void __tsan_read_range(void* a, unsigned long n) { checked_access(a, n, false, QORCURT_SITE); }
void __tsan_write_range(void*, unsigned long);
void __tsan_write_range(void* a, unsigned long n) { checked_access(a, n, true, QORCURT_SITE); }

// Newer compilers call these instead of the C library's.
void* __tsan_memcpy(void*, const void*, unsigned long);
// Unlike the hooks above, this replaces the operation, so it must do the copy itself and return d.
void* __tsan_memcpy(void* d, const void* s, unsigned long n)
{
    checked_access(s, n, false, QORCURT_SITE);
    checked_access(d, n, true, QORCURT_SITE);
    return std::memcpy(d, s, n);
}
void* __tsan_memmove(void*, const void*, unsigned long);
// The source is checked before the destination because the two may overlap. Moving 8 bytes from p
// to p + 4 shares bytes p + 4 to p + 7; noting the write first would have initcheck take them as
// written before their read is checked.
void* __tsan_memmove(void* d, const void* s, unsigned long n)
{
    checked_access(s, n, false, QORCURT_SITE);
    checked_access(d, n, true, QORCURT_SITE);
    return std::memmove(d, s, n);
}
void* __tsan_memset(void*, int, unsigned long);
void* __tsan_memset(void* d, int c, unsigned long n)
{
    checked_access(d, n, true, QORCURT_SITE);
    return std::memset(d, c, n);
}

// Fences take real effect but are not passed to the checkers; racecheck takes its order from the
// scheduler's calls, such as racecheck_barrier().
void __tsan_atomic_thread_fence(int);
void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
void __tsan_atomic_signal_fence(int);
void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

#define QORCURT_SC __ATOMIC_SEQ_CST
// Every op used here takes the same (address, value, order) arguments and returns the value held
// before it, exchange included. Passing true has initcheck check the old bytes before marking them
// written.
#define QORCURT_RMW(n, T, op, builtin)                    \
    T __tsan_atomic##n##_##op(volatile T*, T, int);       \
    T __tsan_atomic##n##_##op(volatile T* a, T v, int)    \
    {                                                     \
        checked_atomic(a, sizeof(T), true, QORCURT_SITE); \
        return builtin(a, v, QORCURT_SC);                 \
    }
// A store passes false because it needs no earlier value. The weak exchange is done as a strong
// one, so it never fails spuriously, which its callers must already allow for. The _val form
// returns c, which the builtin overwrites only on failure, so it is the value found either way:
// with c = 5 and v = 9, a location holding 5 becomes 9 and 5 is returned; one holding 7 stays and
// 7 is returned.
#define QORCURT_ATOMICS(n, T)                                                          \
    T __tsan_atomic##n##_load(const volatile T*, int);                                 \
    T __tsan_atomic##n##_load(const volatile T* a, int)                                \
    {                                                                                  \
        checked_atomic(a, sizeof(T), true, QORCURT_SITE);                              \
        return __atomic_load_n(a, QORCURT_SC);                                         \
    }                                                                                  \
    void __tsan_atomic##n##_store(volatile T*, T, int);                                \
    void __tsan_atomic##n##_store(volatile T* a, T v, int)                             \
    {                                                                                  \
        checked_atomic(a, sizeof(T), false, QORCURT_SITE);                             \
        __atomic_store_n(a, v, QORCURT_SC);                                            \
    }                                                                                  \
    QORCURT_RMW(n, T, exchange, __atomic_exchange_n)                                   \
    QORCURT_RMW(n, T, fetch_add, __atomic_fetch_add)                                   \
    QORCURT_RMW(n, T, fetch_sub, __atomic_fetch_sub)                                   \
    QORCURT_RMW(n, T, fetch_and, __atomic_fetch_and)                                   \
    QORCURT_RMW(n, T, fetch_or, __atomic_fetch_or)                                     \
    QORCURT_RMW(n, T, fetch_xor, __atomic_fetch_xor)                                   \
    QORCURT_RMW(n, T, fetch_nand, __atomic_fetch_nand)                                 \
    int __tsan_atomic##n##_compare_exchange_strong(volatile T*, T*, T, int, int);      \
    int __tsan_atomic##n##_compare_exchange_strong(volatile T* a, T* c, T v, int, int) \
    {                                                                                  \
        checked_atomic(a, sizeof(T), true, QORCURT_SITE);                              \
        return __atomic_compare_exchange_n(a, c, v, false, QORCURT_SC, QORCURT_SC);    \
    }                                                                                  \
    int __tsan_atomic##n##_compare_exchange_weak(volatile T*, T*, T, int, int);        \
    int __tsan_atomic##n##_compare_exchange_weak(volatile T* a, T* c, T v, int, int)   \
    {                                                                                  \
        checked_atomic(a, sizeof(T), true, QORCURT_SITE);                              \
        return __atomic_compare_exchange_n(a, c, v, false, QORCURT_SC, QORCURT_SC);    \
    }                                                                                  \
    T __tsan_atomic##n##_compare_exchange_val(volatile T*, T, T, int, int);            \
    T __tsan_atomic##n##_compare_exchange_val(volatile T* a, T c, T v, int, int)       \
    {                                                                                  \
        checked_atomic(a, sizeof(T), true, QORCURT_SITE);                              \
        __atomic_compare_exchange_n(a, &c, v, false, QORCURT_SC, QORCURT_SC);          \
        return c;                                                                      \
    }
// The number counts bits here, but bytes in QORCURT_ACCESS; sizeof(T) converts, so 32 with
// unsigned int reports 4 bytes. The helper macros expand at these lines, so they can be undefined
// only after them.
QORCURT_ATOMICS(8, unsigned char)
QORCURT_ATOMICS(16, unsigned short)
QORCURT_ATOMICS(32, unsigned int)
QORCURT_ATOMICS(64, unsigned long long)
#undef QORCURT_ATOMICS
#undef QORCURT_RMW
#undef QORCURT_SC
#undef QORCURT_SITE

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

#endif
