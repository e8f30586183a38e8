// Surface objects on the CPU runtime: every shape written and read at byte
// x-coordinates, the three boundary modes (trap as an illegal address, like
// the memory checker's other faults), and what creation refuses.
#include "support.hpp"

#include <cuda_runtime.h>
#include <qorcurt/checks.hpp>

#include <string>
#include <vector>

namespace {

// Checks that surface objects reach the right elements of a CUDA array, that out-of-range accesses
// follow the boundary mode, and that bad handles and descriptors are refused. Kernels run through
// qorcurt::launch as a single thread; the host then copies their results back and compares them
// with values it computes itself. Writing and reading are separate launches, so the values have to
// survive in the array between them. The trap case leaves a sticky error behind, which is why that
// test must end with a device reset.
enum class shape { d1, d2, d3, layered1, layered2, cubemap, cubemap_layered };

// Element (x, y, s) of every shape gets 1000 s + 10 y + x + 1, written with
// the shape's own function, then read back with it.
__global__ void write_all_kf(cudaSurfaceObject_t surf, shape sh, int w, int h, int slices)
{
    for (int s = 0; s < slices; ++s)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The value encodes its position: s 2, y 1, x 3 gives 2014. With at most 5 columns
                // and 3 rows no two elements share a value, and the + 1 keeps 0 out, so an element
                // that reads as zero cannot pass.
                const int v = 1000 * s + 10 * y + x + 1;
                // Surface functions take x in bytes but y, layer and face in elements, so x 3
                // becomes 12.
                const int bx = x * static_cast<int>(sizeof(int));
                switch (sh) {
                // The 1D call ignores y and s. Its case must therefore visit one row and one
                // slice, or later passes would overwrite the same elements.
                case shape::d1: surf1Dwrite(v, surf, bx); break;
                case shape::d2: surf2Dwrite(v, surf, bx, y); break;
                case shape::d3: surf3Dwrite(v, surf, bx, y, s); break;
                case shape::layered1: surf1DLayeredwrite(v, surf, bx, s); break;
                case shape::layered2: surf2DLayeredwrite(v, surf, bx, y, s); break;
                case shape::cubemap: surfCubemapwrite(v, surf, bx, y, s); break;
                // The last argument combines layer and face as 6 * layer + face, so slice 7 is
                // face 1 of the second cube.
                case shape::cubemap_layered: surfCubemapLayeredwrite(v, surf, bx, y, s); break;
                }
            }
}

// Stores results one after another in the same s, y, x order that the test uses to build its
// expected list. out needs room for w * h * slices ints.
__global__ void read_all_kf(cudaSurfaceObject_t surf, shape sh, int w, int h, int slices, int* out)
{
    for (int s = 0; s < slices; ++s)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int bx = x * static_cast<int>(sizeof(int));
                int v = 0;
                switch (sh) {
                case shape::d1: v = surf1Dread<int>(surf, bx); break;
                // This case uses the overload that stores through a pointer; the others use the
                // one that returns the value.
                case shape::d2: surf2Dread(&v, surf, bx, y); break;
                case shape::d3: v = surf3Dread<int>(surf, bx, y, s); break;
                case shape::layered1: v = surf1DLayeredread<int>(surf, bx, s); break;
                case shape::layered2: v = surf2DLayeredread<int>(surf, bx, y, s); break;
                case shape::cubemap: v = surfCubemapread<int>(surf, bx, y, s); break;
                case shape::cubemap_layered: v = surfCubemapLayeredread<int>(surf, bx, y, s); break;
                }
                *out++ = v;
            }
}

cudaResourceDesc array_resource(cudaArray_t a)
{
    // The descriptor only names the array and does not own it, so the caller has to free the array
    // itself.
    cudaResourceDesc r{};
    r.resType = cudaResourceTypeArray;
    r.res.array.array = a;
    return r;
}

TEST(Surfaces, EveryShapeWritesAndReadsItsElements)
{
    struct shape_case {
        shape sh;
        // A height or depth of 0 tells the allocation that the dimension is absent. The loop
        // counts are kept apart for that reason: the layered 1D extent is (5, 0, 3), yet the
        // kernels must still visit one row.
        cudaExtent extent;
        unsigned flags;
        int h, slices;  // rows and slices the kernels visit
    };
    // The 3D and layered 2D cases share one extent and differ only in the flag. Cubemaps need
    // square faces and a depth of 6, or a multiple of 6 when layered: 12 slices are two cubes.
    const shape_case cases[] = {
        {shape::d1, make_cudaExtent(5, 0, 0), 0, 1, 1},
        {shape::d2, make_cudaExtent(5, 3, 0), 0, 3, 1},
        {shape::d3, make_cudaExtent(5, 3, 2), 0, 3, 2},
        {shape::layered1, make_cudaExtent(5, 0, 3), cudaArrayLayered, 1, 3},
        {shape::layered2, make_cudaExtent(5, 3, 2), cudaArrayLayered, 3, 2},
        {shape::cubemap, make_cudaExtent(3, 3, 6), cudaArrayCubemap, 3, 6},
        {shape::cubemap_layered, make_cudaExtent(3, 3, 12), cudaArrayCubemap | cudaArrayLayered, 3, 12},
    };
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<int>();
    for (const shape_case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sh));
        cudaArray_t a = nullptr;
        ASSERT_EQ(cudaMalloc3DArray(&a, &desc, c.extent, c.flags | cudaArraySurfaceLoadStore), cudaSuccess);
        const cudaResourceDesc r = array_resource(a);
        cudaSurfaceObject_t surf = 0;
        ASSERT_EQ(cudaCreateSurfaceObject(&surf, &r), cudaSuccess);
        const int w = static_cast<int>(c.extent.width);
        const int n = w * c.h * c.slices;
        doriduz_test::device_vector<int> out(static_cast<std::size_t>(n));
        ASSERT_EQ(qorcurt::launch(write_all_kf, dim3(1), dim3(1), surf, c.sh, w, c.h, c.slices), cudaSuccess);
        ASSERT_EQ(qorcurt::launch(read_all_kf, dim3(1), dim3(1), surf, c.sh, w, c.h, c.slices, out.get()), cudaSuccess);
        const std::vector<int> got = out.to_host();
        std::vector<int> want;
        for (int s = 0; s < c.slices; ++s)
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < w; ++x) want.push_back(1000 * s + 10 * y + x + 1);
        EXPECT_EQ(got, want);
        // The array holds them where its copies find them.
        if (c.sh == shape::d2) {
            std::vector<int> host(static_cast<std::size_t>(n));
            // Widths and pitches here are in bytes, 20 for a row of five ints, while the row count
            // is in elements.
            ASSERT_EQ(cudaMemcpy2DFromArray(host.data(), w * sizeof(int), a, 0, 0, w * sizeof(int), 3,
                                            cudaMemcpyDeviceToHost),
                      cudaSuccess);
            EXPECT_EQ(host, want);
        }
        cudaResourceDesc back{};
        EXPECT_EQ(cudaGetSurfaceObjectResourceDesc(&back, surf), cudaSuccess);
        EXPECT_EQ(back.res.array.array, a);
        EXPECT_EQ(cudaDestroySurfaceObject(surf), cudaSuccess);
        EXPECT_EQ(cudaFreeArray(a), cudaSuccess);
    }
}

// Reads before it writes, so *read holds the old element and, in trap mode, the read is the access
// that gets reported. x arrives in bytes already.
__global__ void boundary_kf(cudaSurfaceObject_t surf, int x, int y, cudaSurfaceBoundaryMode mode, int* read)
{
    *read = surf2Dread<int>(surf, x, y, mode);
    surf2Dwrite(-7, surf, x, y, mode);
}

TEST(Surfaces, BoundaryModesZeroClampAndTrap)
{
    // A 4 x 2 array of ints holding 0..7.
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<int>();
    cudaArray_t a = nullptr;
    ASSERT_EQ(cudaMallocArray(&a, &desc, 4, 2, cudaArraySurfaceLoadStore), cudaSuccess);
    const cudaResourceDesc r = array_resource(a);
    cudaSurfaceObject_t surf = 0;
    ASSERT_EQ(cudaCreateSurfaceObject(&surf, &r), cudaSuccess);
    int* read = nullptr;
    ASSERT_EQ(cudaMalloc(&read, sizeof(int)), cudaSuccess);
    struct boundary_case {
        int x, y;  // x in bytes
        cudaSurfaceBoundaryMode mode;
        int reads;
        int written;  // the element the write lands on, or -1
    };
    // A row is 16 bytes, so x is valid from 0 to 15 and y from 0 to 1. Zero mode reads 0 and drops
    // the write. Clamp moves each coordinate to the nearest valid element: (20, 1) becomes column
    // 3 of row 1, which holds 7, and (8, 5) becomes column 2 of row 1, which holds 6. The trap
    // entry here is in range and behaves normally.
    const boundary_case cases[] = {
        {16, 0, cudaBoundaryModeZero, 0, -1},  {-4, 1, cudaBoundaryModeZero, 0, -1},
        {0, 2, cudaBoundaryModeZero, 0, -1},   {20, 1, cudaBoundaryModeClamp, 7, 7},
        {-9, -3, cudaBoundaryModeClamp, 0, 0}, {8, 5, cudaBoundaryModeClamp, 6, 6},
        {4, 1, cudaBoundaryModeTrap, 5, 5},
    };
    for (const boundary_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y) + " in mode " + std::to_string(c.mode));
        // The array is refilled for each case because the previous one may have left a -7 in it.
        std::vector<int> values = {0, 1, 2, 3, 4, 5, 6, 7};
        ASSERT_EQ(cudaMemcpy2DToArray(a, 0, 0, values.data(), 16, 16, 2, cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(qorcurt::launch(boundary_kf, dim3(1), dim3(1), surf, c.x, c.y, c.mode, read), cudaSuccess);
        int got = 0;
        ASSERT_EQ(cudaMemcpy(&got, read, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(got, c.reads);
        std::vector<int> after(8);
        ASSERT_EQ(cudaMemcpy2DFromArray(after.data(), 16, a, 0, 0, 16, 2, cudaMemcpyDeviceToHost), cudaSuccess);
        // Changing only the expected element also checks that the write touched nothing else.
        if (c.written >= 0) values[static_cast<std::size_t>(c.written)] = -7;
        EXPECT_EQ(after, values);
    }
    // Trap mode: the launch fails as an illegal address, and the line says
    // which access went where.
    testing::internal::CaptureStderr();
    // Byte 16 is the first one past the row, the smallest overrun in x.
    EXPECT_EQ(qorcurt::launch(boundary_kf, dim3(1), dim3(1), surf, 16, 0, cudaBoundaryModeTrap, read),
              cudaErrorIllegalAddress);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("surf2Dread out of range in trap mode: x 16 (bytes), y 0"), std::string::npos) << report;
    EXPECT_NE(report.find("illegal address: read"), std::string::npos) << report;
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    // The sticky error outlives the cudaGetLastError call above, which would clear an ordinary
    // one.
    EXPECT_EQ(qorcurt::sticky_error(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDestroySurfaceObject(surf), cudaSuccess);
    // The reset clears the sticky error, so later tests in the process can launch again, and
    // releases the array and the read buffer.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

TEST(Surfaces, CreationNeedsALiveLoadStoreArray)
{
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    cudaArray_t plain = nullptr;
    ASSERT_EQ(cudaMallocArray(&plain, &desc, 8, 8), cudaSuccess);
    cudaSurfaceObject_t surf = 0;
    // The descriptor keeps the array's handle, so the same r can name it again after it is freed
    // below.
    const cudaResourceDesc r = array_resource(plain);
    EXPECT_EQ(cudaCreateSurfaceObject(&surf, &r), cudaErrorInvalidValue);  // no cudaArraySurfaceLoadStore
    cudaResourceDesc linear{};
    linear.resType = cudaResourceTypeLinear;
    EXPECT_EQ(cudaCreateSurfaceObject(&surf, &linear), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateSurfaceObject(nullptr, &r), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateSurfaceObject(&surf, nullptr), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFreeArray(plain), cudaSuccess);
    EXPECT_EQ(cudaCreateSurfaceObject(&surf, &r), cudaErrorInvalidValue);  // freed
    // Every creation in this test fails, so no handle it could pass here is a live surface.
    EXPECT_EQ(cudaDestroySurfaceObject(12345), cudaErrorInvalidValue);
    cudaResourceDesc back{};
    EXPECT_EQ(cudaGetSurfaceObjectResourceDesc(&back, 12345), cudaErrorInvalidValue);
    // Reading the last error also clears it, which keeps these expected failures out of the next
    // test.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

}  // namespace
