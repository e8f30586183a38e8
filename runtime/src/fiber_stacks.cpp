// Fiber stacks: guarded mappings within one process-wide budget.
#include "fiber_stacks.hpp"

#include "internal.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <new>
#include <vector>

#if QORCURT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using qorcurt::internal::stack_holder;

constexpr std::size_t default_stack_bytes = 256 * 1024;
// Below each stack, address space only: a frame larger than the stack (a big
// local array) still lands in it rather than in a neighbour's mapping.
constexpr std::size_t guard_region_bytes = 1024 * 1024;

// Each stack is two mappings; the kernel allows a process max_map_count of
// them, of which the rest of the program keeps a share. ThreadSanitizer adds
// large state of its own per fiber.
std::size_t budget_of_stacks()
{
    if (QORCURT_TSAN) return 1024;
    std::size_t map_count = 65530;
    std::ifstream in("/proc/sys/vm/max_map_count");
    in >> map_count;
    constexpr std::size_t kept_for_the_rest = 16384;
    return std::max<std::size_t>(1024, map_count > 2 * kept_for_the_rest ? (map_count - kept_for_the_rest) / 2 : 0);
}

struct stack_budget {
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<stack_holder*> holders;
    std::size_t limit = budget_of_stacks();
    std::size_t mapped = 0;
    std::atomic<int> waiting{0};
};

// Lives as long as the process: threads may still give stacks back during
// exit.
stack_budget& budget()
{
    static auto* b = new stack_budget;
    return *b;
}

// Stacks of holders that run no block, other than self, until n fit.
void take_from_idle_holders(stack_budget& b, const stack_holder& self, std::size_t n)
{
    for (stack_holder* h : b.holders) {
        if (b.mapped + n <= b.limit) return;
        if (h == &self || !h->in_use().try_lock()) continue;
        b.mapped -= h->drop_stacks();
        h->in_use().unlock();
    }
}

}  // namespace

namespace qorcurt::internal {

std::size_t wanted_stack_bytes()
{
    std::size_t limit = 0;
    if (cudaDeviceGetLimit(&limit, cudaLimitStackSize) != cudaSuccess) limit = 0;
    return std::max(default_stack_bytes, limit);
}

fiber_stack map_fiber_stack(std::size_t bytes)
{
    const std::size_t size = (bytes + page_bytes() - 1) / page_bytes() * page_bytes();
    const std::size_t total = guard_region_bytes + size;
    void* base = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    fiber_stack s;
    s.guard = static_cast<char*>(base);
    s.guard_bytes = guard_region_bytes;
    s.bottom = s.guard + guard_region_bytes;
    s.size = size;
    if (mprotect(s.bottom, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, total);
        throw std::bad_alloc();
    }
    return s;
}

void unmap_fiber_stack(const fiber_stack& s)
{
#if QORCURT_ASAN
    // The address range may come back as device memory: no frame's poison
    // may stay behind.
    ASAN_UNPOISON_MEMORY_REGION(s.bottom, s.size);
#endif
    munmap(s.guard, s.guard_bytes + s.size);
}

signal_stack::signal_stack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const std::size_t bytes = std::max<std::size_t>(64 * 1024, SIGSTKSZ);
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t ours{};
    ours.ss_sp = base;
    ours.ss_size = bytes;
    if (sigaltstack(&ours, nullptr) != 0) {
        munmap(base, bytes);
        return;
    }
    base_ = base;
    bytes_ = bytes;
}

signal_stack::~signal_stack()
{
    if (base_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    static_cast<void>(sigaltstack(&off, nullptr));
    munmap(base_, bytes_);
}

void stack_holder::join_budget()
{
    stack_budget& b = budget();
    const std::lock_guard<std::mutex> lock(b.mutex);
    if (listed_) return;
    b.holders.push_back(this);
    listed_ = true;
}

stack_holder::~stack_holder() { leave_budget(); }

void stack_holder::leave_budget()
{
    stack_budget& b = budget();
    const std::lock_guard<std::mutex> lock(b.mutex);
    if (!listed_) return;
    b.holders.erase(std::find(b.holders.begin(), b.holders.end(), this));
    listed_ = false;
}

void acquire_stacks(stack_holder& holder, std::size_t n)
{
    stack_budget& b = budget();
    std::unique_lock<std::mutex> lock(b.mutex);
    if (b.mapped + n > b.limit) take_from_idle_holders(b, holder, n);
    if (b.mapped + n > b.limit) {
        // While it waits, the holder's own stacks (none in use yet) are
        // there for others to take; it recounts what it needs afterwards.
        ++b.waiting;
        holder.in_use().unlock();
        while (b.mapped + n > b.limit) {
            b.freed.wait_for(lock, std::chrono::milliseconds(1));
            take_from_idle_holders(b, holder, n);
        }
        --b.waiting;
        lock.unlock();
        holder.in_use().lock();
        lock.lock();
    }
    b.mapped += n;
}

void release_stacks(std::size_t n)
{
    stack_budget& b = budget();
    {
        const std::lock_guard<std::mutex> lock(b.mutex);
        b.mapped -= n;
    }
    b.freed.notify_all();
}

std::size_t stack_budget_size() { return budget().limit; }

bool stacks_wanted() { return budget().waiting.load(std::memory_order_relaxed) != 0; }

}  // namespace qorcurt::internal
