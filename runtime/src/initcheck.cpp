// initcheck: which bytes of each device allocation something wrote since it
// was allocated, one bit per byte in chunks of 4 KiB found through a
// two-level table by address (allocations never share a page, so a chunk
// belongs to one). Kernels' writes, sets and copies set bits; a kernel's read
// or a copy to the host of a byte whose bit is clear is reported once, and
// the byte counts as written from then on.
#include "access_tools.hpp"
#include "blocks.hpp"
#include "lockstep.hpp"
#include "qorcurt/gridstride.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace qorcurt::internal {

namespace {

// A chunk covers 4096 bytes with 64 words of 64 bits. The address splits into 18 + 18 + 12 bits:
// top index, second index, offset in the chunk.
constexpr unsigned int chunk_shift = 12;
constexpr std::size_t chunk_bytes = std::size_t{1} << chunk_shift;
constexpr unsigned int level_bits = 18;  // two levels cover 48-bit addresses
constexpr std::size_t level_size = std::size_t{1} << level_bits;

// The bitmap is atomic because kernel threads set and test bits at once. The two plain fields are
// written before the chunk is published in the table and stay fixed while it is there.
struct chunk {
    std::array<std::atomic<std::uint64_t>, chunk_bytes / 64> written;
    std::uintptr_t allocation = 0;  // the allocation it belongs to
    std::size_t allocation_bytes = 0;
};

using chunk_table = std::array<std::atomic<chunk*>, level_size>;

// The top level is static and starts out null; second-level tables are made when an allocation
// first needs them and are never removed.
std::array<std::atomic<chunk_table*>, level_size> tables{};
std::mutex changes;         // allocations and frees
std::vector<chunk*> spare;  // chunks of freed allocations, reused: an access racing a free stays harmless
// These two vectors own the memory; the tables and spare hold plain pointers into it. Nothing is
// erased from them, so a pointer read without the lock never dangles.
std::vector<std::unique_ptr<chunk>> all_chunks;
std::vector<std::unique_ptr<chunk_table>> all_tables;

// Takes no lock; the acquire loads pair with the release stores that publish tables and chunks.
// Address 0x7f0012345678 gives n = 0x7f0012345, top index 0x1fc00 and second index 0x12345. Null
// means the address is not watched.
chunk* chunk_at(std::uintptr_t a)
{
    const std::uintptr_t n = a >> chunk_shift;
    // Addresses of 48 bits or fewer pass; a larger one would index past the top table.
    if (n >> (2 * level_bits) != 0) return nullptr;
    const chunk_table* t = tables[n >> level_bits].load(std::memory_order_acquire);
    return t == nullptr ? nullptr : (*t)[n & (level_size - 1)].load(std::memory_order_acquire);
}

// Called with changes held.
std::atomic<chunk*>& slot_for(std::uintptr_t a)
{
    // There is no range check here as in chunk_at, so the address must be below 2^48.
    const std::uintptr_t n = a >> chunk_shift;
    std::atomic<chunk_table*>& top = tables[n >> level_bits];
    // Relaxed loads are enough because the lock orders the writers; the release store is for
    // chunk_at, which reads without it.
    if (top.load(std::memory_order_relaxed) == nullptr) {
        all_tables.push_back(std::make_unique<chunk_table>());
        top.store(all_tables.back().get(), std::memory_order_release);
    }
    return (*top.load(std::memory_order_relaxed))[n & (level_size - 1)];
}

bool byte_written(const chunk& c, std::uintptr_t a)
{
    const std::size_t i = a & (chunk_bytes - 1);
    // The shift binds tighter than the mask. For offset 131 this reads word 2 and tests bit 3.
    return (c.written[i / 64].load(std::memory_order_relaxed) >> (i % 64) & 1u) != 0;
}

void set_written(chunk& c, std::uintptr_t a)
{
    const std::size_t i = a & (chunk_bytes - 1);
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    // The load first spares the costly atomic update when the bit is already set, as in repeated
    // writes. fetch_or keeps bits that other threads set in the same word meanwhile.
    if ((c.written[i / 64].load(std::memory_order_relaxed) & bit) == 0)
        c.written[i / 64].fetch_or(bit, std::memory_order_relaxed);
}

// Calls f(chunk, address) for each byte of [a, a + n) that lies in a
// watched allocation.
template <typename F>
void each_byte(std::uintptr_t a, std::size_t n, F f)
{
    std::uintptr_t at = a;
    const std::uintptr_t end = a + n;
    while (at < end) {
        // Setting the low 12 bits and adding one gives the next chunk boundary, so the table is
        // searched once per chunk. Four bytes from 0xffe are visited as 0xffe and 0xfff, then
        // 0x1000 and 0x1001 in the next chunk.
        const std::uintptr_t chunk_end = (at | (chunk_bytes - 1)) + 1;
        const std::uintptr_t stop = chunk_end < end ? chunk_end : end;
        if (chunk* c = chunk_at(at))
            for (std::uintptr_t b = at; b < stop; ++b) f(*c, b);
        at = stop;
    }
}

std::string allocation_text(const chunk& c, std::uintptr_t a)
{
    return "Address " + hex_address(a) + " is " + std::to_string(a - c.allocation) + " bytes inside a block of " +
           std::to_string(c.allocation_bytes) + " bytes allocated at " + hex_address(c.allocation);
}

std::string triple(unsigned int x, unsigned int y, unsigned int z)
{
    return "(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) + ")";
}

std::string thread_and_block()
{
    if (in_lockstep_range) {
        // In a lockstep range the position comes from one running index, split by the block width:
        // with blockDim.x = 32, index 70 is thread 6 of block 2.
        const unsigned long long t = detail::lockstep_thread;
        return "by thread " + triple(static_cast<unsigned int>(t % blockDim.x), 0, 0) + " in block " +
               triple(static_cast<unsigned int>(t / blockDim.x), 0, 0);
    }
    return "by thread " + triple(threadIdx.x, threadIdx.y, threadIdx.z) + " in block " +
           triple(blockIdx.x, blockIdx.y, blockIdx.z) + " of kernel " + symbol_name(running_launch->kernel);
}

// Shown once per site and allocation: a loop reads many such bytes.
bool first_of_its_kind(const void* site, std::uintptr_t allocation)
{
    static std::mutex lock;
    static std::set<std::pair<const void*, std::uintptr_t>> seen;
    const std::lock_guard<std::mutex> hold(lock);
    // emplace reports whether the pair was new, so test and insertion are one step under the lock.
    return seen.emplace(site, allocation).second;
}

void report_kernel_read(std::uintptr_t a, std::size_t bytes, const chunk& c, std::uintptr_t first, const void* site)
{
    if (first_of_its_kind(site, c.allocation))
        print_access_report({"Uninitialized __global__ memory read of size " + std::to_string(bytes) + " bytes",
                             "at " + site_text(site), thread_and_block(), allocation_text(c, first)},
                            true);
    // Marks the whole access as written even when the message was held back, so later reads of
    // these bytes stay quiet wherever they come from.
    each_byte(a, bytes, [](chunk& k, std::uintptr_t b) { set_written(k, b); });
}

bool track_unused_memory()
{
    // The setting is read once, at the first call; later changes to the environment have no
    // effect.
    static const bool on = env_setting("QORCURT_TRACK_UNUSED_MEMORY", 0) != 0;
    return on;
}

void report_unused(std::uintptr_t start, std::size_t bytes)
{
    std::size_t unwritten = 0;
    each_byte(start, bytes, [&](chunk& c, std::uintptr_t b) { unwritten += byte_written(c, b) ? 0 : 1; });
    // Reports only a block with no written byte at all: a single written byte is enough to keep it
    // silent.
    if (unwritten != bytes || bytes == 0) return;
    print_access_report(
        {"Unused memory in allocation " + hex_address(start) + " of size " + std::to_string(bytes) + " bytes",
         "Not written any memory."},
        false);
}

}  // namespace

void initcheck_access(std::uintptr_t address, std::size_t bytes, bool write, const void* site)
{
    if (write) {
        each_byte(address, bytes, [](chunk& c, std::uintptr_t b) { set_written(c, b); });
        return;
    }
    // Writes are recorded regardless, but reads are checked only while current_landing is set.
    if (current_landing == nullptr) return;
    const chunk* found = nullptr;
    std::uintptr_t first = 0;
    each_byte(address, bytes, [&](chunk& c, std::uintptr_t b) {
        // each_byte cannot be stopped early, so the null test keeps the first hit, which is the
        // lowest unwritten address.
        if (found == nullptr && !byte_written(c, b)) {
            found = &c;
            first = b;
        }
    });
    if (found != nullptr) report_kernel_read(address, bytes, *found, first, site);
}

void initcheck_allocated(std::uintptr_t start, std::size_t bytes)
{
    const std::lock_guard<std::mutex> hold(changes);
    const std::uintptr_t end = start + bytes;
    for (std::uintptr_t at = start & ~(chunk_bytes - 1); at < end; at += chunk_bytes) {
        chunk* c = nullptr;
        if (spare.empty()) {
            all_chunks.push_back(std::make_unique<chunk>());
            c = all_chunks.back().get();
        } else {
            // A reused chunk still carries its last allocation's bits and fields; everything in it
            // is overwritten below.
            c = spare.back();
            spare.pop_back();
        }
        c->allocation = start;
        c->allocation_bytes = bytes;
        // Bytes of the chunk outside the allocation are the memory checker's.
        for (std::size_t w = 0; w < c->written.size(); ++w) {
            // Bits outside start as written, so they never cause a report here. For 100 bytes at a
            // chunk's start, word 0 is clear, word 1 has bits 36 to 63 set and the remaining words
            // are all ones.
            std::uint64_t outside = 0;
            for (unsigned int k = 0; k < 64; ++k) {
                const std::uintptr_t b = at + w * 64 + k;
                if (b < start || b >= end) outside |= std::uint64_t{1} << k;
            }
            c->written[w].store(outside, std::memory_order_relaxed);
        }
        // Published last, so a thread that finds the chunk also sees its fields and bits filled
        // in.
        slot_for(at).store(c, std::memory_order_release);
    }
}

void initcheck_freed(std::uintptr_t start, std::size_t bytes)
{
    // Must come before the loop, which takes away the chunks this report counts from.
    if (track_unused_memory()) report_unused(start, bytes);
    const std::lock_guard<std::mutex> hold(changes);
    for (std::uintptr_t at = start & ~(chunk_bytes - 1); at < start + bytes; at += chunk_bytes) {
        std::atomic<chunk*>& s = slot_for(at);
        // The slot is emptied before the chunk becomes spare, so new lookups miss it by the time
        // it can be reused.
        if (chunk* c = s.exchange(nullptr)) spare.push_back(c);
    }
}

// May be called for any memory: bytes without a chunk are skipped.
void initcheck_filled(const void* start, std::size_t bytes)
{
    each_byte(reinterpret_cast<std::uintptr_t>(start), bytes, [](chunk& c, std::uintptr_t b) { set_written(c, b); });
}

void initcheck_copied(void* dst, const void* src, std::size_t bytes, const char* call)
{
    const auto d = reinterpret_cast<std::uintptr_t>(dst);
    const auto s = reinterpret_cast<std::uintptr_t>(src);
    // Looks at both ends of the destination, so a copy that starts or ends in watched memory
    // counts as going to the device.
    const bool to_device = chunk_at(d) != nullptr || chunk_at(d + bytes - 1) != nullptr;
    std::size_t unwritten = 0;
    const chunk* owner = nullptr;
    std::uintptr_t first = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const chunk* from = chunk_at(s + i);
        // Source bytes without a chunk, such as host memory, count as written.
        const bool written = from == nullptr || byte_written(*from, s + i);
        if (!written && unwritten++ == 0) {
            owner = from;
            first = s + i;
        }
        // Only written bytes mark their destination. A copy between device blocks thus carries the
        // gaps along silently, and a kernel's later read of one is what gets reported.
        if (written)
            if (chunk* to = chunk_at(d + i)) set_written(*to, d + i);
    }
    // Only a copy out of watched memory is reported here, once per call, with the count of
    // unwritten bytes and the address of the first.
    if (to_device || owner == nullptr) return;
    print_access_report({"Host API uninitialized memory access: " + std::string(call) + " reads " +
                             std::to_string(unwritten) + " of " + std::to_string(bytes) + " bytes that nothing wrote",
                         allocation_text(*owner, first)},
                        true);
}

}  // namespace qorcurt::internal
