// CUDA arrays and mipmapped arrays: their channel formats, the size rules of
// each shape, and the table of live handles. The elements are one allocation
// of memory_kind::array each, so the checker's guards, the capacity and the
// exit report cover them; handles are addresses in a reserved range no
// mapping ever takes, numbered once and never reused.
#include "arrays.hpp"
#include "qorcurt/checks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace {

using qorcurt::internal::cuda_array;
using qorcurt::internal::cuda_mipmapped_array;
using qorcurt::internal::fail;
using qorcurt::internal::recorded;

// The limits of a simulated device's arrays, those of the current GPUs:
// texture sizes, and smaller ones for surfaces and gather.
constexpr std::size_t max_1d = 131072, max_2d_width = 131072, max_2d_height = 65536, max_3d = 16384;
// The cubemap limit counts faces, not cubes: 2046 is 341 cubes of 6.
constexpr std::size_t max_layered_width = 32768, max_layers = 2048, max_cubemap = 32768, max_cubemap_layers = 2046;
constexpr std::size_t max_surface_1d = 32768, max_gather_2d = 32768;

// Bytes of one element of desc, or 0 when arrays cannot hold it.
std::size_t plain_element_bytes(const cudaChannelFormatDesc& d)
{
    // The channels in use must come first, be one, two or four in number, and have the same width;
    // the loops below check this in that order.
    const int bits[] = {d.x, d.y, d.z, d.w};
    int channels = 0;
    while (channels < 4 && bits[channels] != 0) ++channels;
    // Refuses gaps: {8, 0, 8, 0} stops counting at one channel, then meets the 8 in z.
    for (int i = channels; i < 4; ++i)
        if (bits[i] != 0) return 0;
    if (channels == 0 || channels == 3) return 0;
    for (int i = 1; i < channels; ++i)
        if (bits[i] != d.x) return 0;
    const bool width_ok =
        d.f == cudaChannelFormatKindFloat ? d.x == 16 || d.x == 32 : d.x == 8 || d.x == 16 || d.x == 32;
    // Two 16-bit channels give 2 * 16 / 8 = 4 bytes.
    return width_ok ? static_cast<std::size_t>(channels * d.x / 8) : 0;
}

// The normalized kinds name their channels and widths; desc must agree.
std::size_t normalized_element_bytes(const cudaChannelFormatDesc& d)
{
    // The caller has checked that the kind is in range. The arithmetic relies on the enumerators'
    // order: 8-bit then 16-bit, each with 1, 2 and 4 channels, first unsigned and then signed.
    const int k = d.f - cudaChannelFormatKindUnsignedNormalized8X1;  // 0 to 11
    const int bits = k % 6 < 3 ? 8 : 16;
    // k 4 gives 16 bits and 4 % 3 + 1 = 2 channels, so desc must read {16, 16, 0, 0}, and an
    // element takes 4 bytes.
    const int channels = k % 3 == 2 ? 4 : k % 3 + 1;
    const int expect[] = {bits, channels > 1 ? bits : 0, channels > 2 ? bits : 0, channels > 2 ? bits : 0};
    if (d.x != expect[0] || d.y != expect[1] || d.z != expect[2] || d.w != expect[3]) return 0;
    return static_cast<std::size_t>(channels * bits / 8);
}

// Bytes of one element, 0 for an invalid format; supported is false for
// formats arrays may hold on a GPU but this runtime does not lay out.
std::size_t element_bytes(const cudaChannelFormatDesc& d, bool& supported)
{
    // Set before the switch, so that an early return of 0 means a malformed format and not an
    // unsupported one.
    supported = true;
    switch (d.f) {
    case cudaChannelFormatKindSigned:
    case cudaChannelFormatKindUnsigned:
    case cudaChannelFormatKindFloat: return plain_element_bytes(d);
    case cudaChannelFormatKindUnsignedNormalized1010102: return d.x == 10 && d.y == 10 && d.z == 10 && d.w == 2 ? 4 : 0;
    default: break;
    }
    if (d.f >= cudaChannelFormatKindUnsignedNormalized8X1 && d.f <= cudaChannelFormatKindSignedNormalized16X4)
        return normalized_element_bytes(d);
    // Kinds outside this list that reach here keep supported true, and so end as invalid values.
    supported = !(d.f == cudaChannelFormatKindNV12 || (d.f >= cudaChannelFormatKindUnsignedBlockCompressed1 &&
                                                       d.f <= cudaChannelFormatKindUnsignedBlockCompressed7SRGB));
    return 0;
}

constexpr unsigned known_array_flags =
    cudaArrayLayered | cudaArraySurfaceLoadStore | cudaArrayCubemap | cudaArrayTextureGather;

bool within(std::size_t n, std::size_t low, std::size_t high) { return n >= low && n <= high; }

// The documented shapes: which extents each combination of flags allows.
bool valid_shape(const cudaExtent& e, unsigned flags)
{
    // An unknown bit is refused, not ignored.
    if ((flags & ~known_array_flags) != 0) return false;
    const bool layered = (flags & cudaArrayLayered) != 0;
    const bool cubemap = (flags & cudaArrayCubemap) != 0;
    const bool surface = (flags & cudaArraySurfaceLoadStore) != 0;
    // Gather arrays are strictly 2D, so this returns before the wider limits below can apply.
    if ((flags & cudaArrayTextureGather) != 0)
        return !layered && !cubemap && e.depth == 0 && within(e.width, 1, max_gather_2d) &&
               within(e.height, 1, max_gather_2d);
    // Before the layered case, because a layered cubemap sets both flags and must follow the rules
    // for faces.
    if (cubemap) {
        const std::size_t faces = layered ? max_cubemap_layers : 6;
        // Without layers the range is 6 to 6, exactly one cube. With them, depth 12 is two cubes
        // and 13 is refused.
        return e.width == e.height && within(e.width, 1, max_cubemap) && within(e.depth, 6, faces) && e.depth % 6 == 0;
    }
    // Depth is the number of layers here, and height 0 means layers of 1D arrays.
    if (layered)
        return within(e.width, 1, max_layered_width) && within(e.depth, 1, max_layers) &&
               (e.height == 0 || within(e.height, 1, max_layered_width));
    // No height means 1D, so a depth without a height is refused.
    if (e.height == 0) return e.depth == 0 && within(e.width, 1, surface ? max_surface_1d : max_1d);
    if (e.depth == 0) return within(e.width, 1, max_2d_width) && within(e.height, 1, max_2d_height);
    return within(e.width, 1, max_3d) && within(e.height, 1, max_3d) && within(e.depth, 1, max_3d);
}

// The reserved range handles come from: inaccessible, so that a kernel
// given a handle for a pointer faults wherever it reads.
class handle_range {
public:
    handle_range()
    {
        // PROT_NONE with MAP_NORESERVE claims addresses, not memory. The mapping is not undone, so
        // the system places no other mapping there by itself.
        void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // A base of 0 records the failure: next then returns 0 on each call, and creating an array
        // ends in cudaErrorMemoryAllocation.
        base_ = p == MAP_FAILED ? 0 : reinterpret_cast<std::uintptr_t>(p);
    }
    // 0 when the range is used up or could not be reserved.
    std::uintptr_t next()
    {
        // step divides bytes evenly, so used_ meets the end exactly and equality is enough: 2^28 /
        // 16 = 16777216 handles.
        if (base_ == 0 || used_ == bytes) return 0;
        used_ += step;
        // used_ has already moved on, so the step is taken off again: the first handle is base_,
        // the third base_ + 32.
        return base_ + used_ - step;
    }
    // used_ only grows, so a handle still counts as issued after its array is freed; refuse relies
    // on this to tell the two cases apart.
    bool issued(std::uintptr_t h) const { return base_ != 0 && h >= base_ && h < base_ + used_; }

private:
    static constexpr std::size_t bytes = std::size_t{1} << 28, step = 16;
    std::uintptr_t base_ = 0;
    std::size_t used_ = 0;
};

struct array_entry {
    // On the heap, so the descriptor keeps its address while the map changes; find's callers and
    // the levels of mipmapped arrays hold raw pointers to it.
    std::unique_ptr<cuda_array> array;
    bool level;  // of a mipmapped array, which frees it
};

// One mutex guards both maps and the handle range. The public methods take it and the private ones
// expect it held. It is not recursive and stays held while storage is allocated or released, so
// those calls must not come back into the table.
class array_table {
public:
    static array_table& get()
    {
        // Deliberately not deleted, so the table can still be used while static objects are being
        // destroyed at exit.
        static auto* instance = new array_table;
        return *instance;
    }

    cudaError_t allocate(cudaArray_t* out, const cudaChannelFormatDesc& desc, std::size_t bytes_per_element,
                         const cudaExtent& e, unsigned flags, const void* site)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<cuda_array> a;
        // On failure nothing has been entered in the table, and *out is unchanged.
        if (const cudaError_t r = make(a, desc, bytes_per_element, e, flags, site); r != cudaSuccess) return r;
        const std::uintptr_t h = add(std::move(a), false);
        if (h == 0) return cudaErrorMemoryAllocation;
        *out = reinterpret_cast<cudaArray_t>(h);
        return cudaSuccess;
    }

    cudaError_t allocate_mipmapped(cudaMipmappedArray_t* out, const cudaChannelFormatDesc& desc,
                                   std::size_t bytes_per_element, const cudaExtent& e, unsigned levels, unsigned flags,
                                   const void* site)
    {
        // Held over the whole chain, so other threads see the mipmapped array complete or not at
        // all.
        const std::lock_guard<std::mutex> lock(mutex_);
        auto m = std::make_unique<cuda_mipmapped_array>();
        *m = cuda_mipmapped_array{desc, e, flags, {}, qorcurt::internal::current_device()};
        std::vector<std::uintptr_t> handles;
        for (unsigned level = 0; level < levels; ++level) {
            std::unique_ptr<cuda_array> a;
            // Each level is an array of its own, with its own storage and handle, so the copies
            // can treat it like any other.
            cudaError_t r = make(a, desc, bytes_per_element, level_extent(e, flags, level), flags, site);
            // Taken before the move below; the object itself stays put, and arrays_ owns it from
            // then on.
            cuda_array* raw = a.get();
            // On an exhausted range add has already freed this level's storage, so the rollback
            // below covers just the levels before it.
            const std::uintptr_t h = r == cudaSuccess ? add(std::move(a), true) : 0;
            if (r == cudaSuccess && h == 0) r = cudaErrorMemoryAllocation;
            if (r != cudaSuccess) {
                for (const std::uintptr_t made : handles) erase(made);
                return r;
            }
            m->levels.push_back(raw);
            handles.push_back(h);
        }
        // Drawn from the same range as array handles, so one value cannot name both an array and a
        // mipmapped array.
        const std::uintptr_t h = range_.next();
        if (h == 0) {
            for (const std::uintptr_t made : handles) erase(made);
            return cudaErrorMemoryAllocation;
        }
        // handles and m->levels were filled together, so index i means level i in both.
        mipmapped_.emplace(h, std::make_pair(std::move(m), handles));
        *out = reinterpret_cast<cudaMipmappedArray_t>(h);
        return cudaSuccess;
    }

    cudaError_t release(cudaArray_t handle)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = arrays_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == arrays_.end()) return refuse("cudaFreeArray", handle);
        // Freeing one level would leave its mipmapped array with a dangling pointer.
        if (it->second.level) {
            static_cast<void>(std::fprintf(stderr,
                                           "qorcurt: cudaFreeArray(%p) refused: it is a level of a mipmapped array\n",
                                           static_cast<const void*>(handle)));
            return cudaErrorInvalidValue;
        }
        const cudaError_t r = qorcurt::internal::release_array_storage(it->second.array->data);
        // When the storage could not be released the entry stays, and the handle remains live.
        if (r == cudaSuccess) arrays_.erase(it);
        return r;
    }

    cudaError_t release(cudaMipmappedArray_t handle)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = mipmapped_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == mipmapped_.end()) return refuse("cudaFreeMipmappedArray", handle);
        // The levels go first, as the list of them is part of the entry erased next.
        for (const std::uintptr_t level : it->second.second) erase(level);
        mipmapped_.erase(it);
        return cudaSuccess;
    }

    // The result outlives the lock: it is valid until the array is freed or forgotten, which the
    // caller has to rule out. With a null call a miss is silent.
    const cuda_array* find(const void* handle, const char* call)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = arrays_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != arrays_.end()) return it->second.array.get();
        if (call != nullptr) static_cast<void>(refuse(call, handle));
        return nullptr;
    }

    const cuda_mipmapped_array* find_mipmapped(const void* handle, const char* call, cudaArray_t* level_handle,
                                               unsigned level)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = mipmapped_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == mipmapped_.end()) {
            if (call != nullptr) static_cast<void>(refuse(call, handle));
            return nullptr;
        }
        // A level past the end leaves *level_handle alone while the array is still returned, so
        // the caller must start it at null to notice.
        if (level_handle != nullptr && level < it->second.second.size())
            *level_handle = reinterpret_cast<cudaArray_t>(it->second.second[level]);
        return it->second.first.get();
    }

    // Drops descriptors without calling release_array_storage. Levels sit in arrays_ under the
    // same device, so both maps have to be swept.
    void forget(int device)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = arrays_.begin(); it != arrays_.end();)
            it = it->second.array->device == device ? arrays_.erase(it) : std::next(it);
        for (auto it = mipmapped_.begin(); it != mipmapped_.end();)
            it = it->second.first->device == device ? mipmapped_.erase(it) : std::next(it);
    }

private:
    // Level l of a mipmapped array: each used dimension halved l times, at
    // least 1; layers and cubemap faces stay.
    static cudaExtent level_extent(const cudaExtent& e, unsigned flags, unsigned level)
    {
        // 0 marks an unused dimension and must stay 0. A 100 x 30 array is 12 x 3 at level 3 and 1
        // x 1 at level 6, where 30 >> 6 would be 0.
        const auto shrink = [level](std::size_t n) { return n == 0 ? 0 : std::max<std::size_t>(1, n >> level); };
        const bool layers_in_depth = (flags & (cudaArrayLayered | cudaArrayCubemap)) != 0;
        return {shrink(e.width), shrink(e.height), layers_in_depth ? e.depth : shrink(e.depth)};
    }

    // Allocates the elements and describes them, but issues no handle; until add takes the result,
    // no entry refers to the storage.
    static cudaError_t make(std::unique_ptr<cuda_array>& out, const cudaChannelFormatDesc& desc,
                            std::size_t bytes_per_element, const cudaExtent& e, unsigned flags, const void* site)
    {
        const bool layered = (flags & (cudaArrayLayered | cudaArrayCubemap)) != 0;
        const std::size_t row = e.width * bytes_per_element;  // the limits keep these products small
        // Unused dimensions count as 1: ten layers of a 1D array of 64 4-byte elements have row
        // and slice 256 and total 2560. Rows are packed without padding, which the 1D copies need
        // in order to treat a slice as one run of bytes.
        const std::size_t slice = row * std::max<std::size_t>(e.height, 1);
        const std::size_t total = slice * std::max<std::size_t>(e.depth, 1);
        void* data = nullptr;
        const cudaError_t r = qorcurt::internal::allocate(&data, total, qorcurt::internal::memory_kind::array, site);
        if (r != cudaSuccess) return r;
        out = std::make_unique<cuda_array>(cuda_array{desc, bytes_per_element, e.width, e.height, e.depth,
                                                      layered ? e.depth : 1, flags, static_cast<std::byte*>(data), row,
                                                      slice, qorcurt::internal::current_device()});
        return cudaSuccess;
    }

    // The handle of a, or 0 (a's storage freed) when the range is used up.
    std::uintptr_t add(std::unique_ptr<cuda_array> a, bool level)
    {
        // Takes ownership in either case: a is entered in the table, or it is destroyed here along
        // with its storage.
        const std::uintptr_t h = range_.next();
        if (h == 0) {
            static_cast<void>(qorcurt::internal::release_array_storage(a->data));
            return 0;
        }
        arrays_.emplace(h, array_entry{std::move(a), level});
        return h;
    }

    // h must be live, as the lookup is not tested; callers pass handles they have just made or
    // that a mipmapped entry lists.
    void erase(std::uintptr_t h)
    {
        const auto it = arrays_.find(h);
        static_cast<void>(qorcurt::internal::release_array_storage(it->second.array->data));
        arrays_.erase(it);
    }

    cudaError_t refuse(const char* call, const void* handle) const
    {
        // Reached only after a lookup failed.
        const bool freed = range_.issued(reinterpret_cast<std::uintptr_t>(handle));
        static_cast<void>(std::fprintf(stderr, "qorcurt: %s refused: %p is %s\n", call, handle,
                                       freed ? "an array that was freed" : "no array handle"));
        return cudaErrorInvalidResourceHandle;
    }

    std::mutex mutex_;
    handle_range range_;
    std::map<std::uintptr_t, array_entry> arrays_;
    // The first part describes the array and points to its levels; the second holds their handles,
    // by which they are erased. The levels themselves belong to arrays_.
    std::map<std::uintptr_t, std::pair<std::unique_ptr<cuda_mipmapped_array>, std::vector<std::uintptr_t>>> mipmapped_;
};

// The element size of an array of desc, or the error to return.
cudaError_t checked_element_bytes(const cudaChannelFormatDesc* desc, std::size_t& bytes)
{
    // Keeps two failures apart: a format this runtime does not lay out gives cudaErrorNotSupported
    // and a message, a malformed one cudaErrorInvalidValue.
    if (desc == nullptr) return cudaErrorInvalidValue;
    bool supported = true;
    bytes = element_bytes(*desc, supported);
    if (!supported) {
        static_cast<void>(std::fprintf(stderr, "qorcurt: arrays of channel format kind %d are not supported\n",
                                       static_cast<int>(desc->f)));
        return cudaErrorNotSupported;
    }
    return bytes == 0 ? cudaErrorInvalidValue : cudaSuccess;
}

using qorcurt::internal::current_sticky_error;

// Arguments are checked in a fixed order, pointer, format, then shape, before the table is
// touched; *array is written only on success.
cudaError_t malloc_array(cudaArray_t* array, const cudaChannelFormatDesc* desc, const cudaExtent& extent,
                         unsigned flags, const void* site)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    if (array == nullptr) return fail(cudaErrorInvalidValue);
    std::size_t bytes = 0;
    if (const cudaError_t e = checked_element_bytes(desc, bytes); e != cudaSuccess) return fail(e);
    if (!valid_shape(extent, flags)) return fail(cudaErrorInvalidValue);
    return recorded(array_table::get().allocate(array, *desc, bytes, extent, flags, site));
}

// Levels down to 1 x 1 x 1: one more than the log2 of the largest extent.
unsigned full_levels(const cudaExtent& e, unsigned flags)
{
    const bool layers_in_depth = (flags & (cudaArrayLayered | cudaArrayCubemap)) != 0;
    // Layers and faces do not shrink, so they add no levels. A 100 x 30 array goes 100, 50, 25,
    // 12, 6, 3, 1: seven levels.
    std::size_t largest = std::max({e.width, e.height, layers_in_depth ? std::size_t{0} : e.depth});
    unsigned levels = 1;
    while (largest > 1) {
        largest >>= 1;
        ++levels;
    }
    return levels;
}

}  // namespace

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f)
{
    return cudaChannelFormatDesc{x, y, z, w, f};
}

cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, std::size_t width,
                            std::size_t height, unsigned int flags)
{
    // Of the 3D shapes, only 1D and 2D ones without layers.
    if ((flags & (cudaArrayLayered | cudaArrayCubemap)) != 0) return fail(cudaErrorInvalidValue);
    // Depth 0 keeps the shape to 1D, or 2D when height is not 0. The return address is taken here
    // so that it points into the program.
    return malloc_array(array, desc, cudaExtent{width, height, 0}, flags, __builtin_return_address(0));
}

cudaError_t cudaMalloc3DArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, cudaExtent extent,
                              unsigned int flags)
{
    return malloc_array(array, desc, extent, flags, __builtin_return_address(0));
}

// The number of levels is clamped to [1, the full chain], as documented.
cudaError_t cudaMallocMipmappedArray(cudaMipmappedArray_t* mipmapped_array, const cudaChannelFormatDesc* desc,
                                     cudaExtent extent, unsigned int levels, unsigned int flags)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    if (mipmapped_array == nullptr || (flags & cudaArrayTextureGather) != 0) return fail(cudaErrorInvalidValue);
    std::size_t bytes = 0;
    if (const cudaError_t e = checked_element_bytes(desc, bytes); e != cudaSuccess) return fail(e);
    if (!valid_shape(extent, flags)) return fail(cudaErrorInvalidValue);
    // Any count is accepted: for 100 x 30, 0 becomes 1 and 99 becomes 7. full_levels returns at
    // least 1, as clamp needs bounds in order.
    levels = std::clamp(levels, 1U, full_levels(extent, flags));
    return recorded(array_table::get().allocate_mipmapped(mipmapped_array, *desc, bytes, extent, levels, flags,
                                                          __builtin_return_address(0)));
}

cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t* level_array, cudaMipmappedArray_const_t mipmapped_array,
                                       unsigned int level)
{
    if (level_array == nullptr) return fail(cudaErrorInvalidValue);
    cudaArray_t found = nullptr;
    const cuda_mipmapped_array* m =
        array_table::get().find_mipmapped(mipmapped_array, "cudaGetMipmappedArrayLevel", &found, level);
    if (m == nullptr) return fail(cudaErrorInvalidResourceHandle);
    // The array is live but has no such level, hence a different error from the line above.
    if (found == nullptr) return fail(cudaErrorInvalidValue);
    *level_array = found;
    return cudaSuccess;
}

// As cudaFree does, freeing waits for the work that may still use the array.
cudaError_t cudaFreeArray(cudaArray_t array)
{
    // Comes before the null test, so freeing a null handle waits for pending work as well.
    qorcurt::internal::run_pending_work();
    if (array == nullptr) return cudaSuccess;
    const cudaError_t result = array_table::get().release(array);
    // Read after the pending work has run, since that work may have raised it. The array is
    // released regardless, but the sticky error is the one returned.
    const cudaError_t e = current_sticky_error();
    return recorded(e != cudaSuccess ? e : result);
}

cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmapped_array)
{
    qorcurt::internal::run_pending_work();
    if (mipmapped_array == nullptr) return cudaSuccess;
    // Frees all the levels as well, so handles from cudaGetMipmappedArrayLevel end with it.
    const cudaError_t result = array_table::get().release(mipmapped_array);
    const cudaError_t e = current_sticky_error();
    return recorded(e != cudaSuccess ? e : result);
}

cudaError_t cudaArrayGetInfo(cudaChannelFormatDesc* desc, cudaExtent* extent, unsigned int* flags, cudaArray_t array)
{
    const cuda_array* a = array_table::get().find(array, "cudaArrayGetInfo");
    if (a == nullptr) return fail(cudaErrorInvalidResourceHandle);
    // Each output is optional; a null one is skipped.
    if (desc != nullptr) *desc = a->desc;
    if (extent != nullptr) *extent = cudaExtent{a->width, a->height, a->depth};
    if (flags != nullptr) *flags = a->flags;
    return cudaSuccess;
}

cudaError_t cudaGetChannelDesc(cudaChannelFormatDesc* desc, cudaArray_const_t array)
{
    if (desc == nullptr) return fail(cudaErrorInvalidValue);
    const cuda_array* a = array_table::get().find(array, "cudaGetChannelDesc");
    if (a == nullptr) return fail(cudaErrorInvalidResourceHandle);
    *desc = a->desc;
    return cudaSuccess;
}

namespace qorcurt::internal {

// The silent lookup: a handle that is not live gives null and no message, unlike array_for_call.
const cuda_array* live_array(cudaArray_const_t handle) { return array_table::get().find(handle, nullptr); }

const cuda_mipmapped_array* live_mipmapped_array(cudaMipmappedArray_const_t handle)
{
    // Asks for no level, so the 0 is not used.
    return array_table::get().find_mipmapped(handle, nullptr, nullptr, 0);
}

const cuda_array* array_for_call(cudaArray_const_t handle, const char* call)
{
    return array_table::get().find(handle, call);
}

void forget_arrays(int device) { array_table::get().forget(device); }

}  // namespace qorcurt::internal
