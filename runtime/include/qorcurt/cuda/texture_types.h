/* <texture_types.h> of the CPU runtime: texture objects and how they sample,
 * for C and C++. Numeric values are the toolkit's. */
#ifndef __TEXTURE_TYPES_H__
#define __TEXTURE_TYPES_H__

#include "driver_types.h"

#ifdef __cplusplus
#define QORCURT_INT_ENUM : int
#else
#define QORCURT_INT_ENUM
#endif

/* A texture object names what cudaCreateTextureObject made; 0 is none.
 * Handles are never reused. */
typedef unsigned long long cudaTextureObject_t;

/* Wrap and mirror apply to normalized coordinates only; with unnormalized
 * ones they clamp, as a GPU does. */
enum cudaTextureAddressMode QORCURT_INT_ENUM {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3
};
typedef enum cudaTextureAddressMode cudaTextureAddressMode;

enum cudaTextureFilterMode QORCURT_INT_ENUM { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
typedef enum cudaTextureFilterMode cudaTextureFilterMode;

enum cudaTextureReadMode QORCURT_INT_ENUM { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };
typedef enum cudaTextureReadMode cudaTextureReadMode;

/* maxAnisotropy, disableTrilinearOptimization and seamlessCubemap are kept
 * and reported, without effect. */
struct cudaTextureDesc {
    enum cudaTextureAddressMode addressMode[3];
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureReadMode readMode;
    int sRGB;
    float borderColor[4];
    int normalizedCoords;
    unsigned int maxAnisotropy;
    enum cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
    int disableTrilinearOptimization;
    int seamlessCubemap;
};
typedef struct cudaTextureDesc cudaTextureDesc;

/* The kinds of texture of the older reference API. */
#define cudaTextureType1D 0x01
#define cudaTextureType2D 0x02
#define cudaTextureType3D 0x03
#define cudaTextureTypeCubemap 0x0C
#define cudaTextureType1DLayered 0xF1
#define cudaTextureType2DLayered 0xF2
#define cudaTextureTypeCubemapLayered 0xFC

/* A texture reference of the older API (deprecated, removed from the
 * toolkit's headers in 12.0): what a texture<T, type, mode> declared at
 * namespace scope is. Binding it makes a texture object that fetches
 * through it use; the reserved words hold its type, read mode and binding
 * (see <cuda_texture_types.h>). */
struct textureReference {
    int normalized;
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureAddressMode addressMode[3];
    struct cudaChannelFormatDesc channelDesc;
    int sRGB;
    unsigned int maxAnisotropy;
    enum cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
    int disableTrilinearOptimization;
    int __cudaReserved[14];
};
typedef struct textureReference textureReference;

#undef QORCURT_INT_ENUM

#endif
