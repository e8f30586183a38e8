// The device heap: what malloc, free, new and delete in kernel code take
// memory from. Each device's heap is one allocation of its own kind, made at
// the first use with the size cudaLimitMallocHeapSize had then (guarded and
// poisoned as device memory is; cudaFree and the copies refuse it, as they
// refuse heap memory on a GPU), and lives until cudaDeviceReset. Blocks are
// cut from it first fit, 16-byte aligned, each followed by a red zone that
// free checks, so an overrun of a block is reported where it is freed.
#include "device_heap.hpp"

#include "limits.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>

namespace {

using qorcurt::internal::kernel_fault;

constexpr std::size_t block_alignment = 16;
constexpr std::size_t red_zone_bytes = 16;
constexpr unsigned char red_zone_byte = 0xFD;
constexpr unsigned char freed_byte = 0xFF;  // the poison of new device memory

std::size_t span_of(std::size_t bytes)
{
    return (bytes + block_alignment - 1) / block_alignment * block_alignment + red_zone_bytes;
}

struct heap {
    unsigned char* base = nullptr;
    std::size_t size = 0;
    std::map<std::size_t, std::size_t> free_ranges;  // offset -> bytes
    std::map<std::size_t, std::size_t> blocks;       // offset -> bytes asked for
    std::size_t live_bytes = 0;

    void* take(std::size_t bytes)
    {
        if (bytes == 0 || bytes > size) return nullptr;
        const std::size_t span = span_of(bytes);
        for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
            if (it->second < span) continue;
            const std::size_t at = it->first;
            const std::size_t left = it->second - span;
            free_ranges.erase(it);
            if (left != 0) free_ranges.emplace(at + span, left);
            blocks.emplace(at, bytes);
            live_bytes += bytes;
            std::memset(base + at + bytes, red_zone_byte, span - bytes);
            return base + at;
        }
        return nullptr;
    }

    // The fault a free of p makes, or none.
    std::optional<kernel_fault> give_back(void* p)
    {
        kernel_fault fault{kernel_fault::kind::bad_address,
                           kernel_fault::access_kind::write,
                           reinterpret_cast<std::uintptr_t>(p),
                           "free of an address the device heap did not give",
                           nullptr,
                           nullptr,
                           0,
                           0};
        const auto* at = static_cast<unsigned char*>(p);
        if (base == nullptr || at < base || at >= base + size) return fault;
        const auto it = blocks.find(static_cast<std::size_t>(at - base));
        if (it == blocks.end()) return fault;
        const std::size_t offset = it->first;
        const std::size_t bytes = it->second;
        const std::size_t span = span_of(bytes);
        for (std::size_t i = bytes; i < span; ++i)
            if (base[offset + i] != red_zone_byte) {
                fault.address = reinterpret_cast<std::uintptr_t>(base + offset + i);
                fault.expression = "a write past the end of a device heap block, found by its free";
                return fault;
            }
        blocks.erase(it);
        live_bytes -= bytes;
        std::memset(base + offset, freed_byte, span);
        merge(offset, span);
        return std::nullopt;
    }

    void merge(std::size_t offset, std::size_t span)
    {
        auto next = free_ranges.emplace(offset, span).first;
        if (next != free_ranges.begin()) {
            const auto before = std::prev(next);
            if (before->first + before->second == offset) {
                before->second += next->second;
                free_ranges.erase(next);
                next = before;
            }
        }
        const auto after = std::next(next);
        if (after != free_ranges.end() && next->first + next->second == after->first) {
            next->second += after->second;
            free_ranges.erase(after);
        }
    }
};

struct heaps {
    std::mutex mutex;
    std::map<int, heap> by_device;
};

heaps& all_heaps()
{
    static auto* const h = new heaps;  // kernel code may run while statics are destroyed
    return *h;
}

// The heap of device, made at its first use; null when its memory cannot be had.
heap* heap_of(int device)
{
    heaps& h = all_heaps();
    const auto found = h.by_device.find(device);
    if (found != h.by_device.end()) return &found->second;
    heap& fresh = h.by_device[device];
    fresh.size = qorcurt::internal::device_limit(device, cudaLimitMallocHeapSize);
    void* region = nullptr;
    if (fresh.size != 0 && qorcurt::internal::allocate(&region, fresh.size, qorcurt::internal::memory_kind::device_heap,
                                                       reinterpret_cast<const void*>(&heap_of)) != cudaSuccess)
        fresh.size = 0;
    fresh.base = static_cast<unsigned char*>(region);
    if (fresh.size != 0) fresh.free_ranges.emplace(0, fresh.size);
    return &fresh;
}

using qorcurt::internal::in_kernel_code;

void* device_malloc(std::size_t bytes)
{
    heaps& h = all_heaps();
    const std::lock_guard<std::mutex> lock(h.mutex);
    return heap_of(qorcurt::internal::current_device())->take(bytes);
}

void device_free(void* p)
{
    if (p == nullptr) return;
    std::optional<kernel_fault> fault;
    {
        heaps& h = all_heaps();
        const std::lock_guard<std::mutex> lock(h.mutex);
        fault = heap_of(qorcurt::internal::current_device())->give_back(p);
    }
    // Raised after the lock is given back: the fault leaves by a jump.
    if (fault) qorcurt::internal::raise_kernel_fault(*fault);
}

}  // namespace

namespace qorcurt::detail {

void* heap_malloc(std::size_t bytes) noexcept { return in_kernel_code() ? device_malloc(bytes) : std::malloc(bytes); }

void heap_free(void* p) noexcept
{
    if (in_kernel_code())
        device_free(p);
    else
        std::free(p);
}

void* heap_new(std::size_t bytes) noexcept
{
    return in_kernel_code() ? device_malloc(bytes == 0 ? 1 : bytes) : ::operator new(bytes, std::nothrow);
}

void heap_delete_bytes(void* p) noexcept
{
    if (in_kernel_code())
        device_free(p);
    else
        ::operator delete(p);
}

}  // namespace qorcurt::detail

namespace qorcurt::internal {

bool device_heap_in_use(int device)
{
    heaps& h = all_heaps();
    const std::lock_guard<std::mutex> lock(h.mutex);
    return h.by_device.count(device) != 0;
}

void forget_device_heap(int device)
{
    heaps& h = all_heaps();
    const std::lock_guard<std::mutex> lock(h.mutex);
    h.by_device.erase(device);
}

heap_figures device_heap_figures(int device)
{
    heaps& h = all_heaps();
    const std::lock_guard<std::mutex> lock(h.mutex);
    const auto it = h.by_device.find(device);
    if (it == h.by_device.end()) return {};
    return {it->second.blocks.size(), it->second.live_bytes, it->second.base != nullptr ? it->second.size : 0};
}

}  // namespace qorcurt::internal
