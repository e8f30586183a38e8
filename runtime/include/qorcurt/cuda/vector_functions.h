/* <vector_functions.h> of the CPU runtime: make_<type><n> for every built-in
 * vector type, for C and C++. */
#ifndef __VECTOR_FUNCTIONS_H__
#define __VECTOR_FUNCTIONS_H__

#include "vector_types.h"

#ifdef __cplusplus
/* In C++ an inline function may be defined in every source file that includes this header, and the
   linker keeps one copy. */
#define QORCURT_VECTOR_FN inline
#else
/* In C a plain inline definition provides no external symbol, so a call the compiler chose not to
   inline could fail to link; static gives each source file its own copy. */
#define QORCURT_VECTOR_FN static inline
#endif

/* The suffix is separate from the name so that one macro serves the plain and the over-aligned
   types: (long, long, 4_16a) defines make_long4_16a, which returns a long4_16a. */
#define QORCURT_MAKE_VECTOR4(name, element, suffix)                                                \
    QORCURT_VECTOR_FN name##suffix make_##name##suffix(element x, element y, element z, element w) \
    {                                                                                              \
        name##suffix v = {x, y, z, w};                                                             \
        return v;                                                                                  \
    }

/* Arguments convert to the element type at the call, before the braces see them, so C++ finds no
   narrowing there: make_uchar1(300) compiles and holds 300 - 256 = 44. The element is passed apart
   from the name because a type of two words, such as unsigned char, cannot be pasted into an
   identifier. */
#define QORCURT_MAKE_VECTORS(name, element)                                   \
    QORCURT_VECTOR_FN name##1 make_##name##1(element x)                       \
    {                                                                         \
        name##1 v = {x};                                                      \
        return v;                                                             \
    }                                                                         \
    QORCURT_VECTOR_FN name##2 make_##name##2(element x, element y)            \
    {                                                                         \
        name##2 v = {x, y};                                                   \
        return v;                                                             \
    }                                                                         \
    QORCURT_VECTOR_FN name##3 make_##name##3(element x, element y, element z) \
    {                                                                         \
        name##3 v = {x, y, z};                                                \
        return v;                                                             \
    }                                                                         \
    QORCURT_MAKE_VECTOR4(name, element, 4)

/* Each pair must match its QORCURT_VECTOR_TYPES line in vector_types.h, which declares the structs
   returned here. The char vectors take signed char, since the signedness of plain char varies by
   platform. */
QORCURT_MAKE_VECTORS(char, signed char)
QORCURT_MAKE_VECTORS(uchar, unsigned char)
QORCURT_MAKE_VECTORS(short, short)
QORCURT_MAKE_VECTORS(ushort, unsigned short)
QORCURT_MAKE_VECTORS(int, int)
QORCURT_MAKE_VECTORS(uint, unsigned int)
QORCURT_MAKE_VECTORS(long, long)
QORCURT_MAKE_VECTORS(ulong, unsigned long)
QORCURT_MAKE_VECTORS(longlong, long long)
QORCURT_MAKE_VECTORS(ulonglong, unsigned long long)
QORCURT_MAKE_VECTORS(float, float)
QORCURT_MAKE_VECTORS(double, double)

#if __SIZEOF_LONG__ == 8
QORCURT_MAKE_VECTOR4(long, long, 4_16a)
QORCURT_MAKE_VECTOR4(long, long, 4_32a)
QORCURT_MAKE_VECTOR4(ulong, unsigned long, 4_16a)
QORCURT_MAKE_VECTOR4(ulong, unsigned long, 4_32a)
#endif
QORCURT_MAKE_VECTOR4(longlong, long long, 4_16a)
QORCURT_MAKE_VECTOR4(longlong, long long, 4_32a)
QORCURT_MAKE_VECTOR4(ulonglong, unsigned long long, 4_16a)
QORCURT_MAKE_VECTOR4(ulonglong, unsigned long long, 4_32a)
QORCURT_MAKE_VECTOR4(double, double, 4_16a)
QORCURT_MAKE_VECTOR4(double, double, 4_32a)

#undef QORCURT_MAKE_VECTORS
#undef QORCURT_MAKE_VECTOR4
#undef QORCURT_VECTOR_FN

#endif
