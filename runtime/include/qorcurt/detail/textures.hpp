// The device-side texture and surface functions of the CPU runtime (private:
// included by <qorcurt/runtime.hpp>): the toolkit's templates over texture
// and surface objects, each a call into the runtime that samples or accesses
// the object's memory without taking a lock.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/textures.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace qorcurt::detail {

// Four channels as a fetch returns them: float bits for floating-point
// results, 32-bit integers otherwise; the caller's type takes what it has.
struct texel {
    // Raw bits carry no type of their own: 1.0f is held as 0x3f800000, and channel_as must be told
    // by the caller's type to read it as a float.
    unsigned int bits[4];
};

// Set through with_layer; a request straight from texture_at stays plain.
enum class texture_shape : unsigned char { plain, layered, cubemap, cubemap_layered };
// Tells which of the request's fields choose the mip level: level for level, gradient_x and
// gradient_y for gradient, neither for base.
enum class texture_lod : unsigned char { base, level, gradient };

// Build it with texture_at or with empty braces. The members without a default (function, coords,
// dims, layer) are zeroed only by such initialization; a bare declaration of a local would leave
// them indeterminate.
struct texture_request {
    const char* function;
    // Coordinates beyond those the fetch takes are 0, as texture_at's defaults set them.
    float coords[3];
    int dims;  // coordinates of a plain or layered fetch, 1 to 3
    int layer;
    texture_shape shape = texture_shape::plain;
    texture_lod lod = texture_lod::base;
    float level = 0.0f;
    float gradient_x[3] = {0, 0, 0};
    float gradient_y[3] = {0, 0, 0};
    // Stays -1 for an ordinary fetch, because 0 is itself a component that a gather can ask for.
    int gather = -1;  // the component a gather returns
};

texel texture_fetch(cudaTextureObject_t texture, const texture_request& request);
texel texture_fetch_index(cudaTextureObject_t texture, int index);

// A surface access: x in bytes; slice is the z coordinate, the layer, the
// cubemap face or layer * 6 + face.
struct surface_request {
    // The surface macros fill this struct by position as name, x, y, slice, mode, so reordering
    // the members would silently change what x, y and slice mean.
    const char* function;
    // For float4 elements of 16 bytes, element 3 of a row is at x = 48. Face 1 of layer 2 in a
    // layered cubemap is slice 2 * 6 + 1 = 13.
    int x, y, slice;
    cudaSurfaceBoundaryMode mode;
};

// bytes is the size of the caller's T, so value must point to at least that much writable memory.
void surface_read(cudaSurfaceObject_t surface, const surface_request& request, void* value, std::size_t bytes);
void surface_write(cudaSurfaceObject_t surface, const surface_request& request, const void* value, std::size_t bytes);

// A count of 0 marks a type that is neither arithmetic nor a vector with a member x; texel_as
// rejects it at compile time.
template <typename T, typename = void>
struct texel_components {
    static constexpr int count = 0;
};
// Arithmetic types have no member x, so this form and the one for vectors never both match.
template <typename T>
struct texel_components<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
    static constexpr int count = 1;
};
template <typename T>
struct texel_components<T, std::void_t<decltype(T::x)>> {
    // Counts by size: uchar4 gives 4 / 1 = 4 and float2 gives 8 / 4 = 2. This relies on all
    // members having x's type and on there being no padding.
    static constexpr int count = static_cast<int>(sizeof(T) / sizeof(T::x));
};

template <typename S>
S channel_as(unsigned int bits)
{
    if constexpr (std::is_floating_point_v<S>) {
        // Copying the bytes reinterprets the bits without breaking the aliasing rules; a numeric
        // conversion would turn 0x3f800000 into about 1.07e9 instead of 1.0. A double result is
        // widened from that float.
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return static_cast<S>(f);
    } else {
        // Narrow types keep the low bits: 0xffffffff becomes -1 as signed char and 255 as unsigned
        // char.
        return static_cast<S>(bits);
    }
}

template <typename T>
T texel_as(const texel& t)
{
    // The upper bound keeps the loop below within the four entries of t.bits, and the lower one
    // turns unsupported types into a readable error.
    static_assert(texel_components<T>::count >= 1 && texel_components<T>::count <= 4,
                  "a texture fetch returns a scalar or a CUDA vector type of 1 to 4 components");
    // Must be if constexpr: the other branch names T::x, which does not exist for a scalar and
    // would not compile if it were kept.
    if constexpr (std::is_arithmetic_v<T>) {
        return channel_as<T>(t.bits[0]);
    } else {
        using S = decltype(T::x);
        // Channels are converted into an array first, so one loop serves vectors of any width
        // without naming y, z or w. A two-component type reads bits[0] and bits[1] and ignores the
        // rest.
        S c[texel_components<T>::count];
        for (int i = 0; i < texel_components<T>::count; ++i) c[i] = channel_as<S>(t.bits[i]);
        T r;
        // c is as large as T, since count is sizeof(T) / sizeof(S), so the copy fills the whole of
        // r. For float4 that is 16 bytes.
        std::memcpy(&r, c, sizeof c);
        return r;
    }
}

// Starting point of each coordinate fetch. The defaults for y and z let one function serve 1, 2
// and 3 coordinates, while dims records how many the caller really gave.
inline texture_request texture_at(const char* function, int dims, float x, float y = 0, float z = 0)
{
    // The empty braces zero layer as well, which is not assigned below, and apply the defaults of
    // plain shape, base level and no gather.
    texture_request r{};
    r.function = function;
    r.coords[0] = x;
    r.coords[1] = y;
    r.coords[2] = z;
    r.dims = dims;
    return r;
}

// Takes and returns the request by value, so the helpers nest. It leaves dims, coordinates and
// level selection alone, so it can be applied before or after with_level with the same result.
inline texture_request with_layer(texture_request r, texture_shape shape, int layer)
{
    r.shape = shape;
    r.layer = layer;
    return r;
}

inline texture_request with_level(texture_request r, float level)
{
    r.lod = texture_lod::level;
    // Stored as given, without clamping to the levels the texture has.
    r.level = level;
    return r;
}

// The array references let callers pass braced lists such as {dx, 0, 0}. Those temporaries end
// with the full expression, so the values are copied into the request, not pointed to.
inline texture_request with_gradients(texture_request r, const float (&dx)[3], const float (&dy)[3])
{
    // lod holds one choice at a time: applying this after with_level replaces the explicit level,
    // though the old value stays in r.level.
    r.lod = texture_lod::gradient;
    for (int i = 0; i < 3; ++i) {
        r.gradient_x[i] = dx[i];
        r.gradient_y[i] = dy[i];
    }
    return r;
}

// T is not deducible from the arguments, so callers name it. It affects only the conversion; the
// fetch itself does not learn which type was asked for.
template <typename T>
T sample(cudaTextureObject_t texture, const texture_request& request)
{
    return texel_as<T>(texture_fetch(texture, request));
}

}  // namespace qorcurt::detail

// Each function has the toolkit's two forms: the result returned, or stored
// through the first argument.
#define QORCURT_TEXTURE_FUNCTION(name, params, request)                          \
    template <typename T>                                                        \
    T name(cudaTextureObject_t tex_object, QORCURT_UNPAREN params)               \
    {                                                                            \
        return ::qorcurt::detail::sample<T>(tex_object, request);                \
    }                                                                            \
    template <typename T>                                                        \
    void name(T* result, cudaTextureObject_t tex_object, QORCURT_UNPAREN params) \
    {                                                                            \
        *result = ::qorcurt::detail::sample<T>(tex_object, request);             \
    }
// Lets a parenthesized parameter list with its commas travel as one macro argument, then opens it
// up after tex_object.
#define QORCURT_UNPAREN(...) __VA_ARGS__

// Expands within the generated function, so both forms of tex2D, returning and storing, put the
// same name into the request.
#define QORCURT_AT(dims, ...) ::qorcurt::detail::texture_at(__func__, dims, __VA_ARGS__)
#define QORCURT_LAYER(shape, at, layer) \
    ::qorcurt::detail::with_layer(at, ::qorcurt::detail::texture_shape::shape, layer)

template <typename T>
T tex1Dfetch(cudaTextureObject_t tex_object, int x)
{
    // The index goes to the runtime as an int, with no conversion to float that could lose
    // precision above 2^24.
    return ::qorcurt::detail::texel_as<T>(::qorcurt::detail::texture_fetch_index(tex_object, x));
}
template <typename T>
void tex1Dfetch(T* result, cudaTextureObject_t tex_object, int x)
{
    *result = tex1Dfetch<T>(tex_object, x);
}

// Each line gives a name, its parameters and the expression that builds the request.
// tex2DLayeredLod, for example, nests three helpers: texture_at with dims 2, then with_layer, then
// with_level. Gradient forms pad to three components with 0, so tex2DGrad sends {dx.x, dx.y, 0};
// tex3DGrad takes float4 and drops w. Cubemap forms without layers pass layer 0.
QORCURT_TEXTURE_FUNCTION(tex1D, (float x), QORCURT_AT(1, x))
QORCURT_TEXTURE_FUNCTION(tex2D, (float x, float y), QORCURT_AT(2, x, y))
QORCURT_TEXTURE_FUNCTION(tex3D, (float x, float y, float z), QORCURT_AT(3, x, y, z))
QORCURT_TEXTURE_FUNCTION(tex1DLayered, (float x, int layer), QORCURT_LAYER(layered, QORCURT_AT(1, x), layer))
QORCURT_TEXTURE_FUNCTION(tex2DLayered, (float x, float y, int layer),
                         QORCURT_LAYER(layered, QORCURT_AT(2, x, y), layer))
QORCURT_TEXTURE_FUNCTION(texCubemap, (float x, float y, float z), QORCURT_LAYER(cubemap, QORCURT_AT(3, x, y, z), 0))
QORCURT_TEXTURE_FUNCTION(texCubemapLayered, (float x, float y, float z, int layer),
                         QORCURT_LAYER(cubemap_layered, QORCURT_AT(3, x, y, z), layer))

QORCURT_TEXTURE_FUNCTION(tex1DLod, (float x, float level), ::qorcurt::detail::with_level(QORCURT_AT(1, x), level))
QORCURT_TEXTURE_FUNCTION(tex2DLod, (float x, float y, float level),
                         ::qorcurt::detail::with_level(QORCURT_AT(2, x, y), level))
QORCURT_TEXTURE_FUNCTION(tex3DLod, (float x, float y, float z, float level),
                         ::qorcurt::detail::with_level(QORCURT_AT(3, x, y, z), level))
QORCURT_TEXTURE_FUNCTION(tex1DLayeredLod, (float x, int layer, float level),
                         ::qorcurt::detail::with_level(QORCURT_LAYER(layered, QORCURT_AT(1, x), layer), level))
QORCURT_TEXTURE_FUNCTION(tex2DLayeredLod, (float x, float y, int layer, float level),
                         ::qorcurt::detail::with_level(QORCURT_LAYER(layered, QORCURT_AT(2, x, y), layer), level))
QORCURT_TEXTURE_FUNCTION(texCubemapLod, (float x, float y, float z, float level),
                         ::qorcurt::detail::with_level(QORCURT_LAYER(cubemap, QORCURT_AT(3, x, y, z), 0), level))

QORCURT_TEXTURE_FUNCTION(tex1DGrad, (float x, float dx, float dy),
                         ::qorcurt::detail::with_gradients(QORCURT_AT(1, x), {dx, 0, 0}, {dy, 0, 0}))
QORCURT_TEXTURE_FUNCTION(tex2DGrad, (float x, float y, float2 dx, float2 dy),
                         ::qorcurt::detail::with_gradients(QORCURT_AT(2, x, y), {dx.x, dx.y, 0}, {dy.x, dy.y, 0}))
QORCURT_TEXTURE_FUNCTION(tex3DGrad, (float x, float y, float z, float4 dx, float4 dy),
                         ::qorcurt::detail::with_gradients(QORCURT_AT(3, x, y, z), {dx.x, dx.y, dx.z},
                                                           {dy.x, dy.y, dy.z}))
QORCURT_TEXTURE_FUNCTION(tex2DLayeredGrad, (float x, float y, int layer, float2 dx, float2 dy),
                         ::qorcurt::detail::with_gradients(QORCURT_LAYER(layered, QORCURT_AT(2, x, y), layer),
                                                           {dx.x, dx.y, 0}, {dy.x, dy.y, 0}))

// The component comp of the four texels bilinear filtering would weigh, in
// the order (i, j+1), (i+1, j+1), (i+1, j), (i, j).
template <typename T>
T tex2Dgather(cudaTextureObject_t tex_object, float x, float y, int comp = 0)
{
    ::qorcurt::detail::texture_request r = QORCURT_AT(2, x, y);
    // Set after texture_at, whose request would otherwise keep -1 and be an ordinary fetch.
    r.gather = comp;
    // The four channels of the result are four texels here, so T needs four components to receive
    // them all; a narrower T keeps only the leading ones.
    return ::qorcurt::detail::sample<T>(tex_object, r);
}
template <typename T>
void tex2Dgather(T* result, cudaTextureObject_t tex_object, float x, float y, int comp = 0)
{
    *result = tex2Dgather<T>(tex_object, x, y, comp);
}

#undef QORCURT_TEXTURE_FUNCTION
#undef QORCURT_AT
#undef QORCURT_LAYER
#undef QORCURT_UNPAREN

// Surfaces: x counts bytes; each read also stores through its first argument
// and each write takes the value first.
#define QORCURT_SURFACE_FUNCTIONS(name, params, x, y, slice)                                                     \
    template <typename T>                                                                                        \
    T name##read(cudaSurfaceObject_t surf_object, QORCURT_SURFACE_UNPAREN params,                                \
                 cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)                                            \
    {                                                                                                            \
        T value;                                                                                                 \
        ::qorcurt::detail::surface_read(surf_object, {#name "read", x, y, slice, mode}, &value, sizeof value);   \
        return value;                                                                                            \
    }                                                                                                            \
    template <typename T>                                                                                        \
    void name##read(T* value, cudaSurfaceObject_t surf_object, QORCURT_SURFACE_UNPAREN params,                   \
                    cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)                                         \
    {                                                                                                            \
        ::qorcurt::detail::surface_read(surf_object, {#name "read", x, y, slice, mode}, value, sizeof *value);   \
    }                                                                                                            \
    template <typename T>                                                                                        \
    void name##write(T value, cudaSurfaceObject_t surf_object, QORCURT_SURFACE_UNPAREN params,                   \
                     cudaSurfaceBoundaryMode mode = cudaBoundaryModeTrap)                                        \
    {                                                                                                            \
        ::qorcurt::detail::surface_write(surf_object, {#name "write", x, y, slice, mode}, &value, sizeof value); \
    }
// Opens the parenthesized parameter list, as its texture counterpart does, so that mode can follow
// it as the last, defaulted parameter.
#define QORCURT_SURFACE_UNPAREN(...) __VA_ARGS__

// The last three arguments are x, y and slice of the request; a coordinate the surface lacks is 0,
// so surf1DLayered passes its layer as slice and 0 as y. Each line yields two reads and a write,
// with the name pasted in code and in text alike: surf2Dread reports itself as "surf2Dread". The
// size comes from T, so uchar4 moves 4 bytes. surfCubemapLayered expects layer and face already
// combined by the caller.
QORCURT_SURFACE_FUNCTIONS(surf1D, (int x), x, 0, 0)
QORCURT_SURFACE_FUNCTIONS(surf2D, (int x, int y), x, y, 0)
QORCURT_SURFACE_FUNCTIONS(surf3D, (int x, int y, int z), x, y, z)
QORCURT_SURFACE_FUNCTIONS(surf1DLayered, (int x, int layer), x, 0, layer)
QORCURT_SURFACE_FUNCTIONS(surf2DLayered, (int x, int y, int layer), x, y, layer)
QORCURT_SURFACE_FUNCTIONS(surfCubemap, (int x, int y, int face), x, y, face)
QORCURT_SURFACE_FUNCTIONS(surfCubemapLayered, (int x, int y, int layer_face), x, y, layer_face)

#undef QORCURT_SURFACE_FUNCTIONS
#undef QORCURT_SURFACE_UNPAREN
