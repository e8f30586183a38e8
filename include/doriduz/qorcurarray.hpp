/// @file
/// A ragged array (nsub sub-arrays of individual lengths) kept twice: on the
/// host, where the program edits it, and as a mirror in GPU memory, where
/// kernels read and write it. Push brings the mirror in line with the host,
/// pull the host in line with the mirror. The object remembers the GPU of its
/// mirror; every operation switches the calling thread to that GPU and back.
///
/// Results of push, pull, device delete and delete: 1 done, 0 nothing to do
/// (null object or no mirror), -1 something failed: a GPU error (printed by
/// the operation's trap and consumed), a mirror that cannot be read (then left
/// as it was), or host memory running out. A failure leaves the object usable.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cstddef>
#include <type_traits>

namespace doriduz {

/// A ragged array and the GPU mirror of it; the mirror's header in device
/// memory is a curarray too.
template <typename T>
struct curarray {
    int device;           ///< GPU of the mirror; -1 when there is none
    curarray<T>* devptr;  ///< device address of the mirror's header; null in the mirror itself
    int nsub;             ///< number of sub-arrays
    int* sublengths;      ///< nsub lengths (a device table in the mirror)
    T** hostarrays;       ///< nsub host storage pointers (null entry: no storage); null in the mirror
    T** devarrays;        ///< nsub device storage pointers: where each sub-array lives on the device

    /// Holds nothing and owns nothing; the operations below manage the storage.
    QORCU_HD curarray()
        : device(-1), devptr(nullptr), nsub(0), sublengths(nullptr), hostarrays(nullptr), devarrays(nullptr)
    {}
};

// The header is copied whole between host and device memory, so both
// compilations must lay it out alike: the fields in order, naturally aligned.
static_assert(std::is_standard_layout_v<curarray<int>>, "curarray header layout");
static_assert(offsetof(curarray<int>, devptr) == sizeof(void*) && offsetof(curarray<int>, nsub) == 2 * sizeof(void*) &&
                  offsetof(curarray<int>, sublengths) == 3 * sizeof(void*) &&
                  offsetof(curarray<int>, devarrays) == 5 * sizeof(void*) && sizeof(curarray<int>) == 6 * sizeof(void*),
              "curarray header layout");

/// A new object of nsub empty sub-arrays on the current GPU, without a mirror;
/// null (nothing allocated) when nsub < 0 or memory runs out.
template <typename T>
curarray<T>* curarray_new(int nsub);

/// Builds the mirror on the current GPU, replacing an existing one. 1, or -1
/// with nothing of the attempt left on the device (the error consumed; an
/// existing mirror that cannot be released is kept, as its delete printed);
/// 0 for a null object.
template <typename T>
int curarray_device_new(curarray<T>* q);

/// Host length of sub-array i becomes n: old elements kept, new ones zero;
/// n <= 0 releases the host storage. 1 changed, 0 nothing to change (i outside
/// 0 ... nsub-1 or n already the length), -1 out of memory (sub-array unchanged).
template <typename T>
int curarray_subarray_resize(curarray<T>* q, int i, int n);

/// Host to device: reallocates device storage whose length changed, then
/// copies every sub-array of positive length. A GPU error prints
/// "curarray_push cuda error: :<text>"; the mirror then keeps its lengths and
/// storage (sub-arrays that kept their storage may hold new elements).
template <typename T>
int curarray_push(curarray<T>* q);

/// Device to host: adopts the device lengths (replacing host storage whose
/// length changed) and copies every sub-array back. Its traps "dbg1" (which
/// also reports an error pending on entry), "dbg2", "dbg3" and "<i> dbg <n>"
/// print what failed; a sub-array whose copy failed keeps its host elements.
template <typename T>
int curarray_pull(curarray<T>* q);

/// Releases the mirror; the host side (lengths, host storage) stays. When
/// the mirror cannot be read it is kept whole, and the failure printed as
/// "curarray_device_delete cuda error: :<text>".
template <typename T>
int curarray_device_delete(curarray<T>* q);

/// Releases the mirror, the host storage, the tables and the object; null
/// does nothing (0). When the mirror cannot be released nothing is, and the
/// result is -1: the object stays valid for another delete.
template <typename T>
int curarray_delete(curarray<T>* q);

/// Self-check kernel: sub-array i gets 0, 1, ..., length - 1 (grid-stride over i).
__global__ void test_qorcurarray1_kf1(curarray<int>* m);

/// Builds, resizes, pushes, pulls and writes a 100-sub-array object, printing
/// the first five lengths twice: qorcu_success, or qorcu_failure after a
/// printed error.
int test_qorcurarray1();

}  // namespace doriduz
