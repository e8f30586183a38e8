// Texture objects on the CPU runtime: every fetch is checked against a host
// reference written from the programming guide's texture-fetching rules (the
// address modes, point sampling, linear filtering with 8-bit fractional
// weights, the normalized-float conversions), bit for bit; and the checks a
// GPU's runtime makes when a texture object is created.
#include "support.hpp"

#include <cuda_runtime.h>
#include <qorcurt/checks.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// --- The host reference: the guide's formulas, written on their own ---

// The guide: with normalized coordinates, wrap replaces x by frac(x); mirror
// by frac(x) when floor(x) is even and 1 - frac(x) when odd; then x is
// scaled by N. Unnormalized coordinates are texel positions already.
float reference_position(float x, cudaTextureAddressMode mode, bool normalized, int n)
{
    // Subtracting the floor also folds negatives: -0.25 gives 0.75, texel position 3 of 4. A tiny
    // negative such as -1e-9f rounds to exactly 1.0f, so the position can equal n; reference_index
    // then wraps that index back to 0.
    if (normalized && mode == cudaAddressModeWrap) x = x - std::floor(x);
    // x = 1.3 has floor 1, odd, and becomes 0.7; x = -0.25 has floor -1 and becomes 0.25.
    // Comparing the remainder with 0 matters, because -1 % 2 is -1 in C++ and a test against 1
    // would take negative odd floors for even. x = 1.0 stays 1.0, so position n can come out here
    // too.
    if (normalized && mode == cudaAddressModeMirror) {
        const float f = std::floor(x);
        x = static_cast<long long>(f) % 2 == 0 ? x - f : 1.0f - (x - f);
    }
    // Clamp and border leave x outside the range on purpose: the folding back, or the choice of
    // the border, is left to reference_index, which sees the whole texel index.
    return normalized ? x * static_cast<float>(n) : x;
}

// A texel index under the address mode: clamp to [0, N-1]; wrap modulo N;
// mirror reflects about the edges; -1 stands for the border colour.
int reference_index(long long i, cudaTextureAddressMode mode, bool normalized, int n)
{
    // An index inside the texture is the same under all the modes, so what follows deals with i <
    // 0 or i >= n alone.
    if (i >= 0 && i < n) return static_cast<int>(i);
    // Border applies to both kinds of coordinates, so it is tested before the modes that depend on
    // normalized.
    if (mode == cudaAddressModeBorder) return -1;
    // Wrap and mirror take effect with normalized coordinates only. Without them both fall through
    // to the last line and act as clamp.
    if (normalized && mode == cudaAddressModeWrap) {
        long long r = i % n;
        // The C++ remainder keeps the sign of i: with n = 4, -1 % 4 is -1 and becomes 3. Linear
        // filtering gets here with i = -1 just left of the first texel centre.
        if (r < 0) r += n;
        return static_cast<int>(r);
    }
    if (normalized && mode == cudaAddressModeMirror) {
        long long r = i % (2LL * n);
        if (r < 0) r += 2LL * n;
        // One mirror period is 2n texels, the second half running backwards. With n = 4, i = 4
        // gives r = 4 and texel 3, and i = -1 gives r = 7 and texel 0, so the edge texel is
        // repeated and not skipped.
        return static_cast<int>(r < n ? r : 2LL * n - 1 - r);
    }
    // What is left is clamp, or a mode that acts as clamp: below the range gives the first texel,
    // above it the last.
    return i < 0 ? 0 : n - 1;
}

// The expected side of the 2D comparison: one channel, already converted to float, with the same
// addressing and border as the texture object under test. It is filled by aggregate
// initialization, so the order of the members is part of its use.
struct reference_texture {
    int width, height;
    // Row by row without padding, width * height entries, whatever pitch the device image has.
    std::vector<float> values;  // already read as floats
    // Index 0 is the mode along x and index 1 the mode along y.
    cudaTextureAddressMode modes[2];
    bool normalized;
    float border;

    float texel(int i, int j) const
    {
        // reference_index marks the border with -1, and one axis outside is enough for the border
        // colour. The test also keeps this from indexing values with a negative number.
        if (i < 0 || j < 0) return border;
        return values[static_cast<std::size_t>(j) * width + i];
    }

    // tex(x, y) = T[i, j] with i = floor(x), j = floor(y).
    float point(float x, float y) const
    {
        // The address mode is applied twice: first to the coordinate, then to the integer index,
        // which catches positions that rounding put exactly on width or height.
        const float u = reference_position(x, modes[0], normalized, width);
        const float v = reference_position(y, modes[1], normalized, height);
        return texel(reference_index(static_cast<long long>(std::floor(u)), modes[0], normalized, width),
                     reference_index(static_cast<long long>(std::floor(v)), modes[1], normalized, height));
    }

    // xB = x - 0.5, i = floor(xB), alpha = frac(xB) held in 9-bit fixed point
    // with 8 fractional bits; tex(x, y) = (1-a)(1-b)T[i,j] + a(1-b)T[i+1,j] +
    // (1-a)bT[i,j+1] + abT[i+1,j+1].
    float linear(float x, float y) const
    {
        // The half texel is taken off after scaling, since it is half a texel and not half of the
        // normalized range. A position of 1.5, the centre of texel 1, becomes 1.0 and so has
        // weight 0 for its right neighbour.
        const float xb = reference_position(x, modes[0], normalized, width) - 0.5f;
        const float yb = reference_position(y, modes[1], normalized, height) - 0.5f;
        // floor and not a plain cast, which would round -0.25 towards zero and pick texel 0
        // instead of -1.
        const auto i = static_cast<long long>(std::floor(xb));
        const auto j = static_cast<long long>(std::floor(yb));
        // The weight is rounded to the nearest 1/256: position 2.3 has the fraction 0.8, 204.8
        // steps, hence 205/256. A fraction close to 1 rounds up to a weight of exactly 1, which
        // puts the whole value on texel i + 1; i itself is not moved.
        const float a = std::round((xb - std::floor(xb)) * 256.0f) / 256.0f;
        const float b = std::round((yb - std::floor(yb)) * 256.0f) / 256.0f;
        // The two neighbours are addressed one by one, so a pair can straddle an edge. With width
        // 4 and i = 3, i + 1 = 4 becomes texel 0 under normalized wrap, 3 under clamp and -1 under
        // border, where the border colour is blended in.
        const int i0 = reference_index(i, modes[0], normalized, width);
        const int i1 = reference_index(i + 1, modes[0], normalized, width);
        const int j0 = reference_index(j, modes[1], normalized, height);
        const int j1 = reference_index(j + 1, modes[1], normalized, height);
        // The results are compared exactly, so the order of the products and sums counts:
        // regrouping them can change the last bit through float rounding.
        return (1 - a) * (1 - b) * texel(i0, j0) + a * (1 - b) * texel(i1, j0) + (1 - a) * b * texel(i0, j1) +
               a * b * texel(i1, j1);
    }
};

// --- Kernels ---

__global__ void sample_2d_kf(cudaTextureObject_t tex, const float2* at, float* out, int n)
{
    // Flattens block and thread into one index, so the threads of all the blocks together walk the
    // coordinate list once.
    const int k = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    // The launch rounds the number of threads up to whole blocks of 64; the threads past n must
    // neither read at nor write out.
    if (k < n) out[k] = tex2D<float>(tex, at[k].x, at[k].y);
}

__global__ void sample_2d_float4_kf(cudaTextureObject_t tex, float x, float y, float4* out)
{
    tex2D(out, tex, x, y);  // the form that stores through its first argument
}

// One thread fetches n consecutive elements starting at first, which may be negative to reach
// before the memory. A null output pointer turns that kind of read off, so the same kernel serves
// float and integer textures.
__global__ void fetch_kf(cudaTextureObject_t tex, int first, int n, float4* as_float, int4* as_int)
{
    for (int k = 0; k < n; ++k) {
        if (as_float != nullptr) as_float[k] = tex1Dfetch<float4>(tex, first + k);
        if (as_int != nullptr) tex1Dfetch(&as_int[k], tex, first + k);
    }
}

__global__ void sample_2d_int_kf(cudaTextureObject_t tex, float x, float y, int* out) { *out = tex2D<int>(tex, x, y); }

// --- Helpers ---

struct pitched_image {
    // Owned by this object. Both members start empty because the checks in the constructor record
    // a failure and go on, so the destructor has a defined pointer in any case.
    void* data = nullptr;
    std::size_t pitch = 0;
    pitched_image(const void* host, std::size_t row_bytes, int height)
    {
        // The runtime chooses the pitch, so it has to be read back and handed to pitch_resource;
        // it may be larger than row_bytes.
        EXPECT_EQ(cudaMallocPitch(&data, &pitch, row_bytes, static_cast<std::size_t>(height)), cudaSuccess);
        // The host rows are packed, so the source pitch is row_bytes, while the device rows start
        // pitch bytes apart. A single flat copy would put the second row in the wrong place
        // whenever the two differ.
        EXPECT_EQ(cudaMemcpy2D(data, pitch, host, row_bytes, row_bytes, static_cast<std::size_t>(height),
                               cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    // The memory goes away here, so texture objects over it have to be destroyed before the image
    // leaves scope.
    ~pitched_image() { cudaFree(data); }
    // A copy would hold the same pointer and free it a second time.
    pitched_image(const pitched_image&) = delete;
    pitched_image& operator=(const pitched_image&) = delete;
};

cudaResourceDesc pitch_resource(void* p, cudaChannelFormatDesc desc, int width, int height, std::size_t pitch)
{
    cudaResourceDesc r{};
    r.resType = cudaResourceTypePitch2D;
    r.res.pitch2D.devPtr = p;
    r.res.pitch2D.desc = desc;
    // Width and height count texels, while the pitch below counts bytes.
    r.res.pitch2D.width = static_cast<std::size_t>(width);
    r.res.pitch2D.height = static_cast<std::size_t>(height);
    r.res.pitch2D.pitchInBytes = pitch;
    return r;
}

cudaResourceDesc linear_resource(void* p, cudaChannelFormatDesc desc, std::size_t bytes)
{
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeLinear;
    r.res.linear.devPtr = p;
    r.res.linear.desc = desc;
    // A size in bytes, not elements: two int4 are 32.
    r.res.linear.sizeInBytes = bytes;
    return r;
}

cudaTextureDesc sampling(cudaTextureAddressMode mode, cudaTextureFilterMode filter, bool normalized,
                         cudaTextureReadMode read = cudaReadModeElementType)
{
    cudaTextureDesc d{};
    // All three axes get the same mode. A test that needs one axis to differ changes the returned
    // copy.
    d.addressMode[0] = d.addressMode[1] = d.addressMode[2] = mode;
    d.filterMode = filter;
    d.readMode = read;
    d.normalizedCoords = normalized ? 1 : 0;
    // Only the first channel gets a border colour; the others stay 0. The value is exact in binary
    // and has to agree with the border given to reference_texture in the address mode test.
    d.borderColor[0] = 0.375f;
    return d;
}

// Coordinates on and between texel centres and edges, inside and outside.
std::vector<float2> coordinates(int width, int height, bool normalized)
{
    // In texels of an image 4 wide: 0.5 and 1.5 are centres, 0.0 and 4.0 the edges, 3.999 lies
    // just inside, and 2.3 needs its filter weight rounded. The values at the two ends lie more
    // than a texel outside.
    const float xs[] = {-1.25f, -0.5f, 0.0f, 0.25f, 0.5f, 0.625f, 1.0f, 1.5f, 2.3f, 3.5f, 3.999f, 4.0f, 4.5f, 6.75f};
    // The same idea for a height of 3: 3.0 is the far edge, 0.5 and 2.5 are centres.
    const float ys[] = {-0.75f, 0.0f, 0.5f, 1.2f, 2.5f, 3.0f, 4.25f};
    std::vector<float2> at;
    // Each x is paired with each y, 14 * 7 = 98 points. In the normalized case they are divided by
    // the size, so after scaling they land on about the same texel positions.
    for (const float x : xs)
        for (const float y : ys)
            at.push_back(normalized ? make_float2(x / static_cast<float>(width), y / static_cast<float>(height))
                                    : make_float2(x, y));
    // Four more points, up to several periods away, for the parity in mirror and the folding in
    // wrap: -2.6 has floor -3 and comes with y = 3.6, while 1.0 falls exactly on a period
    // boundary.
    if (normalized)
        for (const float x : {-2.6f, 1.0f, 1.3f, 2.45f}) at.push_back(make_float2(x, 1.0f - x));
    return at;
}

std::vector<float> sample_all(cudaTextureObject_t tex, const std::vector<float2>& at)
{
    doriduz_test::device_vector<float2> d_at(at);
    doriduz_test::device_vector<float> d_out(at.size());
    const int n = static_cast<int>(at.size());
    // Rounds up to whole blocks: 102 coordinates give (102 + 63) / 64 = 2 blocks, 128 threads, of
    // which 26 find k >= n and do nothing.
    EXPECT_EQ(qorcurt::launch(sample_2d_kf, dim3((n + 63) / 64), dim3(64), tex, d_at.get(), d_out.get(), n),
              cudaSuccess);
    return d_out.to_host();
}

// One channel type: its raw texels and how the guide reads them.
struct channel_case {
    const char* name;
    cudaChannelFormatDesc desc;
    cudaTextureReadMode read;
    // Kept as bytes so that texels of different types fit in one list of cases; desc and read tell
    // the runtime how to take them.
    std::vector<unsigned char> bytes;  // width * height texels
    // Same order as bytes, one float for each texel, computed on the host and not taken from the
    // runtime.
    std::vector<float> read_as;        // the same texels as the guide reads them
};

template <typename T>
std::vector<unsigned char> raw(const std::vector<T>& v)
{
    // Copies the object representation, so T has to be trivially copyable; the bytes keep the
    // host's order.
    std::vector<unsigned char> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Memory the runtime did not allocate, for the refusal of host pointers. The strong alignment
// keeps the misalignment check from being the reason for that refusal.
alignas(512) float host_floats[16];

// The texel lists in channel_cases hold width * height = 12 entries; changing either number means
// changing the lists too.
constexpr int width = 4;
constexpr int height = 3;

std::vector<channel_case> channel_cases()
{
    // The lists contain both ends of their range, where a wrong divisor or a missing clamp shows.
    const std::vector<unsigned char> u8 = {0, 255, 17, 128, 64, 200, 3, 99, 250, 1, 77, 160};
    const std::vector<signed char> s8 = {-128, -127, 0, 127, 5, -64, 100, -3, 33, -100, 64, 1};
    const std::vector<unsigned short> u16 = {0, 65535, 1, 32768, 1000, 40000, 7, 65000, 12345, 2, 300, 50000};
    const std::vector<short> s16 = {-32768, -32767, 0, 32767, 12, -1000, 20000, -3, 5, -20000, 16384, 1};
    // Halves and the floats they are: 0.5, -1.25, 3, 1024, the smallest
    // subnormal 2^-24, the largest subnormal, -0, 65504, 0.1 rounded, -2, 1, 0.
    const std::vector<unsigned short> f16 = {0x3800, 0xBD00, 0x4200, 0x6400, 0x0001, 0x03FF,
                                             0x8000, 0x7BFF, 0x2E66, 0xC000, 0x3C00, 0x0000};
    // Written by hand as exact floats, entry by entry for the list above. 0xBD00, for example, has
    // the sign set, exponent field 15 and fraction 256/1024, so it is -1.25. The hexadecimal forms
    // state the bits exactly where a decimal would be rounded.
    const std::vector<float> f16_values = {0.5f,  -1.25f,   3.0f,        1024.0f, 0x1p-24f, 0x3FFp-24f,
                                           -0.0f, 65504.0f, 0x1.998p-4f, -2.0f,   1.0f,     0.0f};
    const std::vector<float> f32 = {0.5f, -2.0f, 1e-3f, 7.25f, 3.0f, -0.125f, 100.0f, 1.0f, 0.0f, 9.5f, -7.0f, 2.0f};
    std::vector<channel_case> cases;
    std::vector<float> u8n, s8n, u16n, s16n, u8e;
    for (const unsigned char v : u8) u8n.push_back(static_cast<float>(v) / 255.0f);
    // The signed range has one more negative value than positive ones: -128 / 127 is about -1.008
    // and is raised to -1, so -128 and -127 read alike. The 16-bit case below does the same with
    // -32768.
    for (const signed char v : s8) s8n.push_back(std::max(static_cast<float>(v) / 127.0f, -1.0f));
    for (const unsigned short v : u16) u16n.push_back(static_cast<float>(v) / 65535.0f);
    for (const short v : s16) s16n.push_back(std::max(static_cast<float>(v) / 32767.0f, -1.0f));
    // Float channels are read as elements, so the expected values are the texels themselves; the
    // half case widens them to float without loss.
    cases.push_back({"float", cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat), cudaReadModeElementType,
                     raw(f32), f32});
    cases.push_back({"half", cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindFloat), cudaReadModeElementType,
                     raw(f16), f16_values});
    cases.push_back({"unsigned 8-bit normalized", cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned),
                     cudaReadModeNormalizedFloat, raw(u8), u8n});
    cases.push_back({"signed 8-bit normalized", cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindSigned),
                     cudaReadModeNormalizedFloat, raw(s8), s8n});
    cases.push_back({"unsigned 16-bit normalized", cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindUnsigned),
                     cudaReadModeNormalizedFloat, raw(u16), u16n});
    cases.push_back({"signed 16-bit normalized", cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindSigned),
                     cudaReadModeNormalizedFloat, raw(s16), s16n});
    // The normalized kind converts to float by its format, so the read mode stays at element type
    // and the expected values are the same as for the plain 8-bit case read as normalized float.
    cases.push_back({"unsigned 8-bit normalized kind",
                     cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsignedNormalized8X1),
                     cudaReadModeElementType, raw(u8), u8n});
    return cases;
}

// Goes through 7 channel types, 4 address modes, 2 filters and both kinds of coordinates, 112
// texture objects in all, and compares each sample with reference_texture.
TEST(Textures, EveryAddressModeFilterAndChannelTypeFollowsTheGuide)
{
    const cudaTextureAddressMode modes[] = {cudaAddressModeWrap, cudaAddressModeClamp, cudaAddressModeMirror,
                                            cudaAddressModeBorder};
    for (const channel_case& c : channel_cases()) {
        // Bytes in one packed row: 12 floats are 48 bytes, over 3 rows 16 each.
        const std::size_t row = c.bytes.size() / height;
        // One device image serves the 16 textures of a channel type. It lives to the end of this
        // loop step, after the last of them has been destroyed.
        const pitched_image image(c.bytes.data(), row, height);
        for (const cudaTextureAddressMode mode : modes)
            for (const cudaTextureFilterMode filter : {cudaFilterModePoint, cudaFilterModeLinear})
                for (const bool normalized : {false, true}) {
                    // The checks below are shared by all the combinations, so the trace is what
                    // tells which one failed.
                    SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode) + ", filter " +
                                 std::to_string(filter) + (normalized ? ", normalized" : ""));
                    const cudaResourceDesc r = pitch_resource(image.data, c.desc, width, height, image.pitch);
                    const cudaTextureDesc d = sampling(mode, filter, normalized, c.read);
                    cudaTextureObject_t tex = 0;
                    // An assertion and not an expectation, because without a valid handle the
                    // samples below would mean nothing.
                    ASSERT_EQ(cudaCreateTextureObject(&tex, &r, &d, nullptr), cudaSuccess);
                    // Built from the same mode, size and coordinate kind as the object; 0.375f
                    // repeats the border colour that sampling sets.
                    const reference_texture ref{width, height, c.read_as, {mode, mode}, normalized, 0.375f};
                    const std::vector<float2> at = coordinates(width, height, normalized);
                    const std::vector<float> got = sample_all(tex, at);
                    for (std::size_t k = 0; k < at.size(); ++k) {
                        const float want =
                            filter == cudaFilterModeLinear ? ref.linear(at[k].x, at[k].y) : ref.point(at[k].x, at[k].y);
                        EXPECT_SAME(got[k], want) << " at (" << at[k].x << ", " << at[k].y << ")";
                    }
                    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
                }
    }
}

TEST(Textures, ChannelsComeInOrderWithSrgbAndIntegersAsStored)
{
    // One uchar4 texel per row; sRGB converts x, y and z, never w.
    const std::vector<uchar4> texels = {make_uchar4(0, 10, 128, 255), make_uchar4(255, 1, 200, 64)};
    // One texel per row puts the second texel a full pitch after the first, so reading it depends
    // on the pitch being honoured.
    const pitched_image image(texels.data(), sizeof(uchar4), 2);
    const auto srgb = [](unsigned char v) {
        const float c = static_cast<float>(v) / 255.0f;
        // The sRGB curve is a straight line near black and a power above it. Of the texel fetched
        // below, the value 1 (about 0.0039) takes the line, while 200 and 255 take the power.
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    doriduz_test::device_vector<float4> out(1);
    // The first round, without sRGB, shows that the flag alone makes the difference.
    for (const int use_srgb : {0, 1}) {
        const cudaResourceDesc r = pitch_resource(image.data, cudaCreateChannelDesc<uchar4>(), 1, 2, image.pitch);
        cudaTextureDesc d = sampling(cudaAddressModeClamp, cudaFilterModePoint, false, cudaReadModeNormalizedFloat);
        d.sRGB = use_srgb;
        cudaTextureObject_t tex = 0;
        ASSERT_EQ(cudaCreateTextureObject(&tex, &r, &d, nullptr), cudaSuccess);
        // (0.5, 1.5) is the centre of the second row's texel, (255, 1, 200, 64).
        ASSERT_EQ(qorcurt::launch(sample_2d_float4_kf, dim3(1), dim3(1), tex, 0.5f, 1.5f, out.get()), cudaSuccess);
        const float4 v = out.to_host()[0];
        // The expected value for one channel: the curve applies when sRGB is on and the channel is
        // a colour; w is passed with colour false and stays a plain division by 255.
        const auto expect = [&](unsigned char raw_value, bool colour) {
            return use_srgb != 0 && colour ? srgb(raw_value) : static_cast<float>(raw_value) / 255.0f;
        };
        EXPECT_SAME(v.x, expect(255, true));
        EXPECT_SAME(v.y, expect(1, true));
        EXPECT_SAME(v.z, expect(200, true));
        EXPECT_SAME(v.w, expect(64, false));
        EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    }
    // Element reads of a signed 16-bit texture give the stored integers.
    const std::vector<short> shorts = {-5, 300, 7, -32768};
    const pitched_image ints(shorts.data(), 4 * sizeof(short), 1);
    const cudaResourceDesc r = pitch_resource(ints.data, cudaCreateChannelDesc<short>(), 4, 1, ints.pitch);
    const cudaTextureDesc d = sampling(cudaAddressModeBorder, cudaFilterModePoint, false);
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &r, &d, nullptr), cudaSuccess);
    doriduz_test::device_vector<int> got(1);
    for (int i = 0; i < 4; ++i) {
        // i + 0.5 is the centre of texel i, so the border mode plays no part here. The short is
        // widened to int by the fetch, and -32768 must keep its sign.
        ASSERT_EQ(qorcurt::launch(sample_2d_int_kf, dim3(1), dim3(1), tex, i + 0.5f, 0.5f, got.get()), cudaSuccess);
        EXPECT_EQ(got.to_host()[0], shorts[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

// Covers tex1Dfetch, which takes an integer element index, for stored integers and then for bytes
// converted to floats.
TEST(Textures, LinearMemoryFetchesElementsAndZeroOutsideIt)
{
    const std::vector<int4> values = {make_int4(1, -2, 3, -4), make_int4(250, 0, -128, 127)};
    doriduz_test::device_vector<int4> memory(values);
    doriduz_test::device_vector<int4> ints(4);
    const cudaResourceDesc r = linear_resource(memory.get(), cudaCreateChannelDesc<int4>(), 2 * sizeof(int4));
    const cudaTextureDesc d = sampling(cudaAddressModeClamp, cudaFilterModePoint, false);
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(cudaCreateTextureObject(&tex, &r, &d, nullptr), cudaSuccess);
    // Starting at -1 with a count of 4 fetches the indices -1, 0, 1 and 2. The memory holds
    // elements 0 and 1, so the first and last fetch fall outside and must give zeros, even though
    // the descriptor asks for clamp.
    ASSERT_EQ(qorcurt::launch(fetch_kf, dim3(1), dim3(1), tex, -1, 4, static_cast<float4*>(nullptr), ints.get()),
              cudaSuccess);
    const std::vector<int4> got = ints.to_host();
    const int want[4][4] = {{0, 0, 0, 0}, {1, -2, 3, -4}, {250, 0, -128, 127}, {0, 0, 0, 0}};
    for (int k = 0; k < 4; ++k) {
        const int4 g = got[static_cast<std::size_t>(k)];
        // Compares the four channels as vectors so that a failure prints the whole element, with k
        // counting from the first fetch and not from element 0.
        EXPECT_EQ((std::vector<int>{g.x, g.y, g.z, g.w}), (std::vector<int>(want[k], want[k] + 4))) << k;
    }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);

    // Bytes read as normalized floats.
    const std::vector<char4> bytes = {make_char4(-128, -127, 0, 127)};
    doriduz_test::device_vector<char4> small(bytes);
    doriduz_test::device_vector<float4> floats(1);
    const cudaResourceDesc rn = linear_resource(small.get(), cudaCreateChannelDesc<char4>(), sizeof(char4));
    const cudaTextureDesc dn = sampling(cudaAddressModeClamp, cudaFilterModePoint, false, cudaReadModeNormalizedFloat);
    // tex is used again: the handle it held was destroyed above and is overwritten here.
    ASSERT_EQ(cudaCreateTextureObject(&tex, &rn, &dn, nullptr), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(fetch_kf, dim3(1), dim3(1), tex, 0, 1, floats.get(), static_cast<int4*>(nullptr)),
              cudaSuccess);
    const float4 f = floats.to_host()[0];
    // x and y come from -128 and -127, which both read as -1 after the clamp.
    EXPECT_SAME(f.x, -1.0f);
    EXPECT_SAME(f.y, -1.0f);
    EXPECT_SAME(f.z, 0.0f);
    EXPECT_SAME(f.w, 1.0f);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

// First the refusals, then what a handle promises after creation and destruction, and last a
// descriptor whose memory has been freed. One allocation of 4096 bytes serves the whole test, so
// the sizes in the table are chosen against that number.
TEST(Textures, CreationRefusesWhatAGpuRefuses)
{
    void* memory = nullptr;
    ASSERT_EQ(cudaMalloc(&memory, 4096), cudaSuccess);
    auto* bytes = static_cast<unsigned char*>(memory);
    const cudaChannelFormatDesc f1 = cudaCreateChannelDesc<float>();
    const cudaTextureDesc point = sampling(cudaAddressModeClamp, cudaFilterModePoint, false);
    const cudaTextureDesc linear = sampling(cudaAddressModeClamp, cudaFilterModeLinear, false);
    const cudaTextureDesc normalized_read =
        sampling(cudaAddressModeClamp, cudaFilterModePoint, false, cudaReadModeNormalizedFloat);
    cudaTextureDesc bad_mode = point;
    // The named modes have the values 0 to 3, so 4 names none. Only the second axis is changed,
    // while the first keeps a valid mode.
    bad_mode.addressMode[1] = static_cast<cudaTextureAddressMode>(4);
    struct refusal {
        const char* name;
        cudaResourceDesc resource;
        cudaTextureDesc description;
        cudaError_t error;
    };
    // Examples against the 4096 bytes: 9 rows at a pitch of 512 need 8 * 512 + 32 = 4128, though 8
    // rows would fit; 4100 bytes run one float over; 40 floats take 160 bytes in a row of 128; and
    // 3 bytes hold no whole float. The three-channel case takes 1200 bytes, a multiple of its
    // 12-byte element, so its size is not what is wrong.
    const refusal cases[] = {
        {"three channels",
         linear_resource(memory, cudaCreateChannelDesc(32, 32, 32, 0, cudaChannelFormatKindFloat), 1200), point,
         cudaErrorInvalidChannelDescriptor},
        {"mixed widths", linear_resource(memory, cudaCreateChannelDesc(8, 16, 0, 0, cudaChannelFormatKindUnsigned), 64),
         point, cudaErrorInvalidChannelDescriptor},
        {"8-bit float", linear_resource(memory, cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindFloat), 64),
         point, cudaErrorInvalidChannelDescriptor},
        {"gap between channels",
         linear_resource(memory, cudaCreateChannelDesc(8, 0, 8, 0, cudaChannelFormatKindUnsigned), 64), point,
         cudaErrorInvalidChannelDescriptor},
        {"linear filter of integers", pitch_resource(memory, cudaCreateChannelDesc<int>(), 8, 8, 512), linear,
         cudaErrorInvalidFilterSetting},
        {"normalized 32-bit integers", linear_resource(memory, cudaCreateChannelDesc<unsigned>(), 64), normalized_read,
         cudaErrorInvalidNormSetting},
        {"unaligned", linear_resource(bytes + 4, f1, 64), point, cudaErrorInvalidValue},
        {"null memory", linear_resource(nullptr, f1, 64), point, cudaErrorInvalidValue},
        {"no whole element", linear_resource(memory, f1, 3), point, cudaErrorInvalidValue},
        {"past the allocation", linear_resource(memory, f1, 4100), point, cudaErrorInvalidValue},
        {"host memory", linear_resource(host_floats, f1, sizeof host_floats), point, cudaErrorInvalidValue},
        {"pitch not a multiple of 32", pitch_resource(memory, f1, 4, 4, 48), point, cudaErrorInvalidValue},
        {"row wider than its pitch", pitch_resource(memory, f1, 40, 2, 128), point, cudaErrorInvalidValue},
        {"rows past the allocation", pitch_resource(memory, f1, 8, 9, 512), point, cudaErrorInvalidValue},
        {"zero height", pitch_resource(memory, f1, 8, 0, 512), point, cudaErrorInvalidValue},
        {"unknown address mode", linear_resource(memory, f1, 64), bad_mode, cudaErrorInvalidValue},
    };
    for (const refusal& c : cases) {
        cudaTextureObject_t tex = 0;
        EXPECT_EQ(cudaCreateTextureObject(&tex, &c.resource, &c.description, nullptr), c.error) << c.name;
        // Reading the last error also clears it, so the next case cannot pass on an error left by
        // this one.
        EXPECT_EQ(cudaGetLastError(), c.error) << c.name;
    }
    cudaResourceDesc unknown = linear_resource(memory, f1, 64);
    // A resource type with no name, on a descriptor that is otherwise the same as the good one
    // below.
    unknown.resType = static_cast<cudaResourceType>(9);
    cudaTextureObject_t tex = 0;
    EXPECT_EQ(cudaCreateTextureObject(&tex, &unknown, &point, nullptr), cudaErrorInvalidValue);
    const cudaResourceDesc good = linear_resource(memory, f1, 64);
    EXPECT_EQ(cudaCreateTextureObject(nullptr, &good, &point, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateTextureObject(&tex, nullptr, &point, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateTextureObject(&tex, &good, nullptr, nullptr), cudaErrorInvalidValue);
    const cudaResourceViewDesc view{};
    EXPECT_EQ(cudaCreateTextureObject(&tex, &good, &point, &view), cudaErrorInvalidValue);  // views need arrays
    // Reads and clears the error left by the refused calls since the table, before the part that
    // expects success.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    // The descriptors come back as given; a destroyed handle is no longer valid.
    ASSERT_EQ(cudaCreateTextureObject(&tex, &good, &linear, nullptr), cudaSuccess);
    cudaResourceDesc r{};
    cudaTextureDesc d{};
    cudaResourceViewDesc v{};
    ASSERT_EQ(cudaGetTextureObjectResourceDesc(&r, tex), cudaSuccess);
    ASSERT_EQ(cudaGetTextureObjectTextureDesc(&d, tex), cudaSuccess);
    // Compares the whole struct by its bytes, so the parts of the union that a linear resource
    // doesn't use have to come back unchanged too.
    EXPECT_EQ(std::memcmp(&r, &good, sizeof r), 0);
    EXPECT_EQ(std::memcmp(&d, &linear, sizeof d), 0);
    // The object was created without a view, so there is none to return.
    EXPECT_EQ(cudaGetTextureObjectResourceViewDesc(&v, tex), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetTextureObjectResourceDesc(&r, tex), cudaErrorInvalidValue);
    cudaTextureObject_t next = 0;
    ASSERT_EQ(cudaCreateTextureObject(&next, &good, &point, nullptr), cudaSuccess);
    // If the new object got the old number, the stale handle would quietly work again, and the
    // refusal on the next line could not happen.
    EXPECT_NE(next, tex);  // the slot is reused, the handle is not
    EXPECT_EQ(cudaGetTextureObjectTextureDesc(&d, tex), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDestroyTextureObject(next), cudaSuccess);
    // Clears the error left by the calls on the destroyed handle, so the check at the end of the
    // test sees a fresh one.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    // Freed memory is refused, with a line naming it.
    ASSERT_EQ(cudaFree(memory), cudaSuccess);
    // The capture has to begin before the call that writes the message, and the matching
    // GetCapturedStderr ends it. The descriptor good still holds the address just freed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cudaCreateTextureObject(&tex, &good, &point, nullptr), cudaErrorInvalidValue);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not in one live allocation"), std::string::npos);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Two rounds: first the object is destroyed and its memory kept, then the memory is freed and the
// object kept. Creation succeeded in both, so the error has to come from the fetch in the kernel.
TEST(Textures, FetchesThroughDeadObjectsOrFreedMemoryFailTheLaunch)
{
    const float2 at = make_float2(1.0f, 1.0f);
    const cudaTextureDesc d = sampling(cudaAddressModeClamp, cudaFilterModePoint, false);
    for (const bool destroy : {true, false}) {
        if (!destroy && DORIDUZ_TEST_UNDER_TSAN) continue;
        // Plain pointers without an owner: the reset at the end of the round releases what the
        // device still holds, and an owner that freed its memory on leaving scope would do so
        // after that.
        float* memory = nullptr;
        float* result = nullptr;
        float2* where = nullptr;
        ASSERT_EQ(cudaMalloc(&memory, 64 * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&result, sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&where, sizeof(float2)), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(where, &at, sizeof at, cudaMemcpyHostToDevice), cudaSuccess);
        // 8 rows of 8 floats at 32 bytes a row take 256 bytes, exactly the 64 floats allocated.
        const cudaResourceDesc r =
            pitch_resource(memory, cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat), 8, 8, 32);
        cudaTextureObject_t tex = 0;
        ASSERT_EQ(cudaCreateTextureObject(&tex, &r, &d, nullptr), cudaSuccess);
        ASSERT_EQ(destroy ? cudaDestroyTextureObject(tex) : cudaFree(memory), cudaSuccess);
        // A dead handle is a failed launch, while a live handle over freed memory is an illegal
        // address, as for an ordinary bad read.
        const cudaError_t want = destroy ? cudaErrorLaunchFailure : cudaErrorIllegalAddress;
        testing::internal::CaptureStderr();
        EXPECT_EQ(qorcurt::launch(sample_2d_kf, dim3(1), dim3(1), tex, where, result, 1), want);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find(destroy ? "tex2D: texture object" : "illegal address: read"), std::string::npos)
            << report;
        EXPECT_EQ(cudaGetLastError(), want);
        // In this round the object outlived its memory; destroying it must still work.
        if (!destroy) {
            EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
        }
        // Puts the device back into a usable state after the failed launch, so the next round and
        // the later tests don't inherit the error.
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    }
}

}  // namespace

namespace {

// --- Textures over arrays ---

template <typename T>
cudaArray_t array_of(const std::vector<T>& values, cudaExtent extent, unsigned flags = 0)
{
    cudaArray_t a = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<T>();
    // A zero height or depth is passed on as it is, because it is what makes the array 1D or 2D.
    // The caller owns the array and has to free it.
    EXPECT_EQ(cudaMalloc3DArray(&a, &desc, extent, flags), cudaSuccess);
    cudaMemcpy3DParms p{};
    // The copy only reads from the source; the cast is there because the pitched pointer takes a
    // non-const address. The rows are packed, so the pitch is width * sizeof(T).
    p.srcPtr = make_cudaPitchedPtr(const_cast<T*>(values.data()), extent.width * sizeof(T), extent.width,
                                   std::max<std::size_t>(extent.height, 1));
    p.dstArray = a;
    // For the copy a zero dimension would mean no data, so it is raised to 1: the extent (2, 0, 3)
    // of a layered 1D array copies 2 * 1 * 3 elements. With an array on one side the width counts
    // elements, not bytes. values has to hold that many.
    p.extent =
        make_cudaExtent(extent.width, std::max<std::size_t>(extent.height, 1), std::max<std::size_t>(extent.depth, 1));
    p.kind = cudaMemcpyHostToDevice;
    EXPECT_EQ(cudaMemcpy3D(&p), cudaSuccess);
    return a;
}

cudaResourceDesc array_resource(cudaArray_t a)
{
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeArray;
    // No format or size is given, unlike for pitched and linear memory: the array carries those
    // from its allocation.
    r.res.array.array = a;
    return r;
}

// What each kind of fetch gives at one place, as floats.
enum class fetch_kind { tex3d, layered1d, layered2d, cubemap, cubemap_layered, lod2d, grad2d, gather2d };

// One request to fetch_many_kf, copied to the device as plain bytes. Which fields count depends on
// kind; the others are ignored.
struct fetch_at {
    fetch_kind kind;
    float x, y, z;
    int layer;  // or the gathered component
    // The level of detail for lod2d; for grad2d the length of both gradients, in the texture's own
    // coordinates.
    float level;
};

__global__ void fetch_many_kf(cudaTextureObject_t tex, const fetch_at* at, float4* out, int n)
{
    for (int k = 0; k < n; ++k) {
        const fetch_at& a = at[k];
        // Cleared first, because all the kinds but the gather set x alone and the whole float4 is
        // stored.
        float4 v = make_float4(0, 0, 0, 0);
        switch (a.kind) {
        case fetch_kind::tex3d: v.x = tex3D<float>(tex, a.x, a.y, a.z); break;
        case fetch_kind::layered1d: v.x = tex1DLayered<float>(tex, a.x, a.layer); break;
        case fetch_kind::layered2d: v.x = tex2DLayered<float>(tex, a.x, a.y, a.layer); break;
        case fetch_kind::cubemap: v.x = texCubemap<float>(tex, a.x, a.y, a.z); break;
        case fetch_kind::cubemap_layered: v.x = texCubemapLayered<float>(tex, a.x, a.y, a.z, a.layer); break;
        case fetch_kind::lod2d: v.x = tex2DLod<float>(tex, a.x, a.y, a.level); break;
        case fetch_kind::grad2d:
            // One gradient runs along x and the other along y with the same length, so the
            // footprint is square and the level follows from that one length.
            v.x = tex2DGrad<float>(tex, a.x, a.y, make_float2(a.level, 0), make_float2(0, a.level));
            break;
        case fetch_kind::gather2d: v = tex2Dgather<float4>(tex, a.x, a.y, a.layer); break;
        }
        out[k] = v;
    }
}

std::vector<float4> fetch_many(cudaTextureObject_t tex, const std::vector<fetch_at>& at)
{
    doriduz_test::device_vector<fetch_at> d_at(at);
    doriduz_test::device_vector<float4> out(at.size());
    // A single thread works through the list, so results come back in the order of the requests.
    EXPECT_EQ(qorcurt::launch(fetch_many_kf, dim3(1), dim3(1), tex, d_at.get(), out.get(), static_cast<int>(at.size())),
              cudaSuccess);
    return out.to_host();
}

cudaTextureObject_t texture_over(const cudaResourceDesc& r, const cudaTextureDesc& d,
                                 const cudaResourceViewDesc* view = nullptr)
{
    cudaTextureObject_t tex = 0;
    // An expectation, since an assertion can't be used in a function that returns a value. After a
    // failure the handle returned is 0. The caller destroys the object.
    EXPECT_EQ(cudaCreateTextureObject(&tex, &r, &d, view), cudaSuccess);
    return tex;
}

TEST(Textures, ThreeDimensionalTexturesFilterTrilinearly)
{
    // 3 x 2 x 2 texels; the guide's eight terms with x varying fastest.
    const std::vector<float> v = {0.0f, 1.0f, 4.0f, 2.0f, 8.0f, -1.0f, 16.0f, 3.0f, 0.5f, 7.0f, -2.0f, 32.0f};
    const cudaArray_t a = array_of(v, make_cudaExtent(3, 2, 2));
    const cudaTextureObject_t tex =
        texture_over(array_resource(a), sampling(cudaAddressModeClamp, cudaFilterModeLinear, false));
    // The host's texel lookup with clamping on each axis. A layer has 6 texels and a row 3, so
    // t(2, 1, 1) reads entry 6 + 3 + 2 = 11, which is 32.
    const auto t = [&](int i, int j, int k) {
        i = std::clamp(i, 0, 2);
        j = std::clamp(j, 0, 1);
        k = std::clamp(k, 0, 1);
        return v[static_cast<std::size_t>(k * 6 + j * 3 + i)];
    };
    // (1, 1, 1) lies midway between eight texels and weighs each by 1/8; 0.7 leaves a fraction of
    // 0.2 that rounds to 51/256; 2.9 has its right neighbour beyond the edge; and in the last
    // point x and y lie so far out that both neighbours clamp to the same texel.
    const float points[][3] = {{1.0f, 1.0f, 1.0f}, {0.7f, 1.3f, 0.9f}, {2.9f, 0.2f, 1.6f}, {-1.0f, 2.5f, 0.75f}};
    std::vector<fetch_at> at;
    for (const auto& p : points) at.push_back({fetch_kind::tex3d, p[0], p[1], p[2], 0, 0});
    const std::vector<float4> got = fetch_many(tex, at);
    for (std::size_t n = 0; n < at.size(); ++n) {
        const float xb = points[n][0] - 0.5f, yb = points[n][1] - 0.5f, zb = points[n][2] - 0.5f;
        const int i = static_cast<int>(std::floor(xb)), j = static_cast<int>(std::floor(yb)),
                  k = static_cast<int>(std::floor(zb));
        // The same rounding to 1/256 as in the 2D reference, made separately for each axis before
        // the weights are multiplied.
        const float a1 = std::round((xb - std::floor(xb)) * 256) / 256,
                    b1 = std::round((yb - std::floor(yb)) * 256) / 256,
                    c1 = std::round((zb - std::floor(zb)) * 256) / 256;
        const float a0 = 1 - a1, b0 = 1 - b1, c0 = 1 - c1;
        // Compared exactly, so the order of the eight terms and of the factors in each has to stay
        // as it is.
        const float want = a0 * b0 * c0 * t(i, j, k) + a1 * b0 * c0 * t(i + 1, j, k) + a0 * b1 * c0 * t(i, j + 1, k) +
                           a1 * b1 * c0 * t(i + 1, j + 1, k) + a0 * b0 * c1 * t(i, j, k + 1) +
                           a1 * b0 * c1 * t(i + 1, j, k + 1) + a0 * b1 * c1 * t(i, j + 1, k + 1) +
                           a1 * b1 * c1 * t(i + 1, j + 1, k + 1);
        EXPECT_SAME(got[n].x, want) << n;
    }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

TEST(Textures, LayersAndCubemapFacesAreSelectedAsTheGuideSays)
{
    // Texel (i, j) of layer or face f holds 10 f + 2 j + i.
    std::vector<float> faces;
    // The value tells where it came from: 63 is face 6, row 1, column 1. A wrong layer, face or
    // axis shows in the number itself.
    for (int f = 0; f < 12; ++f)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) faces.push_back(static_cast<float>(10 * f + 2 * j + i));
    const cudaTextureDesc point = sampling(cudaAddressModeClamp, cudaFilterModePoint, false);
    cudaTextureDesc normalized = point;
    normalized.normalizedCoords = 1;

    // Six values make three layers of one row of two texels; height 0 marks the array as 1D.
    const cudaArray_t layered1 =
        array_of(std::vector<float>(faces.begin(), faces.begin() + 6), make_cudaExtent(2, 0, 3), cudaArrayLayered);
    const cudaArray_t layered2 =
        array_of(std::vector<float>(faces.begin(), faces.begin() + 12), make_cudaExtent(2, 2, 3), cudaArrayLayered);
    const cudaArray_t cube =
        array_of(std::vector<float>(faces.begin(), faces.begin() + 24), make_cudaExtent(2, 2, 6), cudaArrayCubemap);
    // Twelve faces are two cubemaps of six, so layer 1 begins at face 6.
    const cudaArray_t cubes = array_of(faces, make_cudaExtent(2, 2, 12), cudaArrayCubemap | cudaArrayLayered);
    struct shape_case {
        cudaArray_t array;
        std::vector<fetch_at> at;
        std::vector<float> want;
    };
    // The first cube direction, (1, -0.5, -0.5), has major axis +x: s = (0.5 + 1) / 2 = 0.75 and t
    // = 0.75, which on a face of 2 texels is position 1.5 on both axes, so texel (1, 1) of face 0,
    // value 3. The same direction in layer 1 of the cubemap array reads face 6 and gives 63.
    const shape_case cases[] = {
        // The layers of the 1D layered array are (0, 1), (2, 3) and (10, 11).
        {layered1, {{fetch_kind::layered1d, 1.5f, 0, 0, 2, 0}, {fetch_kind::layered1d, 0.5f, 0, 0, 1, 0}}, {11, 2}},
        {layered2,
         {{fetch_kind::layered2d, 1.5f, 0.5f, 0, 1, 0}, {fetch_kind::layered2d, 0.5f, 1.5f, 0, 0, 0}},
         {11, 2}},
        // Major axis +x: s = (-z/|x| + 1) / 2, t = (-y/|x| + 1) / 2; -x: s from +z.
        // +y: (x, z); -y: (x, -z); +z: (x, -y); -z: (-x, -y).
        {cube,
         {{fetch_kind::cubemap, 1, -0.5f, -0.5f, 0, 0},
          {fetch_kind::cubemap, -1, 0.5f, 0.5f, 0, 0},
          {fetch_kind::cubemap, 0.5f, 1, 0.5f, 0, 0},
          {fetch_kind::cubemap, -0.5f, -1, 0.5f, 0, 0},
          {fetch_kind::cubemap, 0.5f, -0.5f, 1, 0, 0},
          {fetch_kind::cubemap, 0.5f, 0.5f, -1, 0, 0}},
         {3, 11, 23, 30, 43, 50}},
        {cubes, {{fetch_kind::cubemap_layered, 1, -0.5f, -0.5f, 1, 0}}, {63}},
    };
    for (const shape_case& c : cases) {
        // The cube fetches derive s and t between 0 and 1, so their textures use normalized
        // coordinates; the layered ones are addressed in texels.
        const bool is_cube = c.array == cube || c.array == cubes;
        const cudaTextureObject_t tex = texture_over(array_resource(c.array), is_cube ? normalized : point);
        const std::vector<float4> got = fetch_many(tex, c.at);
        for (std::size_t n = 0; n < c.at.size(); ++n) EXPECT_SAME(got[n].x, c.want[n]) << n;
        EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    }
    // A fetch of the wrong shape fails the launch and says why.
    const cudaTextureObject_t tex = texture_over(array_resource(layered2), point);
    // Allocated without an owner, because the device reset at the end of the test releases them.
    fetch_at* wrong = nullptr;
    float4* out = nullptr;
    const fetch_at as_3d{fetch_kind::tex3d, 0, 0, 0, 0, 0};
    ASSERT_EQ(cudaMalloc(&wrong, sizeof as_3d), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out, sizeof(float4)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(wrong, &as_3d, sizeof as_3d, cudaMemcpyHostToDevice), cudaSuccess);
    // The shape is checked when the kernel fetches, not when the object is created, so the message
    // appears during the launch.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qorcurt::launch(fetch_many_kf, dim3(1), dim3(1), tex, wrong, out, 1), cudaErrorLaunchFailure);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the texture object is a 2D layered texture"),
              std::string::npos);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    // Clears the state the failed launch left behind, for the tests that follow.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

TEST(Textures, MipmapLevelsGatherAndViews)
{
    // Level l of a 4 x 4 mipmapped array holds 10 l everywhere.
    cudaMipmappedArray_t mipmap = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    // Three levels with sides 4, 2 and 1; depth 0 makes the levels 2D.
    ASSERT_EQ(cudaMallocMipmappedArray(&mipmap, &desc, make_cudaExtent(4, 4, 0), 3), cudaSuccess);
    for (unsigned l = 0; l < 3; ++l) {
        cudaArray_t level = nullptr;
        ASSERT_EQ(cudaGetMipmappedArrayLevel(&level, mipmap, l), cudaSuccess);
        const std::size_t side = 4u >> l;
        // A constant level makes the result depend on the levels chosen and their weights, not on
        // the position inside a level.
        const std::vector<float> values(side * side, 10.0f * static_cast<float>(l));
        ASSERT_EQ(cudaMemcpy2DToArray(level, 0, 0, values.data(), side * sizeof(float), side * sizeof(float), side,
                                      cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeMipmappedArray;
    r.res.mipmap.mipmap = mipmap;
    cudaTextureDesc d = sampling(cudaAddressModeClamp, cudaFilterModePoint, true);
    // Filtering is linear between levels but point inside one. The lower clamp and the bias stay 0
    // from the initialization in sampling.
    d.mipmapFilterMode = cudaFilterModeLinear;
    // Lies between two levels, so a clamped fetch still blends: half of 10 and half of 20 give 15.
    d.maxMipmapLevelClamp = 1.5f;
    const cudaTextureObject_t tex = texture_over(r, d);
    // Lod 0.5 weighs levels 0 and 1 alike; 3 is clamped to 1.5; gradients
    // of 2 texels of level 0 are level 1 (log2 2).
    const std::vector<fetch_at> at = {{fetch_kind::lod2d, 0.5f, 0.5f, 0, 0, 0.0f},
                                      {fetch_kind::lod2d, 0.5f, 0.5f, 0, 0, 0.5f},
                                      {fetch_kind::lod2d, 0.5f, 0.5f, 0, 0, 3.0f},
                                      {fetch_kind::grad2d, 0.5f, 0.5f, 0, 0, 2.0f / 4},
                                      {fetch_kind::grad2d, 0.5f, 0.5f, 0, 0, 0.0f}};
    const std::vector<float4> got = fetch_many(tex, at);
    const float want[] = {0.0f, 5.0f, 15.0f, 10.0f, 0.0f};
    for (std::size_t n = 0; n < at.size(); ++n) EXPECT_SAME(got[n].x, want[n]) << n;
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);

    // A view from level 1 on: its level 0 is the array's level 1.
    cudaResourceViewDesc view{};
    // Both ends count, so the view holds levels 1 and 2, and a level of detail of 0 now reads the
    // value 10.
    view.firstMipmapLevel = 1;
    view.lastMipmapLevel = 2;
    const cudaTextureObject_t viewed = texture_over(r, d, &view);
    EXPECT_SAME(fetch_many(viewed, {{fetch_kind::lod2d, 0.5f, 0.5f, 0, 0, 0.0f}})[0].x, 10.0f);
    cudaResourceViewDesc back{};
    EXPECT_EQ(cudaGetTextureObjectResourceViewDesc(&back, viewed), cudaSuccess);
    EXPECT_EQ(back.firstMipmapLevel, 1u);
    EXPECT_EQ(cudaDestroyTextureObject(viewed), cudaSuccess);
    // Asks the view to set a format, which is refused with its own error code and a message,
    // unlike the bad level range below.
    view.format = cudaResViewFormatFloat1;
    cudaTextureObject_t refused = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cudaCreateTextureObject(&refused, &r, &d, &view), cudaErrorNotSupported);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not supported"), std::string::npos);
    // The format is put back so that the level range is the one thing wrong: the array's last
    // level is 2.
    view.format = cudaResViewFormatNone;
    view.lastMipmapLevel = 3;
    EXPECT_EQ(cudaCreateTextureObject(&refused, &r, &d, &view), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Freed after the textures over it have been destroyed; the two refused creations left nothing
    // to destroy.
    EXPECT_EQ(cudaFreeMipmappedArray(mipmap), cudaSuccess);

    // Gather: component 1 of the texels bilinear filtering at (1, 1) weighs,
    // in the order (0, 1), (1, 1), (1, 0), (0, 0).
    const std::vector<float2> texels = {make_float2(0, 100), make_float2(1, 101), make_float2(2, 102),
                                        make_float2(3, 103)};
    // The array has to be allocated with the gather flag for tex2Dgather to be used on it.
    const cudaArray_t gatherable = array_of(texels, make_cudaExtent(2, 2, 0), cudaArrayTextureGather);
    const cudaTextureObject_t gt =
        texture_over(array_resource(gatherable), sampling(cudaAddressModeClamp, cudaFilterModePoint, false));
    // The fifth field is the component here, not a layer. At (1, 1) the four texels are the whole
    // image, and the expected order 102, 103, 101, 100 runs along row 1 and then back along row 0.
    const float4 g = fetch_many(gt, {{fetch_kind::gather2d, 1.0f, 1.0f, 0, 1, 0}})[0];
    EXPECT_EQ((std::vector<float>{g.x, g.y, g.z, g.w}), (std::vector<float>{102, 103, 101, 100}));
    EXPECT_EQ(cudaDestroyTextureObject(gt), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(gatherable), cudaSuccess);
}

}  // namespace
