#include "doriduz/qorcuarray.hpp"
#include "doriduz/qorcu_status.hpp"

#include <algorithm>
#include <cstdio>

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

template <typename T>
std::size_t bytes_of(int n)
{
    return static_cast<std::size_t>(n) * sizeof(T);
}

// Reads the header at a device address; false (header unchanged) on failure.
template <typename T>
bool read_header(const cuarray<T>* device_address, device_header<T>* header)
{
    return cudaMemcpy(header, device_address, sizeof(*header), cudaMemcpyDeviceToHost) == cudaSuccess;
}

template <typename T>
bool write_header(cuarray<T>* device_address, const device_header<T>& header)
{
    return cudaMemcpy(device_address, &header, sizeof(header), cudaMemcpyHostToDevice) == cudaSuccess;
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
void cuarray<T>::device_free(cuarray<T>** handle)
{
    if (*handle == nullptr) return;
    device_header<T> header;
    read_header(*handle, &header);
    cudaFree(header.data);
    cudaFree(*handle);
    *handle = nullptr;
}

template <typename T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** handle)
{
    device_free(handle);
    if (length < 0 || data == nullptr) {
        if (cudaMalloc(handle, sizeof(cuarray<T>)) != cudaSuccess) return abandon_send<T>(handle, nullptr, -4);
        if (!write_header(*handle, device_header<T>{})) return abandon_send<T>(handle, nullptr, -4);
        return qorcu_success;
    }
    if (cudaMalloc(handle, sizeof(cuarray<T>)) != cudaSuccess) return abandon_send<T>(handle, nullptr, -1);
    device_header<T> header;
    header.length = length;
    if (cudaMalloc(&header.data, bytes_of<T>(length)) != cudaSuccess) return abandon_send<T>(handle, nullptr, -2);
    if (!write_header(*handle, header)) return abandon_send(handle, header.data, -3);
    if (cudaMemcpy(header.data, data, bytes_of<T>(length), cudaMemcpyHostToDevice) != cudaSuccess)
        return abandon_send(handle, header.data, -3);
    return qorcu_success;
}

template <typename T>
int cuarray<T>::device_send(cuarray<T>** handle)
{
    if (*handle == nullptr) return _device_send_overwrite(handle);
    device_header<T> header;
    if (!read_header(*handle, &header)) return qorcu_failure;
    const bool reusable = length > 0 && data != nullptr && header.data != nullptr && header.length == length;
    if (!reusable) return _device_send_overwrite(handle);
    if (cudaMemcpy(header.data, data, bytes_of<T>(length), cudaMemcpyHostToDevice) != cudaSuccess) return qorcu_failure;
    return qorcu_success;
}

__global__ void test_cuarray_sum_kf(cuarray<float>* a, float* sum)
{
    *sum = 0;
    for (int i = 0; i < a->length; ++i) *sum = *sum + a->data[i];
}

float test_cuarray_sum(cuarray<float>* h)
{
    float result = 0;
    cuarray<float>* handle = nullptr;
    float* device_result = nullptr;
    const bool have_result = cudaMalloc(&device_result, sizeof(float)) == cudaSuccess;
    const int res = h->device_send(&handle);
    std::printf("error: res=%d\n", res);
    // A kernel given a null array or result would fault and take the GPU
    // context down with it.
    if (res == qorcu_success && have_result) {
        launch(test_cuarray_sum_kf, 1, 1, handle, device_result);
        cudaDeviceSynchronize();
        const cudaError_t err = cudaGetLastError();
        if (err != cudaSuccess) std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));
        cudaMemcpy(&result, device_result, sizeof(float), cudaMemcpyDeviceToHost);
    }
    h->device_free(&handle);
    cudaFree(device_result);
    return result;
}

void test_cuarray()
{
    cuarray<float> q1;
    q1.resize(100);
    for (int i = 0; i < 100; ++i) q1.data[i] = static_cast<float>(i);
    std::printf("q1.length=%d\n", q1.length);
    std::printf("sum of array: %1.6g\n", static_cast<double>(test_cuarray_sum(&q1)));
}

template struct cuarray<float>;
template struct cuarray<int>;

}  // namespace doriduz
