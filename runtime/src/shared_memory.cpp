// Each resident block's shared memory in an arena of its own: a guard page,
// room for the kernel's static variables (placed downward from the dynamic
// part, each declaration once per kernel at its first use), the dynamic
// shared memory ending at a second guard page. An access past the end of
// either part, or below the static room, faults and is reported as an
// illegal address.
#include "shared_memory.hpp"

#include "address_space.hpp"
#include "blocks.hpp"
#include "internal.hpp"
#include "lockstep.hpp"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using qorcurt::internal::page_bytes;

constexpr std::size_t shared_alignment = 16;

using qorcurt::internal::round_up;

// [base, base + page) and [top, top + page) are guards; the dynamic shared
// memory ends at top.
struct arena {
    char* base = nullptr;
    std::size_t bytes = 0;
    char* top = nullptr;
    unsigned long long serial = 0;  // of the block it holds
};

arena map_arena(std::size_t dynamic_room)
{
    const std::size_t page = page_bytes();
    const std::size_t room = round_up(qorcurt::internal::static_shared_limit + dynamic_room, page);
    void* m = mmap(nullptr, room + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return arena{};
    char* const base = static_cast<char*>(m);
    if (mprotect(base + page, room, PROT_READ | PROT_WRITE) != 0) {
        static_cast<void>(munmap(m, room + 2 * page));
        return arena{};
    }
    return arena{base, room + 2 * page, base + page + room};
}

// The arenas of the CPU thread, unmapped when it ends.
struct thread_arenas {
    thread_arenas() = default;
    thread_arenas(const thread_arenas&) = delete;
    thread_arenas& operator=(const thread_arenas&) = delete;
    ~thread_arenas()
    {
        for (const arena& a : all)
            if (a.base != nullptr) static_cast<void>(munmap(a.base, a.bytes));
    }
    std::vector<arena> all;
    std::size_t room = 0;  // dynamic room of every arena in all
};

thread_local thread_arenas arenas;
// The running block's shared memory: static variables below top, dynamic
// ones from top on.
thread_local char* shared_top = nullptr;
thread_local std::size_t dynamic_bytes = 0;
thread_local std::size_t dynamic_room = 0;         // dynamic_bytes rounded for alignment
thread_local unsigned long long block_serial = 0;  // the running block's
thread_local unsigned long long blocks_started = 0;

// Where each kernel's static variables lie, by declaration.
struct kernel_layout {
    std::map<const qorcurt::detail::shared_slot*, std::size_t> offsets;
    std::atomic<std::size_t> used{0};
};

std::mutex layout_mutex;
std::unordered_map<const void*, kernel_layout>& layouts()
{
    static auto* all = new std::unordered_map<const void*, kernel_layout>;
    return *all;
}

// Sets the slot's cache for kernel; false when the kernel's static
// variables do not fit.
bool place(qorcurt::detail::shared_slot& slot, const void* kernel)
{
    const std::lock_guard<std::mutex> lock(layout_mutex);
    kernel_layout& layout = layouts()[kernel];
    auto it = layout.offsets.find(&slot);
    if (it == layout.offsets.end()) {
        const std::size_t align = slot.alignment < shared_alignment ? slot.alignment : shared_alignment;
        const std::size_t end = round_up(layout.used.load(std::memory_order_relaxed) + slot.bytes, align);
        if (end > qorcurt::internal::static_shared_limit) return false;
        it = layout.offsets.emplace(&slot, end).first;
        layout.used.store(end, std::memory_order_relaxed);
    }
    slot.offset.store(it->second, std::memory_order_relaxed);
    slot.kernel.store(kernel, std::memory_order_release);
    return true;
}

const void* running_kernel()
{
    const qorcurt::detail::kernel_launch* l = qorcurt::internal::running_launch;
    return l == nullptr ? nullptr : l->kernel;
}

// The static bytes placed so far for the running kernel.
std::size_t static_bytes()
{
    thread_local const void* cached_kernel = nullptr;
    thread_local const std::atomic<std::size_t>* cached_used = nullptr;
    const void* kernel = running_kernel();
    if (kernel != cached_kernel || cached_used == nullptr) {
        const std::lock_guard<std::mutex> lock(layout_mutex);
        cached_used = &layouts()[kernel].used;
        cached_kernel = kernel;
    }
    return cached_used->load(std::memory_order_relaxed);
}

}  // namespace

namespace qorcurt {

void* dynamic_shared_memory() { return shared_top; }

namespace detail {

void* static_shared_memory(shared_slot& slot)
{
    if (internal::in_lockstep_range) internal::refuse_in_lockstep("a __shared__ variable");
    const void* kernel = running_kernel();
    if (kernel == nullptr || shared_top == nullptr) fail_block("a __shared__ variable used outside a block");
    if (slot.kernel.load(std::memory_order_acquire) != kernel && !place(slot, kernel))
        fail_block("the kernel's static __shared__ variables take more than 48 KiB");
    return shared_top - slot.offset.load(std::memory_order_relaxed);
}

unsigned long long shared_block_serial() { return block_serial; }

shared_window block_shared_window()
{
    if (shared_top == nullptr) return shared_window{nullptr, nullptr};
    return shared_window{shared_top - static_bytes(), shared_top + dynamic_bytes};
}

}  // namespace detail

namespace internal {

detail::shared_window block_shared_room()
{
    if (shared_top == nullptr) return detail::shared_window{nullptr, nullptr};
    return detail::shared_window{shared_top - static_shared_limit, shared_top + dynamic_bytes};
}

void reserve_shared(std::size_t blocks, std::size_t bytes)
{
    const std::size_t room = round_up(bytes, shared_alignment);
    std::vector<arena>& all = arenas.all;
    if (room > arenas.room) {
        for (arena& a : all)
            if (a.base != nullptr) static_cast<void>(munmap(a.base, a.bytes));
        all.clear();
        arenas.room = round_up(room, page_bytes());
    }
    while (all.size() < blocks) {
        all.push_back(map_arena(arenas.room));
        if (all.back().base == nullptr)
            static_cast<void>(std::fprintf(stderr, "qorcurt: no memory is left for a block's shared memory\n"));
    }
    dynamic_bytes = bytes;
    dynamic_room = room;
    use_shared_arena(0);
}

void start_shared_block(std::size_t slot)
{
    arenas.all[slot].serial = ++blocks_started;
    use_shared_arena(slot);
}

void use_shared_arena(std::size_t slot)
{
    const arena& a = arenas.all[slot];
    shared_top = a.top == nullptr ? nullptr : a.top - dynamic_room;
    block_serial = a.serial;
}

std::string describe_shared_address(std::uintptr_t address)
{
    const std::size_t page = page_bytes();
    for (const arena& a : arenas.all) {
        if (a.base == nullptr) continue;
        const auto top = reinterpret_cast<std::uintptr_t>(a.top);
        const auto low = reinterpret_cast<std::uintptr_t>(a.base);
        const bool above = address >= top && address < top + page;
        const bool below = address >= low && address < low + page;
        if (!above && !below) continue;
        const std::uintptr_t dynamic_start = top - dynamic_room;
        const std::uintptr_t start = dynamic_start - static_bytes();
        const std::uintptr_t end = dynamic_start + dynamic_bytes;
        const std::string which = "the block's " + std::to_string(end - start) + " bytes of shared memory (" +
                                  std::to_string(dynamic_start - start) + " static, " + std::to_string(dynamic_bytes) +
                                  " dynamic)";
        if (above)
            return hex_address(address) + " (byte " + std::to_string(address - end) + " past the end of " + which + ")";
        return hex_address(address) + " (below the start of " + which + ")";
    }
    return {};
}

}  // namespace internal

}  // namespace qorcurt
