// Texture references of the older API: a binding is a texture object made
// with the reference's fields of the time, its handle kept in the
// reference's reserved words; fetches sample that object, or a copy
// described by the fields as they are now when the program changed them
// since, as a GPU reads them at each launch.
#include "textures.hpp"

#include "qorcurt/cuda/cuda_texture_types.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace qorcurt::internal {

namespace {

// Guards the type word, which sits in the reserved integers of a structure the caller supplies and
// so could hold any value.
bool known_type(int type)
{
    switch (type) {
    case cudaTextureType1D:
    case cudaTextureType2D:
    case cudaTextureType3D:
    case cudaTextureTypeCubemap:
    case cudaTextureType1DLayered:
    case cudaTextureType2DLayered:
    case cudaTextureTypeCubemapLayered: return true;
    default: return false;
    }
}

// The null test comes first because the mark and type are read through the pointer. Both words
// must match before the other reserved words are taken as a handle and offset.
bool is_reference(const textureReference* r)
{
    return r != nullptr && r->__cudaReserved[qorcurt_reference_mark] == QORCURT_TEXTURE_REFERENCE_MARK &&
           known_type(r->__cudaReserved[qorcurt_reference_type]);
}

// Joins the two int words that set_binding wrote. They go through unsigned first: a low word with
// its top bit set is a negative int, and widening it directly would fill the high half with ones.
// A result of 0 means unbound.
cudaTextureObject_t bound_handle(const textureReference& r)
{
    const auto low = static_cast<unsigned>(r.__cudaReserved[qorcurt_reference_handle_low]);
    const auto high = static_cast<unsigned>(r.__cudaReserved[qorcurt_reference_handle_high]);
    return (static_cast<unsigned long long>(high) << 32) | low;
}

// The reference is the program's own non-const object: the calls take it
// const only because the API does.
void set_binding(const textureReference& r, cudaTextureObject_t handle, std::size_t offset)
{
    auto& words = const_cast<textureReference&>(r).__cudaReserved;  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    words[qorcurt_reference_handle_low] = static_cast<int>(handle & 0xFFFFFFFFU);
    words[qorcurt_reference_handle_high] = static_cast<int>(handle >> 32);
    // The offset is 0 or a remainder by the texture alignment; cudaGetTextureAlignmentOffset reads
    // it back from here.
    words[qorcurt_reference_offset] = static_cast<int>(offset);
}

// Takes a snapshot of the fields at the moment of the call. bind uses it to create the object, and
// reference_fetch takes a new one at each fetch to notice changes.
cudaTextureDesc description_of(const textureReference& r)
{
    // The border colour is never filled in below, so border addressing through a reference reads
    // zeros.
    cudaTextureDesc d{};
    std::copy(std::begin(r.addressMode), std::end(r.addressMode), std::begin(d.addressMode));
    d.filterMode = r.filterMode;
    // The read mode comes from a reserved word, unlike the public fields around it.
    d.readMode = static_cast<cudaTextureReadMode>(r.__cudaReserved[qorcurt_reference_read_mode]);
    d.sRGB = r.sRGB;
    d.normalizedCoords = r.normalized;
    d.maxAnisotropy = r.maxAnisotropy;
    d.mipmapFilterMode = r.mipmapFilterMode;
    d.mipmapLevelBias = r.mipmapLevelBias;
    d.minMipmapLevelClamp = r.minMipmapLevelClamp;
    d.maxMipmapLevelClamp = r.maxMipmapLevelClamp;
    d.disableTrilinearOptimization = r.disableTrilinearOptimization;
    return d;
}

// Decides whether the bound object can serve a fetch as it is. Anisotropy and the trilinear
// optimization switch are left out, as sampling does not use them, so changing those alone causes
// no copy. A new field that affects sampling must be added both here and in description_of.
bool same_sampling(const cudaTextureDesc& a, const cudaTextureDesc& b)
{
    return std::equal(std::begin(a.addressMode), std::end(a.addressMode), std::begin(b.addressMode)) &&
           a.filterMode == b.filterMode && a.readMode == b.readMode && a.sRGB == b.sRGB &&
           a.normalizedCoords == b.normalizedCoords && a.mipmapFilterMode == b.mipmapFilterMode &&
           a.mipmapLevelBias == b.mipmapLevelBias && a.minMipmapLevelClamp == b.minMipmapLevelClamp &&
           a.maxMipmapLevelClamp == b.maxMipmapLevelClamp;
}

void unbind(const textureReference& r)
{
    const cudaTextureObject_t handle = bound_handle(r);
    // Handle 0 means nothing is bound. The result of the removal is dropped because the reference
    // is cleared either way.
    if (handle != 0) static_cast<void>(texture_objects().remove(handle));
    // Clearing the words keeps a stale handle from being removed again, so unbinding twice is
    // harmless.
    set_binding(r, 0, 0);
}

// Any earlier binding ends first, as documented, whether or not the new one
// succeeds.
cudaError_t begin_binding(const textureReference* r)
{
    // The check must come before unbind, which trusts the reserved words and removes whatever
    // handle they hold.
    if (!is_reference(r)) return cudaErrorInvalidTexture;
    unbind(*r);
    return cudaSuccess;
}

// Expects begin_binding to have succeeded on r: it is dereferenced unchecked, and a handle still
// stored in it would be overwritten without its object being removed.
cudaError_t bind(const textureReference* r, const cudaResourceDesc& resource, std::size_t front)
{
    const cudaTextureDesc description = description_of(*r);
    cudaTextureObject_t handle = 0;
    const cudaError_t made = create_texture(&handle, &resource, &description, nullptr, front);
    // The handle is stored only on success, so a failed bind leaves the reference unbound.
    if (made != cudaSuccess) return made;
    set_binding(*r, handle, front);
    return cudaSuccess;
}

// The bytes below the texture alignment an address lies at; 0 for an
// allocation's start, which the runtime aligns for textures.
cudaError_t alignment_offset(const char* call, const void* p, std::size_t* offset, std::size_t& front)
{
    allocation_info info{};
    // Only the exact start of an allocation counts; an address further inside it goes by its
    // remainder.
    const bool start = find_allocation(p, info) && info.base == p;
    // Were the alignment 256, an address ending in 0x130 would give 0x30, so the texture would
    // start 48 bytes before it.
    front = start ? 0 : reinterpret_cast<std::uintptr_t>(p) % texture_alignment;
    // Without an offset pointer the caller could not learn that its data begins later than the
    // texture does, so the call is refused.
    if (front != 0 && offset == nullptr) {
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt: %s: %p is not aligned to %zu bytes; pass an offset to learn where "
                                       "the texture starts\n",
                                       call, p, static_cast<std::size_t>(texture_alignment)));
        return cudaErrorInvalidValue;
    }
    // Written even when it is 0, so the caller can use it without testing for alignment.
    if (offset != nullptr) *offset = front;
    return cudaSuccess;
}

// UINT_MAX binds up to the end of the allocation, within the widest
// texture over linear memory.
std::size_t linear_size(const void* p, std::size_t size, std::size_t front, const cudaChannelFormatDesc& desc)
{
    // Explicit sizes are taken as given.
    if (size != UINT_MAX) return size;
    allocation_info info{};
    texel_format format{};
    // With no known allocation or a bad format there is nothing to compute the rest from, so the
    // size goes back unchanged.
    if (!find_allocation(p, info) || format_of(desc, format) != cudaSuccess) return size;
    // The bytes from p to the end of its allocation: 3072 for a pointer 1024 bytes into 4096.
    const std::size_t rest = static_cast<const std::byte*>(info.base) + info.bytes - static_cast<const std::byte*>(p);
    // front is taken off the width limit because bind_linear adds it back to the size; together
    // they stay within the widest texture.
    return std::min(rest, max_linear_width * format.element_bytes() - front);
}

// The address the texture really starts at. The caller reaches its own data by adding the reported
// offset to its coordinates.
const std::byte* aligned_down(const void* p, std::size_t front) { return static_cast<const std::byte*>(p) - front; }

// The earlier binding ends before the other arguments are looked at, so even a null pointer leaves
// the reference unbound.
cudaError_t bind_linear(std::size_t* offset, const textureReference* r, const void* p,
                        const cudaChannelFormatDesc* desc, std::size_t size)
{
    if (const cudaError_t e = begin_binding(r); e != cudaSuccess) return e;
    if (p == nullptr || desc == nullptr) return cudaErrorInvalidValue;
    std::size_t front = 0;
    if (const cudaError_t e = alignment_offset("cudaBindTexture", p, offset, front); e != cudaSuccess) return e;
    cudaResourceDesc resource{};
    resource.resType = cudaResourceTypeLinear;
    resource.res.linear.devPtr = const_cast<std::byte*>(aligned_down(p, front));  // NOLINT
    resource.res.linear.desc = *desc;
    // The texture starts front bytes early, so it must grow by as much to still cover the caller's
    // last byte: 1000 bytes with a front of 16 become 1016.
    resource.res.linear.sizeInBytes = front + linear_size(p, size, front, *desc);
    return bind(r, resource, front);
}

// Keeps the order of bind_linear: end the old binding, check the pointers, find the alignment
// offset, then create the object from the aligned address.
cudaError_t bind_pitch2d(std::size_t* offset, const textureReference* r, const void* p,
                         const cudaChannelFormatDesc* desc, std::size_t width, std::size_t height, std::size_t pitch)
{
    if (const cudaError_t e = begin_binding(r); e != cudaSuccess) return e;
    if (p == nullptr || desc == nullptr) return cudaErrorInvalidValue;
    std::size_t front = 0;
    if (const cudaError_t e = alignment_offset("cudaBindTexture2D", p, offset, front); e != cudaSuccess) return e;
    cudaResourceDesc resource{};
    resource.resType = cudaResourceTypePitch2D;
    resource.res.pitch2D.devPtr = const_cast<std::byte*>(aligned_down(p, front));  // NOLINT
    resource.res.pitch2D.desc = *desc;
    resource.res.pitch2D.width = width;
    resource.res.pitch2D.height = height;
    // The pitch holds for the shifted start too, since every row moves down by the same front.
    resource.res.pitch2D.pitchInBytes = pitch;
    return bind(r, resource, front);
}

// An array binding samples the array's own format; desc must still be valid.
cudaError_t bind_array(const textureReference* r, const cudaResourceDesc& resource, const cudaChannelFormatDesc* desc)
{
    if (const cudaError_t e = begin_binding(r); e != cudaSuccess) return e;
    if (desc == nullptr) return cudaErrorInvalidValue;
    // Parsed only to reject an invalid desc; the resulting format is dropped.
    texel_format format{};
    if (const cudaError_t e = format_of(*desc, format); e != cudaSuccess) return e;
    // Arrays are opaque and have no address to align, so their offset is 0.
    return bind(r, resource, 0);
}

}  // namespace

}  // namespace qorcurt::internal

using qorcurt::internal::recorded;

// offset may be null only if devPtr is aligned for textures or starts an allocation. A size of
// UINT_MAX means the rest of the allocation.
cudaError_t cudaBindTexture(size_t* offset, const textureReference* texref, const void* devPtr,
                            const cudaChannelFormatDesc* desc, size_t size)
{
    return recorded(qorcurt::internal::bind_linear(offset, texref, devPtr, desc, size));
}

// Follows the same rule for a null offset as cudaBindTexture, but takes its extent from width,
// height and pitch and never looks up the allocation's size.
cudaError_t cudaBindTexture2D(size_t* offset, const textureReference* texref, const void* devPtr,
                              const cudaChannelFormatDesc* desc, size_t width, size_t height, size_t pitch)
{
    return recorded(qorcurt::internal::bind_pitch2d(offset, texref, devPtr, desc, width, height, pitch));
}

cudaError_t cudaBindTextureToArray(const textureReference* texref, cudaArray_const_t array,
                                   const cudaChannelFormatDesc* desc)
{
    cudaResourceDesc resource{};
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = const_cast<cudaArray_t>(array);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return recorded(qorcurt::internal::bind_array(texref, resource, desc));
}

// Differs from cudaBindTextureToArray only in the resource it describes; the mipmap filter, bias
// and level clamps come from the reference's fields.
cudaError_t cudaBindTextureToMipmappedArray(const textureReference* texref, cudaMipmappedArray_const_t mipmappedArray,
                                            const cudaChannelFormatDesc* desc)
{
    cudaResourceDesc resource{};
    resource.resType = cudaResourceTypeMipmappedArray;
    resource.res.mipmap.mipmap =
        const_cast<cudaMipmappedArray_t>(mipmappedArray);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return recorded(qorcurt::internal::bind_array(texref, resource, desc));
}

// Unbinding a valid reference that has no binding succeeds too.
cudaError_t cudaUnbindTexture(const textureReference* texref)
{
    if (!qorcurt::internal::is_reference(texref)) return recorded(cudaErrorInvalidTexture);
    qorcurt::internal::unbind(*texref);
    return cudaSuccess;
}

cudaError_t cudaGetTextureAlignmentOffset(size_t* offset, const textureReference* texref)
{
    if (!qorcurt::internal::is_reference(texref)) return recorded(cudaErrorInvalidTexture);
    if (offset == nullptr) return recorded(cudaErrorInvalidValue);
    // Checked last, after the arguments themselves, so an unbound reference is reported only when
    // both pointers are usable. For array bindings the offset is 0.
    if (qorcurt::internal::bound_handle(*texref) == 0) return recorded(cudaErrorInvalidTextureBinding);
    *offset = static_cast<std::size_t>(texref->__cudaReserved[qorcurt_reference_offset]);
    return cudaSuccess;
}

// The symbol is the address of the reference itself, so the lookup is a cast followed by the mark
// and type check. On failure *texref is left untouched.
cudaError_t cudaGetTextureReference(const textureReference** texref, const void* symbol)
{
    if (texref == nullptr) return recorded(cudaErrorInvalidValue);
    const auto* r = static_cast<const textureReference*>(symbol);
    if (!qorcurt::internal::is_reference(r)) return recorded(cudaErrorInvalidTexture);
    *texref = r;
    return cudaSuccess;
}

namespace qorcurt::detail {

namespace {

// Looks the object up by the stored handle at each fetch. Returning the dereferenced pointer
// relies on fail_block not coming back when nothing was found.
const internal::texture_object& bound_texture(const textureReference& r, const char* function)
{
    const internal::texture_object* t = internal::texture_objects().find(internal::bound_handle(r));
    if (t == nullptr) {
        const std::string what = std::string(function) +
                                 ": the texture reference is not bound (cudaBindTexture, cudaBindTexture2D or "
                                 "cudaBindTextureToArray binds it)";
        fail_block(what.c_str());
    }
    return *t;
}

}  // namespace

texel reference_fetch(const textureReference& reference, const texture_request& request)
{
    const internal::texture_object& t = bound_texture(reference, request.function);
    const cudaTextureDesc now = internal::description_of(reference);
    // The usual path: the fields are as they were when bound, so the bound object is sampled
    // without a copy.
    if (internal::same_sampling(now, t.description)) return internal::sample_texture(t, request);
    // Changes go into a local copy, so the bound object keeps its description for other fetches,
    // and restoring the fields brings back the direct path. While they differ, every fetch makes
    // its own copy.
    internal::texture_object changed = t;
    // The new fields may form a combination that redescribe refuses; the fetch then fails with
    // that error, not with a result from the old fields.
    if (const cudaError_t e = internal::redescribe(changed, now); e != cudaSuccess) {
        const std::string what =
            std::string(request.function) +
            ": the texture reference's fields, changed since it was bound, are refused: " + cudaGetErrorString(e);
        fail_block(what.c_str());
    }
    return internal::sample_texture(changed, request);
}

// Uses the object as it was bound and does not compare the fields: an indexed read applies no
// filter, address mode or coordinate scaling.
texel reference_fetch_index(const textureReference& reference, int index)
{
    const internal::texture_object& t = bound_texture(reference, "tex1Dfetch");
    // fetch_linear treats level 0 as a single row of elements and does not check the shape itself,
    // so other kinds of binding must be stopped here.
    if (t.shape != internal::resource_shape::linear)
        fail_block("tex1Dfetch: the texture reference is not bound to linear memory (cudaBindTexture binds it)");
    return internal::fetch_linear(t, index);
}

}  // namespace qorcurt::detail
