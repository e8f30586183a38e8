// Kernels' writes to the slack: after a launch the allocations its pointer
// arguments name are checked, so that a launch costs the same however many
// allocations are live; a kernel may reach others through pointers held in
// memory, so every allocation is swept at the next synchronising call (and at
// exit), and a finding there names the launches since the last sweep.
#include "internal.hpp"
#include "launch_lock.hpp"
#include "qorcurt/checks.hpp"
#include "tool_reports.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qorcurt::internal::slack_damage;

// The kernels launched since the last sweep, the launch lock guarding them:
// the first few distinct ones by name, then a count of the others.
struct unswept_launches {
    static constexpr std::size_t named = 4;
    std::vector<const void*> kernels;
    std::size_t others = 0;

    void add(const void* kernel)
    {
        if (!kernels.empty() && kernels.back() == kernel) return;
        for (const void* k : kernels)
            if (k == kernel) return;
        if (kernels.size() < named)
            kernels.push_back(kernel);
        else
            ++others;
    }

    // "kernel k" or "one of the kernels a, b (and 3 more) launched since ...",
    // leaving out the one launch just checked.
    std::string blamed(const void* except) const
    {
        std::vector<std::string> names;
        for (const void* k : kernels)
            if (k != except) names.push_back(qorcurt::internal::symbol_name(k));
        if (names.size() == 1 && others == 0) return "kernel " + names.front();
        if (names.empty())
            return "one of " + std::to_string(others) + " other kernels launched since the last synchronising call";
        std::string text = "one of the kernels ";
        for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
        if (others != 0) text += " (and " + std::to_string(others) + " more)";
        return text + " launched since the last synchronising call";
    }

    bool empty() const { return kernels.empty(); }
    bool only(const void* kernel) const { return kernels.size() == 1 && others == 0 && kernels.front() == kernel; }

    void clear()
    {
        kernels.clear();
        others = 0;
    }
};

unswept_launches& unswept()
{
    static auto* const launches = new unswept_launches;
    return *launches;
}

std::string joined(const std::vector<slack_damage>& found)
{
    std::string text;
    for (const slack_damage& d : found) text += (text.empty() ? "" : "; ") + d.what;
    return text;
}

// The sweep at exit reports what no synchronising call came to see.
void sweep_at_exit() { static_cast<void>(qorcurt::internal::sweep_slack("exit")); }

// Reports the slack writes in the allocations pointers name, which a launch
// before this one may have made too.
bool named_slack_intact(const void* kernel, qorcurt::detail::pointer_list pointers, const unswept_launches& earlier)
{
    const std::vector<slack_damage> found = qorcurt::internal::damaged_slack(pointers.items, pointers.count);
    if (found.empty()) return true;
    const bool alone = earlier.empty() || earlier.only(kernel);
    if (qorcurt::internal::any_tool()) {
        qorcurt::internal::tool_report r;
        r.line("Invalid __global__ write, seen after the launch");
        r.detail(qorcurt::internal::at_kernel(kernel));
        if (!alone) r.detail("or in " + earlier.blamed(kernel));
        for (const slack_damage& d : found) r.detail(d.what);
        r.print();
        return false;
    }
    const std::string name = qorcurt::internal::symbol_name(kernel);
    const std::string also = alone ? "" : " (or " + earlier.blamed(kernel) + ")";
    static_cast<void>(std::fprintf(stderr, "qorcurt: illegal address in kernel %s%s, seen after the launch: %s\n",
                                   name.c_str(), also.c_str(), joined(found).c_str()));
    return false;
}

void report_sweep(const std::vector<slack_damage>& found, const unswept_launches& earlier, const char* call)
{
    const std::string who = earlier.blamed(nullptr);
    if (qorcurt::internal::any_tool()) {
        qorcurt::internal::tool_report r;
        r.line(std::string("Invalid __global__ write, seen at ") + call);
        r.detail(earlier.only(earlier.kernels.front()) ? qorcurt::internal::at_kernel(earlier.kernels.front())
                                                       : "in " + who);
        for (const slack_damage& d : found) r.detail(d.what);
        r.print();
        return;
    }
    static_cast<void>(std::fprintf(stderr, "qorcurt: illegal address in %s, seen at %s: %s\n", who.c_str(), call,
                                   joined(found).c_str()));
}

}  // namespace

namespace qorcurt::internal {

std::atomic<bool> slack_unswept{false};

bool launch_slack_intact(const void* kernel, qorcurt::detail::pointer_list pointers)
{
    unswept_launches& earlier = unswept();
    // A launch without pointer arguments takes no lock of device memory.
    const bool intact = pointers.count == 0 || named_slack_intact(kernel, pointers, earlier);
    if (earlier.empty()) {
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { static_cast<void>(std::atexit(sweep_at_exit)); });
    }
    earlier.add(kernel);
    slack_unswept.store(true, std::memory_order_release);
    return intact;
}

cudaError_t swept_slack(const char* call)
{
    // Kernel code holds the launch lock; its grid's launch is checked anyway.
    if (in_kernel_code()) return cudaSuccess;
    const launch_lock::holder hold(grid_lock);
    if (!slack_unswept.load(std::memory_order_relaxed)) return cudaSuccess;
    std::vector<slack_damage> found;
    if (strict_mode()) {
        const device_access_window window;
        found = damaged_slack();
    } else {
        found = damaged_slack();
    }
    unswept_launches& earlier = unswept();
    if (!found.empty()) {
        report_sweep(found, earlier, call);
        for (const slack_damage& d : found) set_sticky_error(d.device, cudaErrorIllegalAddress);
    }
    earlier.clear();
    slack_unswept.store(false, std::memory_order_release);
    return found.empty() ? cudaSuccess : cudaErrorIllegalAddress;
}

}  // namespace qorcurt::internal
