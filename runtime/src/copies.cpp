// Copies and sets beyond cudaMemcpy and cudaMemset: on a stream, by rows,
// between devices and to and from variables. Each is checked when called, as
// the synchronous calls are, and the work then goes on its stream.
#include "graphs.hpp"
#include "memory_pools.hpp"
#include "row_copies.hpp"
#include "scheduler.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The bytes from the start of the first of height rows pitch apart to the end
// of the last one, at p; false when that overflows the address space.
bool span_of(const void* p, std::size_t pitch, std::size_t width, std::size_t height, std::size_t& span)
{
    std::size_t rows = 0;
    if (__builtin_mul_overflow(height - 1, pitch, &rows) || __builtin_add_overflow(rows, width, &span)) return false;
    std::uintptr_t end = 0;
    return !__builtin_add_overflow(reinterpret_cast<std::uintptr_t>(p), span, &end);
}

}  // namespace

namespace qorcurt::internal {

cudaError_t check_rows(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                       std::size_t height, cudaMemcpyKind kind)
{
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (width > dpitch || width > spitch) return cudaErrorInvalidPitchValue;
    if (width == 0 || height == 0) return cudaSuccess;
    std::size_t dst_span = 0;
    std::size_t src_span = 0;
    if (!span_of(dst, dpitch, width, height, dst_span) || !span_of(src, spitch, width, height, src_span))
        return cudaErrorInvalidValue;
    return check_copy(dst, dst_span, src, src_span, kind);
}

cudaError_t copy_rows(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                      std::size_t height, cudaMemcpyKind kind)
{
    for (std::size_t row = 0; row < height; ++row) {
        const cudaError_t e = copy(static_cast<unsigned char*>(dst) + row * dpitch,
                                   static_cast<const unsigned char*>(src) + row * spitch, width, kind);
        if (e != cudaSuccess) return e;
    }
    return cudaSuccess;
}

bool pageable_host(const void* p)
{
    allocation_info info{};
    return !find_allocation(p, info) && !is_host_memory_for_kernels(p);
}

}  // namespace qorcurt::internal

namespace {

using qorcurt::internal::check_rows;
using qorcurt::internal::copy_rows;

using qorcurt::internal::fail;
using qorcurt::internal::recorded;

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

// Host memory that is neither pinned nor registered, as a copy's host side.
bool pageable(const void* p, bool host_side) { return host_side && qorcurt::internal::pageable_host(p); }

// A copy to a queue from pageable memory reads its source at the call, into
// storage of its own that the piece of work keeps.
cudaError_t copy_staged(cudaStream_t stream, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    const std::shared_ptr<unsigned char[]> staged(new (std::nothrow) unsigned char[bytes]);
    if (staged == nullptr) return cudaErrorMemoryAllocation;
    std::memcpy(staged.get(), src, bytes);
    return qorcurt::detail::enqueue(stream,
                                    [=] { return recorded(qorcurt::internal::copy(dst, staged.get(), bytes, kind)); });
}

// The rows of a 2D copy from pageable memory, packed at the call into
// storage that the queued copy keeps.
cudaError_t rows_staged(cudaStream_t stream, void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                        std::size_t width, std::size_t height, cudaMemcpyKind kind)
{
    const std::shared_ptr<unsigned char[]> staged(new (std::nothrow) unsigned char[width * height]);
    if (staged == nullptr) return cudaErrorMemoryAllocation;
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(staged.get() + row * width, static_cast<const unsigned char*>(src) + row * spitch, width);
    return qorcurt::detail::enqueue(
        stream, [=] { return recorded(copy_rows(dst, dpitch, staged.get(), width, width, height, kind)); });
}

}  // namespace

namespace {

// A capture may name graph memory, not live until its graph runs; the copy
// or set is checked then.
bool captured_graph_memory(cudaStream_t stream, const void* dst, const void* src, std::size_t bytes)
{
    return qorcurt::internal::capturing(stream) &&
           (qorcurt::internal::in_graph_block(dst, bytes) || qorcurt::internal::in_graph_block(src, bytes));
}

}  // namespace

// As documented for pageable host memory: a copy from it has read its source
// when the call returns, a copy to it is complete.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream)
{
    const cudaError_t check = qorcurt::internal::check_copy(dst, src, bytes, kind);
    if (check != cudaSuccess && !captured_graph_memory(stream, dst, src, bytes)) return fail(check);
    if (bytes == 0 || qorcurt::detail::dispatch_for(stream) != qorcurt::detail::stream_dispatch::queue)
        return recorded(copy_on(stream, dst, src, bytes, kind));
    if (pageable(dst, kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice)) {
        const cudaError_t queued = copy_on(stream, dst, src, bytes, kind);
        if (queued == cudaSuccess) qorcurt::internal::scheduler::get().finish(stream);
        return recorded(queued);
    }
    if (pageable(src, kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice))
        return recorded(copy_staged(stream, dst, src, bytes, kind));
    return recorded(copy_on(stream, dst, src, bytes, kind));
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t bytes, cudaStream_t stream)
{
    const cudaError_t check = qorcurt::internal::check_fill(ptr, bytes);
    if (check != cudaSuccess && !captured_graph_memory(stream, ptr, ptr, bytes)) return fail(check);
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
    const auto queued = [=] {
        return qorcurt::detail::enqueue(
            stream, [=] { return recorded(copy_rows(dst, dpitch, src, spitch, width, height, kind)); });
    };
    // Pageable host memory as in cudaMemcpyAsync.
    if (width == 0 || height == 0 || qorcurt::detail::dispatch_for(stream) != qorcurt::detail::stream_dispatch::queue)
        return recorded(queued());
    if (pageable(dst, kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice)) {
        const cudaError_t e = queued();
        if (e == cudaSuccess) qorcurt::internal::scheduler::get().finish(stream);
        return recorded(e);
    }
    if (pageable(src, kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice))
        return recorded(rows_staged(stream, dst, dpitch, src, spitch, width, height, kind));
    return recorded(queued());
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
