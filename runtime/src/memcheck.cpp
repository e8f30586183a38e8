// The CPU runtime as a memory checker: faults, device asserts and __trap in
// kernels stop the GPU thread and become the launch's error, as a GPU reports
// them (slack_checks.cpp checks the slack after a launch); the summary at
// exit.
#include "fiber_stacks.hpp"
#include "internal.hpp"
#include "qorcurt/checks.hpp"
#include "tool_reports.hpp"
#include "watchdog.hpp"
#include "shared_memory.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// A fault in the guard pages of the running blocks' shared memory, or at
// any other address.
std::string describe_fault_address(std::uintptr_t address)
{
    std::string shared = qorcurt::internal::describe_shared_address(address);
    return shared.empty() ? qorcurt::internal::describe_device_address(address) : shared;
}

using qorcurt::internal::current_landing;
using qorcurt::internal::fault_landing;
using qorcurt::internal::kernel_fault;

struct sigaction previous_segv {};
struct sigaction previous_bus {};
struct sigaction previous_fpe {};

struct sigaction& previous_action(int signal)
{
    if (signal == SIGSEGV) return previous_segv;
    return signal == SIGBUS ? previous_bus : previous_fpe;
}

// The first error of the running grid; one grid runs at a time. Between
// grids it holds cudaSuccess.
std::atomic<int> grid_error{cudaSuccess};

std::atomic<bool> exit_report{false};

kernel_fault::access_kind access_of(void* context)
{
#if defined(__x86_64__)
    // Bit 1 of the page-fault error code: the access was a write.
    const auto* uc = static_cast<const ucontext_t*>(context);
    return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? kernel_fault::access_kind::write
                                                     : kernel_fault::access_kind::read;
#else
    static_cast<void>(context);
    return kernel_fault::access_kind::unknown;
#endif
}

// True when a fiber ran into the guard region below its stack. The handler
// runs on the CPU thread's alternate signal stack, and the landing lies at
// the top of the fiber's stack, intact.
bool overran_stack(const fault_landing* landing, const siginfo_t* info)
{
    const auto* address = static_cast<const char*>(info->si_addr);
    return landing->guard != nullptr && address >= landing->guard && address < landing->guard + landing->guard_bytes;
}

// Leaves kernel code for the landing of the running GPU thread.
[[noreturn]] void land(fault_landing* landing) noexcept
{
    current_landing = landing->previous;
#if QORCURT_TSAN || QORCURT_ASAN
    // Both sanitizers intercept it and forget the frames left behind.
    siglongjmp(landing->jump, 1);
#else
    __builtin_longjmp(landing->jump, 1);
#endif
}

// A fault of host code goes to the handler that was there before, which
// keeps this one first for the next fault of a kernel. The default action
// (also for an ignored fault, which the system does not ignore) comes back
// to end the process when the faulting instruction runs again.
void pass_on(int signal, siginfo_t* info, void* context)
{
    const struct sigaction& before = previous_action(signal);
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
        return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(signal, &fatal, nullptr);
}

void on_fault(int signal, siginfo_t* info, void* context)
{
    fault_landing* landing = current_landing;
    if (landing != nullptr) {
        landing->fault = kernel_fault{};
        if (signal == SIGFPE) {
            landing->fault.what = kernel_fault::kind::arithmetic;
            landing->fault.signal_code = info->si_code;
        } else {
            landing->fault.what =
                overran_stack(landing, info) ? kernel_fault::kind::stack_overflow : kernel_fault::kind::bad_address;
            landing->fault.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
            landing->fault.access = access_of(context);
        }
        land(landing);
    }
    // Host code: say so when it touched device memory, then let the fault
    // take its course under the handler that was there before.
    const std::string where = qorcurt::internal::describe_host_fault(reinterpret_cast<std::uintptr_t>(info->si_addr));
    if (!where.empty())
        static_cast<void>(std::fprintf(stderr, "qorcurt: host code touched device memory at %p (%s): %s\n",
                                       info->si_addr, where.c_str(),
                                       "only kernels and copies may, and only while it is allocated"));
    pass_on(signal, info, context);
}

void install_fault_handler()
{
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // No signal stays blocked after a jump out of the handler; a fiber that
    // overran its stack has none left for the handler.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
    sigaction(SIGFPE, &action, &previous_fpe);
}

const char* arithmetic_name(int signal_code)
{
    switch (signal_code) {
    // x86 raises this one for INT_MIN / -1 too.
    case FPE_INTDIV: return "integer division by zero (or of the most negative value by -1)";
    case FPE_INTOVF: return "integer overflow";
    default: break;
    }
    return "floating-point exception";
}

std::string timeout_text()
{
    char seconds[32];
    static_cast<void>(std::snprintf(seconds, sizeof seconds, "%g", qorcurt::internal::launch_timeout_seconds()));
    return std::string("launch timed out: no progress for ") + seconds +
           " s (QORCURT_LAUNCH_TIMEOUT; a thread may wait for one that cannot run)";
}

const char* access_name(kernel_fault::access_kind access)
{
    switch (access) {
    case kernel_fault::access_kind::read: return "read";
    case kernel_fault::access_kind::write: return "write";
    case kernel_fault::access_kind::unknown: break;
    }
    return "access";
}

cudaError_t error_of(kernel_fault::kind what)
{
    switch (what) {
    case kernel_fault::kind::assertion: return cudaErrorAssert;
    case kernel_fault::kind::trap:
    case kernel_fault::kind::arithmetic: return cudaErrorLaunchFailure;
    case kernel_fault::kind::timeout: return cudaErrorLaunchTimeout;
    case kernel_fault::kind::stack_overflow:
    case kernel_fault::kind::bad_address: break;
    }
    return cudaErrorIllegalAddress;
}

void record_grid_error(cudaError_t error)
{
    int none = cudaSuccess;
    grid_error.compare_exchange_strong(none, error);
}

// The checking tools' form of a kernel's fault; what says more of a stack
// overflow or a timeout.
void report_in_tool_form(const kernel_fault& f, const void* kernel, const std::string& what)
{
    using namespace qorcurt::internal;
    tool_report r;
    std::string where;
    std::string shared;  // the fault's address in a block's shared memory
    switch (f.what) {
    case kernel_fault::kind::bad_address:
        shared = describe_shared_address(f.address);
        r.line(std::string(shared.empty() ? "Invalid __global__ " : "Invalid __shared__ ") + access_name(f.access));
        break;
    case kernel_fault::kind::assertion:
        r.line(std::string("Device assertion failed: ") + f.expression);
        where = std::string(f.file) + ":" + std::to_string(f.line);
        break;
    case kernel_fault::kind::trap: r.line("Device-side trap: __trap()"); break;
    case kernel_fault::kind::arithmetic:
        r.line(std::string("Arithmetic fault: ") + arithmetic_name(f.signal_code));
        break;
    case kernel_fault::kind::stack_overflow: r.line("Stack overflow"); break;
    case kernel_fault::kind::timeout: r.line("Launch timeout"); break;
    }
    r.detail(at_kernel(kernel, where.c_str()));
    r.detail(by_this_thread());
    if (!shared.empty())
        r.detail("Address " + shared);
    else if (f.what == kernel_fault::kind::bad_address)
        for (const std::string& line : device_address_details(f.address)) r.detail(line);
    if (f.what == kernel_fault::kind::stack_overflow || f.what == kernel_fault::kind::timeout) r.detail(what);
    r.print();
}

void print_exit_report()
{
    if (!exit_report.load()) return;
    qorcurt::internal::print_live_allocations();
    static_cast<void>(std::fprintf(stderr, "qorcurt: errors returned: %llu\n", qorcurt::internal::errors_returned()));
}

}  // namespace

namespace qorcurt {

void set_exit_report(bool on)
{
    static std::once_flag registered;
    exit_report = on;
    if (on) std::call_once(registered, [] { static_cast<void>(std::atexit(print_exit_report)); });
}

namespace internal {

void report_kernel_fault(const fault_landing& landing, const void* kernel)
{
    const kernel_fault& f = landing.fault;
    record_grid_error(error_of(f.what));
    if (f.what == kernel_fault::kind::assertion) {
        // The GPU's own form of a failed device assert.
        static_cast<void>(std::fprintf(
            stderr, "%s:%u: %s: block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `%s` failed.\n", f.file, f.line,
            f.function, blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z, f.expression));
        if (any_tool()) report_in_tool_form(f, kernel, {});
        return;
    }
    const std::string name = symbol_name(kernel);
    std::string what;
    if (f.what == kernel_fault::kind::trap)
        what = "__trap()";
    else if (f.what == kernel_fault::kind::arithmetic)
        what = arithmetic_name(f.signal_code);
    else if (f.what == kernel_fault::kind::timeout)
        what = timeout_text();
    else if (f.what == kernel_fault::kind::stack_overflow)
        what = "a GPU thread overran its stack of " + std::to_string(wanted_stack_bytes() / 1024) +
               " KiB (cudaDeviceSetLimit with cudaLimitStackSize gives more)";
    else if (!any_tool())
        what = std::string("illegal address: ") + access_name(f.access) + " at " + describe_fault_address(f.address);
    const std::string threads = f.what == kernel_fault::kind::timeout ? "; " + stuck_threads_text() : "";
    if (any_tool()) {
        report_in_tool_form(f, kernel, what + threads);
        return;
    }
    static_cast<void>(std::fprintf(stderr, "qorcurt: %s in kernel %s, block (%u, %u, %u), thread (%u, %u, %u)%s\n",
                                   what.c_str(), name.c_str(), blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x,
                                   threadIdx.y, threadIdx.z, threads.c_str()));
}

void raise_kernel_fault(const kernel_fault& fault)
{
    fault_landing* landing = current_landing;
    if (landing == nullptr) {
        static_cast<void>(std::fprintf(stderr, "qorcurt: a device-side fault outside a kernel\n"));
        std::abort();
    }
    landing->fault = fault;
    land(landing);
}

std::atomic<bool> fault_handler_installed{false};

cudaError_t first_kernel_checks()
{
    if (sticky_devices.load(std::memory_order_acquire) != 0) {
        const cudaError_t sticky = qorcurt::sticky_error(current_device());
        if (sticky != cudaSuccess) return sticky;
    }
    if (!fault_handler_installed.load(std::memory_order_acquire)) {
        static std::once_flag once;
        std::call_once(once, install_fault_handler);
        fault_handler_installed.store(true, std::memory_order_release);
    }
    return cudaSuccess;
}

// The grid's first error is reset here for the next grid, which the workers
// see through the pool's lock that wakes them.
cudaError_t last_kernel_checks(const void* kernel, qorcurt::detail::pointer_list pointers, bool succeeded)
{
    auto error = static_cast<cudaError_t>(grid_error.load());
    if (error != cudaSuccess) grid_error.store(cudaSuccess, std::memory_order_relaxed);
    if (error == cudaSuccess && !succeeded) error = cudaErrorLaunchFailure;
    if (allocations_with_slack.load(std::memory_order_acquire) != 0 && !launch_slack_intact(kernel, pointers) &&
        error == cudaSuccess)
        error = cudaErrorIllegalAddress;
    if (error != cudaSuccess) set_sticky_error(current_device(), error);
    return error;
}

}  // namespace internal
}  // namespace qorcurt

// A failed assert in a kernel stops its GPU thread as on a GPU; elsewhere it
// is the C library's own.
extern "C" [[noreturn]] void __assert_fail(const char* expression, const char* file, unsigned int line,
                                           const char* function) noexcept
{
    fault_landing* landing = current_landing;
    if (landing != nullptr) {
        landing->fault = kernel_fault{};
        landing->fault.what = kernel_fault::kind::assertion;
        landing->fault.expression = expression;
        landing->fault.file = file;
        landing->fault.line = line;
        landing->fault.function = function;
        land(landing);
    }
    using assert_fail = void (*)(const char*, const char*, unsigned int, const char*);
    const auto library = reinterpret_cast<assert_fail>(dlsym(RTLD_NEXT, "__assert_fail"));
    if (library != nullptr) library(expression, file, line, function);
    static_cast<void>(std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression));
    std::abort();
}

void __trap()
{
    fault_landing* landing = current_landing;
    if (landing != nullptr) {
        landing->fault = kernel_fault{};
        landing->fault.what = kernel_fault::kind::trap;
        land(landing);
    }
    static_cast<void>(std::fprintf(stderr, "qorcurt: __trap() outside a kernel\n"));
    std::abort();
}
