// Texture references of the older API (private: included by
// <qorcurt/runtime.hpp>): the C++ forms of the binding calls and the fetch
// functions through a texture<T, type, mode>, each a fetch from the texture
// object its binding made, by the same sampling as the object forms.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/texture_references.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include "qorcurt/cuda/cuda_texture_types.h"

#ifndef QORCURT_NO_TEXTURE_REFERENCES

#include <climits>
#include <cstddef>
#include <type_traits>

namespace qorcurt::detail {

// Turns the texture-reference calls of the older API into calls on the runtime's own functions.
// The binding templates hand the address of the reference, and where needed a channel format, to
// the pointer forms of the same names. The fetch templates pack their coordinates into a
// texture_request, pass it with the reference to reference_fetch, and convert the raw texel to the
// type that the element and read mode give. A reference has to be bound before it is fetched
// through. The declarations of texel, texture_request, texel_components and the request helpers
// must come before this header, which uses them without including them.
texel reference_fetch(const textureReference& reference, const texture_request& request);
// Takes a bare integer index, so no shape, level, gather component or function name travels with
// the fetch.
texel reference_fetch_index(const textureReference& reference, int index);

// Left without a body, so a component count other than 1, 2 or 4 fails to compile under the
// normalized mode instead of yielding a wrong type.
template <int Components>
struct float_texel;
template <>
struct float_texel<1> {
    using type = float1;
};
template <>
struct float_texel<2> {
    using type = float2;
};
template <>
struct float_texel<4> {
    using type = float4;
};

// What a fetch returns: the element type, or floats of as many components
// under cudaReadModeNormalizedFloat.
template <class T, cudaTextureReadMode Mode>
struct reference_texel {
    using type = T;
};
// A scalar element gives plain float, while a one-component vector gives float1 and uchar4 gives
// float4. Both arguments of conditional_t are named whichever is chosen, so float_texel<1> has to
// exist for scalars too.
template <class T>
struct reference_texel<T, cudaReadModeNormalizedFloat> {
    using type =
        std::conditional_t<std::is_arithmetic_v<T>, float, typename float_texel<texel_components<T>::count>::type>;
};
template <class T, cudaTextureReadMode Mode>
using reference_texel_t = typename reference_texel<T, Mode>::type;

// What tex2Dgather returns: four of the element's scalar (floats when normalized).
template <class S>
struct gather_texel;
// gather_texel has no general body, so an element scalar without a line in this table is a compile
// error in tex2Dgather.
#define QORCURT_GATHER_TEXEL(scalar, vector4) \
    template <>                               \
    struct gather_texel<scalar> {             \
        using type = vector4;                 \
    };
// char, signed char and unsigned char are three distinct types in C++, so each needs its own entry
// even though two of them share char4.
QORCURT_GATHER_TEXEL(char, char4)
QORCURT_GATHER_TEXEL(signed char, char4)
QORCURT_GATHER_TEXEL(unsigned char, uchar4)
QORCURT_GATHER_TEXEL(short, short4)
QORCURT_GATHER_TEXEL(unsigned short, ushort4)
QORCURT_GATHER_TEXEL(int, int4)
QORCURT_GATHER_TEXEL(unsigned int, uint4)
QORCURT_GATHER_TEXEL(float, float4)
#undef QORCURT_GATHER_TEXEL

template <class T, typename = void>
struct scalar_of {
    using type = T;
};
// Chosen when T has a member x, so uchar4 gives unsigned char. For a scalar such as int, T::x is
// ill-formed, this form drops out and the general one returns T itself.
template <class T>
struct scalar_of<T, std::void_t<decltype(T::x)>> {
    using type = decltype(T::x);
};
// The element's width does not matter, only its scalar: short2 gathers into short4, and uchar4
// into uchar4, or into float4 under the normalized mode.
template <class T, cudaTextureReadMode Mode>
using gather_texel_t = typename gather_texel<
    std::conditional_t<Mode == cudaReadModeNormalizedFloat, float, typename scalar_of<T>::type>>::type;

}  // namespace qorcurt::detail

template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTexture(size_t* offset, const struct texture<T, dim, readMode>& tex, const void* devPtr,
                            const struct cudaChannelFormatDesc& desc, size_t size = UINT_MAX)
{
    // Passing addresses selects the pointer form: a pointer cannot match the const texture<T, dim,
    // readMode>& of these templates, so the call does not come back here.
    return cudaBindTexture(offset, &tex, devPtr, &desc, size);
}
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTexture(size_t* offset, const struct texture<T, dim, readMode>& tex, const void* devPtr,
                            size_t size = UINT_MAX)
{
    // The format is the one the reference carries at the time of the call, so a change to
    // tex.channelDesc has to come before the bind.
    return cudaBindTexture(offset, &tex, devPtr, &tex.channelDesc, size);
}
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTexture2D(size_t* offset, const struct texture<T, dim, readMode>& tex, const void* devPtr,
                              const struct cudaChannelFormatDesc& desc, size_t width, size_t height, size_t pitch)
{
    // width, height and pitch are all size_t, so the compiler accepts them in any order; keep them
    // in the order of the pointer form.
    return cudaBindTexture2D(offset, &tex, devPtr, &desc, width, height, pitch);
}
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTexture2D(size_t* offset, const struct texture<T, dim, readMode>& tex, const void* devPtr,
                              size_t width, size_t height, size_t pitch)
{
    return cudaBindTexture2D(offset, &tex, devPtr, &tex.channelDesc, width, height, pitch);
}
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTextureToArray(const struct texture<T, dim, readMode>& tex, cudaArray_const_t array,
                                   const struct cudaChannelFormatDesc& desc)
{
    return cudaBindTextureToArray(&tex, array, &desc);
}
// The channel format is the array's own.
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTextureToArray(const struct texture<T, dim, readMode>& tex, cudaArray_const_t array)
{
    cudaChannelFormatDesc desc{};
    // The format is asked for first because the bind needs it. If the query fails, no bind is
    // attempted and the query's error is returned.
    const cudaError_t e = cudaGetChannelDesc(&desc, array);
    return e == cudaSuccess ? cudaBindTextureToArray(&tex, array, &desc) : e;
}
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTextureToMipmappedArray(const struct texture<T, dim, readMode>& tex,
                                            cudaMipmappedArray_const_t mipmappedArray,
                                            const struct cudaChannelFormatDesc& desc)
{
    return cudaBindTextureToMipmappedArray(&tex, mipmappedArray, &desc);
}
// The channel format is that of the base level.
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaBindTextureToMipmappedArray(const struct texture<T, dim, readMode>& tex,
                                            cudaMipmappedArray_const_t mipmappedArray)
{
    cudaArray_t level = nullptr;
    // Level 0 stands for the whole chain here: its array supplies the format, but the bind below
    // still receives the mipmapped array itself.
    cudaError_t e = cudaGetMipmappedArrayLevel(&level, mipmappedArray, 0);
    cudaChannelFormatDesc desc{};
    // Runs only once level has been filled in; after a failed lookup it is still null, and e keeps
    // the first error for the return.
    if (e == cudaSuccess) e = cudaGetChannelDesc(&desc, level);
    return e == cudaSuccess ? cudaBindTextureToMipmappedArray(&tex, mipmappedArray, &desc) : e;
}
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaUnbindTexture(const struct texture<T, dim, readMode>& tex)
{
    return cudaUnbindTexture(&tex);
}
template <class T, int dim, enum cudaTextureReadMode readMode>
cudaError_t cudaGetTextureAlignmentOffset(size_t* offset, const struct texture<T, dim, readMode>& tex)
{
    return cudaGetTextureAlignmentOffset(offset, &tex);
}

// Each fetch through a reference of the type it names (tex2D takes a
// texture<T, cudaTextureType2D, mode>), as the older headers declared them.
#define QORCURT_REFERENCE_FUNCTION(name, type, params, request)                         \
    template <class T, enum cudaTextureReadMode M>                                      \
    ::qorcurt::detail::reference_texel_t<T, M> name(const texture<T, type, M>& tex_ref, \
                                                    QORCURT_REFERENCE_UNPAREN params)   \
    {                                                                                   \
        return ::qorcurt::detail::texel_as<::qorcurt::detail::reference_texel_t<T, M>>( \
            ::qorcurt::detail::reference_fetch(tex_ref, request));                      \
    }
// Strips the parentheses that let a parameter list with commas pass as one macro argument: (float
// x, float y) becomes float x, float y after tex_ref.
#define QORCURT_REFERENCE_UNPAREN(...) __VA_ARGS__
// The request argument is expanded inside the generated function's body, so __func__ there names
// that fetch function, and its static storage keeps the pointer valid.
#define QORCURT_REFERENCE_AT(dims, ...) ::qorcurt::detail::texture_at(__func__, dims, __VA_ARGS__)
// The shape is written as a bare enumerator such as layered, since the macro puts texture_shape::
// in front of it.
#define QORCURT_REFERENCE_LAYER(shape, at, layer) \
    ::qorcurt::detail::with_layer(at, ::qorcurt::detail::texture_shape::shape, layer)
#define QORCURT_REFERENCE_LEVEL(at, level) ::qorcurt::detail::with_level(at, level)

template <class T, enum cudaTextureReadMode M>
::qorcurt::detail::reference_texel_t<T, M> tex1Dfetch(const texture<T, cudaTextureType1D, M>& tex_ref, int x)
{
    // texel_as picks float or integer reading from the result type alone, so the fetch must fill
    // the bits to match the reference's read mode.
    return ::qorcurt::detail::texel_as<::qorcurt::detail::reference_texel_t<T, M>>(
        ::qorcurt::detail::reference_fetch_index(tex_ref, x));
}

// The dims given to QORCURT_REFERENCE_AT count coordinates only, never the layer: tex2DLayered
// passes 2 and adds its layer separately. tex2D(ref, 1.5f, 2.5f) makes coords {1.5, 2.5, 0} with
// dims 2. The Lod forms take the same reference types as the plain ones, and texCubemap passes
// layer 0.
QORCURT_REFERENCE_FUNCTION(tex1D, cudaTextureType1D, (float x), QORCURT_REFERENCE_AT(1, x))
QORCURT_REFERENCE_FUNCTION(tex2D, cudaTextureType2D, (float x, float y), QORCURT_REFERENCE_AT(2, x, y))
QORCURT_REFERENCE_FUNCTION(tex3D, cudaTextureType3D, (float x, float y, float z), QORCURT_REFERENCE_AT(3, x, y, z))
QORCURT_REFERENCE_FUNCTION(tex1DLayered, cudaTextureType1DLayered, (float x, int layer),
                           QORCURT_REFERENCE_LAYER(layered, QORCURT_REFERENCE_AT(1, x), layer))
QORCURT_REFERENCE_FUNCTION(tex2DLayered, cudaTextureType2DLayered, (float x, float y, int layer),
                           QORCURT_REFERENCE_LAYER(layered, QORCURT_REFERENCE_AT(2, x, y), layer))
QORCURT_REFERENCE_FUNCTION(texCubemap, cudaTextureTypeCubemap, (float x, float y, float z),
                           QORCURT_REFERENCE_LAYER(cubemap, QORCURT_REFERENCE_AT(3, x, y, z), 0))
QORCURT_REFERENCE_FUNCTION(texCubemapLayered, cudaTextureTypeCubemapLayered, (float x, float y, float z, int layer),
                           QORCURT_REFERENCE_LAYER(cubemap_layered, QORCURT_REFERENCE_AT(3, x, y, z), layer))
QORCURT_REFERENCE_FUNCTION(tex1DLod, cudaTextureType1D, (float x, float level),
                           QORCURT_REFERENCE_LEVEL(QORCURT_REFERENCE_AT(1, x), level))
QORCURT_REFERENCE_FUNCTION(tex2DLod, cudaTextureType2D, (float x, float y, float level),
                           QORCURT_REFERENCE_LEVEL(QORCURT_REFERENCE_AT(2, x, y), level))
QORCURT_REFERENCE_FUNCTION(tex3DLod, cudaTextureType3D, (float x, float y, float z, float level),
                           QORCURT_REFERENCE_LEVEL(QORCURT_REFERENCE_AT(3, x, y, z), level))

template <class T, enum cudaTextureReadMode M>
::qorcurt::detail::gather_texel_t<T, M> tex2Dgather(const texture<T, cudaTextureType2D, M>& tex_ref, float x, float y,
                                                    int comp = 0)
{
    ::qorcurt::detail::texture_request r = QORCURT_REFERENCE_AT(2, x, y);
    // Replaces the default of -1, which the other fetches leave in place; comp is passed on
    // without a range check.
    r.gather = comp;
    // The result has four components whatever the element has, so a float texture returns float4
    // here, where tex2D would return float.
    return ::qorcurt::detail::texel_as<::qorcurt::detail::gather_texel_t<T, M>>(
        ::qorcurt::detail::reference_fetch(tex_ref, r));
}

#undef QORCURT_REFERENCE_FUNCTION
#undef QORCURT_REFERENCE_UNPAREN
#undef QORCURT_REFERENCE_AT
#undef QORCURT_REFERENCE_LAYER
#undef QORCURT_REFERENCE_LEVEL

#endif
