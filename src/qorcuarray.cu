#include "doriduz/qorcuarray.hpp"
#include "doriduz/qorcu_status.hpp"
#include "driver_support.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace doriduz {

namespace {

// A host copy of a device header. Plain, so the device pointer it carries is
// never released through a destructor.
template <typename T>
struct device_header {
    int length = 0;
    T* data = nullptr;
};
static_assert(sizeof(device_header<float>) == sizeof(cuarray<float>), "header copies use one layout");
static_assert(offsetof(device_header<float>, data) == offsetof(cuarray<float>, data), "header copies use one layout");

using detail::bytes_of;

template <typename T>
bool read_header(const cuarray<T>* device_address, device_header<T>* header, detail::cuda_status& status)
{
    return status.ok(cudaMemcpy(header, device_address, sizeof(*header), cudaMemcpyDeviceToHost));
}

template <typename T>
bool write_header(cuarray<T>* device_address, const device_header<T>& header, detail::cuda_status& status)
{
    return status.ok(cudaMemcpy(device_address, &header, sizeof(header), cudaMemcpyHostToDevice));
}

// Releases the copy *handle names, whose header has been read. Storage that
// cannot be freed keeps the copy whole, *handle still naming it; a header
// that cannot be freed is lost all the same. True when both were freed.
template <typename T>
bool release_copy(cuarray<T>** handle, const device_header<T>& header, detail::cuda_status& status)
{
    if (!status.ok(cudaFree(header.data))) return false;
    const bool freed = status.ok(cudaFree(*handle));
    *handle = nullptr;
    return freed;
}

// Releases the copy *handle names. Without its header the storage cannot be
// found, so a failed read keeps the copy, *handle still naming it. True when
// released.
template <typename T>
bool free_copy(cuarray<T>** handle, detail::cuda_status& status)
{
    if (*handle == nullptr) return true;
    device_header<T> header;
    return read_header(*handle, &header, status) && release_copy(handle, header, status);
}

// Undoes a send that failed part way: releases what it allocated.
template <typename T>
int abandon_send(cuarray<T>** handle, T* storage, int code)
{
    cudaFree(storage);
    cudaFree(*handle);
    *handle = nullptr;
    return code;
}

// A new device copy of host into *handle, which names none.
template <typename T>
int send_fresh(const cuarray<T>& host, cuarray<T>** handle, detail::cuda_status& status)
{
    if (host.length < 0 || host.data == nullptr) {
        if (!status.ok(cudaMalloc(handle, sizeof(cuarray<T>)))) return abandon_send<T>(handle, nullptr, -4);
        if (!write_header(*handle, device_header<T>{}, status)) return abandon_send<T>(handle, nullptr, -4);
        return qorcu_success;
    }
    if (!status.ok(cudaMalloc(handle, sizeof(cuarray<T>)))) return abandon_send<T>(handle, nullptr, -1);
    device_header<T> header;
    header.length = host.length;
    if (!status.ok(cudaMalloc(&header.data, bytes_of<T>(host.length)))) return abandon_send<T>(handle, nullptr, -2);
    if (!write_header(*handle, header, status)) return abandon_send(handle, header.data, -3);
    if (!status.ok(cudaMemcpy(header.data, host.data, bytes_of<T>(host.length), cudaMemcpyHostToDevice)))
        return abandon_send(handle, header.data, -3);
    return qorcu_success;
}

// The result of a call that reports by its result: its error consumed.
int settled(int result, detail::cuda_status& status)
{
    status.settle();
    return result;
}

}  // namespace

template <typename T>
void cuarray<T>::resize(int n)
{
    if (n <= 0) {
        delete[] data;
        data = nullptr;
        length = 0;
        return;
    }
    T* storage = new T[n];
    const int kept = data != nullptr ? std::clamp(length, 0, n) : 0;
    std::copy(data, data + kept, storage);
    std::fill(storage + kept, storage + n, T(0));
    delete[] data;
    data = storage;
    length = n;
}

template <typename T>
int cuarray<T>::device_free(cuarray<T>** handle)
{
    if (*handle == nullptr) return qorcu_meh;
    detail::cuda_status status;
    free_copy(handle, status);
    return settled(status.failed() ? qorcu_failure : qorcu_success, status);
}

template <typename T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** handle)
{
    detail::cuda_status status;
    if (!free_copy(handle, status)) return settled(-5, status);
    return settled(send_fresh(*this, handle, status), status);
}

template <typename T>
int cuarray<T>::device_send(cuarray<T>** handle)
{
    detail::cuda_status status;
    if (*handle == nullptr) return settled(send_fresh(*this, handle, status), status);
    device_header<T> header;
    if (!read_header(*handle, &header, status)) return settled(qorcu_failure, status);
    const bool reusable = length > 0 && data != nullptr && header.data != nullptr && header.length == length;
    if (reusable) {
        const bool copied = status.ok(cudaMemcpy(header.data, data, bytes_of<T>(length), cudaMemcpyHostToDevice));
        return settled(copied ? qorcu_success : qorcu_failure, status);
    }
    if (!release_copy(handle, header, status)) return settled(qorcu_failure, status);
    return settled(send_fresh(*this, handle, status), status);
}

__global__ void test_cuarray_sum_kf(cuarray<float>* a, float* sum)
{
    *sum = 0;
    for (int i = 0; i < a->length; ++i) *sum = *sum + a->data[i];
}

namespace {

// The sum of test_cuarray_sum, or NaN when it could not be computed; *ok
// false after any failed step, each reported by a printed line.
float sum_on_device(cuarray<float>* h, bool* ok)
{
    float result = 0;
    bool computed = false;
    cuarray<float>* handle = nullptr;
    detail::cuda_status status;
    detail::device_scratch<float> device_result(1, status);
    const int res = h->device_send(&handle);
    std::printf("error: res=%d\n", res);
    // A kernel given a null array or result would fault and take the GPU
    // context down with it.
    if (res == qorcu_success && device_result.ok()) {
        launch(test_cuarray_sum_kf, 1, 1, handle, device_result.get());
        computed = status.launched() && status.synchronized() &&
                   status.ok(cudaMemcpy(&result, device_result.get(), sizeof(float), cudaMemcpyDeviceToHost));
    }
    // A copy kept after a failed read of its header is released by a
    // second try, unless the device keeps failing.
    if (!free_copy(&handle, status)) free_copy(&handle, status);
    device_result.release();
    if (status.failed()) std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(status.error()));
    *ok = status.settle() && res == qorcu_success;
    return computed ? result : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

float test_cuarray_sum(cuarray<float>* h)
{
    bool ok = false;
    return sum_on_device(h, &ok);
}

int test_cuarray()
{
    cuarray<float> q1;
    q1.resize(100);
    for (int i = 0; i < 100; ++i) q1.data[i] = static_cast<float>(i);
    std::printf("q1.length=%d\n", q1.length);
    bool ok = false;
    std::printf("sum of array: %1.6g\n", static_cast<double>(sum_on_device(&q1, &ok)));
    return ok ? qorcu_success : qorcu_failure;
}

template struct cuarray<float>;
template struct cuarray<int>;

}  // namespace doriduz
