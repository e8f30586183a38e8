// Stream-ordered allocation: memory pools, cudaMallocAsync and cudaFreeAsync,
// and graph memory nodes' blocks.
//
// A pool allocation is device memory of its own guarded mapping, made when
// the call is made (so later calls can check it, in deferred mode too). Its
// free is a piece of the stream's work: when it runs, the pool holds the
// mapping, inaccessible (a later use faults and is named freed memory),
// until an allocation of a similar size takes it back, poisoned again, or a
// synchronization finds the pool above its release threshold. Only memory
// whose free has run is reused, so every user of it in stream order has
// finished.
#include "address_space.hpp"
#include "graphs.hpp"
#include "memory_pools.hpp"
#include "qorcurt/checks.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace {

using qorcurt::internal::fail;
using qorcurt::internal::pool_mapping;
using qorcurt::internal::recorded;

// Pool handles are plain numbers, not addresses: they are looked up in pools_ and not
// dereferenced. The first pool gets 0x100000, the second 0x100010, the third 0x100020. None is
// null, so a null handle stays free to mean "no pool named".
constexpr std::uintptr_t first_pool_handle = 0x100000;
constexpr std::uintptr_t pool_handle_step = 0x10;
using qorcurt::internal::address_of;
using qorcurt::internal::device_alignment;
using qorcurt::internal::round_up;

// The two handles of the legacy default stream are one stream.
std::uintptr_t stream_id(cudaStream_t stream)
{
    // A null stream and cudaStreamLegacy both give 0, so a block freed on one counts as freed on
    // the same stream when the other asks for it. Any other stream keeps its own address as its
    // identity.
    const std::uintptr_t h = address_of(stream);
    return h == address_of(cudaStreamLegacy) ? 0 : h;
}

// A mapping whose free has run and which waits for reuse. Its bytes still count in the pool's
// reserved total but no longer in used.
struct held_block {
    pool_mapping mapping;
    std::uintptr_t stream;  // where it was freed
};

struct byte_count {
    std::size_t current = 0;
    std::size_t high = 0;

    // Raises the watermark together with the count. Callers subtract from current directly, which
    // leaves high alone: after adding 4096 twice and taking 4096 away, current is 4096 and high is
    // 8192.
    void add(std::size_t n)
    {
        current += n;
        if (current > high) high = current;
    }
};

// One pool's settings, counters and held mappings. The default arguments of a fresh pool, with
// both reuse flags on and a threshold of 0, are also what a reset default pool returns to.
struct pool_state {
    pool_state(int on, bool made_by_runtime, std::size_t max) : device(on), is_default(made_by_runtime), max_bytes(max)
    {}

    int device;
    bool is_default;
    std::size_t max_bytes;  // 0: as much as the device has
    bool destroyed = false;
    int follow_events = 1;
    int opportunistic = 1;
    int internal_dependencies = 1;
    unsigned long long release_threshold = 0;
    byte_count reserved;          // data pages of its live allocations and held mappings
    byte_count used;              // of its live allocations
    std::deque<held_block> held;  // oldest first
    // Allocations whose free has not run yet, including those with a free pending on a stream. A
    // destroyed pool's entry must outlast them, because finish_free looks the pool up by handle.
    std::size_t live = 0;
    std::map<int, cudaMemAccessFlags> access;  // other devices' access
};

// Keeps the handle of the pool it came from, so that the free returns it there even if the
// device's current pool has changed since.
struct live_block {
    std::uintptr_t pool;
    pool_mapping mapping;
    bool free_pending = false;  // cudaFreeAsync was called; its stream has not reached it
};

// A block moves between live and not live on each run of its graph. released is set only on a live
// block and makes the next graph_unmap drop it instead of keeping it.
struct graph_block {
    pool_mapping mapping;
    bool live = false;
    bool released = false;
};

// A free comes back for the same size, or one of up to twice the pages.
bool fits(const pool_mapping& m, std::size_t data_bytes)
{
    // data_bytes is already rounded to whole pages here. A request of 8192 bytes takes a held
    // mapping of 8192 to 16384 bytes and passes over one of 20480, which would tie up too much
    // memory for a small request.
    return m.data_bytes() >= data_bytes && m.data_bytes() <= 2 * data_bytes;
}

// Books for the pools, their allocations and the graph blocks, all under one mutex. Public methods
// take the lock, except get and free_now, and the private helpers expect it to be held. std::mutex
// is not recursive, so code that holds the lock must call the helpers and not another public
// method.
class memory_pools {
public:
    static memory_pools& get()
    {
        // Made on first use and not deleted, so no destructor runs at exit and a late call, for
        // example from another object's static destructor, still finds the books in place.
        static auto* instance = new memory_pools;
        return *instance;
    }

    // --- pools ---

    cudaError_t default_pool(int device, cudaMemPool_t* pool)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        *pool = handle(default_of(device));
        return cudaSuccess;
    }

    cudaError_t current_pool(int device, cudaMemPool_t* pool)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        *pool = handle(current_of(device));
        return cudaSuccess;
    }

    cudaError_t set_current(int device, cudaMemPool_t pool)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A destroyed pool is not found, so it cannot become current. Its entry may still exist in
        // pools_ for the sake of live allocations.
        pool_state* p = find(pool);
        if (p == nullptr) return cudaErrorInvalidValue;
        if (p->device != device) return cudaErrorInvalidDevice;
        current_[device] = address_of(pool);
        return cudaSuccess;
    }

    cudaError_t create(cudaMemPool_t* pool, int device, std::size_t max_bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        *pool = handle(add_pool(device, false, max_bytes));
        return cudaSuccess;
    }

    cudaError_t destroy(cudaMemPool_t pool)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pool_state* p = find(pool);
        // The default pool cannot be destroyed, since current_of falls back on it. A second
        // destroy of the same pool also ends here, because find hides destroyed pools.
        if (p == nullptr || p->is_default) return cudaErrorInvalidValue;
        p->destroyed = true;
        // If this pool was the device's current one, the entry is removed and the device falls
        // back to its default pool. Otherwise current_of would keep giving a handle that find
        // refuses.
        const auto current = current_.find(p->device);
        if (current != current_.end() && current->second == address_of(pool)) current_.erase(current);
        // Held mappings go at once. With allocations still live, the entry stays and the last
        // finish_free erases it; p must not be used after the erase.
        trim(*p, 0);
        if (p->live == 0) pools_.erase(address_of(pool));
        return cudaSuccess;
    }

    cudaError_t set_attribute(cudaMemPool_t pool, cudaMemPoolAttr attribute, const void* value)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pool_state* p = find(pool);
        if (p == nullptr) return cudaErrorInvalidValue;
        // The value is read only inside the case that needs it, because its type depends on the
        // attribute: an int for the reuse flags, an unsigned long long for byte counts. Flags are
        // stored as 0 or 1, so 5 is read back as 1.
        const auto flag = [value] { return *static_cast<const int*>(value) != 0 ? 1 : 0; };
        const auto bytes = [value] { return *static_cast<const unsigned long long*>(value); };
        switch (attribute) {
        case cudaMemPoolReuseFollowEventDependencies: p->follow_events = flag(); return cudaSuccess;
        case cudaMemPoolReuseAllowOpportunistic: p->opportunistic = flag(); return cudaSuccess;
        case cudaMemPoolReuseAllowInternalDependencies: p->internal_dependencies = flag(); return cudaSuccess;
        case cudaMemPoolAttrReleaseThreshold: p->release_threshold = bytes(); return cudaSuccess;
        // The high watermarks can only be reset, to the current value.
        case cudaMemPoolAttrReservedMemHigh: return reset_high(p->reserved, bytes());
        case cudaMemPoolAttrUsedMemHigh: return reset_high(p->used, bytes());
        // The current byte counts end here as well: they can be read but not set.
        default: return cudaErrorInvalidValue;
        }
    }

    cudaError_t get_attribute(cudaMemPool_t pool, cudaMemPoolAttr attribute, void* value)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const pool_state* p = find(pool);
        if (p == nullptr) return cudaErrorInvalidValue;
        // Both pointers refer to the same caller memory. Each case writes through just the one
        // that matches the attribute's type, so an int variable is not overrun by an eight-byte
        // write.
        int* const flag = static_cast<int*>(value);
        auto* const bytes = static_cast<unsigned long long*>(value);
        switch (attribute) {
        case cudaMemPoolReuseFollowEventDependencies: *flag = p->follow_events; return cudaSuccess;
        case cudaMemPoolReuseAllowOpportunistic: *flag = p->opportunistic; return cudaSuccess;
        case cudaMemPoolReuseAllowInternalDependencies: *flag = p->internal_dependencies; return cudaSuccess;
        case cudaMemPoolAttrReleaseThreshold: *bytes = p->release_threshold; return cudaSuccess;
        case cudaMemPoolAttrReservedMemCurrent: *bytes = p->reserved.current; return cudaSuccess;
        case cudaMemPoolAttrReservedMemHigh: *bytes = p->reserved.high; return cudaSuccess;
        case cudaMemPoolAttrUsedMemCurrent: *bytes = p->used.current; return cudaSuccess;
        case cudaMemPoolAttrUsedMemHigh: *bytes = p->used.high; return cudaSuccess;
        }
        return cudaErrorInvalidValue;
    }

    // The pool's own device always has read and write access.
    cudaError_t set_access(cudaMemPool_t pool, const cudaMemAccessDesc* descriptors, std::size_t count)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pool_state* p = find(pool);
        if (p == nullptr) return cudaErrorInvalidValue;
        // All descriptors are checked before one is applied, so a bad third descriptor leaves the
        // first two without effect.
        for (std::size_t i = 0; i < count; ++i) {
            const cudaMemAccessDesc& d = descriptors[i];
            if (d.location.type != cudaMemLocationTypeDevice || d.location.id < 0 ||
                d.location.id >= qorcurt::internal::device_count())
                return cudaErrorInvalidDevice;
            if (d.flags != cudaMemAccessFlagsProtNone && d.flags != cudaMemAccessFlagsProtReadWrite)
                return cudaErrorInvalidValue;
            // The pool's own device cannot lose its access; a descriptor that merely confirms read
            // and write is accepted and then skipped below.
            if (d.location.id == p->device && d.flags != cudaMemAccessFlagsProtReadWrite) return cudaErrorInvalidDevice;
        }
        // When a device is named twice, the later descriptor wins.
        for (std::size_t i = 0; i < count; ++i)
            if (descriptors[i].location.id != p->device) p->access[descriptors[i].location.id] = descriptors[i].flags;
        return cudaSuccess;
    }

    cudaError_t get_access(cudaMemAccessFlags* flags, cudaMemPool_t pool, const cudaMemLocation& location)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const pool_state* p = find(pool);
        if (p == nullptr) return cudaErrorInvalidValue;
        if (location.type != cudaMemLocationTypeDevice || location.id < 0 ||
            location.id >= qorcurt::internal::device_count())
            return cudaErrorInvalidDevice;
        // A device without an entry has no access. The pool's own device is answered first, since
        // set_access stores no entry for it.
        const auto it = p->access.find(location.id);
        *flags = location.id == p->device ? cudaMemAccessFlagsProtReadWrite
                 : it == p->access.end()  ? cudaMemAccessFlagsProtNone
                                          : it->second;
        return cudaSuccess;
    }

    cudaError_t trim_to(cudaMemPool_t pool, std::size_t keep)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pool_state* p = find(pool);
        if (p == nullptr) return cudaErrorInvalidValue;
        // keep is compared with the reserved bytes, live allocations included. With three live
        // pages and two held ones, keeping four pages releases one held page; keeping none
        // releases both, and the live three stay.
        trim(*p, keep);
        return cudaSuccess;
    }

    void trim_all()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Each pool is cut back to its own threshold, and with the initial 0 every held mapping
        // goes. trim changes a pool's contents but erases no pool, so the loop's iterator stays
        // valid.
        for (auto& entry : pools_) trim(entry.second, entry.second.release_threshold);
    }

    // --- allocations ---

    // pool null: the current pool of device.
    cudaError_t allocate(void** ptr, std::size_t bytes, cudaMemPool_t pool, int device, cudaStream_t stream,
                         const void* site)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The current pool is resolved under the same lock that makes the allocation, so no other
        // thread can switch or destroy it in between.
        const std::uintptr_t h = pool == nullptr ? current_of(device) : address_of(pool);
        pool_state* p = find(handle(h));
        if (p == nullptr) return cudaErrorInvalidValue;
        // An empty request succeeds with a null pointer and leaves no entry, but only after the
        // pool has been checked, so a bad handle is still reported.
        if (bytes == 0) {
            *ptr = nullptr;
            return cudaSuccess;
        }
        // The size is rounded to the device alignment and then to whole pages. With an alignment
        // of 256 and pages of 4096, 5000 bytes become 5120 and then 8192. Held mappings and the
        // pool's maximum are compared in this unit.
        const std::size_t data_bytes = round_up(round_up(bytes, device_alignment), qorcurt::internal::page_bytes());
        pool_mapping m{};
        const cudaError_t e = take_held(*p, data_bytes, stream_id(stream), bytes, site, m);
        if (e != cudaSuccess) return e;
        // A base of 0 means that nothing held was suitable, so a new mapping is made. Only then
        // does reserved grow: a reused mapping stayed counted in it while it was held.
        if (m.base == 0) {
            if (!make_room(*p, data_bytes)) return cudaErrorMemoryAllocation;
            const cudaError_t made = qorcurt::internal::allocate_mapping(p->device, bytes, site, m);
            if (made != cudaSuccess) return made;
            p->reserved.add(m.data_bytes());
        }
        // used grows for new and reused mappings alike, and finish_free takes the same amount off
        // again.
        p->used.add(m.data_bytes());
        ++p->live;
        // The key is the very address the caller gets, so a pointer into the middle of an
        // allocation is not found when it is freed.
        live_.emplace(m.start, live_block{h, m});
        publish();
        *ptr = reinterpret_cast<void*>(m.start);
        return cudaSuccess;
    }

    // What cudaFreeAsync checks and marks when called; its stream then runs
    // finish_free. False when ptr is no pool allocation or graph block.
    bool begin_free(void* ptr, cudaError_t& result)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The mark is set when the call is made, so a second cudaFreeAsync is refused even though
        // the stream has not yet run the first one. The old mark has to be read before it is set.
        const auto it = live_.find(address_of(ptr));
        if (it != live_.end()) {
            result = it->second.free_pending ? already_freed(ptr) : cudaSuccess;
            it->second.free_pending = true;
            return true;
        }
        const auto g = graph_.find(address_of(ptr));
        if (g == graph_.end()) return false;
        // A graph block gets no pending mark. Of two frees queued while it is live, the second
        // fails in graph_unmap when it runs. The return value is true even with an error in
        // result, which keeps callers from trying the pointer as plain memory.
        result = g->second.live ? cudaSuccess : cudaErrorInvalidValue;
        return true;
    }

    // The stream reached the free: the pool holds the mapping.
    cudaError_t finish_free(void* ptr, cudaStream_t stream)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = live_.find(address_of(ptr));
        // Besides graph blocks, this takes a pool allocation whose entry forget removed while its
        // free was waiting. With no live graph block at that address, the result is
        // cudaErrorInvalidValue.
        if (it == live_.end()) return graph_unmap(ptr);
        // A copy, because the entry is erased on the next line while its pool and mapping are
        // still needed.
        const live_block b = it->second;
        live_.erase(it);
        publish();
        // Looked up by handle and not through find, since a destroyed pool must still receive its
        // last frees. The entry exists for as long as live is above zero.
        pool_state& p = pools_.at(b.pool);
        --p.live;
        p.used.current -= b.mapping.data_bytes();
        if (!qorcurt::internal::hold_mapping(b.mapping)) return cudaErrorInvalidValue;
        p.held.push_back(held_block{b.mapping, stream_id(stream)});
        ++held_count;
        // A destroyed pool serves no more allocations, so nothing is kept for reuse. The free that
        // brings live to zero also removes the pool, after the trim has released its mappings and
        // corrected held_count.
        if (p.destroyed) trim(p, 0);
        if (p.destroyed && p.live == 0) pools_.erase(b.pool);
        return cudaSuccess;
    }

    // cudaFreeAsync of memory cudaMalloc gave: false when its free is already
    // on a stream.
    bool begin_plain_free(void* ptr, int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // emplace does not overwrite, so its second member is false when the address is already
        // waiting. The device is stored so that forget can drop the entries of one device.
        return plain_pending_.emplace(address_of(ptr), device).second;
    }

    void finish_plain_free(void* ptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        plain_pending_.erase(address_of(ptr));
    }

    // cudaFree of a pool's allocation or a graph block.
    bool free_now(void* ptr, cudaError_t& result)
    {
        // Runs both halves of the free in the calling thread. The lock is let go between them, but
        // for a pool allocation the pending mark set by begin_free already refuses any other free.
        // The block is then held as freed on the default stream.
        if (!begin_free(ptr, result)) return false;
        if (result == cudaSuccess) result = finish_free(ptr, cudaStreamLegacy);
        return true;
    }

    // Drops what is known about one device. The live entries go first, so that the pools erased
    // further down leave no allocation pointing at a missing handle.
    void forget(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = live_.begin(); it != live_.end();)
            it = it->second.mapping.device == device ? live_.erase(it) : std::next(it);
        for (auto it = plain_pending_.begin(); it != plain_pending_.end();)
            it = it->second == device ? plain_pending_.erase(it) : std::next(it);
        for (auto it = graph_.begin(); it != graph_.end();) {
            if (it->second.mapping.device != device) {
                ++it;
                continue;
            }
            // A block that is not live is released here. For a live one, just the entry is
            // dropped, as with the live pool allocations above.
            if (!it->second.live) qorcurt::internal::release_mapping(it->second.mapping);
            it = graph_.erase(it);
        }
        graph_usage_.erase(device);
        for (auto it = pools_.begin(); it != pools_.end();) {
            pool_state& p = it->second;
            if (p.device != device) {
                ++it;
                continue;
            }
            // Trimming before the erase releases the held mappings and keeps held_count in step. A
            // default pool's entry survives, so a handle the program already has stays valid; the
            // handles of created pools are no longer found.
            trim(p, 0);
            it = p.is_default ? std::next(it) : pools_.erase(it);
        }
        current_.erase(device);
        const auto d = default_.find(device);
        // Done after the trim, because the reset replaces the whole state, including the list of
        // held mappings.
        if (d != default_.end()) reset_default(pools_.at(d->second));
        publish();
    }

    // --- graph blocks ---

    cudaError_t reserve_graph(std::size_t bytes, int device, void** ptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pool_mapping m{};
        // An empty request still reserves one byte, so that the node has an address of its own.
        const cudaError_t e = qorcurt::internal::allocate_mapping(device, bytes == 0 ? 1 : bytes, nullptr, m);
        if (e != cudaSuccess) return e;
        // Held straight away, so the memory is inaccessible until map_graph makes it live.
        qorcurt::internal::hold_mapping(m);
        graph_.emplace(m.start, graph_block{m});
        // Reserved bytes count from here until the block is dropped, while used bytes count only
        // between map_graph and graph_unmap.
        graph_usage_[device].reserved.add(m.data_bytes());
        publish();
        *ptr = reinterpret_cast<void*>(m.start);
        return cudaSuccess;
    }

    cudaError_t map_graph(void* ptr, const void* site)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = graph_.find(address_of(ptr));
        if (it == graph_.end() || it->second.live || it->second.released) return cudaErrorInvalidValue;
        graph_block& g = it->second;
        // The same mapping is reused at its full original size, so the address given out by
        // reserve_graph holds for every run.
        const cudaError_t e = qorcurt::internal::reuse_mapping(g.mapping, g.mapping.bytes, site);
        if (e != cudaSuccess) return e;
        g.live = true;
        graph_usage_[g.mapping.device].used.add(g.mapping.data_bytes());
        return cudaSuccess;
    }

    cudaError_t unmap_graph(void* ptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return graph_unmap(ptr);
    }

    void release_graph(void* ptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = graph_.find(address_of(ptr));
        if (it == graph_.end()) return;
        // A live block is only marked. graph_unmap drops it once its free runs, so work still
        // using it does not lose the memory.
        if (it->second.live) {
            it->second.released = true;
            return;
        }
        drop_graph(it);
    }

    bool graph_block_at(const void* ptr)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ptr != nullptr && graph_.count(address_of(ptr)) != 0;
    }

    bool in_graph(const void* ptr, std::size_t bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::uintptr_t a = address_of(ptr);
        // upper_bound finds the first block that starts after the address, so the one before it is
        // the only candidate. When it is the first entry, or the map is empty, no block starts at
        // or below the address.
        auto it = graph_.upper_bound(a);
        if (ptr == nullptr || it == graph_.begin()) return false;
        --it;
        const pool_mapping& m = it->second.mapping;
        // Compares by subtraction, so a huge size cannot wrap around; bytes <= m.bytes has to come
        // first for the same reason. In a block of 100 bytes, 10 bytes at offset 90 fit (90 <= 90)
        // and 11 do not (90 > 89).
        return a >= m.start && bytes <= m.bytes && a - m.start <= m.bytes - bytes;
    }

    qorcurt::internal::graph_memory_usage graph_memory(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A device without graph blocks gets a fresh entry here, so its counts read as zero.
        const graph_usage& u = graph_usage_[device];
        return {u.used.current, u.used.high, u.reserved.current, u.reserved.high};
    }

    void reset_graph_high(int device, bool used)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        byte_count& c = used ? graph_usage_[device].used : graph_usage_[device].reserved;
        c.high = c.current;
    }

    // The number of held mappings over all pools. It changes under mutex_ wherever a held list
    // does, but is atomic so that trim_pools can read it without the lock.
    std::atomic<std::size_t> held_count{0};

private:
    struct graph_usage {
        byte_count used;
        byte_count reserved;
    };

    memory_pools() = default;

    static cudaMemPool_t handle(std::uintptr_t h) { return reinterpret_cast<cudaMemPool_t>(h); }

    // A pool the caller may name: not destroyed.
    pool_state* find(cudaMemPool_t pool)
    {
        // Destroyed pools count as absent for callers even while their entry waits for the last
        // free.
        const auto it = pools_.find(address_of(pool));
        return it == pools_.end() || it->second.destroyed ? nullptr : &it->second;
    }

    std::uintptr_t add_pool(int device, bool is_default, std::size_t max_bytes)
    {
        // Handles only go up and are not given out again, so an old handle of a destroyed pool
        // cannot come to name a newer one.
        const std::uintptr_t h = next_;
        next_ += pool_handle_step;
        pools_.emplace(h, pool_state(device, is_default, max_bytes));
        return h;
    }

    std::uintptr_t default_of(int device)
    {
        // The default pool is made when first asked for, without a size limit. This may insert
        // into pools_, so even the plain queries need the lock.
        const auto it = default_.find(device);
        if (it != default_.end()) return it->second;
        const std::uintptr_t h = add_pool(device, true, 0);
        default_.emplace(device, h);
        return h;
    }

    std::uintptr_t current_of(int device)
    {
        const auto it = current_.find(device);
        return it != current_.end() ? it->second : default_of(device);
    }

    static void reset_default(pool_state& p)
    {
        // Puts settings, access, counts and watermarks back to their initial values under the same
        // handle. The held list must be empty by then, or its mappings would be lost and
        // held_count would stay too high.
        const int device = p.device;
        p = pool_state(device, true, 0);
    }

    static cudaError_t reset_high(byte_count& c, unsigned long long value)
    {
        if (value != 0) return cudaErrorInvalidValue;
        c.high = c.current;
        return cudaSuccess;
    }

    // The oldest held mapping of p that fits and may serve stream, made live
    // as the allocation; m.base stays 0 when there is none.
    cudaError_t take_held(pool_state& p, std::size_t data_bytes, std::uintptr_t stream, std::size_t bytes,
                          const void* site, pool_mapping& m)
    {
        // A block freed on the asking stream is eligible whatever the flags say. One freed on
        // another stream needs either flag to be on; with both at 0 it is passed over.
        const bool any_stream = p.opportunistic != 0 || p.internal_dependencies != 0;
        for (auto it = p.held.begin(); it != p.held.end(); ++it) {
            if (!fits(it->mapping, data_bytes) || (it->stream != stream && !any_stream)) continue;
            // Works on a copy, so that a failed reuse leaves the held entry as it was. That error
            // goes back to the caller instead of the search moving on to another mapping.
            pool_mapping reused = it->mapping;
            const cudaError_t e = qorcurt::internal::reuse_mapping(reused, bytes, site);
            if (e != cudaSuccess) return e;
            // The erase invalidates the iterator, so the loop has to be left right after it.
            // reserved stays the same, because the mapping remains the pool's.
            p.held.erase(it);
            --held_count;
            m = reused;
            return cudaSuccess;
        }
        return cudaSuccess;
    }

    // Lets held mappings go until a new one of data_bytes stays within the
    // pool's maximum; false when it cannot.
    bool make_room(pool_state& p, std::size_t data_bytes)
    {
        // Take a maximum of 8 pages with 5 live and two held pages of 1 each. A request for 3
        // releases both held pages and fits exactly (5 + 3 = 8). A request for 4 releases them too
        // and still fails.
        if (p.max_bytes == 0) return true;
        while (p.reserved.current + data_bytes > p.max_bytes && !p.held.empty()) let_go_oldest(p);
        return p.reserved.current + data_bytes <= p.max_bytes;
    }

    void let_go_oldest(pool_state& p)
    {
        // Copied before pop_front destroys the entry, since its size and the mapping itself are
        // needed afterwards.
        const pool_mapping m = p.held.front().mapping;
        p.held.pop_front();
        --held_count;
        p.reserved.current -= m.data_bytes();
        qorcurt::internal::release_mapping(m);
    }

    void trim(pool_state& p, unsigned long long keep)
    {
        while (p.reserved.current > keep && !p.held.empty()) let_go_oldest(p);
    }

    static cudaError_t already_freed(void* ptr)
    {
        static_cast<void>(
            std::fprintf(stderr, "qorcurt: cudaFreeAsync(%p) refused: its free is already on a stream\n", ptr));
        return cudaErrorInvalidValue;
    }

    cudaError_t graph_unmap(void* ptr)
    {
        const auto it = graph_.find(address_of(ptr));
        // A block that is not live is refused, which is how a second free of it within one run is
        // caught. The caller holds mutex_.
        if (it == graph_.end() || !it->second.live) return cudaErrorInvalidValue;
        graph_block& g = it->second;
        if (!qorcurt::internal::hold_mapping(g.mapping)) return cudaErrorInvalidValue;
        g.live = false;
        graph_usage_[g.mapping.device].used.current -= g.mapping.data_bytes();
        // The free that was waited for after release_graph: the block goes now, and neither g nor
        // the iterator may be used afterwards.
        if (g.released) drop_graph(it);
        return cudaSuccess;
    }

    // Expects a block that is not live, so only the reserved bytes are taken off; graph_unmap has
    // already reduced the used ones.
    void drop_graph(std::map<std::uintptr_t, graph_block>::iterator it)
    {
        const pool_mapping m = it->second.mapping;
        graph_usage_[m.device].reserved.current -= m.data_bytes();
        qorcurt::internal::release_mapping(m);
        graph_.erase(it);
        publish();
    }

    // Must follow each change in the size of live_ or graph_, so that pool_blocks matches them.
    // Held mappings are not counted, as no valid pointer leads to them.
    void publish() { qorcurt::internal::pool_blocks.store(live_.size() + graph_.size(), std::memory_order_release); }

    std::mutex mutex_;
    std::map<std::uintptr_t, pool_state> pools_;  // by handle; destroyed ones until their last free
    std::map<int, std::uintptr_t> default_;
    std::map<int, std::uintptr_t> current_;      // only those set to another pool than the default
    std::map<std::uintptr_t, live_block> live_;  // by start
    std::map<std::uintptr_t, graph_block> graph_;
    std::map<std::uintptr_t, int> plain_pending_;  // cudaMalloc memory whose stream-ordered free waits, by device
    std::map<int, graph_usage> graph_usage_;
    std::uintptr_t next_ = first_pool_handle;
};

using qorcurt::internal::current_sticky_error;

using qorcurt::internal::valid_device;

cudaError_t allocate_async(void** ptr, std::size_t bytes, cudaMemPool_t pool, cudaStream_t stream, const void* site)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    int device = 0;
    // The stream's device only selects the current pool when none is named. With a named pool, the
    // memory is made on that pool's own device.
    if (!qorcurt::internal::stream_device(stream, device)) return fail(cudaErrorInvalidResourceHandle);
    // Captured, the allocation is an alloc node: made at each launch.
    if (qorcurt::internal::capturing(stream))
        return recorded(qorcurt::internal::capture_alloc(stream, device, bytes, ptr));
    return recorded(memory_pools::get().allocate(ptr, bytes, pool, device, stream, site));
}

// cudaFreeAsync of memory cudaMalloc gave: freed when the stream reaches it;
// a second free before then is refused.
cudaError_t free_plain_async(void* ptr, cudaStream_t stream)
{
    qorcurt::internal::allocation_info info{};
    // Only the exact start of a device allocation is accepted. begin_plain_free stands last
    // because it leaves a mark: an address refused by the earlier tests must not be recorded as
    // waiting.
    if (!qorcurt::internal::find_allocation(ptr, info) || info.base != ptr ||
        info.kind != qorcurt::internal::memory_kind::device || !memory_pools::get().begin_plain_free(ptr, info.device))
        return fail(cudaErrorInvalidValue);
    return recorded(qorcurt::detail::enqueue(stream, [ptr] {
        // The mark goes before the memory does. Once the allocation is released, its address may
        // be given out again, and a leftover mark would refuse the free of the new allocation.
        memory_pools::get().finish_plain_free(ptr);
        return recorded(qorcurt::internal::release_allocation(ptr));
    }));
}

}  // namespace

cudaError_t cudaMallocAsync(void** ptr, std::size_t bytes, cudaStream_t stream)
{
    // The return address must be taken in this function to be the place in the caller's code;
    // taken in allocate_async it could point back here. cudaMallocFromPoolAsync does the same.
    return allocate_async(ptr, bytes, nullptr, stream, __builtin_return_address(0));
}

cudaError_t cudaMallocFromPoolAsync(void** ptr, std::size_t bytes, cudaMemPool_t pool, cudaStream_t stream)
{
    // Refused here because allocate reads a null pool as the device's current one.
    if (pool == nullptr) return fail(cudaErrorInvalidValue);
    return allocate_async(ptr, bytes, pool, stream, __builtin_return_address(0));
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    if (ptr == nullptr) return cudaSuccess;
    // Captured, the free of a graph allocation is a free node; of other
    // memory it cannot be replayed.
    if (qorcurt::internal::capturing(stream)) {
        cudaError_t captured = cudaSuccess;
        // False means that the memory is not a graph allocation; the call is then refused as one
        // that cannot be captured.
        if (qorcurt::internal::capture_free(stream, ptr, captured)) return recorded(captured);
        return fail(qorcurt::internal::refuse_if_capturing(stream));
    }
    int device = 0;
    // The stream is checked before begin_free, so a bad handle does not leave the allocation
    // marked as having a free pending.
    if (!qorcurt::internal::stream_device(stream, device)) return fail(cudaErrorInvalidResourceHandle);
    cudaError_t checked = cudaSuccess;
    if (!memory_pools::get().begin_free(ptr, checked)) return free_plain_async(ptr, stream);
    if (checked != cudaSuccess) return fail(checked);
    // Both values are captured by copy, because the work may run after this call has returned. The
    // stream goes along so that the held block records where it was freed.
    return recorded(qorcurt::detail::enqueue(
        stream, [ptr, stream] { return recorded(memory_pools::get().finish_free(ptr, stream)); }));
}

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* pool, int device)
{
    if (pool == nullptr) return fail(cudaErrorInvalidValue);
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    return recorded(memory_pools::get().default_pool(device, pool));
}

cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* pool, int device)
{
    if (pool == nullptr) return fail(cudaErrorInvalidValue);
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    return recorded(memory_pools::get().current_pool(device, pool));
}

cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t pool)
{
    if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
    return recorded(memory_pools::get().set_current(device, pool));
}

cudaError_t cudaMemPoolCreate(cudaMemPool_t* pool, const cudaMemPoolProps* props)
{
    if (pool == nullptr || props == nullptr || props->allocType != cudaMemAllocationTypePinned)
        return fail(cudaErrorInvalidValue);
    if (props->location.type != cudaMemLocationTypeDevice) {
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt: cudaMemPoolCreate refused: the CPU runtime's pools hold "
                                       "device memory only\n"));
        return fail(cudaErrorNotSupported);
    }
    if (!valid_device(props->location.id)) return fail(cudaErrorInvalidDevice);
    // No memory can be exported, so no handle type is offered.
    if (props->handleTypes != cudaMemHandleTypeNone) return fail(cudaErrorNotSupported);
    return recorded(memory_pools::get().create(pool, props->location.id, props->maxSize));
}

// A null handle needs no test of its own: it matches no pool, so destroy answers
// cudaErrorInvalidValue.
cudaError_t cudaMemPoolDestroy(cudaMemPool_t pool) { return recorded(memory_pools::get().destroy(pool)); }

cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attribute, void* value)
{
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    return recorded(memory_pools::get().set_attribute(pool, attribute, value));
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t pool, cudaMemPoolAttr attribute, void* value)
{
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    return recorded(memory_pools::get().get_attribute(pool, attribute, value));
}

cudaError_t cudaMemPoolSetAccess(cudaMemPool_t pool, const cudaMemAccessDesc* descriptors, std::size_t count)
{
    // A null array is accepted with a count of 0; set_access then still checks the pool and
    // changes nothing.
    if (descriptors == nullptr && count != 0) return fail(cudaErrorInvalidValue);
    return recorded(memory_pools::get().set_access(pool, descriptors, count));
}

cudaError_t cudaMemPoolGetAccess(cudaMemAccessFlags* flags, cudaMemPool_t pool, cudaMemLocation* location)
{
    if (flags == nullptr || location == nullptr) return fail(cudaErrorInvalidValue);
    return recorded(memory_pools::get().get_access(flags, pool, *location));
}

cudaError_t cudaMemPoolTrimTo(cudaMemPool_t pool, std::size_t min_bytes_to_keep)
{
    return recorded(memory_pools::get().trim_to(pool, min_bytes_to_keep));
}

namespace qorcurt::internal {

// A copy of the number of live pool allocations and graph blocks that can be read without taking
// the mutex.
std::atomic<std::size_t> pool_blocks{0};

bool free_to_pool(void* ptr, cudaError_t& result) { return memory_pools::get().free_now(ptr, result); }

void trim_pools()
{
    memory_pools& pools = memory_pools::get();
    // With nothing held, the lock and the walk over the pools are skipped.
    if (pools.held_count.load(std::memory_order_acquire) != 0) pools.trim_all();
}

void forget_pools(int device) { memory_pools::get().forget(device); }

cudaError_t reserve_graph_block(std::size_t bytes, int device, void** ptr)
{
    return memory_pools::get().reserve_graph(bytes, device, ptr);
}
// Passes on the address it was called from as the site for this run's use of the block.
cudaError_t map_graph_block(void* ptr) { return memory_pools::get().map_graph(ptr, __builtin_return_address(0)); }
cudaError_t unmap_graph_block(void* ptr) { return memory_pools::get().unmap_graph(ptr); }
void release_graph_block(void* ptr) { memory_pools::get().release_graph(ptr); }
bool is_graph_block(const void* ptr) { return memory_pools::get().graph_block_at(ptr); }
bool in_graph_block(const void* ptr, std::size_t bytes) { return memory_pools::get().in_graph(ptr, bytes); }
graph_memory_usage graph_memory(int device) { return memory_pools::get().graph_memory(device); }
void reset_graph_memory_high(int device, bool used) { memory_pools::get().reset_graph_high(device, used); }

}  // namespace qorcurt::internal
