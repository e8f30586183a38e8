// Texture objects: what a resource descriptor names and how it decodes, the
// checks a GPU's runtime makes when one is created, and the device-side
// entry points of the fetch functions.
#include "textures.hpp"

#include "arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace qorcurt::internal {

namespace {

// The runtime reports texturePitchAlignment 32.
constexpr std::size_t pitch_alignment = 32;

// Kinds run in a fixed order, so the offset n from the first one gives the whole format by
// arithmetic. Only format_of calls this, after its range check, so n is 0 to 11. For n = 10: not
// below 6, so signed; 10 % 6 = 4, so 2 bytes a channel; 10 % 3 = 1, so 2 channels.
cudaError_t normalized_format(cudaChannelFormatKind kind, texel_format& format)
{
    const int k = static_cast<int>(kind);
    // Three channel counts (1, 2, 4) for each of 8- and 16-bit, unsigned then
    // signed: kinds 5 to 16.
    const int n = k - cudaChannelFormatKindUnsignedNormalized8X1;
    static constexpr int counts[] = {1, 2, 4};
    format.what = n < 6 ? texel_format::kind::unsigned_int : texel_format::kind::signed_int;
    format.channel_bytes = (n % 6) < 3 ? 1 : 2;
    format.channels = counts[n % 3];
    format.normalized = true;
    return cudaSuccess;
}

// A channel count of 1, 2 or 4 and one width for all (x first, no gaps).
int channel_count(const cudaChannelFormatDesc& d, int& bits)
{
    const int widths[] = {d.x, d.y, d.z, d.w};
    int n = 0;
    while (n < 4 && widths[n] != 0) ++n;
    for (int i = n; i < 4; ++i)
        if (widths[i] != 0) return 0;
    for (int i = 1; i < n; ++i)
        if (widths[i] != widths[0]) return 0;
    bits = n > 0 ? widths[0] : 0;
    // Three equal channels are well formed but no texel has that layout, so they are refused like
    // a malformed descriptor. An all-zero descriptor also returns 0, with bits 0.
    return n == 3 ? 0 : n;
}

}  // namespace

// Normalized kinds carry their layout in the kind itself, so they are sorted out first and the
// widths x to w are not looked at. Signed, unsigned and float kinds take their layout from the
// widths. On success element_bytes() is never zero, which the callers' divisions rely on; on
// failure format may be partly filled.
cudaError_t format_of(const cudaChannelFormatDesc& desc, texel_format& format)
{
    format = texel_format{};
    if (desc.f >= cudaChannelFormatKindUnsignedNormalized8X1 && desc.f <= cudaChannelFormatKindSignedNormalized16X4)
        return normalized_format(desc.f, format);
    if (desc.f < cudaChannelFormatKindSigned || desc.f > cudaChannelFormatKindFloat) {
        // Separates kinds the enumeration defines but this runtime cannot decode, which are not
        // supported, from values outside the enumeration, which are invalid.
        const bool known =
            desc.f >= cudaChannelFormatKindNone && desc.f <= cudaChannelFormatKindUnsignedNormalized1010102;
        return known ? cudaErrorNotSupported : cudaErrorInvalidChannelDescriptor;
    }
    int bits = 0;
    format.channels = channel_count(desc, bits);
    if (format.channels == 0 || (bits != 8 && bits != 16 && bits != 32)) return cudaErrorInvalidChannelDescriptor;
    // Floating channels are 16 or 32 bits; only the integer kinds may have 8.
    if (desc.f == cudaChannelFormatKindFloat && bits == 8) return cudaErrorInvalidChannelDescriptor;
    format.channel_bytes = bits / 8;
    format.what = desc.f == cudaChannelFormatKindFloat    ? texel_format::kind::floating
                  : desc.f == cudaChannelFormatKindSigned ? texel_format::kind::signed_int
                                                          : texel_format::kind::unsigned_int;
    return cudaSuccess;
}

// The whole range must lie in one allocation, and of the device or managed kind: other memory is
// refused even when it is found. The line on stderr appears only when describe_host_fault has
// something to say about the address; the result is the same either way.
cudaError_t check_resource_memory(const char* call, const void* p, std::size_t bytes)
{
    allocation_info info{};
    if (p != nullptr && find_allocation(p, bytes, info) &&
        (info.kind == memory_kind::device || info.kind == memory_kind::managed))
        return cudaSuccess;
    const std::string where = describe_host_fault(reinterpret_cast<std::uintptr_t>(p));
    if (!where.empty())
        static_cast<void>(std::fprintf(stderr, "qorcurt: %s: %zu bytes at %p are not in one live allocation (%s)\n",
                                       call, bytes, p, where.c_str()));
    return cudaErrorInvalidValue;
}

namespace {

// Arrays record an unused height or depth as 0. Both become 1 here, so that each level has at
// least one row and one slice; dims_of must therefore look at the array itself and not at the
// level.
texture_level level_of(const cuda_array& a)
{
    return texture_level{
        a.data,      a.width,      std::max<std::size_t>(a.height, 1), std::max<std::size_t>(a.depth, 1),
        a.row_pitch, a.slice_pitch};
}

resource_shape shape_of(unsigned flags)
{
    const bool layered = (flags & cudaArrayLayered) != 0;
    if ((flags & cudaArrayCubemap) != 0) return layered ? resource_shape::cubemap_layered : resource_shape::cubemap;
    return layered ? resource_shape::layered : resource_shape::plain;
}

// Counts the dimensions of one layer or face. With layers or faces, depth holds their number and
// is no third dimension: height 64 and depth 4 is 2D when layered, but 3D without the flags. A
// height of 0 means 1D, layered or not.
int dims_of(const cuda_array& a)
{
    if (a.height == 0) return 1;
    if (a.depth == 0 || (a.flags & (cudaArrayLayered | cudaArrayCubemap)) != 0) return 2;
    return 3;
}

}  // namespace

// Reduces a plain array to a mipmapped array of one level, so that the rest has one case. Any
// resource type but cudaResourceTypeArray is read as a mipmapped array, so callers must have ruled
// out linear and pitched memory. Format, flags, shape and dims come from level 0 and hold for all
// levels.
cudaError_t array_resource_of(const cudaResourceDesc& resource, array_resource& out)
{
    out = array_resource{};
    std::vector<const cuda_array*> levels;
    if (resource.resType == cudaResourceTypeArray) {
        const cuda_array* a = live_array(resource.res.array.array);
        if (a == nullptr) return cudaErrorInvalidValue;
        levels.push_back(a);
    } else {
        const cuda_mipmapped_array* m = live_mipmapped_array(resource.res.mipmap.mipmap);
        if (m == nullptr || m->levels.empty()) return cudaErrorInvalidValue;
        levels.assign(m->levels.begin(), m->levels.end());
    }
    const cuda_array& base = *levels.front();
    const cudaError_t format = format_of(base.desc, out.format);
    if (format != cudaSuccess) return format;
    out.flags = base.flags;
    out.shape = shape_of(base.flags);
    out.dims = dims_of(base);
    // Capped at the size of the fixed levels array, which the loop below fills.
    out.level_count = static_cast<int>(std::min<std::size_t>(levels.size(), max_texture_levels));
    for (int i = 0; i < out.level_count; ++i) out.levels[i] = level_of(*levels[i]);
    return cudaSuccess;
}

namespace {

template <typename T>
bool in_enum(T value, int last)
{
    return static_cast<int>(value) >= 0 && static_cast<int>(value) <= last;
}

// Checks values alone, without regard to the resource; what depends on the format is left to
// apply_description. All address modes must be valid, also those of dimensions the texture does
// not have.
cudaError_t check_description(const cudaTextureDesc& d)
{
    for (const cudaTextureAddressMode m : d.addressMode)
        if (!in_enum(m, cudaAddressModeBorder)) return cudaErrorInvalidValue;
    if (!in_enum(d.filterMode, cudaFilterModeLinear) || !in_enum(d.mipmapFilterMode, cudaFilterModeLinear) ||
        !in_enum(d.readMode, cudaReadModeNormalizedFloat))
        return cudaErrorInvalidValue;
    // NaN compares false with everything, so a later clamp or range test on the level would not
    // catch it.
    if (std::isnan(d.mipmapLevelBias) || std::isnan(d.minMipmapLevelClamp) || std::isnan(d.maxMipmapLevelClamp))
        return cudaErrorInvalidValue;
    return cudaSuccess;
}

// An address passes when it is a multiple of 512 or when it is exactly the start of an allocation,
// whatever that start's alignment. The lookup runs only when the first test fails.
bool aligned_start(const void* p)
{
    allocation_info info{};
    return reinterpret_cast<std::uintptr_t>(p) % texture_alignment == 0 || (find_allocation(p, info) && info.base == p);
}

cudaError_t linear_resource(const cudaResourceDesc& r, std::size_t front, texture_object& t)
{
    const auto& l = r.res.linear;
    const cudaError_t format = format_of(l.desc, t.format);
    if (format != cudaSuccess) return format;
    // A trailing partial element is dropped: 18 bytes of 4-byte elements give a width of 4, and
    // the 16 bytes computed below are what is checked and kept. Fewer bytes than one element give
    // width 0, which is refused.
    const std::size_t width = l.sizeInBytes / t.format.element_bytes();
    if (l.devPtr == nullptr || !aligned_start(l.devPtr) || width == 0 || width > max_linear_width)
        return cudaErrorInvalidValue;
    const std::size_t bytes = width * t.format.element_bytes();
    // The check starts front bytes in and covers that much less, while the level keeps the full
    // range from devPtr. The min keeps the unsigned subtraction from wrapping when front exceeds
    // bytes.
    if (const cudaError_t memory = check_resource_memory(
            "cudaCreateTextureObject", static_cast<const std::byte*>(l.devPtr) + front, bytes - std::min(front, bytes));
        memory != cudaSuccess)
        return memory;
    t.shape = resource_shape::linear;
    t.dims = 1;
    t.level_count = 1;
    t.levels[0] = texture_level{static_cast<const std::byte*>(l.devPtr), width, 1, 1, bytes, bytes};
    return cudaSuccess;
}

cudaError_t pitch2d_resource(const cudaResourceDesc& r, std::size_t front, texture_object& t)
{
    const auto& p = r.res.pitch2D;
    const cudaError_t format = format_of(p.desc, t.format);
    if (format != cudaSuccess) return format;
    const std::size_t row = p.width * t.format.element_bytes();
    if (p.devPtr == nullptr || !aligned_start(p.devPtr) || p.width == 0 || p.height == 0 ||
        p.pitchInBytes % pitch_alignment != 0 || row > p.pitchInBytes)
        return cudaErrorInvalidValue;
    // The last row needs no padding after it. For 100 elements of 4 bytes, pitch 512 and height 3,
    // this is 512 * 2 + 400 = 1424 bytes, not 1536, so an allocation that ends with the last texel
    // is accepted.
    const std::size_t bytes = p.pitchInBytes * (p.height - 1) + row;
    if (const cudaError_t memory = check_resource_memory(
            "cudaCreateTextureObject", static_cast<const std::byte*>(p.devPtr) + front, bytes - std::min(front, bytes));
        memory != cudaSuccess)
        return memory;
    t.shape = resource_shape::plain;
    t.dims = 2;
    t.level_count = 1;
    t.levels[0] = texture_level{
        static_cast<const std::byte*>(p.devPtr), p.width, p.height, 1, p.pitchInBytes, p.pitchInBytes * p.height};
    return cudaSuccess;
}

// Memory needs no check here, since array_resource_of accepts only live arrays. This is the one
// path that can set gather, from the array's creation flag; linear and pitched textures keep it
// false.
cudaError_t array_texture(const cudaResourceDesc& r, texture_object& t)
{
    array_resource a{};
    const cudaError_t found = array_resource_of(r, a);
    if (found != cudaSuccess) return found;
    t.format = a.format;
    t.shape = a.shape;
    t.dims = a.dims;
    t.gather = (a.flags & cudaArrayTextureGather) != 0;
    t.level_count = a.level_count;
    t.levels = a.levels;
    return cudaSuccess;
}

bool is_layered(resource_shape s) { return s != resource_shape::plain && s != resource_shape::linear; }

// A view selects levels and layers; its sizes, when given, must be those of
// its first level.
cudaError_t apply_view(const cudaResourceViewDesc& v, texture_object& t)
{
    // Views apply to arrays only. A pitched resource has the plain shape, as an ordinary array
    // does, so it must be told apart by its resource type.
    if (t.shape == resource_shape::linear || t.resource.resType == cudaResourceTypePitch2D)
        return cudaErrorInvalidValue;
    if (v.format != cudaResViewFormatNone) {
        static_cast<void>(std::fprintf(
            stderr, "qorcurt: cudaCreateTextureObject: a view that reinterprets the format is not supported\n"));
        return cudaErrorNotSupported;
    }
    if (v.firstMipmapLevel > v.lastMipmapLevel || v.lastMipmapLevel >= static_cast<unsigned>(t.level_count) ||
        v.firstLayer > v.lastLayer)
        return cudaErrorInvalidValue;
    const texture_level& first = t.levels[v.firstMipmapLevel];
    // A 3D array's slices are depth, not layers, so an unlayered shape counts as one layer and
    // accepts only layer 0 as first and last.
    const std::size_t layers = is_layered(t.shape) ? first.slices : 1;
    if (v.lastLayer >= layers) return cudaErrorInvalidValue;
    const bool cube = t.shape == resource_shape::cubemap || t.shape == resource_shape::cubemap_layered;
    // A cubemap view must cover whole cubes: layers 6 to 11 pass, while 3 to 8 do not. The test of
    // lastLayer above also keeps the addition from overflowing.
    if (cube && (v.firstLayer % 6 != 0 || (v.lastLayer + 1) % 6 != 0)) return cudaErrorInvalidValue;
    // Levels store 1 for a missing height or depth, so dims decides whether the size counts. For a
    // 1D texture the expected height is 0, and a view that gives 1 is refused.
    const std::size_t height = t.dims >= 2 ? first.height : 0;
    const std::size_t depth = t.dims == 3 ? first.slices : 0;
    if ((v.width != 0 && v.width != first.width) || (v.height != 0 && v.height != height) ||
        (v.depth != 0 && v.depth != depth && !is_layered(t.shape)))
        return cudaErrorInvalidValue;
    const int count = static_cast<int>(v.lastMipmapLevel - v.firstMipmapLevel) + 1;
    // Moves the chosen levels to the front in place. The source index is never below the target,
    // so no level is overwritten before it is read. For layered shapes, data moves to the first
    // chosen layer: layers 6 to 11 skip 6 slice pitches and leave 6 slices, and fetches then count
    // layers from 0.
    for (int i = 0; i < count; ++i) {
        texture_level level = t.levels[v.firstMipmapLevel + i];
        if (is_layered(t.shape)) {
            level.data += v.firstLayer * level.slice_pitch;
            level.slices = v.lastLayer - v.firstLayer + 1;
        }
        t.levels[i] = level;
    }
    t.level_count = count;
    t.has_view = true;
    t.view = v;
    return cudaSuccess;
}

// What the description asks of the resource's format.
cudaError_t apply_description(texture_object& t)
{
    const cudaTextureDesc& d = t.description;
    const texel_format& f = t.format;
    const bool read_normalized = d.readMode == cudaReadModeNormalizedFloat;
    // Only 8- and 16-bit integers can be read as normalized floats. Floating channels pass, as the
    // read mode changes nothing for them.
    if (read_normalized && f.what != texel_format::kind::floating && f.channel_bytes == 4)
        return cudaErrorInvalidNormSetting;
    t.returns_float = f.what == texel_format::kind::floating || f.normalized || read_normalized;
    // Mipmap filtering counts only when there is more than one level to blend, so a view that
    // leaves a single level makes a linear mipmap filter acceptable on integer reads.
    const bool filters =
        d.filterMode == cudaFilterModeLinear || (t.level_count > 1 && d.mipmapFilterMode == cudaFilterModeLinear);
    if (filters && !t.returns_float) return cudaErrorInvalidFilterSetting;
    // An sRGB request on any other format is ignored, not refused.
    t.srgb = d.sRGB != 0 && f.what == texel_format::kind::unsigned_int && f.channel_bytes == 1 && t.returns_float;
    return cudaSuccess;
}

}  // namespace

// Builds the object in a local and adds it to the table only when every check has passed, so a
// failure leaves no handle behind and *texture untouched. The view goes before the description,
// whose filter check depends on the levels the view keeps.
cudaError_t create_texture(cudaTextureObject_t* texture, const cudaResourceDesc* resource,
                           const cudaTextureDesc* description, const cudaResourceViewDesc* view, std::size_t front)
{
    if (texture == nullptr || resource == nullptr || description == nullptr) return cudaErrorInvalidValue;
    if (const cudaError_t d = check_description(*description); d != cudaSuccess) return d;
    texture_object t{};
    t.resource = *resource;
    t.description = *description;
    // Stands as the result for a resource type that no case below names.
    cudaError_t made = cudaErrorInvalidValue;
    switch (resource->resType) {
    case cudaResourceTypeLinear: made = linear_resource(*resource, front, t); break;
    case cudaResourceTypePitch2D: made = pitch2d_resource(*resource, front, t); break;
    case cudaResourceTypeArray:
    case cudaResourceTypeMipmappedArray: made = array_texture(*resource, t); break;
    }
    if (made != cudaSuccess) return made;
    if (view != nullptr)
        if (const cudaError_t v = apply_view(*view, t); v != cudaSuccess) return v;
    if (const cudaError_t d = apply_description(t); d != cudaSuccess) return d;
    const unsigned long long handle = texture_objects().add(t);
    // The table returns 0 when every slot is taken, so 0 is never a valid handle.
    if (handle == 0) return cudaErrorMemoryAllocation;
    *texture = handle;
    return cudaSuccess;
}

// Repeats only the checks that depend on the description; the resource, levels and view stay as
// they are. When apply_description refuses, t already holds the new description, so a caller must
// not count on t being unchanged after an error.
cudaError_t redescribe(texture_object& t, const cudaTextureDesc& description)
{
    if (const cudaError_t d = check_description(description); d != cudaSuccess) return d;
    t.description = description;
    return apply_description(t);
}

// Built on first use, so it does not depend on the order in which static objects of other sources
// are initialized. Creation, queries and fetches all share this one table.
handle_table<texture_object>& texture_objects()
{
    static handle_table<texture_object> table;
    return table;
}

}  // namespace qorcurt::internal

using qorcurt::internal::recorded;
using qorcurt::internal::texture_objects;

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* texture, const cudaResourceDesc* resource,
                                    const cudaTextureDesc* description, const cudaResourceViewDesc* view)
{
    return recorded(qorcurt::internal::create_texture(texture, resource, description, view, 0));
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texture)
{
    // remove returns false for 0, for a handle that was never issued and for one already
    // destroyed, so destroying twice is an error and cannot hit a newer object in the same slot.
    return recorded(texture_objects().remove(texture) ? cudaSuccess : cudaErrorInvalidValue);
}

cudaError_t cudaGetTextureObjectResourceDesc(cudaResourceDesc* resource, cudaTextureObject_t texture)
{
    const auto* t = texture_objects().find(texture);
    // The three queries pass only failures through recorded; success returns directly.
    if (resource == nullptr || t == nullptr) return recorded(cudaErrorInvalidValue);
    *resource = t->resource;
    return cudaSuccess;
}

cudaError_t cudaGetTextureObjectTextureDesc(cudaTextureDesc* description, cudaTextureObject_t texture)
{
    const auto* t = texture_objects().find(texture);
    if (description == nullptr || t == nullptr) return recorded(cudaErrorInvalidValue);
    *description = t->description;
    return cudaSuccess;
}

cudaError_t cudaGetTextureObjectResourceViewDesc(cudaResourceViewDesc* view, cudaTextureObject_t texture)
{
    const auto* t = texture_objects().find(texture);
    // A texture created without a view is an error here, not an empty view.
    if (view == nullptr || t == nullptr || !t->has_view) return recorded(cudaErrorInvalidValue);
    *view = t->view;
    return cudaSuccess;
}

namespace qorcurt::detail {

namespace {

// Turns a handle into its object for a fetch. The reference points into the table, so it holds
// only while the texture is not destroyed. The return below relies on fail_block not coming back,
// as t is null in that case.
const internal::texture_object& live_texture(cudaTextureObject_t texture, const char* function)
{
    const internal::texture_object* t = internal::texture_objects().find(texture);
    if (t == nullptr) {
        const std::string what = std::string(function) + ": texture object " + std::to_string(texture) +
                                 " is not a live texture object (destroyed, or never created)";
        fail_block(what.c_str());
    }
    return *t;
}

}  // namespace

texel texture_fetch(cudaTextureObject_t texture, const texture_request& request)
{
    return internal::sample_texture(live_texture(texture, request.function), request);
}

// Integer-indexed fetches exist only for linear memory, so the shape is checked before
// fetch_linear; an index outside the texture is no error there and reads as zero.
texel texture_fetch_index(cudaTextureObject_t texture, int index)
{
    const internal::texture_object& t = live_texture(texture, "tex1Dfetch");
    if (t.shape != internal::resource_shape::linear)
        fail_block("tex1Dfetch: the texture object is not over linear memory (use tex1D, tex2D, ...)");
    return internal::fetch_linear(t, index);
}

}  // namespace qorcurt::detail
