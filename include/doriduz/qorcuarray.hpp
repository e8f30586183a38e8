/// @file
/// The library's minimal array that a kernel can be handed: an element count
/// and an element pointer. A host object owns host storage; sending it builds a
/// device-resident copy (header and storage in GPU memory) whose device address
/// the host keeps in a handle, a host variable of type cuarray<T>* that holds a
/// device address. The host object is the master and does not know its copies.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cstddef>
#include <cstdlib>
#include <type_traits>

namespace doriduz {

/// An element count and the elements, as host storage in a host object and
/// device storage in a device copy. It owns its storage, so it is not copyable.
template <typename T>
struct cuarray {
    int length;  ///< element count; 0 in an empty array
    T* data;     ///< the storage; null in an empty array

    /// Empty: length 0, no storage.
    QORCU_HD cuarray() : length(0), data(nullptr) {}

    /// Releases the storage: array delete on the host, the device heap in
    /// device code (where a kernel-made array got its storage).
    QORCU_HD ~cuarray()
    {
        if (data != nullptr) {
#if QORCU_DEVICE_CODE
            free(data);
#else
            delete[] data;
#endif
            data = nullptr;
        }
        length = 0;
    }

    ///@{
    /// The object owns its storage; a copy would release it twice.
    cuarray(const cuarray&) = delete;
    cuarray& operator=(const cuarray&) = delete;
    ///@}

    /// n elements: the first min(length, n) kept, the rest zero. n <= 0 releases
    /// the storage and leaves the array empty. Allocation failure throws
    /// std::bad_alloc and leaves the array unchanged.
    void resize(int n);

    /// Replaces whatever *handle names with a fresh device copy of this array.
    /// Returns 1, or the failed step: -1 header allocation, -2 storage
    /// allocation, -3 a copy to the device, -4 header of an empty array; on
    /// these nothing of the attempt is left on the device and *handle is null.
    /// -5: the old copy could not be released: when its header could not be
    /// read or its storage not freed, the old copy is kept whole and *handle
    /// still names it; when only its header could not be freed, that header
    /// is lost and *handle is null. An empty array (null data or negative
    /// length) becomes a device {0, null}.
    int _device_send_overwrite(cuarray<T>** handle);

    /// As _device_send_overwrite, except that a device copy of the same
    /// positive length is refilled in place: 1, or -1 when the element copy
    /// (or the read of its device header) fails, *handle then still naming it.
    int device_send(cuarray<T>** handle);

    /// Releases the device copy *handle names and sets *handle null: 1, or 0
    /// for a null *handle. -1 when a step failed: when the copy's header could
    /// not be read or its storage not freed, nothing is released and *handle
    /// still names the copy; when only the header could not be freed, that
    /// header is lost and *handle is null.
    int device_free(cuarray<T>** handle);
};

/// Headers are copied byte for byte between host and device memory, so both
/// compilations must agree on this layout: the int, then the pointer.
template <typename T>
constexpr bool cuarray_layout_ok = std::is_standard_layout_v<cuarray<T>>&& offsetof(cuarray<T>, length) == 0 &&
                                   offsetof(cuarray<T>, data) == alignof(T*) &&
                                   sizeof(cuarray<T>) == alignof(T*) + sizeof(T*);
static_assert(cuarray_layout_ok<float>, "cuarray<float> header layout");
static_assert(cuarray_layout_ok<int>, "cuarray<int> header layout");

/// Self-check kernel: *sum = running sum of a's elements (launch 1 x 1).
__global__ void test_cuarray_sum_kf(cuarray<float>* a, float* sum);

/// Sends h, sums it with test_cuarray_sum_kf and returns the sum; prints
/// "error: res=<send result>". NaN when the sum could not be computed (no
/// launch after a failed send or result buffer); any failed GPU step is
/// printed as "test_cuarray_sum Error: <error text>".
float test_cuarray_sum(cuarray<float>* h);

/// Prints the length and the sum of the array 0 ... 99: qorcu_success, or
/// qorcu_failure after a printed error.
int test_cuarray();

}  // namespace doriduz
