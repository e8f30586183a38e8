// Texture references of the older API: every kind of binding, read by the
// fetch functions through a texture<> at namespace scope, gives bit for bit
// what the same fetch through a texture object of the same description
// gives; and the binding calls' documented errors.
#include "support.hpp"

#include <cuda_runtime.h>

#include <cstring>
#include <string>
#include <vector>

// Compares fetches through namespace-scope texture references with fetches through texture objects
// over the same memory. For each kind of binding, bind() sets the references' sampling fields,
// allocates and fills a resource, binds it, and leaves a matching resource descriptor from which
// the test creates the object. Two kernels then sample the same points, one by each route, and the
// results are compared as bits. The references are shared by all the tests, so each test has to
// unbind what it bound and restore fields that a later one relies on.
texture<float, 1> ref_1d;
texture<float, 2> ref_2d;
texture<float, 3> ref_3d;
texture<float, cudaTextureType2DLayered> ref_layered;
// The read mode is part of the reference's type, so uchar4 texels come back as float4 with
// channels scaled to 0..1. A texture object has to ask for the same thing in its descriptor.
texture<uchar4, 2, cudaReadModeNormalizedFloat> ref_rgba;
// Used only to show that linear filtering of integers is refused.
texture<int, 2> ref_int;

namespace {

// Selects the matching branch in both kernels and in bind() and unbind(), so a new kind needs a
// case in each of them. Its number is what a failure message prints.
enum class bound : int { linear, array1d, pitch2d, array2d, array3d, layered, mipmapped, rgba };

constexpr int side = 8;  // every axis of every resource
constexpr int layers = 3;
// Sizes 8, 4 and 2 for a side of 8.
constexpr int levels = 3;

// Widens a one-channel result so that every kind fills a whole float4 and the byte comparison can
// treat them alike.
float4 as4(float v) { return make_float4(v, 0.0f, 0.0f, 0.0f); }

// One thread handles one point. No texture is passed in: the fetch goes to whatever is bound to
// the reference when the kernel is launched.
void reference_kf(bound kind, const float4* at, float4* out, int n)
{
    const int i = static_cast<int>(threadIdx.x);
    if (i >= n) return;
    const float4 p = at[i];
    switch (kind) {
    // The cast truncates toward zero, so -1.3 becomes index -1, -0.5 becomes 0 and 9.7 becomes 9.
    // Indices outside 0..7 are therefore compared too.
    case bound::linear: out[i] = as4(tex1Dfetch(ref_1d, static_cast<int>(p.x))); break;
    case bound::array1d: out[i] = as4(tex1D(ref_1d, p.x)); break;
    case bound::pitch2d:
    case bound::array2d: out[i] = as4(tex2D(ref_2d, p.x, p.y)); break;
    case bound::array3d: out[i] = as4(tex3D(ref_3d, p.x, p.y, p.z)); break;
    case bound::layered: out[i] = as4(tex2DLayered(ref_layered, p.x, p.y, static_cast<int>(p.w))); break;
    // w carries the level here and the layer in the layered case.
    case bound::mipmapped: out[i] = as4(tex2DLod(ref_2d, p.x, p.y, p.w)); break;
    case bound::rgba: out[i] = tex2D(ref_rgba, p.x, p.y); break;
    }
}

// Mirrors reference_kf case for case. The two must stay in step, since a different fetch or cast
// in one would show up as a mismatch between reference and object.
void object_kf(bound kind, cudaTextureObject_t t, const float4* at, float4* out, int n)
{
    const int i = static_cast<int>(threadIdx.x);
    if (i >= n) return;
    const float4 p = at[i];
    switch (kind) {
    case bound::linear: out[i] = as4(tex1Dfetch<float>(t, static_cast<int>(p.x))); break;
    case bound::array1d: out[i] = as4(tex1D<float>(t, p.x)); break;
    case bound::pitch2d:
    case bound::array2d: out[i] = as4(tex2D<float>(t, p.x, p.y)); break;
    case bound::array3d: out[i] = as4(tex3D<float>(t, p.x, p.y, p.z)); break;
    case bound::layered: out[i] = as4(tex2DLayered<float>(t, p.x, p.y, static_cast<int>(p.w))); break;
    case bound::mipmapped: out[i] = as4(tex2DLod<float>(t, p.x, p.y, p.w)); break;
    case bound::rgba: out[i] = tex2D<float4>(t, p.x, p.y); break;
    }
}

// Multiples of a quarter from -1.5 to 4.0, all exact in float. Neighbours differ, so a fetch that
// is off by one texel shows: index 0 gives -1.5, index 1 gives 0.25. The sequence repeats after 23
// elements, which does not divide the side of 8.
float value_at(int i) { return static_cast<float>((i * 7) % 23) * 0.25f - 1.5f; }

template <typename T>
std::vector<T> values(int n)
{
    std::vector<T> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, float>) {
            v[static_cast<std::size_t>(i)] = value_at(i);
        } else {
            // The cast wraps modulo 256: i 7 gives 259, stored as 3, and the second channel is
            // then 252.
            const auto b = static_cast<unsigned char>(i * 37);
            v[static_cast<std::size_t>(i)] = make_uchar4(b, static_cast<unsigned char>(255 - b), 3, 250);
        }
    }
    return v;
}

// The memory of one binding, and the resource a texture object names for it.
struct resource {
    // A binding sets just one of these three handles. The destructor passes all of them to their
    // free functions, null ones included, and ignores the results.
    void* memory = nullptr;
    cudaArray_t array = nullptr;
    cudaMipmappedArray_t mipmapped = nullptr;
    cudaResourceDesc desc{};

    resource() = default;
    // A copy would free the same memory a second time.
    resource(const resource&) = delete;
    resource& operator=(const resource&) = delete;
    ~resource()
    {
        cudaFree(memory);
        cudaFreeArray(array);
        cudaFreeMipmappedArray(mipmapped);
    }
};

void fill_array(cudaArray_t a, const std::vector<float>& v, cudaExtent e)
{
    cudaMemcpy3DParms p{};
    // The host data is tightly packed, so the pitch is the row width in bytes. The const_cast is
    // needed because cudaPitchedPtr holds a plain void*; the copy only reads from it.
    p.srcPtr = make_cudaPitchedPtr(const_cast<float*>(v.data()), e.width * sizeof(float), e.width, e.height);
    p.dstArray = a;
    // When an array takes part in the copy the extent's width counts elements, not bytes. All
    // three sizes must be at least 1 or nothing is copied, so callers pass depth 1 for a 2D level.
    p.extent = e;
    p.kind = cudaMemcpyHostToDevice;
    EXPECT_EQ(cudaMemcpy3D(&p), cudaSuccess);
}

void make_array(resource& r, cudaExtent e, unsigned flags)
{
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMalloc3DArray(&r.array, &desc, e, flags), cudaSuccess);
    // The allocation needs zeros for absent dimensions but the copy needs ones: (8, 0, 0) is
    // filled as (8, 1, 1), which is 8 elements, and the layered (8, 8, 3) as 192.
    const cudaExtent whole =
        make_cudaExtent(e.width, std::max<std::size_t>(e.height, 1), std::max<std::size_t>(e.depth, 1));
    fill_array(r.array, values<float>(static_cast<int>(whole.width * whole.height * whole.depth)), whole);
    r.desc.resType = cudaResourceTypeArray;
    r.desc.res.array.array = r.array;
}

// Allocates, fills and binds in one go, because the pitch chosen by the allocation is needed for
// both the binding and the descriptor. Host rows are packed, device rows are pitch bytes apart.
template <typename T>
void make_pitched(resource& r, const textureReference*& bound_to)
{
    std::size_t pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&r.memory, &pitch, side * sizeof(T), side), cudaSuccess);
    const std::vector<T> v = values<T>(side * side);
    ASSERT_EQ(cudaMemcpy2D(r.memory, pitch, v.data(), side * sizeof(T), side * sizeof(T), side, cudaMemcpyHostToDevice),
              cudaSuccess);
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<T>();
    // Starts at 1 so that the check for 0 below proves the call stored an offset.
    std::size_t offset = 1;
    // The C form, through the reference the symbol names.
    ASSERT_EQ(cudaBindTexture2D(&offset, bound_to, r.memory, &desc, side, side, pitch), cudaSuccess);
    EXPECT_EQ(offset, 0U);
    r.desc.resType = cudaResourceTypePitch2D;
    r.desc.res.pitch2D = {r.memory, desc, side, side, pitch};
}

void make_mipmapped(resource& r)
{
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMallocMipmappedArray(&r.mipmapped, &desc, make_cudaExtent(side, side, 0), levels), cudaSuccess);
    for (int l = 0; l < levels; ++l) {
        // The level belongs to the mipmapped array and is not freed on its own.
        cudaArray_t level = nullptr;
        ASSERT_EQ(cudaGetMipmappedArrayLevel(&level, r.mipmapped, static_cast<unsigned>(l)), cudaSuccess);
        const std::size_t n = side >> l;
        std::vector<float> v = values<float>(static_cast<int>(n * n));
        // Shifts each level by its number, so the first texels are -1.5, -0.5 and 0.5 and reading
        // the wrong level gives a different value.
        for (float& x : v) x += static_cast<float>(l);
        fill_array(level, v, make_cudaExtent(n, n, 1));
    }
    ASSERT_EQ(cudaBindTextureToMipmappedArray(ref_2d, r.mipmapped), cudaSuccess);
    r.desc.resType = cudaResourceTypeMipmappedArray;
    r.desc.res.mipmap.mipmap = r.mipmapped;
}

// Binds the reference the kind reads, described as d, and returns the
// resource for the texture object to compare with.
void bind(bound kind, const cudaTextureDesc& d, resource& r)
{
    // The references keep their fields from one case to the next, so all five are set anew each
    // time. Read mode is not copied because the template argument fixes it.
    for (textureReference* t :
         std::initializer_list<textureReference*>{&ref_1d, &ref_2d, &ref_3d, &ref_layered, &ref_rgba}) {
        t->normalized = d.normalizedCoords;
        t->filterMode = d.filterMode;
        std::copy(std::begin(d.addressMode), std::end(d.addressMode), std::begin(t->addressMode));
        t->mipmapFilterMode = d.mipmapFilterMode;
        t->maxMipmapLevelClamp = d.maxMipmapLevelClamp;
    }
    const textureReference* named = nullptr;
    switch (kind) {
    case bound::linear: {
        const std::vector<float> v = values<float>(side);
        ASSERT_EQ(cudaMalloc(&r.memory, side * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(r.memory, v.data(), side * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        // No place for an offset is given, which is accepted only for an aligned address, such as
        // the start of this fresh allocation.
        ASSERT_EQ(cudaBindTexture(nullptr, ref_1d, r.memory), cudaSuccess);
        r.desc.resType = cudaResourceTypeLinear;
        r.desc.res.linear = {r.memory, cudaCreateChannelDesc<float>(), side * sizeof(float)};
        break;
    }
    case bound::array1d:
        make_array(r, make_cudaExtent(side, 0, 0), 0);
        ASSERT_EQ(cudaBindTextureToArray(ref_1d, r.array), cudaSuccess);
        break;
    case bound::pitch2d:
        // Looks the reference up by its symbol, and expects the symbol's own address back. The
        // rgba case uses the address directly.
        ASSERT_EQ(cudaGetTextureReference(&named, &ref_2d), cudaSuccess);
        EXPECT_EQ(named, &ref_2d);
        make_pitched<float>(r, named);
        break;
    case bound::array2d:
        make_array(r, make_cudaExtent(side, side, 0), 0);
        // Passes the channel format explicitly, unlike the other array cases, so both overloads
        // are used.
        ASSERT_EQ(cudaBindTextureToArray(ref_2d, r.array, cudaCreateChannelDesc<float>()), cudaSuccess);
        break;
    case bound::array3d:
        make_array(r, make_cudaExtent(side, side, side), 0);
        ASSERT_EQ(cudaBindTextureToArray(ref_3d, r.array), cudaSuccess);
        break;
    case bound::layered:
        make_array(r, make_cudaExtent(side, side, layers), cudaArrayLayered);
        ASSERT_EQ(cudaBindTextureToArray(ref_layered, r.array), cudaSuccess);
        break;
    case bound::mipmapped: make_mipmapped(r); break;
    case bound::rgba:
        named = &ref_rgba;
        make_pitched<uchar4>(r, named);
        break;
    }
}

// Has to name the same reference that bind() used for the kind; the three kinds left to the
// default all use ref_2d.
cudaError_t unbind(bound kind)
{
    switch (kind) {
    case bound::linear:
    case bound::array1d: return cudaUnbindTexture(ref_1d);
    case bound::array3d: return cudaUnbindTexture(ref_3d);
    case bound::layered: return cudaUnbindTexture(ref_layered);
    case bound::rgba: return cudaUnbindTexture(&ref_rgba);
    default: return cudaUnbindTexture(ref_2d);
    }
}

// Texel centres, edges, half-texel offsets and points outside, with a layer
// or level in w; scaled to [0, 1) when coordinates are normalized.
std::vector<float4> coordinates(bool normalized)
{
    // Positions in texels of an axis 8 long, so values below 0 and above 8 exercise the address
    // modes.
    const float xs[] = {-1.3f, -0.5f, 0.0f, 0.5f, 1.25f, 2.6f, 3.5f, 5.05f, 7.5f, 7.99f, 8.2f, 9.7f};
    const int n = static_cast<int>(std::size(xs));
    std::vector<float4> at;
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            // The strides pair each x with varied y and z without trying every combination, giving
            // 36 points. With i 2 and k 1 the point is (0.0, 5.05, -1.3) and w is 1.
            float4 p = make_float4(xs[i], xs[(i * 3 + k) % n], xs[(i * 5 + 2 * k) % n], static_cast<float>(k));
            // w stays unscaled because it is a layer or level, not a position. Points outside
            // remain outside: 9.7 becomes 1.2125.
            if (normalized) {
                p.x /= side;
                p.y /= side;
                p.z /= side;
            }
            at.push_back(p);
        }
    return at;
}

struct sampling_case {
    cudaTextureFilterMode filter;
    cudaTextureAddressMode mode;
    bool normalized;
};

TEST(TextureReferences, EveryBindingFetchesAsTheSameTextureObject)
{
    const bound kinds[] = {bound::linear,  bound::array1d, bound::pitch2d,   bound::array2d,
                           bound::array3d, bound::layered, bound::mipmapped, bound::rgba};
    // Wrap and mirror are paired with normalized coordinates because CUDA supports those modes
    // only there.
    const sampling_case cases[] = {{cudaFilterModePoint, cudaAddressModeClamp, false},
                                   {cudaFilterModeLinear, cudaAddressModeClamp, false},
                                   {cudaFilterModeLinear, cudaAddressModeBorder, false},
                                   {cudaFilterModeLinear, cudaAddressModeWrap, true},
                                   {cudaFilterModePoint, cudaAddressModeMirror, true}};
    for (const bound kind : kinds)
        for (const sampling_case& c : cases) {
            const std::string where = "kind " + std::to_string(static_cast<int>(kind)) + ", filter " +
                                      std::to_string(c.filter) + ", address mode " + std::to_string(c.mode) +
                                      (c.normalized ? ", normalized" : "");
            cudaTextureDesc d{};
            d.addressMode[0] = d.addressMode[1] = d.addressMode[2] = c.mode;
            d.filterMode = c.filter;
            d.mipmapFilterMode = c.filter;
            // Allows levels up to 2. Left at 0, the clamp would send each mipmapped fetch to the
            // base level and the others would go untested.
            d.maxMipmapLevelClamp = static_cast<float>(levels - 1);
            d.normalizedCoords = c.normalized ? 1 : 0;
            // Must agree with the read mode in ref_rgba's type, or the object would return
            // something other than the reference does.
            d.readMode = kind == bound::rgba ? cudaReadModeNormalizedFloat : cudaReadModeElementType;
            // Lives for one case. Its memory is freed at the end of the loop body, after the
            // object is destroyed and the reference unbound.
            resource r;
            bind(kind, d, r);
            cudaTextureObject_t object = 0;
            ASSERT_EQ(cudaCreateTextureObject(&object, &r.desc, &d, nullptr), cudaSuccess) << where;
            const std::vector<float4> at = coordinates(c.normalized);
            const int n = static_cast<int>(at.size());
            doriduz_test::device_vector<float4> points(at);
            doriduz_test::device_vector<float4> through_reference(at.size());
            doriduz_test::device_vector<float4> through_object(at.size());
            ASSERT_EQ(qorcurt::launch(reference_kf, dim3(1), dim3(static_cast<unsigned>(n)), kind, points.get(),
                                      through_reference.get(), n),
                      cudaSuccess)
                << where;
            ASSERT_EQ(qorcurt::launch(object_kf, dim3(1), dim3(static_cast<unsigned>(n)), kind, object, points.get(),
                                      through_object.get(), n),
                      cudaSuccess)
                << where;
            const std::vector<float4> a = through_reference.to_host();
            const std::vector<float4> b = through_object.to_host();
            for (int i = 0; i < n; ++i) {
                const float4 p = at[static_cast<std::size_t>(i)];
                // Compares bits rather than values, so 0.0 and -0.0 count as different and
                // identical NaNs as equal.
                EXPECT_EQ(std::memcmp(&a[static_cast<std::size_t>(i)], &b[static_cast<std::size_t>(i)], sizeof(float4)),
                          0)
                    << where << " at (" << p.x << ", " << p.y << ", " << p.z << ", " << p.w << ")";
            }
            EXPECT_EQ(cudaDestroyTextureObject(object), cudaSuccess);
            EXPECT_EQ(unbind(kind), cudaSuccess);
        }
}

// A GPU reads the reference's fields at each launch: changing them after
// binding changes the next fetches without binding again.
TEST(TextureReferences, FieldsChangedAfterBindingTakeEffect)
{
    cudaTextureDesc d{};
    d.filterMode = cudaFilterModePoint;
    resource r;
    bind(bound::array2d, d, r);
    // bind() has already bound ref_2d with point filtering. Only the field changes here, and the
    // object is created with linear filtering to supply the expected result.
    ref_2d.filterMode = cudaFilterModeLinear;
    d.filterMode = cudaFilterModeLinear;
    cudaTextureObject_t object = 0;
    ASSERT_EQ(cudaCreateTextureObject(&object, &r.desc, &d, nullptr), cudaSuccess);
    // Neither point is a texel centre, so linear filtering blends neighbours where point filtering
    // would return a single texel.
    const std::vector<float4> at = {make_float4(1.75f, 2.25f, 0, 0), make_float4(4.1f, 0.3f, 0, 0)};
    doriduz_test::device_vector<float4> points(at);
    doriduz_test::device_vector<float4> a(2);
    doriduz_test::device_vector<float4> b(2);
    ASSERT_EQ(qorcurt::launch(reference_kf, dim3(1), dim3(2), bound::array2d, points.get(), a.get(), 2), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(object_kf, dim3(1), dim3(2), bound::array2d, object, points.get(), b.get(), 2),
              cudaSuccess);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_SAME(a.to_host()[i].x, b.to_host()[i].x) << i;
    EXPECT_EQ(cudaDestroyTextureObject(object), cudaSuccess);
    EXPECT_EQ(cudaUnbindTexture(ref_2d), cudaSuccess);
    // ref_2d is shared, so the filter goes back to the point mode it was bound with.
    ref_2d.filterMode = cudaFilterModePoint;
}

void fetch_from_kf(int first, int n, float* out)
{
    for (int i = 0; i < n; ++i) out[i] = tex1Dfetch(ref_1d, first + i);
}

// An address off the texture alignment binds below it: the offset, divided
// by the element size, finds the data again.
TEST(TextureReferences, UnalignedAddressesReportTheirOffset)
{
    const std::vector<float> v = values<float>(256);
    doriduz_test::device_vector<float> memory(v);
    // Three floats put the address 12 bytes past the start of the allocation.
    const float* inside = memory.get() + 3;
    std::size_t offset = 0;
    ASSERT_EQ(cudaBindTexture(&offset, ref_1d, inside, 16 * sizeof(float)), cudaSuccess);
    EXPECT_EQ(offset, reinterpret_cast<std::uintptr_t>(inside) % 512);
    std::size_t reported = 1;
    EXPECT_EQ(cudaGetTextureAlignmentOffset(&reported, ref_1d), cudaSuccess);
    EXPECT_EQ(reported, offset);
    doriduz_test::device_vector<float> out(16);
    // The offset is in bytes and the fetch index in elements. If the allocation starts on a
    // 512-byte boundary the offset is 12 and the first index 3; index 0 would then be memory.get()
    // itself, three elements before the bound address.
    ASSERT_EQ(qorcurt::launch(fetch_from_kf, dim3(1), dim3(1), static_cast<int>(offset / sizeof(float)), 16, out.get()),
              cudaSuccess);
    const std::vector<float> got = out.to_host();
    for (std::size_t i = 0; i < 16; ++i) EXPECT_SAME(got[i], v[i + 3]) << i;
    // Without somewhere to report it, the offset would be lost.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cudaBindTexture(nullptr, ref_1d, inside, 16 * sizeof(float)), cudaErrorInvalidValue);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not aligned"), std::string::npos);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // The offset query succeeded earlier in this test, so this shows that the refused call also
    // dropped the binding that was there.
    EXPECT_EQ(cudaGetTextureAlignmentOffset(&reported, ref_1d), cudaErrorInvalidTextureBinding);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidTextureBinding);
}

TEST(TextureReferences, BindingRefusesWhatAGpuRefuses)
{
    doriduz_test::device_vector<float> memory(64);
    cudaArray_t array = nullptr;
    const cudaChannelFormatDesc floats = cudaCreateChannelDesc<float>();
    ASSERT_EQ(cudaMallocArray(&array, &floats, 8, 8), cudaSuccess);
    // A bare textureReference that no texture<> declares, so the runtime has no record of it.
    const textureReference plain{};
    const textureReference* named = nullptr;
    // Channels of 8 and 16 bits; the channels of a texture format must have equal widths.
    const cudaChannelFormatDesc mixed = cudaCreateChannelDesc(8, 16, 0, 0, cudaChannelFormatKindSigned);
    const cudaChannelFormatDesc three = cudaCreateChannelDesc(32, 32, 32, 0, cudaChannelFormatKindFloat);
    ref_int.filterMode = cudaFilterModeLinear;
    struct row {
        const char* what;
        cudaError_t got, want;
    };
    // The calls run in order while this table is being initialized, so all of them have finished
    // before the loop compares a single result. The pitch of 40 is long enough for four floats and
    // fails only because it is not a multiple of 32.
    const row rows[] = {
        {"widths that differ", cudaBindTexture(nullptr, &ref_1d, memory.get(), &mixed, 64),
         cudaErrorInvalidChannelDescriptor},
        {"three channels", cudaBindTexture2D(nullptr, ref_2d, memory.get(), three, 4, 4, 64),
         cudaErrorInvalidChannelDescriptor},
        {"array, bad format", cudaBindTextureToArray(ref_2d, array, mixed), cudaErrorInvalidChannelDescriptor},
        {"pitch off 32 bytes", cudaBindTexture2D(nullptr, ref_2d, memory.get(), 4, 4, 40), cudaErrorInvalidValue},
        {"null memory", cudaBindTexture(nullptr, ref_1d, nullptr, 64), cudaErrorInvalidValue},
        {"null array", cudaBindTextureToArray(ref_2d, nullptr, floats), cudaErrorInvalidValue},
        {"linear filter of integers", cudaBindTexture2D(nullptr, ref_int, memory.get(), 4, 4, 64),
         cudaErrorInvalidFilterSetting},
        {"not a texture reference", cudaBindTexture(nullptr, &plain, memory.get(), &floats, 64),
         cudaErrorInvalidTexture},
        {"symbol of no reference", cudaGetTextureReference(&named, &plain), cudaErrorInvalidTexture},
        {"unbind no reference", cudaUnbindTexture(&plain), cudaErrorInvalidTexture},
        {"offset of an unbound one", cudaGetTextureAlignmentOffset(nullptr, &ref_3d), cudaErrorInvalidValue},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // Drops the error the refused calls left behind, so it does not reach a later test.
    static_cast<void>(cudaGetLastError());
    EXPECT_EQ(cudaUnbindTexture(ref_2d), cudaSuccess);
    // ref_int's only bind was refused, so this also checks that unbinding an unbound reference
    // succeeds.
    EXPECT_EQ(cudaUnbindTexture(ref_int), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(array), cudaSuccess);
}

void sample_2d_kf(float* out) { *out = tex2D(ref_2d, 0.5f, 0.5f); }

TEST(TextureReferences, FetchingAnUnboundReferenceFailsTheLaunch)
{
    float* out = nullptr;  // the reset frees it
    ASSERT_EQ(cudaMalloc(&out, sizeof(float)), cudaSuccess);
    testing::internal::CaptureStderr();
    // Depends on ref_2d being unbound at this point, which is why the tests that bind it also
    // unbind it.
    EXPECT_EQ(qorcurt::launch(sample_2d_kf, dim3(1), dim3(1), out), cudaErrorLaunchFailure);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("tex2D: the texture reference is not bound"), std::string::npos) << report;
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // The failed launch leaves an error that lasts until the device is reset, and later launches
    // in the process need it gone.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

}  // namespace
