/* <cuda_texture_types.h> of the CPU runtime: texture<T, type, mode>, the
 * texture reference of the older API (deprecated; the toolkit's headers
 * dropped it in 12.0), declared at namespace scope and bound with
 * cudaBindTexture and its kin. C++ only; <cuda_runtime.h> includes it unless
 * QORCURT_NO_TEXTURE_REFERENCES is defined (for programs that give the name
 * texture a meaning of their own at namespace scope). */
#ifndef __CUDA_TEXTURE_TYPES_H__
#define __CUDA_TEXTURE_TYPES_H__

#if defined(__cplusplus) && !defined(QORCURT_NO_TEXTURE_REFERENCES)

#include "channel_descriptor.h"
#include "cuda_runtime_api.h"

/* The reserved words the runtime reads: the type and read mode the template
 * names (a C-API bind sees only the base), a mark, and the binding (the
 * texture object's handle, in two words, and the offset *offset reported). */
enum qorcurt_texture_reference_word {
    qorcurt_reference_type = 0,
    qorcurt_reference_read_mode = 1,
    qorcurt_reference_mark = 2,
    qorcurt_reference_handle_low = 3,
    qorcurt_reference_handle_high = 4,
    qorcurt_reference_offset = 5
};
#define QORCURT_TEXTURE_REFERENCE_MARK 0x74657872

template <class T, int texType = cudaTextureType1D, enum cudaTextureReadMode mode = cudaReadModeElementType>
struct texture : public textureReference {
    texture(int norm = 0, enum cudaTextureFilterMode fMode = cudaFilterModePoint,
            enum cudaTextureAddressMode aMode = cudaAddressModeClamp)
        : texture(norm, fMode, aMode, cudaCreateChannelDesc<T>())
    {}
    texture(int norm, enum cudaTextureFilterMode fMode, enum cudaTextureAddressMode aMode,
            struct cudaChannelFormatDesc desc)
        : textureReference{}
    {
        normalized = norm;
        filterMode = fMode;
        addressMode[0] = aMode;
        addressMode[1] = aMode;
        addressMode[2] = aMode;
        channelDesc = desc;
        __cudaReserved[qorcurt_reference_type] = texType;
        __cudaReserved[qorcurt_reference_read_mode] = mode;
        __cudaReserved[qorcurt_reference_mark] = QORCURT_TEXTURE_REFERENCE_MARK;
    }
};

#endif

#endif
