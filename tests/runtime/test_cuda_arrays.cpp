// CUDA arrays, mipmapped arrays and pitched memory on the CPU runtime: the
// channel formats, the shapes each flag allows, the copies' units and bounds
// (checked whole before any byte moves), and the handles' lifetime.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <cstdint>
#include <numeric>
#include <vector>

// The deprecated 1D copies are still declared and still work.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Compares field by field: the four channel widths in bits and the kind.
bool same(const cudaChannelFormatDesc& a, const cudaChannelFormatDesc& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.f == b.f;
}

TEST(CudaArrays, ChannelDescriptorsOfTheElementTypes)
{
    const struct {
        cudaChannelFormatDesc made, expected;
    } cases[] = {
        {cudaCreateChannelDesc<unsigned char>(), {8, 0, 0, 0, cudaChannelFormatKindUnsigned}},
        {cudaCreateChannelDesc<char>(), {8, 0, 0, 0, cudaChannelFormatKindSigned}},
        {cudaCreateChannelDesc<uchar4>(), {8, 8, 8, 8, cudaChannelFormatKindUnsigned}},
        {cudaCreateChannelDesc<short2>(), {16, 16, 0, 0, cudaChannelFormatKindSigned}},
        {cudaCreateChannelDesc<uint1>(), {32, 0, 0, 0, cudaChannelFormatKindUnsigned}},
        {cudaCreateChannelDesc<float4>(), {32, 32, 32, 32, cudaChannelFormatKindFloat}},
        {cudaCreateChannelDesc<__half>(), {16, 0, 0, 0, cudaChannelFormatKindFloat}},
        {cudaCreateChannelDescHalf4(), {16, 16, 16, 16, cudaChannelFormatKindFloat}},
        // No three-channel formats, nor 64-bit channels.
        {cudaCreateChannelDesc<float3>(), {0, 0, 0, 0, cudaChannelFormatKindNone}},
        {cudaCreateChannelDesc<double>(), {0, 0, 0, 0, cudaChannelFormatKindNone}},
        {cudaCreateChannelDesc(8, 8, 0, 0, cudaChannelFormatKindUnsignedNormalized8X2),
         {8, 8, 0, 0, cudaChannelFormatKindUnsignedNormalized8X2}},
    };
    for (const auto& c : cases) EXPECT_TRUE(same(c.made, c.expected)) << c.made.x << " " << c.made.f;
}

TEST(CudaArrays, ShapesFollowTheFlagsSizeRules)
{
    // A single 32-bit channel, valid in itself, so the outcomes below depend only on extent and
    // flags.
    const cudaChannelFormatDesc f = cudaCreateChannelDesc<float>();
    const struct {
        // The flags decide what depth means: slices of a 3D array, layers, or cube faces. That is
        // why 12 is accepted for a layered cubemap, as two cubes of 6 faces, and 9 is not.
        cudaExtent extent;
        unsigned flags;
        cudaError_t result;
    } cases[] = {
        {{64, 0, 0}, cudaArrayDefault, cudaSuccess},
        {{64, 32, 0}, cudaArraySurfaceLoadStore, cudaSuccess},
        {{8, 8, 8}, cudaArrayDefault, cudaSuccess},
        {{64, 0, 5}, cudaArrayLayered, cudaSuccess},
        {{16, 16, 3}, cudaArrayLayered | cudaArraySurfaceLoadStore, cudaSuccess},
        {{16, 16, 6}, cudaArrayCubemap, cudaSuccess},
        {{16, 16, 12}, cudaArrayCubemap | cudaArrayLayered, cudaSuccess},
        {{32, 32, 0}, cudaArrayTextureGather, cudaSuccess},
        {{0, 0, 0}, cudaArrayDefault, cudaErrorInvalidValue},
        {{64, 0, 5}, cudaArrayDefault, cudaErrorInvalidValue},  // a depth needs a height or layers
        {{64, 0, 0}, cudaArrayLayered, cudaErrorInvalidValue},  // no layers
        {{16, 8, 6}, cudaArrayCubemap, cudaErrorInvalidValue},  // faces are square
        {{16, 16, 5}, cudaArrayCubemap, cudaErrorInvalidValue},
        {{16, 16, 9}, cudaArrayCubemap | cudaArrayLayered, cudaErrorInvalidValue},
        {{32, 32, 2}, cudaArrayTextureGather, cudaErrorInvalidValue},
        {{131073, 0, 0}, cudaArrayDefault, cudaErrorInvalidValue},
        {{32769, 0, 0}, cudaArraySurfaceLoadStore, cudaErrorInvalidValue},
        {{16384, 16384, 16385}, cudaArrayDefault, cudaErrorInvalidValue},
        {{64, 0, 0}, 0x40u, cudaErrorInvalidValue},
    };
    for (const auto& c : cases) {
        cudaArray_t a = nullptr;
        EXPECT_EQ(cudaMalloc3DArray(&a, &f, c.extent, c.flags), c.result)
            << c.extent.width << "x" << c.extent.height << "x" << c.extent.depth << " flags " << c.flags;
        // Clears the recorded error so that an expected refusal does not leak into later checks.
        cudaGetLastError();
        // a was set to null before the call, so it is still null after a refusal and there is
        // nothing to inspect or free.
        if (a == nullptr) continue;
        cudaChannelFormatDesc desc{};
        cudaExtent e{};
        unsigned flags = 0;
        ASSERT_EQ(cudaArrayGetInfo(&desc, &e, &flags, a), cudaSuccess);
        EXPECT_TRUE(same(desc, f));
        // The extent comes back as it was asked for: a height or depth of 0 stays 0 and is not
        // reported as 1.
        EXPECT_EQ(e.width, c.extent.width);
        EXPECT_EQ(e.height, c.extent.height);
        EXPECT_EQ(e.depth, c.extent.depth);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
    }
    cudaArray_t a = nullptr;
    // This call takes no depth, so a layered array made through it would have no layers.
    EXPECT_EQ(cudaMallocArray(&a, &f, 16, 16, cudaArrayLayered), cudaErrorInvalidValue);
    cudaGetLastError();
}

TEST(CudaArrays, FormatsArraysCannotHoldAreRefused)
{
    const struct {
        // The widths must suit the kind, with used channels first and equally wide for the plain
        // kinds. The last two cases expect not-supported rather than invalid-value.
        cudaChannelFormatDesc desc;
        cudaError_t result;
    } cases[] = {
        {{8, 8, 8, 0, cudaChannelFormatKindUnsigned}, cudaErrorInvalidValue},  // three channels
        {{8, 16, 0, 0, cudaChannelFormatKindUnsigned}, cudaErrorInvalidValue},
        {{0, 8, 0, 0, cudaChannelFormatKindSigned}, cudaErrorInvalidValue},
        {{8, 0, 0, 0, cudaChannelFormatKindFloat}, cudaErrorInvalidValue},
        {{64, 0, 0, 0, cudaChannelFormatKindUnsigned}, cudaErrorInvalidValue},
        {{0, 0, 0, 0, cudaChannelFormatKindNone}, cudaErrorInvalidValue},
        {{8, 0, 0, 0, cudaChannelFormatKindUnsignedNormalized8X2}, cudaErrorInvalidValue},
        {{16, 16, 16, 16, cudaChannelFormatKindSignedNormalized16X4}, cudaSuccess},
        {{10, 10, 10, 2, cudaChannelFormatKindUnsignedNormalized1010102}, cudaSuccess},
        {{16, 0, 0, 0, cudaChannelFormatKindFloat}, cudaSuccess},
        {{8, 8, 8, 0, cudaChannelFormatKindNV12}, cudaErrorNotSupported},
        {{8, 8, 8, 8, cudaChannelFormatKindUnsignedBlockCompressed1}, cudaErrorNotSupported},
    };
    for (const auto& c : cases) {
        cudaArray_t a = nullptr;
        EXPECT_EQ(cudaMallocArray(&a, &c.desc, 8, 8), c.result) << "kind " << c.desc.f << " x " << c.desc.x;
        cudaGetLastError();
        // Only the accepted formats leave a handle here, and it is freed so that later tests can
        // count live allocations.
        if (a != nullptr) {
            EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
        }
    }
    cudaArray_t a = nullptr;
    // A missing descriptor is refused as an invalid value.
    EXPECT_EQ(cudaMallocArray(&a, nullptr, 8), cudaErrorInvalidValue);
    cudaGetLastError();
}

// A host image of bytes 0, 1, 2, ... with rows pitch bytes apart.
std::vector<unsigned char> counting(std::size_t n)
{
    std::vector<unsigned char> v(n);
    // Byte i holds i + 1 modulo 256. The 160 bytes asked for below run from 1 to 160, so none
    // equals the 0 of a cleared array or the 0xAA of an untouched output.
    std::iota(v.begin(), v.end(), static_cast<unsigned char>(1));
    return v;
}

TEST(CudaArrays, TwoDimensionalCopiesMoveTheRowsTheyName)
{
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<ushort2>();  // 4-byte elements
    cudaArray_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaMallocArray(&a, &d, 8, 4), cudaSuccess);
    ASSERT_EQ(cudaMallocArray(&b, &d, 8, 4), cudaSuccess);
    // An array counts as one live allocation. The exact count also needs the earlier tests to have
    // freed theirs.
    EXPECT_EQ(qorcurt::live_allocations(), 2u);
    const std::vector<unsigned char> src = counting(4 * 40);  // rows of 40 bytes, 32 of them an array row
    // An array row is 8 elements of 4 bytes, so 32 bytes are taken from each 40-byte host row and
    // the 8 after them are skipped.
    ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, src.data(), 40, 32, 4, cudaMemcpyHostToDevice), cudaSuccess);
    // Elements 2-5 of rows 1-2 of a to elements 0-3 of rows 2-3 of b: offsets and widths in bytes.
    ASSERT_EQ(
        cudaMemcpy2DToArray(b, 0, 0, std::vector<unsigned char>(128, 0).data(), 32, 32, 4, cudaMemcpyHostToDevice),
        cudaSuccess);
    // Destination first, then source, each with a byte offset and a row. Byte 8 is element 2, and
    // 16 bytes are four elements.
    ASSERT_EQ(cudaMemcpy2DArrayToArray(b, 0, 2, a, 8, 1, 16, 2), cudaSuccess);
    // Host rows are 36 bytes apart for 32 bytes of data. The filler shows whether the copy writes
    // into the 4-byte gap.
    std::vector<unsigned char> out(4 * 36, 0xAA);
    ASSERT_EQ(cudaMemcpy2DFromArray(out.data(), 36, b, 0, 0, 32, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (std::size_t row = 0; row < 4; ++row)
        for (std::size_t x = 0; x < 36; ++x) {
            unsigned char expected = 0xAA;  // the pitch's gap is left alone
            // Row 2 of b came from row 1 of a, 8 bytes in: its first byte is src[40 + 8], which is
            // 49. Elsewhere b keeps the zeros it was cleared with.
            if (x < 32) expected = row >= 2 && x < 16 ? src[(row - 1) * 40 + 8 + x] : 0;
            EXPECT_EQ(out[row * 36 + x], expected) << "row " << row << " byte " << x;
        }
    // The deprecated 1D forms run on across rows.
    std::vector<unsigned char> linear(40);
    // 40 bytes from byte 28 of row 0: the last 4 of that row, the 32 of row 1 and the first 4 of
    // row 2.
    ASSERT_EQ(cudaMemcpyFromArray(linear.data(), a, 28, 0, 40, cudaMemcpyDeviceToHost), cudaSuccess);
    for (std::size_t i = 0; i < 40; ++i) {
        const std::size_t at = 28 + i;
        // Turns an offset in the array's 32-byte rows into one in the 40-byte source rows: i = 4
        // gives at = 32, which is src[40].
        EXPECT_EQ(linear[i], src[at / 32 * 40 + at % 32]) << i;
    }
    EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(b), cudaSuccess);
}

TEST(CudaArrays, RefusedCopiesMoveNothing)
{
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<float>();
    cudaArray_t a = nullptr;
    ASSERT_EQ(cudaMallocArray(&a, &d, 4, 4), cudaSuccess);
    const std::vector<unsigned char> zeros(64, 0);
    // Sets a known content first: the refused copies below offer ones, so a single byte they moved
    // would be seen.
    ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, zeros.data(), 16, 16, 4, cudaMemcpyHostToDevice), cudaSuccess);
    unsigned char* dev = nullptr;
    // 48 bytes hold three rows of 16, so a copy of four rows starts inside the allocation and ends
    // outside it. A check of the first rows alone would miss that.
    ASSERT_EQ(cudaMalloc(&dev, 48), cudaSuccess);
    const std::vector<unsigned char> ones(1024, 1);
    const struct {
        std::size_t w_offset, h_offset;
        const void* src;
        // A pitch below the width gives the pitch error. A pitch of 2^63 gives an invalid value
        // instead, because the offset of a later row no longer fits in 64 bits and could wrap to a
        // small number.
        std::size_t spitch, width, height;
        cudaMemcpyKind kind;
        cudaError_t result;
    } cases[] = {
        {4, 0, ones.data(), 16, 16, 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // past the row's end
        {0, 1, ones.data(), 16, 16, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // past the last row
        {0, 0, ones.data(), 8, 16, 2, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
        {0, 0, ones.data(), 16, 16, 4, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection},
        {0, 0, ones.data(), 16, 16, 4, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection},
        {0, 0, ones.data(), 16, 16, 4, static_cast<cudaMemcpyKind>(9), cudaErrorInvalidMemcpyDirection},
        {0, 0, ones.data(), 16, 16, 4, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},  // host source
        {0, 0, dev, 16, 16, 4, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},          // the last row leaves it
        {0, 0, dev, 16, 16, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {0, 0, ones.data(), std::size_t{1} << 63, 16, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {0, 0, nullptr, 16, 16, 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cudaMemcpy2DToArray(a, c.w_offset, c.h_offset, c.src, c.spitch, c.width, c.height, c.kind), c.result)
            << "offset " << c.w_offset << "," << c.h_offset << " pitch " << c.spitch << " kind " << c.kind;
        // The refusal must be recorded as well as returned. Reading it also clears it, so the next
        // case starts without an error.
        EXPECT_EQ(cudaGetLastError(), c.result);
    }
    std::vector<unsigned char> out(64, 0xAA);
    ASSERT_EQ(cudaMemcpy2DFromArray(out.data(), 16, a, 0, 0, 16, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    // All 64 bytes are still zero, so even the cases whose first rows were valid moved nothing.
    EXPECT_EQ(out, zeros);
    // Byte 4 of row 3 is offset 52 of 64, which leaves room for 12 bytes; 13 is one too many.
    EXPECT_EQ(cudaMemcpyToArray(a, 4, 3, ones.data(), 13, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    cudaGetLastError();
    cudaFree(dev);
    EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
}

TEST(CudaArrays, FreedHandlesAreRefusedEverywhere)
{
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<int>();
    cudaArray_t a = nullptr;
    ASSERT_EQ(cudaMallocArray(&a, &d, 4), cudaSuccess);
    ASSERT_EQ(cudaFreeArray(a), cudaSuccess);
    // The free must lower the count to zero, so the handle used below is stale and no array stands
    // behind it.
    EXPECT_EQ(qorcurt::live_allocations(), 0u);
    int v[4] = {};
    cudaExtent e{};
    EXPECT_EQ(cudaFreeArray(a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaArrayGetInfo(nullptr, &e, nullptr, a), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemcpy2DToArray(a, 0, 0, v, 16, 16, 1, cudaMemcpyHostToDevice), cudaErrorInvalidResourceHandle);
    // An address that was never a handle gets the same answer as a freed one.
    EXPECT_EQ(cudaFreeArray(reinterpret_cast<cudaArray_t>(&v)), cudaErrorInvalidResourceHandle);
    // Freeing null is allowed and does nothing.
    EXPECT_EQ(cudaFreeArray(nullptr), cudaSuccess);
    cudaGetLastError();
    // A reset frees the device's arrays with its memory.
    ASSERT_EQ(cudaMallocArray(&a, &d, 4), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // a was not freed by the test, yet the reset has ended its life, so freeing it now is refused.
    EXPECT_EQ(cudaFreeArray(a), cudaErrorInvalidResourceHandle);
    cudaGetLastError();
}

// Dereferences p on the device, which makes an array handle passed as p an illegal access.
__global__ void read_kf(const int* p, int* out) { *out = *p; }

TEST(CudaArrays, AKernelCannotUseAHandleAsAPointer)
{
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<int>();
    cudaArray_t a = nullptr;
    int* out = nullptr;
    ASSERT_EQ(cudaMallocArray(&a, &d, 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&out, sizeof(int)), cudaSuccess);
    // Switched off only around this launch and restored right after the error is read, so that the
    // other tests run in strict mode.
    qorcurt::set_strict_mode(false);
    qorcurt::launch(read_kf, dim3(1), dim3(1), reinterpret_cast<const int*>(a), out);
    // The kernel's failure is asserted here, at the synchronization; the launch's own result is
    // not looked at.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    qorcurt::set_strict_mode(true);
    cudaGetLastError();
    // The reset clears the failed state and also releases a and out, so neither is freed
    // separately.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

TEST(CudaArrays, ThreeDimensionalCopiesCountElementsOnArraysAndBytesOnPointers)
{
    // A 6 x 5 x 4 box of ints from a pitched allocation into a 2D layered array and back to the host.
    cudaPitchedPtr dev{};
    // The width is given in bytes, the height in rows and the depth in slices: 8 ints by 6 by 5.
    ASSERT_EQ(cudaMalloc3D(&dev, make_cudaExtent(8 * sizeof(int), 6, 5)), cudaSuccess);
    // Rows may be padded: 32 bytes of data take at least 512 here. xsize and ysize still report
    // the size that was asked for.
    EXPECT_EQ(dev.pitch % 512, 0u);
    EXPECT_EQ(dev.xsize, 8 * sizeof(int));
    EXPECT_EQ(dev.ysize, 6u);
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<int>();
    cudaArray_t layers = nullptr;
    ASSERT_EQ(cudaMalloc3DArray(&layers, &d, make_cudaExtent(7, 6, 4), cudaArrayLayered), cudaSuccess);
    std::vector<int> host(8 * 6 * 5);
    // An element's value is its own index, so a mismatch below shows where the wrong value came
    // from.
    std::iota(host.begin(), host.end(), 0);

    cudaMemcpy3DParms up{};
    // The last argument is the rows per slice. With the pitch it gives the distance from slice to
    // slice, here 6 rows of 32 bytes.
    up.srcPtr = make_cudaPitchedPtr(host.data(), 8 * sizeof(int), 8, 6);
    up.dstPtr = dev;
    // No array takes part in this copy, so the width is in bytes.
    up.extent = make_cudaExtent(8 * sizeof(int), 6, 5);
    up.kind = cudaMemcpyHostToDevice;
    ASSERT_EQ(cudaMemcpy3D(&up), cudaSuccess);

    cudaMemcpy3DParms in{};
    in.srcPtr = dev;
    // On a pointer x counts bytes, so the box starts at int 2 of row 1 in slice 1.
    in.srcPos = make_cudaPos(2 * sizeof(int), 1, 1);
    in.dstArray = layers;
    // On an array x counts elements. The box covers elements 1 to 6 of a row of 7 and just fits.
    in.dstPos = make_cudaPos(1, 0, 0);
    // With an array on either side the width is in elements: 6 means 6 ints, not 6 bytes.
    in.extent = make_cudaExtent(6, 5, 4);
    in.kind = cudaMemcpyDeviceToDevice;
    ASSERT_EQ(cudaMemcpy3D(&in), cudaSuccess);

    std::vector<int> back(6 * 5 * 4, -1);
    cudaMemcpy3DParms down{};
    down.srcArray = layers;
    down.srcPos = make_cudaPos(1, 0, 0);
    down.dstPtr = make_cudaPitchedPtr(back.data(), 6 * sizeof(int), 6, 5);
    down.extent = make_cudaExtent(6, 5, 4);
    down.kind = cudaMemcpyDeviceToHost;
    ASSERT_EQ(cudaMemcpy3D(&down), cudaSuccess);
    // Undoes the box's offset of 2, 1 and 1 in the source: back[0] must be host[(6 + 1) * 8 + 2],
    // which is 58.
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x)
                ASSERT_EQ(back[(z * 5 + y) * 6 + x], host[((z + 1) * 6 + y + 1) * 8 + x + 2]) << x << y << z;

    // Errors: both sides named, arrays of different elements, a box past the array, a pitch overflow.
    cudaArray_t bytes = nullptr;
    const cudaChannelFormatDesc c = cudaCreateChannelDesc<unsigned char>();
    ASSERT_EQ(cudaMalloc3DArray(&bytes, &c, make_cudaExtent(7, 6, 4), cudaArrayLayered), cudaSuccess);
    cudaMemcpy3DParms both = down;
    // down already names an array as its source, so adding a pointer makes the source ambiguous.
    both.srcPtr = dev;
    cudaMemcpy3DParms mixed{};
    // Elements of 4 bytes against elements of 1 byte: a width counted in elements would mean two
    // different sizes.
    mixed.srcArray = layers;
    mixed.dstArray = bytes;
    mixed.extent = make_cudaExtent(1, 1, 1);
    mixed.kind = cudaMemcpyDeviceToDevice;
    cudaMemcpy3DParms past = in;
    // Moved one element to the right, the box would end at 2 + 6 = 8 in a row of 7.
    past.dstPos = make_cudaPos(2, 0, 0);
    cudaMemcpy3DParms huge = up;
    // From the fifth row on, the offset is 4 * 2^62 = 2^64 or more and wraps, so bounds computed
    // without an overflow check could look small.
    huge.srcPtr.pitch = std::size_t{1} << 62;
    cudaMemcpy3DParms rows_overlap = up;
    rows_overlap.srcPtr.ysize = 5;  // a slice's rows would reach into the next
    for (const cudaMemcpy3DParms* p : {&both, &mixed, &past, &huge, &rows_overlap}) {
        EXPECT_EQ(cudaMemcpy3D(p), cudaErrorInvalidValue);
        cudaGetLastError();
    }
    EXPECT_EQ(cudaFreeArray(bytes), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(layers), cudaSuccess);
    EXPECT_EQ(cudaFree(dev.ptr), cudaSuccess);
}

TEST(CudaArrays, PitchedMemoryAndItsSets)
{
    float* p = nullptr;
    std::size_t pitch = 0;
    ASSERT_EQ(cudaMallocPitch(&p, &pitch, 100 * sizeof(float), 3), cudaSuccess);
    // 400 bytes of data per row are rounded up to 512.
    EXPECT_EQ(pitch, 512u);
    ASSERT_EQ(cudaMemset2D(p, pitch, 0, 100 * sizeof(float), 3), cudaSuccess);
    // Marks the first 8 bytes of rows 0 and 1 only; row 2 and the rest must stay zero.
    ASSERT_EQ(cudaMemset2D(p, pitch, 0x3F, 8, 2), cudaSuccess);
    EXPECT_EQ(cudaMemset2D(p, pitch, 1, 8, 4), cudaErrorInvalidValue);  // a fourth row is not there
    // The rows would overlap, since they are 8 bytes wide but only 4 apart.
    EXPECT_EQ(cudaMemset2D(p, 4, 1, 8, 2), cudaErrorInvalidPitchValue);
    cudaGetLastError();
    // Packed without the padding, so byte i belongs to row i / 400, and i < 800 in the check means
    // the first two rows.
    std::vector<unsigned char> out(3 * 400);
    ASSERT_EQ(cudaMemcpy2D(out.data(), 400, p, pitch, 400, 3, cudaMemcpyDeviceToHost), cudaSuccess);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 800 && i % 400 < 8 ? 0x3F : 0) << i;
    // With one row per slice, slices lie one pitch apart, so the three rows of p can be addressed
    // as a box of depth 3.
    cudaPitchedPtr box = make_cudaPitchedPtr(p, pitch, 100 * sizeof(float), 1);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaMemset3DAsync(box, 0x11, make_cudaExtent(4, 1, 3), s), cudaSuccess);
    // The set is asynchronous; reading the bytes before this wait could see the old ones.
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    unsigned char corner[4] = {};
    // The first bytes of the third row, 1024 bytes in. They are reached only if the set stepped
    // through the depth correctly.
    ASSERT_EQ(cudaMemcpy(corner, reinterpret_cast<unsigned char*>(p) + 2 * pitch, 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (unsigned char b : corner) EXPECT_EQ(b, 0x11);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST(CudaArrays, MipmappedArraysHalveEachLevel)
{
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<uchar4>();
    cudaMipmappedArray_t m = nullptr;
    // Asked for more levels than 16 x 4 has: clamped to 5 (16, 8, 4, 2, 1).
    ASSERT_EQ(cudaMallocMipmappedArray(&m, &d, make_cudaExtent(16, 4, 0), 9), cudaSuccess);
    // Every level counts as an allocation of its own, so the clamped number of levels can be read
    // from the count.
    EXPECT_EQ(qorcurt::live_allocations(), 5u);
    // Each side is halved on its own and stops at 1, so the height reaches 1 at level 2 while the
    // width goes on to level 4.
    const std::size_t widths[] = {16, 8, 4, 2, 1}, heights[] = {4, 2, 1, 1, 1};
    for (unsigned level = 0; level < 5; ++level) {
        cudaArray_t a = nullptr;
        ASSERT_EQ(cudaGetMipmappedArrayLevel(&a, m, level), cudaSuccess);
        cudaExtent e{};
        ASSERT_EQ(cudaArrayGetInfo(nullptr, &e, nullptr, a), cudaSuccess);
        EXPECT_EQ(e.width, widths[level]);
        EXPECT_EQ(e.height, heights[level]);
        // A 2D array's depth of 0 stays 0 on the smaller levels and is not raised to 1.
        EXPECT_EQ(e.depth, 0u);
        if (level == 0) {
            EXPECT_EQ(cudaFreeArray(a), cudaErrorInvalidValue);  // the mipmapped array owns it
        }
    }
    cudaArray_t a = nullptr;
    // The levels are numbered 0 to 4, so 5 is the first one past the end, although 9 were asked
    // for.
    EXPECT_EQ(cudaGetMipmappedArrayLevel(&a, m, 5), cudaErrorInvalidValue);
    cudaGetLastError();
    EXPECT_EQ(cudaFreeMipmappedArray(m), cudaSuccess);
    // One call releases the five levels together. The level handles obtained above must not be
    // used after it.
    EXPECT_EQ(qorcurt::live_allocations(), 0u);
    EXPECT_EQ(cudaFreeMipmappedArray(m), cudaErrorInvalidResourceHandle);
    cudaGetLastError();
}

}  // namespace
