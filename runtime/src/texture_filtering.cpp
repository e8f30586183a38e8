// How a texture fetch computes its result, as the programming guide's
// texture-fetching appendix gives it: the address modes, point sampling,
// linear filtering with weights in 9-bit fixed point (8 fractional bits),
// the conversion of 8- and 16-bit integers to normalized floats, half
// channels, sRGB to linear, the border colour, cubemap faces and mipmap
// levels.
#include "textures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace qorcurt::internal {

namespace {

using detail::texel;
using detail::texture_lod;
using detail::texture_request;
using detail::texture_shape;

// Scales the 10-bit mantissa by the 5-bit exponent with ldexp, which is exact because a float
// holds any half. 0x3c00 has exponent 15 and mantissa 0, so it becomes 1024 * 2^-10 = 1.
float half_to_float(std::uint16_t h)
{
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    float v = 0;
    // Exponent 0 means zero or a subnormal: there is no implied leading bit, and the mantissa
    // counts steps of 2^-24.
    if (exponent == 0)
        v = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31)
        v = mantissa != 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else
        v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    // The sign goes on last, so zeros and infinities keep theirs: 0x8000 gives -0.
    return (h & 0x8000) != 0 ? -v : v;
}

// Widens to long long because it holds the full range of both 32-bit kinds, so callers need not
// care about signedness. The byte 0xff comes back as -1 from a signed format and as 255 from an
// unsigned one.
long long integer_channel(const std::byte* element, const texel_format& f, int c)
{
    const std::byte* p = element + static_cast<std::ptrdiff_t>(c) * f.channel_bytes;
    const bool is_signed = f.what == texel_format::kind::signed_int;
    switch (f.channel_bytes) {
    case 1: {
        // Channels are copied out of raw bytes with memcpy, which needs no alignment and breaks no
        // aliasing rule.
        std::uint8_t u = 0;
        std::memcpy(&u, p, 1);
        return is_signed ? static_cast<std::int8_t>(u) : u;
    }
    case 2: {
        std::uint16_t u = 0;
        std::memcpy(&u, p, 2);
        return is_signed ? static_cast<std::int16_t>(u) : u;
    }
    // Any width other than 1 or 2 is read as 4 bytes.
    default: {
        std::uint32_t u = 0;
        std::memcpy(&u, p, 4);
        return is_signed ? static_cast<std::int32_t>(u) : static_cast<long long>(u);
    }
    }
}

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

// Floating formats return their stored value and skip both the normalization and the sRGB step
// below; integer formats go through integer_channel and are scaled.
float float_channel(const std::byte* element, const texture_object& t, int c)
{
    const texel_format& f = t.format;
    const std::byte* p = element + static_cast<std::ptrdiff_t>(c) * f.channel_bytes;
    if (f.what == texel_format::kind::floating) {
        if (f.channel_bytes == 2) {
            std::uint16_t h = 0;
            std::memcpy(&h, p, 2);
            return half_to_float(h);
        }
        float v = 0;
        std::memcpy(&v, p, 4);
        return v;
    }
    // Normalized: unsigned v / (2^n - 1); signed v / (2^(n-1) - 1), at least -1.
    const long long v = integer_channel(element, f, c);
    const int bits = 8 * f.channel_bytes;
    float r = 0;
    if (f.what == texel_format::kind::unsigned_int) {
        // For 8 bits the divisor is 255, so 255 maps to exactly 1.
        r = static_cast<float>(v) / static_cast<float>((1LL << bits) - 1);
    } else {
        // The signed range has one more negative value than positive: -128 / 127 is below -1, so
        // it is raised to -1 and shares that result with -127.
        r = std::max(static_cast<float>(v) / static_cast<float>((1LL << (bits - 1)) - 1), -1.0f);
    }
    // Only the first three channels are sRGB encoded; the fourth, alpha, is linear already.
    return t.srgb && c < 3 ? srgb_to_linear(r) : r;
}

// Four channels of either kind of result.
struct channels {
    // Which array counts depends on the texture's returns_float: decode fills that one and leaves
    // the other zero, while border fills both.
    float f[4];
    std::uint32_t i[4];
};

// Copies bit patterns without converting, so a texel carries floats or integers in the same words
// and its reader must know which the texture returns.
texel to_texel(const texture_object& t, const channels& v)
{
    texel r{};
    if (t.returns_float)
        std::memcpy(r.bits, v.f, sizeof r.bits);
    else
        std::memcpy(r.bits, v.i, sizeof r.bits);
    return r;
}

// Channels the format lacks stay zero, so a one-channel texture yields (v, 0, 0, 0).
channels decode(const texture_object& t, const std::byte* element)
{
    channels v{};
    for (int c = 0; c < t.format.channels; ++c) {
        if (t.returns_float)
            v.f[c] = float_channel(element, t, c);
        else
            v.i[c] = static_cast<std::uint32_t>(integer_channel(element, t.format, c));
    }
    return v;
}

// Sets both kinds of result, leaving the choice to to_texel, so callers need not test
// returns_float.
channels border(const texture_object& t)
{
    channels v{};
    for (int c = 0; c < 4; ++c) {
        v.f[c] = t.description.borderColor[c];
        // The step through long long keeps negative colours defined: -1.0 becomes 0xFFFFFFFF,
        // whereas converting a negative float straight to unsigned is undefined.
        v.i[c] = static_cast<std::uint32_t>(static_cast<long long>(t.description.borderColor[c]));
    }
    return v;
}

long long floor_index(float x)
{
    // NaN and coordinates far outside any texture land on the clamped edge.
    constexpr float far = 1e15f;
    // NaN is tested first because clamp would pass it through, and converting NaN to an integer is
    // undefined. The clamp below likewise keeps infinities and huge values within long long.
    if (std::isnan(x)) return 0;
    return static_cast<long long>(std::floor(std::clamp(x, -far, far)));
}

// Where a coordinate lies in texels: wrap and mirror fold normalized
// coordinates into [0, 1] first; unnormalized ones are texels already.
float texel_position(float x, cudaTextureAddressMode mode, bool normalized, std::size_t n)
{
    if (!normalized) return x;
    if (mode == cudaAddressModeWrap) {
        // Keeps the fraction: -0.25 becomes 0.75, which is texel position 6 of 8. A tiny negative
        // x can round to exactly 1, giving position n, which address then wraps to 0.
        x -= std::floor(x);
    } else if (mode == cudaAddressModeMirror) {
        const float whole = std::floor(x);
        const float frac = x - whole;
        // Even periods run forwards and odd ones backwards: 1.25 has whole 1 and fraction 0.25, so
        // it reads at 0.75.
        x = std::fmod(std::fabs(whole), 2.0f) == 0.0f ? frac : 1.0f - frac;
    }
    // Clamp and border coordinates arrive here unfolded, so they may lie outside 0 to n; address
    // settles those.
    return x * static_cast<float>(n);
}

// The texel of an axis that index i names; -1 for the border.
long long address(long long i, cudaTextureAddressMode mode, bool normalized, long long n)
{
    // Folded coordinates can still produce indices outside the axis, because a linear footprint
    // reaches one texel past either edge. The modes are therefore applied again here, on whole
    // texels.
    if (i >= 0 && i < n) return i;
    if (mode == cudaAddressModeBorder) return -1;
    // C++ remainders take the sign of the dividend, hence the added n: with n = 4, index -1 gives
    // -1 + 4 = 3.
    if (normalized && mode == cudaAddressModeWrap) return ((i % n) + n) % n;
    if (normalized && mode == cudaAddressModeMirror) {
        // The pattern repeats every 2n texels, with the second half reversed. With n = 4, index 4
        // gives p = 4 and texel 3, and index -1 gives p = 7 and texel 0.
        const long long p = ((i % (2 * n)) + 2 * n) % (2 * n);
        return p < n ? p : 2 * n - 1 - p;
    }
    // Also reached by wrap and mirror when coordinates are unnormalized: those modes then act as
    // clamp.
    return std::clamp(i, 0LL, n - 1);
}

// The fraction of a linear filter's weight in 9-bit fixed point with 8
// fractional bits: 0 to 1 in steps of 1/256.
float fixed_point_weight(float frac) { return std::round(frac * 256.0f) / 256.0f; }

// One level of one layer or face, with the axes' modes.
struct level_view {
    // The view only refers to the texture and level, so it must not outlive them; sample_level
    // builds one for each level it reads.
    const texture_object& t;
    const texture_level& level;
    std::size_t slice;  // the layer or face; 0 for plain textures
    int dims;
    // May differ from the description's setting: a cubemap face is always sampled with normalized
    // coordinates.
    bool normalized;
    cudaTextureAddressMode modes[3];

    // Signed, so that address can do arithmetic on negative indices without turning them into huge
    // unsigned ones.
    long long size(int axis) const
    {
        const std::size_t n = axis == 0 ? level.width : axis == 1 ? level.height : level.slices;
        return static_cast<long long>(n);
    }

    // Expects indices that went through address: each used one is -1 or inside its axis. A single
    // -1 makes the whole texel the border colour. Unused axes must be 0, since the y index is
    // multiplied in even for 1D textures.
    channels at(const long long (&index)[3]) const
    {
        for (int a = 0; a < dims; ++a)
            if (index[a] < 0) return border(t);
        // Volumes take the slice from the third coordinate; layers and faces have theirs fixed
        // when the view is made.
        const std::size_t z = dims == 3 ? static_cast<std::size_t>(index[2]) : slice;
        const std::byte* element = level.data + z * level.slice_pitch +
                                   static_cast<std::size_t>(index[1]) * level.row_pitch +
                                   static_cast<std::size_t>(index[0]) * t.format.element_bytes();
        return decode(t, element);
    }

    channels point(const float (&coords)[3]) const
    {
        long long index[3] = {0, 0, 0};
        for (int a = 0; a < dims; ++a) {
            const float u = texel_position(coords[a], modes[a], normalized, static_cast<std::size_t>(size(a)));
            index[a] = address(floor_index(u), modes[a], normalized, size(a));
        }
        return at(index);
    }

    // The lower texel of the filter's footprint on each axis, and the weight
    // of the upper one.
    void footprint(const float (&coords)[3], long long (&low)[3], float (&alpha)[3]) const
    {
        // Texel centres lie at i + 0.5, hence the shift by half. A position of 2.75 gives below =
        // 2.25, so low is 2 and alpha 0.25. low is not yet passed through address and can be -1.
        for (int a = 0; a < dims; ++a) {
            const float u = texel_position(coords[a], modes[a], normalized, static_cast<std::size_t>(size(a)));
            const float below = u - 0.5f;
            low[a] = floor_index(below);
            alpha[a] = fixed_point_weight(below - std::floor(below));
        }
    }

    // Bit number axis of corner chooses the lower or upper texel, so corner 2 is (x, y + 1). Each
    // corner is addressed on its own: with wrap and 4 texels, the neighbour of texel 3 is texel 0.
    long long corner_index(const long long (&low)[3], int corner, int axis) const
    {
        return address(low[axis] + ((corner >> axis) & 1), modes[axis], normalized, size(axis));
    }

    // tex(x) = (1 - a) T[i] + a T[i + 1] on each axis, the terms in the
    // guide's order: x varies fastest, each weight the product of the axes'.
    channels linear(const float (&coords)[3]) const
    {
        long long low[3] = {0, 0, 0};
        float alpha[3] = {0, 0, 0};
        footprint(coords, low, alpha);
        channels sum{};
        // Visits 2, 4 or 8 corners for 1, 2 or 3 axes.
        for (int corner = 0; corner < (1 << dims); ++corner) {
            long long index[3] = {0, 0, 0};
            float weight = 1.0f;
            for (int a = 0; a < dims; ++a) {
                index[a] = corner_index(low, corner, a);
                const float w = ((corner >> a) & 1) != 0 ? alpha[a] : 1.0f - alpha[a];
                weight = a == 0 ? w : weight * w;
            }
            const channels v = at(index);
            // The first term is assigned, not added to 0, which would turn a -0 result into +0.
            // Only floats are blended; i stays zero, so the result has meaning only when the
            // texture returns floats.
            for (int c = 0; c < 4; ++c) sum.f[c] = corner == 0 ? weight * v.f[c] : sum.f[c] + weight * v.f[c];
        }
        return sum;
    }

    // Picks the same four texels as 2D linear filtering but returns one component of each
    // unblended, so alpha goes unused. With low at (2, 5), the results come from (2, 6), (3, 6),
    // (3, 5) and (2, 5).
    channels gather(const float (&coords)[3], int component) const
    {
        long long low[3] = {0, 0, 0};
        float alpha[3] = {0, 0, 0};
        footprint(coords, low, alpha);
        // (i, j+1), (i+1, j+1), (i+1, j), (i, j) as corners of x + 2y.
        static constexpr int order[] = {2, 3, 1, 0};
        channels r{};
        for (int k = 0; k < 4; ++k) {
            const long long index[3] = {corner_index(low, order[k], 0), corner_index(low, order[k], 1), 0};
            const channels v = at(index);
            r.f[k] = v.f[component];
            r.i[k] = v.i[component];
        }
        return r;
    }

    channels sample(const float (&coords)[3]) const
    {
        return t.description.filterMode == cudaFilterModeLinear ? linear(coords) : point(coords);
    }
};

// The clamp keeps the table index valid for any dims.
const char* shape_name(resource_shape s, int dims)
{
    static const char* const plain[] = {"a 1D texture", "a 2D texture", "a 3D texture"};
    static const char* const layered[] = {"a 1D layered texture", "a 2D layered texture", "a layered texture"};
    switch (s) {
    case resource_shape::linear: return "a texture over linear memory (read it with tex1Dfetch)";
    case resource_shape::plain: return plain[std::clamp(dims, 1, 3) - 1];
    case resource_shape::layered: return layered[std::clamp(dims, 1, 3) - 1];
    case resource_shape::cubemap: return "a cubemap texture";
    case resource_shape::cubemap_layered: return "a layered cubemap texture";
    }
    return "a texture";
}

// Relies on fail_block not returning, so callers can treat a refused request as ended.
[[noreturn]] void refuse(const texture_object& t, const texture_request& r, const char* why)
{
    const std::string what =
        std::string(r.function) + ": " + why + "; the texture object is " + shape_name(t.shape, t.dims);
    detail::fail_block(what.c_str());
}

// Must run before any sampling, since later steps trust the shape and dims. No request shape maps
// to linear, so textures over linear memory are refused here and read through fetch_linear
// instead.
void check_fits(const texture_object& t, const texture_request& r)
{
    resource_shape wanted = resource_shape::plain;
    switch (r.shape) {
    case texture_shape::plain: wanted = resource_shape::plain; break;
    case texture_shape::layered: wanted = resource_shape::layered; break;
    case texture_shape::cubemap: wanted = resource_shape::cubemap; break;
    case texture_shape::cubemap_layered: wanted = resource_shape::cubemap_layered; break;
    }
    // Cubemap requests carry a direction, so their number of dimensions is not compared.
    const bool cube = wanted == resource_shape::cubemap || wanted == resource_shape::cubemap_layered;
    if (t.shape != wanted || (!cube && r.dims != t.dims)) refuse(t, r, "the fetch does not fit the texture");
    // A negative gather means an ordinary fetch; otherwise it is the component to collect.
    if (r.gather >= 0 && (!t.gather || t.shape != resource_shape::plain || t.dims != 2))
        refuse(t, r, "gather needs a 2D array allocated with cudaArrayTextureGather");
    if (r.gather > 3) refuse(t, r, "the gathered component must be 0 to 3");
}

// The face of a cubemap a direction points at, and where on it, as the
// guide's table gives them.
struct cube_face {
    // 0 to 5 stand for +x, -x, +y, -y, +z, -z, the order in which the faces of a cube are stored
    // as slices.
    int face;
    float s, t;
};

// The component of largest magnitude chooses the face, ties going to x and then y. Dividing the
// other two by it gives -1 to 1, mapped to 0 to 1: direction (1, 0.5, 0) lands on face 0 at s =
// 0.5, t = 0.25.
cube_face face_of(float x, float y, float z)
{
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    const float az = std::fabs(z);
    float ma = 0, sc = 0, tc = 0;
    int face = 0;
    if (ax >= ay && ax >= az) {
        face = x >= 0 ? 0 : 1;
        ma = ax;
        sc = x >= 0 ? -z : z;
        tc = -y;
    } else if (ay >= az) {
        face = y >= 0 ? 2 : 3;
        ma = ay;
        sc = x;
        tc = y >= 0 ? z : -z;
    } else {
        face = z >= 0 ? 4 : 5;
        ma = az;
        sc = z >= 0 ? x : -x;
        tc = -y;
    }
    // A zero direction would divide 0 by 0; it reads the centre of face 0 instead.
    if (ma == 0.0f) return cube_face{face, 0.5f, 0.5f};
    return cube_face{face, (sc / ma + 1.0f) / 2.0f, (tc / ma + 1.0f) / 2.0f};
}

// The level of detail a request asks for, clamped as the description says;
// -infinity (the finest level) when it names none.
float level_of_detail(const texture_object& t, const texture_request& r)
{
    const cudaTextureDesc& d = t.description;
    float lambda = -std::numeric_limits<float>::infinity();
    if (r.lod == texture_lod::level) lambda = r.level;
    if (r.lod == texture_lod::gradient) {
        const texture_level& base = t.levels[0];
        const float scale[] = {static_cast<float>(base.width), static_cast<float>(base.height),
                               static_cast<float>(base.slices)};
        float x2 = 0, y2 = 0;
        for (int a = 0; a < std::min(r.dims, t.dims); ++a) {
            // Gradients of normalized coordinates are scaled to texels of the finest level;
            // unnormalized ones are in texels already.
            const float s = d.normalizedCoords != 0 ? scale[a] : 1.0f;
            x2 += (r.gradient_x[a] * s) * (r.gradient_x[a] * s);
            y2 += (r.gradient_y[a] * s) * (r.gradient_y[a] * s);
        }
        // The longer of the two gradients decides. At width 256, a normalized gradient of 1/64
        // spans 4 texels, so lambda is 2. Zero gradients give -infinity, the finest level.
        lambda = std::log2(std::sqrt(std::max(x2, y2)));
    }
    lambda += d.mipmapLevelBias;
    // The upper clamp is applied last, so it wins if the two bounds cross.
    lambda = std::min(std::max(lambda, d.minMipmapLevelClamp), d.maxMipmapLevelClamp);
    // Keeps the result within existing levels, which lets sample_texture turn it into an index
    // without further checks.
    return std::clamp(lambda, 0.0f, static_cast<float>(t.level_count - 1));
}

struct placed_request {
    float coords[3];
    std::size_t slice;
    bool normalized;
    bool cube;
};

// Turns a request into coordinates within one slice, so that level_view needs to know nothing of
// layers or cubes. Plain textures pass through unchanged.
placed_request place(const texture_object& t, const texture_request& r, const texture_level& level)
{
    placed_request p{{r.coords[0], r.coords[1], r.coords[2]}, 0, t.description.normalizedCoords != 0, false};
    const auto layer_count = static_cast<long long>(level.slices);
    switch (t.shape) {
    case resource_shape::layered:
        // Layers outside the texture are clamped to the first or last one, whatever the address
        // modes.
        p.slice = static_cast<std::size_t>(std::clamp<long long>(r.layer, 0, layer_count - 1));
        break;
    case resource_shape::cubemap:
    case resource_shape::cubemap_layered: {
        const cube_face f = face_of(r.coords[0], r.coords[1], r.coords[2]);
        // At least 1, so the clamp on the next line never gets an upper bound below its lower one.
        const long long cubes = std::max(layer_count / 6, 1LL);
        const long long layer = t.shape == resource_shape::cubemap ? 0 : std::clamp<long long>(r.layer, 0, cubes - 1);
        p.coords[0] = f.s;
        p.coords[1] = f.t;
        // Each cube takes six consecutive slices: layer 2, face 3 is slice 15.
        p.slice = static_cast<std::size_t>(layer * 6 + f.face);
        p.normalized = true;
        p.cube = true;
        break;
    }
    case resource_shape::linear:
    case resource_shape::plain: break;
    }
    return p;
}

channels sample_level(const texture_object& t, const texture_request& r, int level_index)
{
    const texture_level& level = t.levels[level_index];
    const placed_request p = place(t, r, level);
    const int dims = p.cube ? 2 : t.dims;
    level_view view{t, level, p.slice, dims, p.normalized, {}};
    // Cube faces clamp at their own edges, so filtering never blends in texels of a neighbouring
    // face.
    for (int a = 0; a < 3; ++a) view.modes[a] = p.cube ? cudaAddressModeClamp : t.description.addressMode[a];
    // Gathering ignores the filter mode.
    if (r.gather >= 0) return view.gather(p.coords, r.gather);
    return view.sample(p.coords);
}

}  // namespace

texel sample_texture(const texture_object& t, const texture_request& r)
{
    check_fits(t, r);
    // Single-level textures and gathers read the finest level directly, so the mipmap bias and
    // level clamps have no effect on them.
    if (t.level_count == 1 || r.gather >= 0) return to_texel(t, sample_level(t, r, 0));
    const float lambda = level_of_detail(t, r);
    // Picks the nearest level, halves going up: 1.5 reads level 2. lambda is at most the last
    // level, so rounding cannot pass it.
    if (t.description.mipmapFilterMode == cudaFilterModePoint)
        return to_texel(t, sample_level(t, r, static_cast<int>(std::floor(lambda + 0.5f))));
    const int low = static_cast<int>(std::floor(lambda));
    const float f = fixed_point_weight(lambda - static_cast<float>(low));
    // Skips the second read when there is no coarser level or its weight rounds to 0, as for
    // lambda 1.001. The test also keeps low + 1 in range below.
    if (low + 1 >= t.level_count || f == 0.0f) return to_texel(t, sample_level(t, r, low));
    const channels a = sample_level(t, r, low);
    const channels b = sample_level(t, r, low + 1);
    channels mixed{};
    // Blends the two filtered results: lambda 1.25 takes 0.75 of level 1 and 0.25 of level 2.
    for (int c = 0; c < 4; ++c) mixed.f[c] = (1.0f - f) * a.f[c] + f * b.f[c];
    return to_texel(t, mixed);
}

// Reads one element by its index, with no filtering or address mode. An index outside the texture
// gives all zero bits, not the border colour.
texel fetch_linear(const texture_object& t, int index)
{
    const texture_level& level = t.levels[0];
    if (index < 0 || static_cast<std::size_t>(index) >= level.width) return texel{};
    return to_texel(t, decode(t, level.data + static_cast<std::size_t>(index) * t.format.element_bytes()));
}

}  // namespace qorcurt::internal
