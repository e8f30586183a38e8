/* <vector_types.h> of the CPU runtime: the built-in vector types (char1 to
 * double4), uint3 and dim3, for C and C++. Sizes and alignments are those of
 * the programming guide's table, so that structures holding them have the
 * GPU's layout: an n-vector is aligned to its size when n is 2 or 4 (at most
 * 16 bytes, or 32 for the _32a types), to its element otherwise. */
#ifndef __VECTOR_TYPES_H__
#define __VECTOR_TYPES_H__

#define QORCURT_VECTOR_ALIGN(n) __attribute__((aligned(n)))

/* The four widths of one element type; align2 and align4 are those of the
 * 2- and 4-vectors. A struct tag and a typedef of the same name, as C needs. */
#define QORCURT_VECTOR_TYPES(name, element, align2, align4)              \
    struct name##1 { element x; };                                       \
    struct QORCURT_VECTOR_ALIGN(align2) name##2 { element x, y; };       \
    struct name##3 { element x, y, z; };                                 \
    struct QORCURT_VECTOR_ALIGN(align4) name##4 { element x, y, z, w; }; \
    typedef struct name##1 name##1;                                      \
    typedef struct name##2 name##2;                                      \
    typedef struct name##3 name##3;                                      \
    typedef struct name##4 name##4;

/* The 4-vectors of 8-byte elements in the two alignments the current
 * toolkit spells out: 16 (that of the plain name) and 32 bytes. */
#define QORCURT_WIDE_VECTOR4(name, element)                              \
    struct QORCURT_VECTOR_ALIGN(16) name##4_16a { element x, y, z, w; }; \
    struct QORCURT_VECTOR_ALIGN(32) name##4_32a { element x, y, z, w; }; \
    typedef struct name##4_16a name##4_16a;                              \
    typedef struct name##4_32a name##4_32a;

QORCURT_VECTOR_TYPES(char, signed char, 2, 4)
QORCURT_VECTOR_TYPES(uchar, unsigned char, 2, 4)
QORCURT_VECTOR_TYPES(short, short, 4, 8)
QORCURT_VECTOR_TYPES(ushort, unsigned short, 4, 8)
QORCURT_VECTOR_TYPES(int, int, 8, 16)
QORCURT_VECTOR_TYPES(uint, unsigned int, 8, 16)
QORCURT_VECTOR_TYPES(long, long, 2 * sizeof(long), 16)
QORCURT_VECTOR_TYPES(ulong, unsigned long, 2 * sizeof(unsigned long), 16)
QORCURT_VECTOR_TYPES(longlong, long long, 16, 16)
QORCURT_VECTOR_TYPES(ulonglong, unsigned long long, 16, 16)
QORCURT_VECTOR_TYPES(float, float, 8, 16)
QORCURT_VECTOR_TYPES(double, double, 16, 16)

#if __SIZEOF_LONG__ == 8
QORCURT_WIDE_VECTOR4(long, long)
QORCURT_WIDE_VECTOR4(ulong, unsigned long)
#endif
QORCURT_WIDE_VECTOR4(longlong, long long)
QORCURT_WIDE_VECTOR4(ulonglong, unsigned long long)
QORCURT_WIDE_VECTOR4(double, double)

#undef QORCURT_VECTOR_TYPES
#undef QORCURT_WIDE_VECTOR4
#undef QORCURT_VECTOR_ALIGN

/* A launch's extent: every unspecified dimension is 1. */
struct dim3 {
    unsigned int x, y, z;
#ifdef __cplusplus
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
#endif
};
typedef struct dim3 dim3;

#endif
