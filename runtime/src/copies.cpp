// Copies and sets beyond cudaMemcpy and cudaMemset: on a stream, by rows,
// between devices and to and from variables. Each is checked when called, as
// the synchronous calls are, and the work then goes on its stream.
#include "internal.hpp"

namespace {

using qorcurt::internal::fail;
using qorcurt::internal::recorded;

cudaError_t copy_rows(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                      std::size_t height, cudaMemcpyKind kind)
{
    for (std::size_t row = 0; row < height; ++row) {
        const cudaError_t e =
            qorcurt::internal::copy(static_cast<unsigned char*>(dst) + row * dpitch,
                                    static_cast<const unsigned char*>(src) + row * spitch, width, kind);
        if (e != cudaSuccess) return e;
    }
    return cudaSuccess;
}

cudaError_t check_rows(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                       std::size_t height, cudaMemcpyKind kind)
{
    if (width > dpitch || width > spitch) return cudaErrorInvalidPitchValue;
    if (width == 0 || height == 0) return cudaSuccess;
    // The rows lie inside one region when the first and last ones do.
    const cudaError_t first = qorcurt::internal::check_copy(dst, src, width, kind);
    if (first != cudaSuccess || height == 1) return first;
    return qorcurt::internal::check_copy(static_cast<unsigned char*>(dst) + (height - 1) * dpitch,
                                         static_cast<const unsigned char*>(src) + (height - 1) * spitch, width, kind);
}

// Device memory of device, bytes from p, or null p for an empty range.
bool on_device(const void* p, std::size_t bytes, int device)
{
    if (bytes == 0) return true;
    qorcurt::internal::allocation_info info{};
    return qorcurt::internal::find_allocation(p, bytes, info) && info.device == device &&
           info.kind != qorcurt::internal::memory_kind::pinned;
}

cudaError_t check_peer(void* dst, int dst_device, const void* src, int src_device, std::size_t bytes)
{
    const int devices = qorcurt::internal::device_count();
    if (dst_device < 0 || dst_device >= devices || src_device < 0 || src_device >= devices)
        return cudaErrorInvalidDevice;
    return on_device(dst, bytes, dst_device) && on_device(src, bytes, src_device) ? cudaSuccess : cudaErrorInvalidValue;
}

// A copy that has passed its checks: now, or on the stream.
cudaError_t copy_on(cudaStream_t stream, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    return qorcurt::detail::enqueue(stream, [=] { return recorded(qorcurt::internal::copy(dst, src, bytes, kind)); });
}

}  // namespace

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream)
{
    const cudaError_t check = qorcurt::internal::check_copy(dst, src, bytes, kind);
    if (check != cudaSuccess) return fail(check);
    return recorded(copy_on(stream, dst, src, bytes, kind));
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t bytes, cudaStream_t stream)
{
    const cudaError_t check = qorcurt::internal::check_fill(ptr, bytes);
    if (check != cudaSuccess) return fail(check);
    return recorded(
        qorcurt::detail::enqueue(stream, [=] { return recorded(qorcurt::internal::fill(ptr, value, bytes)); }));
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind)
{
    const cudaError_t check = check_rows(dst, dpitch, src, spitch, width, height, kind);
    if (check != cudaSuccess) return fail(check);
    qorcurt::internal::legacy_stream_waits();
    return recorded(copy_rows(dst, dpitch, src, spitch, width, height, kind));
}

cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, cudaMemcpyKind kind, cudaStream_t stream)
{
    const cudaError_t check = check_rows(dst, dpitch, src, spitch, width, height, kind);
    if (check != cudaSuccess) return fail(check);
    return recorded(qorcurt::detail::enqueue(
        stream, [=] { return recorded(copy_rows(dst, dpitch, src, spitch, width, height, kind)); }));
}

cudaError_t cudaMemcpyPeer(void* dst, int dst_device, const void* src, int src_device, std::size_t bytes)
{
    const cudaError_t check = check_peer(dst, dst_device, src, src_device, bytes);
    if (check != cudaSuccess) return fail(check);
    qorcurt::internal::legacy_stream_waits();
    return recorded(qorcurt::internal::copy(dst, src, bytes, cudaMemcpyDeviceToDevice));
}

cudaError_t cudaMemcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, std::size_t bytes,
                                cudaStream_t stream)
{
    const cudaError_t check = check_peer(dst, dst_device, src, src_device, bytes);
    if (check != cudaSuccess) return fail(check);
    return recorded(copy_on(stream, dst, src, bytes, cudaMemcpyDeviceToDevice));
}

namespace {

// Whether the other side of a copy to or from a variable is device memory, as
// kind says or (cudaMemcpyDefault) as the pointer is; false with
// cudaErrorInvalidValue in error when the pointer is not what kind says.
bool other_side_on_device(const void* p, std::size_t bytes, cudaMemcpyKind kind, cudaError_t& error)
{
    qorcurt::internal::allocation_info info{};
    const bool device_memory = p != nullptr && qorcurt::internal::find_allocation(p, info) &&
                               info.kind != qorcurt::internal::memory_kind::pinned;
    const bool on_device = kind == cudaMemcpyDeviceToDevice || (kind == cudaMemcpyDefault && device_memory);
    const bool managed = device_memory && info.kind == qorcurt::internal::memory_kind::managed;
    error =
        bytes != 0 && (p == nullptr || (!managed && device_memory != on_device)) ? cudaErrorInvalidValue : cudaSuccess;
    return on_device;
}

bool symbol_range(std::size_t symbol_bytes, std::size_t bytes, std::size_t offset)
{
    return offset <= symbol_bytes && bytes <= symbol_bytes - offset;
}

}  // namespace

namespace qorcurt::detail {

cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_bytes, const void* src, std::size_t bytes,
                           std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream, bool async)
{
    if (!symbol_range(symbol_bytes, bytes, offset)) return fail(cudaErrorInvalidValue);
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    cudaError_t error = cudaSuccess;
    const bool from_device = other_side_on_device(src, bytes, kind, error);
    if (error != cudaSuccess) return fail(error);
    void* dst = static_cast<unsigned char*>(symbol) + offset;
    // The variable is host memory to the checked copy.
    const cudaMemcpyKind as = from_device ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost;
    const cudaError_t check = internal::check_copy(dst, src, bytes, as);
    if (check != cudaSuccess) return fail(check);
    if (async) return recorded(copy_on(stream, dst, src, bytes, as));
    internal::legacy_stream_waits();
    return recorded(internal::copy(dst, src, bytes, as));
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_bytes, std::size_t bytes,
                             std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream, bool async)
{
    if (!symbol_range(symbol_bytes, bytes, offset)) return fail(cudaErrorInvalidValue);
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    cudaError_t error = cudaSuccess;
    const bool to_device = other_side_on_device(dst, bytes, kind, error);
    if (error != cudaSuccess) return fail(error);
    const void* src = static_cast<const unsigned char*>(symbol) + offset;
    const cudaMemcpyKind as = to_device ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost;
    const cudaError_t check = internal::check_copy(dst, src, bytes, as);
    if (check != cudaSuccess) return fail(check);
    if (async) return recorded(copy_on(stream, dst, src, bytes, as));
    internal::legacy_stream_waits();
    return recorded(internal::copy(dst, src, bytes, as));
}

}  // namespace qorcurt::detail
