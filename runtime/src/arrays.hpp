// CUDA arrays as the rest of the runtime sees them (textures and surfaces
// read and write their elements): the storage is tracked, guarded device
// memory of its own kind; handles are never reused and are no addresses of
// memory, so a kernel that takes one for a pointer faults.
#pragma once

#include "internal.hpp"

#include <cstddef>
#include <vector>

namespace qorcurt::internal {

struct cuda_array {
    cudaChannelFormatDesc desc;
    std::size_t element_bytes;
    // In elements, as cudaArrayGetInfo reports them: height and depth are 0
    // where unused; a layered array's depth is its layer count, a cubemap's 6
    // per cubemap.
    std::size_t width, height, depth;
    // 1 unless layered or a cubemap: then depth.
    std::size_t layers;
    unsigned flags;  // cudaArray* flags, as allocated
    // Element (x, y, z) is at data + z * slice_pitch + y * row_pitch +
    // x * element_bytes; slice z of a layered or cubemap array is its layer
    // or face z. Rows are packed: row_pitch is width * element_bytes.
    std::byte* data;
    std::size_t row_pitch, slice_pitch;
    int device;
};

// The array behind handle, or nullptr when it is not a live array (freed,
// never allocated, or its device was reset). The pointer stays valid until
// the array is freed; whoever keeps it longer copies the struct, whose data
// then lies in quarantined memory, so that a late access faults.
const cuda_array* live_array(cudaArray_const_t handle);

struct cuda_mipmapped_array {
    cudaChannelFormatDesc desc;
    cudaExtent extent;  // of level 0, as allocated
    unsigned flags;
    // Level i halves each used dimension of level i - 1, down to 1 (a layered
    // array keeps its layers); every level is also a live array.
    std::vector<cuda_array*> levels;
    int device;
};

const cuda_mipmapped_array* live_mipmapped_array(cudaMipmappedArray_const_t handle);

// As live_array, for a call that refuses a handle that is not one: says so
// on stderr, naming the call, when it returns nullptr.
const cuda_array* array_for_call(cudaArray_const_t handle, const char* call);

// Forgets the arrays of a device whose memory a reset freed.
void forget_arrays(int device);

}  // namespace qorcurt::internal
