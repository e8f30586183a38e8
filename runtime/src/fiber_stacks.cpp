// The pool of fiber stacks: guarded mappings within one process-wide budget.
#include "fiber_stacks.hpp"

#include "internal.hpp"

#include <sys/mman.h>

#include <new>

#if QORCURT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

namespace ctx = boost::context;
using qorcurt::internal::page_bytes;

// Room for deep device code, even instrumented; pages are committed only as
// a fiber touches them.
constexpr std::size_t fiber_stack_bytes = 256 * 1024;
// Each stack is two mappings (stack and guard page), and the kernel allows a
// process some 65000; ThreadSanitizer adds large state of its own per fiber.
constexpr std::size_t stack_budget = QORCURT_TSAN ? 2048 : 8192;

ctx::stack_context map_new()
{
    const std::size_t total = fiber_stack_bytes + page_bytes();
    void* base =
        mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(base, page_bytes(), PROT_NONE) != 0) {
        munmap(base, total);
        throw std::bad_alloc();
    }
    ctx::stack_context s;
    s.size = fiber_stack_bytes;
    s.sp = static_cast<char*>(base) + total;
    return s;
}

}  // namespace

namespace qorcurt::internal {

void stack_pool::reserve(std::size_t n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return reserved_ + n <= stack_budget; });
    reserved_ += n;
}

void stack_pool::release(std::size_t n)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reserved_ -= n;
    }
    freed_.notify_all();
}

ctx::stack_context stack_pool::take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty()) {
        lock.unlock();
        return map_new();
    }
    const ctx::stack_context s = free_.back();
    free_.pop_back();
    lock.unlock();
#if QORCURT_ASAN
    // Frames of the last fiber may have left poisoned bytes behind.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(s.sp) - s.size, s.size);
#endif
    return s;
}

void stack_pool::give_back(const ctx::stack_context& s)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(s);
}

stack_pool& fiber_stacks()
{
    static auto* pool = new stack_pool;
    return *pool;
}

}  // namespace qorcurt::internal
