/* <channel_descriptor.h> of the CPU runtime: the channel format of each
 * scalar and vector element type, as cudaCreateChannelDesc<T>() gives it, and
 * the half-precision forms. C++ only; <cuda_runtime.h> includes it. */
#ifndef __CHANNEL_DESCRIPTOR_H__
#define __CHANNEL_DESCRIPTOR_H__

#ifdef __cplusplus

#include "cuda_runtime_api.h"

struct __half;
struct __half2;

/* A type without a channel format: no channels, kind none. */
template <class T>
inline cudaChannelFormatDesc cudaCreateChannelDesc()
{
    return cudaCreateChannelDesc(0, 0, 0, 0, cudaChannelFormatKindNone);
}

inline cudaChannelFormatDesc cudaCreateChannelDescHalf()
{
    return cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindFloat);
}
inline cudaChannelFormatDesc cudaCreateChannelDescHalf1()
{
    return cudaCreateChannelDesc(16, 0, 0, 0, cudaChannelFormatKindFloat);
}
inline cudaChannelFormatDesc cudaCreateChannelDescHalf2()
{
    return cudaCreateChannelDesc(16, 16, 0, 0, cudaChannelFormatKindFloat);
}
inline cudaChannelFormatDesc cudaCreateChannelDescHalf4()
{
    return cudaCreateChannelDesc(16, 16, 16, 16, cudaChannelFormatKindFloat);
}
/* Planar 4:2:0 YUV of 8-bit samples. */
inline cudaChannelFormatDesc cudaCreateChannelDescNV12()
{
    return cudaCreateChannelDesc(8, 8, 8, 0, cudaChannelFormatKindNV12);
}

template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<__half>()
{
    return cudaCreateChannelDescHalf();
}
template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<__half2>()
{
    return cudaCreateChannelDescHalf2();
}

/* Each element type's channels: one per component, all of the type's
 * width, with the kind of its scalar (plain char is signed here, as on the
 * host). */
#define QORCURT_CHANNEL_DESC(type, x, y, z, w, kind)           \
    template <>                                                \
    inline cudaChannelFormatDesc cudaCreateChannelDesc<type>() \
    {                                                          \
        return cudaCreateChannelDesc(x, y, z, w, kind);        \
    }
#define QORCURT_CHANNEL_DESCS(scalar, vector, kind)                                                            \
    QORCURT_CHANNEL_DESC(scalar, 8 * (int)sizeof(scalar), 0, 0, 0, kind)                                       \
    QORCURT_CHANNEL_DESC(vector##1, 8 * (int)sizeof(scalar), 0, 0, 0, kind)                                    \
    QORCURT_CHANNEL_DESC(vector##2, 8 * (int)sizeof(scalar), 8 * (int)sizeof(scalar), 0, 0, kind)              \
    QORCURT_CHANNEL_DESC(vector##4, 8 * (int)sizeof(scalar), 8 * (int)sizeof(scalar), 8 * (int)sizeof(scalar), \
                         8 * (int)sizeof(scalar), kind)

QORCURT_CHANNEL_DESC(char, 8, 0, 0, 0,
                     static_cast<char>(-1) < 0 ? cudaChannelFormatKindSigned : cudaChannelFormatKindUnsigned)
QORCURT_CHANNEL_DESCS(signed char, char, cudaChannelFormatKindSigned)
QORCURT_CHANNEL_DESCS(unsigned char, uchar, cudaChannelFormatKindUnsigned)
QORCURT_CHANNEL_DESCS(short, short, cudaChannelFormatKindSigned)
QORCURT_CHANNEL_DESCS(unsigned short, ushort, cudaChannelFormatKindUnsigned)
QORCURT_CHANNEL_DESCS(int, int, cudaChannelFormatKindSigned)
QORCURT_CHANNEL_DESCS(unsigned int, uint, cudaChannelFormatKindUnsigned)
QORCURT_CHANNEL_DESCS(float, float, cudaChannelFormatKindFloat)

#undef QORCURT_CHANNEL_DESCS
#undef QORCURT_CHANNEL_DESC

#endif

#endif
