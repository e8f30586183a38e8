// Texture and surface objects as the runtime keeps them: the handle tables
// (looked up without a lock by kernels' fetches), what each object samples or
// accesses, and the sampling of textures (texture_filtering.cpp).
#pragma once

#include "internal.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qorcurt::internal {

// The runtime reports textureAlignment 512.
constexpr std::uintptr_t texture_alignment = 512;
// The widest texture over linear memory a GPU allows: 2^27 elements.
constexpr std::size_t max_linear_width = std::size_t{1} << 27;

// How a resource's elements decode: 1, 2 or 4 channels of 1, 2 or 4 bytes.
struct texel_format {
    enum class kind : unsigned char { signed_int, unsigned_int, floating };
    kind what;
    int channels;
    int channel_bytes;
    // One of the kinds that always read as normalized floats.
    bool normalized;
    std::size_t element_bytes() const { return static_cast<std::size_t>(channels) * channel_bytes; }
};

// cudaSuccess and the format of desc, or cudaErrorInvalidChannelDescriptor
// (cudaErrorNotSupported for the block-compressed and video kinds).
cudaError_t format_of(const cudaChannelFormatDesc& desc, texel_format& format);

// One level of a resource: width x height elements in each of slices slices
// (a 3D array's depth, or its layers or cubemap faces).
struct texture_level {
    const std::byte* data;
    std::size_t width, height, slices;
    std::size_t row_pitch, slice_pitch;
};

// log2(65536) + 1: the levels of the largest mipmapped array.
constexpr int max_texture_levels = 17;

enum class resource_shape : unsigned char { linear, plain, layered, cubemap, cubemap_layered };

struct texture_object {
    cudaResourceDesc resource;
    cudaTextureDesc description;
    cudaResourceViewDesc view;
    bool has_view;
    texel_format format;
    // Floats (filtered, normalized or floating-point channels) or integers.
    bool returns_float;
    bool srgb;
    bool gather;
    resource_shape shape;
    int dims;  // of one layer or face: 1, 2 or 3
    int level_count;
    std::array<texture_level, max_texture_levels> levels;
};

struct surface_object {
    cudaResourceDesc resource;
    std::size_t element_bytes;
    texture_level level;
};

// Handles name a slot and its generation, so that a destroyed object's handle
// is never valid again while its slot serves new objects. Creation and
// destruction lock; find does not: kernels call it for every fetch.
template <typename T>
class handle_table {
public:
    // The handle of object, or 0 when every slot is taken.
    unsigned long long add(const T& object)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t index = 0;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (used_ == chunk_count * chunk_slots) return 0;
            index = used_++;
            auto& chunk = chunks_[index / chunk_slots];
            if (chunk.load(std::memory_order_relaxed) == nullptr)
                chunk.store(new slot[chunk_slots],
                            std::memory_order_release);  // NOLINT(cppcoreguidelines-owning-memory)
        }
        slot& s = at(index);
        s.generation += 1;
        s.object = object;
        const unsigned long long handle = (s.generation << index_bits) | (index + 1);
        s.handle.store(handle, std::memory_order_release);
        return handle;
    }

    const T* find(unsigned long long handle) const
    {
        const unsigned long long index = (handle & index_mask) - 1;
        if ((handle & index_mask) == 0 || index >= chunk_count * chunk_slots) return nullptr;
        const slot* chunk = chunks_[index / chunk_slots].load(std::memory_order_acquire);
        if (chunk == nullptr) return nullptr;
        const slot& s = chunk[index % chunk_slots];
        return s.handle.load(std::memory_order_acquire) == handle ? &s.object : nullptr;
    }

    bool remove(unsigned long long handle)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (find(handle) == nullptr) return false;
        const std::size_t index = (handle & index_mask) - 1;
        at(index).handle.store(0, std::memory_order_release);
        free_.push_back(index);
        return true;
    }

    ~handle_table()
    {
        for (auto& chunk : chunks_) delete[] chunk.load();  // NOLINT(cppcoreguidelines-owning-memory)
    }

    handle_table() = default;
    handle_table(const handle_table&) = delete;
    handle_table& operator=(const handle_table&) = delete;

private:
    struct slot {
        std::atomic<unsigned long long> handle{0};
        unsigned long long generation = 0;
        T object{};
    };
    static constexpr unsigned index_bits = 20;
    static constexpr unsigned long long index_mask = (1ULL << index_bits) - 1;
    static constexpr std::size_t chunk_slots = 256;
    // (2^20 - 1) live objects at most.
    static constexpr std::size_t chunk_count = index_mask / chunk_slots;

    slot& at(std::size_t index) { return chunks_[index / chunk_slots].load()[index % chunk_slots]; }

    std::mutex mutex_;
    std::array<std::atomic<slot*>, chunk_count> chunks_{};
    std::size_t used_ = 0;
    std::vector<std::size_t> free_;
};

handle_table<texture_object>& texture_objects();
handle_table<surface_object>& surface_objects();

// The memory of a linear or pitched resource must be one live device or
// managed allocation: cudaErrorInvalidValue otherwise, with a line on
// stderr when it was freed.
cudaError_t check_resource_memory(const char* call, const void* p, std::size_t bytes);

// The levels of an array or mipmapped array resource, with its format and
// shape; cudaErrorInvalidValue when the handle is no live array.
struct array_resource {
    texel_format format;
    resource_shape shape;
    int dims;
    unsigned flags;
    int level_count;
    std::array<texture_level, max_texture_levels> levels;
};
cudaError_t array_resource_of(const cudaResourceDesc& resource, array_resource& out);

// cudaCreateTextureObject's checks and creation; a linear or pitched
// resource's first front bytes lie before the memory checked (a texture
// reference bound at an address the texture alignment rounded down).
cudaError_t create_texture(cudaTextureObject_t* texture, const cudaResourceDesc* resource,
                           const cudaTextureDesc* description, const cudaResourceViewDesc* view, std::size_t front);
// t sampled as description says, checked as creation checks it.
cudaError_t redescribe(texture_object& t, const cudaTextureDesc& description);

// Samples texture t for a request of the device-side functions; a request
// that does not fit the texture stops the block with a line.
qorcurt::detail::texel sample_texture(const texture_object& t, const qorcurt::detail::texture_request& request);
// Element index of a texture over linear memory, converted as its read mode
// says; zero outside it.
qorcurt::detail::texel fetch_linear(const texture_object& t, int index);

}  // namespace qorcurt::internal
