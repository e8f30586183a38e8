// Copies to, from and between CUDA arrays, the 3D copies, and pitched linear
// memory (allocation and sets). Every copy is a box of rows: each side is an
// array or a pitched pointer, resolved to its first row and pitches once all
// of it has been checked (the array's bounds, or the span from the first
// row's start to the last row's end inside one allocation, or outside all of
// them for host memory), in overflow-checked arithmetic, before any byte
// moves.
#include "access_tools.hpp"
#include "arrays.hpp"
#include "qorcurt/checks.hpp"
#include "row_copies.hpp"
#include "scheduler.hpp"

#include <cstring>
#include <memory>
#include <new>

namespace {

using qorcurt::internal::cuda_array;
using qorcurt::internal::fail;
using qorcurt::internal::recorded;

// What a pointer side must be, by the copy's kind.
enum class need { host, device, either };

// The outputs are written just for the five listed kinds. Any other value, such as an integer cast
// to the enum, leaves them alone and returns false, which run turns into
// cudaErrorInvalidMemcpyDirection.
bool needs_of(cudaMemcpyKind kind, need& src, need& dst)
{
    switch (kind) {
    case cudaMemcpyHostToHost: src = dst = need::host; return true;
    case cudaMemcpyHostToDevice: src = need::host, dst = need::device; return true;
    case cudaMemcpyDeviceToHost: src = need::device, dst = need::host; return true;
    case cudaMemcpyDeviceToDevice: src = dst = need::device; return true;
    case cudaMemcpyDefault: src = dst = need::either; return true;
    }
    return false;
}

// A side's first byte and pitches, once checked.
struct region {
    // The offsets are already added in, so move_box only steps by whole pitches from here. It
    // stays null for an empty box, which is not resolved.
    std::byte* first;
    std::size_t row_pitch, slice_pitch;
};

// What moves: slices of rows of row_bytes.
struct box {
    std::size_t row_bytes, rows, slices;
    // Empty boxes skip resolve altogether: their pointers and pitches go unchecked, and
    // pointer_span can subtract 1 from rows and slices without wrapping.
    bool empty() const { return row_bytes == 0 || rows == 0 || slices == 0; }
};

// One side before checks: an array (x in bytes) or a pitched pointer.
struct side {
    // Borrowed, and null selects the pointer form. For the 1D copies it points to a descriptor on
    // the caller's stack, so queued work must capture a region and not a side.
    const cuda_array* array;
    cudaPitchedPtr ptr;
    // x counts bytes, y rows and z slices, for both forms.
    std::size_t x, y, z;
};

// Subtracting after the first test keeps the sum from wrapping: offset 10, n SIZE_MAX and size 16
// compares SIZE_MAX with 6 and fails. An n of 0 at offset == size passes.
bool fits(std::size_t offset, std::size_t n, std::size_t size) { return offset <= size && n <= size - offset; }

// Needs no overflow checks of its own: once the three fits hold, the first byte and the box's end
// lie within the array's storage.
cudaError_t array_region(const cuda_array& a, need n, const side& s, const box& b, region& r)
{
    if (n == need::host) return cudaErrorInvalidMemcpyDirection;
    // An array's height or depth of 0 means the dimension is unused, and counts as 1 here: a 1D
    // array takes y 0 with one row.
    if (!fits(s.x, b.row_bytes, a.row_pitch) || !fits(s.y, b.rows, std::max<std::size_t>(a.height, 1)) ||
        !fits(s.z, b.slices, std::max<std::size_t>(a.depth, 1)))
        return cudaErrorInvalidValue;
    // With a row pitch of 64 and a slice pitch of 640, x 8, y 2, z 1 starts at 640 + 128 + 8 = 776
    // bytes.
    r = {a.data + s.z * a.slice_pitch + s.y * a.row_pitch + s.x, a.row_pitch, a.slice_pitch};
    return cudaSuccess;
}

// a * b + c, false on overflow.
bool mul_add(std::size_t a, std::size_t b, std::size_t c, std::size_t& out)
{
    // out holds a wrapped value when this returns false, so read it only after true. c is taken by
    // value, which lets a caller pass the same variable as c and out.
    return !__builtin_mul_overflow(a, b, &out) && !__builtin_add_overflow(out, c, &out);
}

// The bytes from the first row's start to the last row's end of b on a
// pitched pointer, and the offset of the first row; false on overflow.
bool pointer_span(const side& s, const box& b, std::size_t slice, std::size_t& offset, std::size_t& span)
{
    // Holds the offset of row y at first, then is reused for the end of the span, offset + span.
    std::size_t rows_at = 0;
    // Rows and slices must be at least 1. Pitch 512, ysize 10, start (16, 2, 1) and a box of 100
    // bytes x 3 x 2 give offset 5120 + 1024 + 16 = 6160 and span 5120 + 1024 + 100 = 6244. The
    // last test then keeps the end, 12404 bytes on, from wrapping past the top of the address
    // space.
    return mul_add(s.y, s.ptr.pitch, s.x, rows_at) && mul_add(s.z, slice, rows_at, offset) &&
           mul_add(b.rows - 1, s.ptr.pitch, b.row_bytes, span) && mul_add(b.slices - 1, slice, span, span) &&
           !__builtin_add_overflow(offset, span, &rows_at) &&
           reinterpret_cast<std::uintptr_t>(s.ptr.ptr) <= UINTPTR_MAX - rows_at;
}

// Checks run from cheap to costly: the pitch, the position within row and slice, the arithmetic,
// then the memory itself. r is written only when all of them pass.
cudaError_t pointer_region(need n, const side& s, const box& b, region& r)
{
    const std::size_t pitch = s.ptr.pitch;
    // Rows wider than the pitch would overlap each other; this has an error code of its own, so it
    // comes before the general bounds test.
    if (b.row_bytes > pitch) return cudaErrorInvalidPitchValue;
    // Slices past the first are ysize rows apart; rows beyond would meet the next slice.
    if (!fits(s.x, b.row_bytes, pitch) || (b.slices > 1 && !fits(s.y, b.rows, s.ptr.ysize)))
        return cudaErrorInvalidValue;
    std::size_t slice = 0, offset = 0, span = 0;
    // The slice pitch is computed, and refused on overflow, even for a single slice, where it does
    // not affect the span.
    if (__builtin_mul_overflow(pitch, s.ptr.ysize, &slice) || !pointer_span(s, b, slice, offset, span))
        return cudaErrorInvalidValue;
    // Added only now that pointer_span has shown that neither the offset nor the end wraps.
    auto* first = static_cast<std::byte*>(s.ptr.ptr) + offset;
    // check_copy judges a pair of sides, so this one is passed as both source and destination,
    // under a kind that asks the same of both: a need of host becomes HostToHost.
    const cudaMemcpyKind as = n == need::host     ? cudaMemcpyHostToHost
                              : n == need::device ? cudaMemcpyDeviceToDevice
                                                  : cudaMemcpyDefault;
    // The span is one region: inside one allocation when both ends are.
    if (const cudaError_t e = qorcurt::internal::check_copy(first, first, span, as); e != cudaSuccess) return e;
    // The pitches are kept as the caller gave them; gaps between rows belong to the checked span
    // but are not touched by move_box.
    r = {first, pitch, slice};
    return cudaSuccess;
}

// s.array alone decides the form, so a handle that was not found must be refused before a side is
// built from it, or it would pass for a pointer.
cudaError_t resolve(const side& s, need n, const box& b, region& r)
{
    return s.array != nullptr ? array_region(*s.array, n, s, b, r) : pointer_region(n, s, b, r);
}

// Cannot report an error: both regions must have been resolved for this same box. It may run long
// after the API call, from a queued closure.
void move_box(region dst, region src, box b)
{
    // Declared outside the loops so that one window spans all the rows.
    const qorcurt::internal::device_access_window window;
    // Asked once per copy, not once per row.
    const bool watched = qorcurt::internal::initcheck_on();
    for (std::size_t z = 0; z < b.slices; ++z)
        for (std::size_t y = 0; y < b.rows; ++y) {
            std::byte* to = dst.first + z * dst.slice_pitch + y * dst.row_pitch;
            const std::byte* from = src.first + z * src.slice_pitch + y * src.row_pitch;
            // Row by row, so that the check hears of the bytes that move and not of the padding
            // between rows.
            if (watched) qorcurt::internal::initcheck_copied(to, from, b.row_bytes, "cudaMemcpy3D");
            // memmove, because nothing before this rules out that a row's source and destination
            // overlap.
            std::memmove(to, from, b.row_bytes);
        }
}

using qorcurt::internal::current_sticky_error;

// A copy checked whole, then made now or queued on stream.
struct copy_call {
    // When false, stream is not used.
    bool async;
    cudaStream_t stream;

    // All refusals come before start, so a copy that fails a check has moved nothing and queued
    // nothing. Both ways of running share these checks; they differ only in the sticky error test
    // and in start.
    cudaError_t run(const side& dst, const side& src, const box& b, cudaMemcpyKind kind) const
    {
        // A synchronous call reports an earlier sticky error at once. An asynchronous one goes on,
        // and gets its status from enqueue.
        if (!async)
            if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
        need from = need::either, to = need::either;
        if (!needs_of(kind, from, to)) return fail(cudaErrorInvalidMemcpyDirection);
        // Tested here as well as in array_region because an empty box skips resolve: a zero-sized
        // copy with an array on the host side still fails for its direction.
        if ((src.array != nullptr && from == need::host) || (dst.array != nullptr && to == need::host))
            return fail(cudaErrorInvalidMemcpyDirection);
        // Stay zeroed for an empty box; start tests empty() before it uses them.
        region d{}, s{};
        if (!b.empty()) {
            // The destination is resolved first, so its error is the one returned when both sides
            // are bad.
            if (const cudaError_t e = resolve(dst, to, b, d); e != cudaSuccess) return fail(e);
            if (const cudaError_t e = resolve(src, from, b, s); e != cudaSuccess) return fail(e);
        }
        return start(d, s, b);
    }

    // Takes copies, which the closures capture in turn: nothing queued refers to the caller's
    // sides or to their array descriptors.
    cudaError_t start(region d, region s, box b) const
    {
        if (async && !b.empty() && queued()) return start_queued(d, s, b);
        // Takes asynchronous copies that dispatch_for does not send to the queue, and all empty
        // ones. An empty copy still passes through enqueue, so the call returns what enqueue says
        // of the stream.
        if (async)
            return recorded(qorcurt::detail::enqueue(stream, [d, s, b] {
                if (!b.empty()) move_box(d, s, b);
                return cudaSuccess;
            }));
        // Must come before the bytes move, since earlier stream work may still write the source.
        // An empty copy waits too.
        qorcurt::internal::legacy_stream_waits();
        if (!b.empty()) move_box(d, s, b);
        return cudaSuccess;
    }

    bool queued() const { return qorcurt::detail::dispatch_for(stream) == qorcurt::detail::stream_dispatch::queue; }

    // As documented for pageable host memory: a copy to it is complete at
    // return, one from it has read its source, packed into storage of its own.
    cudaError_t start_queued(region d, region s, box b) const
    {
        // Leaves the source as a parameter so that one closure serves both the caller's own memory
        // and the staged copy of it.
        const auto move = [d, b](region from) {
            move_box(d, from, b);
            return cudaSuccess;
        };
        // Tested before the source: when the destination is pageable the call waits for the copy,
        // so the source stays readable until then and needs no staging.
        if (qorcurt::internal::pageable_host(d.first)) {
            const cudaError_t e = qorcurt::detail::enqueue(stream, [move, s] { return move(s); });
            // Only after a successful enqueue, as otherwise there is no copy to wait for.
            if (e == cudaSuccess) qorcurt::internal::scheduler::get().finish(stream);
            return recorded(e);
        }
        // Neither end is pageable, so the closure works on the caller's memory directly, and that
        // memory must stay valid until the stream reaches the copy.
        if (!qorcurt::internal::pageable_host(s.first))
            return recorded(qorcurt::detail::enqueue(stream, [move, s] { return move(s); }));
        // These products cannot overflow for a checked pointer: row_bytes is at most the pitch
        // and, with several slices, rows at most ysize, so the packed size is no larger than the
        // span already computed.
        const std::size_t slice = b.row_bytes * b.rows;
        // Shared, since the closure may be copied: the last copy to go frees the buffer. The
        // nothrow form turns a failed allocation into an error code instead of an exception
        // crossing the C API.
        const std::shared_ptr<std::byte[]> staged(new (std::nothrow) std::byte[slice * b.slices]);
        if (staged == nullptr) return fail(cudaErrorMemoryAllocation);
        // Reads the source before the call returns, dropping its padding: 2 slices of 3 rows of
        // 100 bytes take 600 bytes here, whatever the source's pitch.
        move_box(region{staged.get(), b.row_bytes, slice}, s, b);
        // From here on the packed pitches, 100 and 300 in that example, stand in for the source's
        // own.
        return recorded(qorcurt::detail::enqueue(stream, [move, staged, row = b.row_bytes, slice] {
            return move(region{staged.get(), row, slice});
        }));
    }
};

// Null comes back both for a null handle and for one that is not live; callers look at the handle
// again to choose the error. A null handle skips the lookup, and with it the message the lookup
// prints.
const cuda_array* array_of(cudaArray_const_t handle, const char* call)
{
    return handle == nullptr ? nullptr : qorcurt::internal::array_for_call(handle, call);
}

side array_side(const cuda_array* a, std::size_t x, std::size_t y) { return side{a, {}, x, y, 0}; }
// One type serves both directions, hence the const_cast; a source is only read through it. The
// xsize of 0 is not looked at by the checks, which go by the pitch and ysize.
side pointer_side(const void* p, std::size_t pitch, std::size_t height)
{
    return side{nullptr, {const_cast<void*>(p), pitch, 0, height}, 0, 0, 0};
}

cudaError_t to_array(cudaArray_t dst, std::size_t w_offset, std::size_t h_offset, const void* src, std::size_t spitch,
                     std::size_t width, std::size_t height, cudaMemcpyKind kind, copy_call how, const char* call)
{
    const cuda_array* a = array_of(dst, call);
    // A null handle is an invalid argument, a stale or foreign one an invalid resource.
    if (a == nullptr) return fail(dst == nullptr ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    return how.run(array_side(a, w_offset, h_offset), pointer_side(src, spitch, height), box{width, height, 1}, kind);
}

// The mirror of to_array: the array is the source, and the offsets apply to it, not to dst.
cudaError_t from_array(void* dst, std::size_t dpitch, cudaArray_const_t src, std::size_t w_offset, std::size_t h_offset,
                       std::size_t width, std::size_t height, cudaMemcpyKind kind, copy_call how, const char* call)
{
    const cuda_array* a = array_of(src, call);
    if (a == nullptr) return fail(src == nullptr ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    return how.run(pointer_side(dst, dpitch, height), array_side(a, w_offset, h_offset), box{width, height, 1}, kind);
}

// The deprecated 1D forms: bytes in the array's order, which rows packed
// one after another make a single row of the first slice.
side linear_side(const cuda_array* a, std::size_t w_offset, std::size_t h_offset, cuda_array& whole)
{
    // The descriptor is copied and reshaped to one long row. The side points into whole, so whole
    // must outlive the run it is passed to.
    whole = *a;
    whole.width = a->slice_pitch / a->element_bytes;
    whole.height = 0;
    whole.depth = 0;
    // array_region bounds x by row_pitch, so this is what lets a copy run over row ends: rows of
    // 64 bytes and a height of 4 give a single row of 256.
    whole.row_pitch = a->slice_pitch;
    // An impossible offset: unless the copy is empty, fits then refuses it in run, so bad offsets
    // need no error path here.
    std::size_t x = SIZE_MAX;
    // With 64-byte rows, h_offset 2 and w_offset 8 give x 136. A w_offset equal to the pitch is
    // let through, as it is just the start of the next row, or the end of the slice after the last
    // one.
    if (h_offset < std::max<std::size_t>(a->height, 1) && w_offset <= a->row_pitch)
        x = h_offset * a->row_pitch + w_offset;
    return side{&whole, {}, x, 0, 0};
}

cudaError_t linear_copy(cudaArray_const_t handle, std::size_t w_offset, std::size_t h_offset, const void* p,
                        std::size_t bytes, cudaMemcpyKind kind, bool to_array, copy_call how, const char* call)
{
    const cuda_array* a = array_of(handle, call);
    if (a == nullptr) return fail(handle == nullptr ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    cuda_array whole{};
    const side array = linear_side(a, w_offset, h_offset, whole);
    // One row whose pitch is its own length, so the pitch test passes for any size.
    const side pointer = pointer_side(p, bytes, 1);
    const box b{bytes, 1, 1};
    // The array stays the first operand of this function in both directions; to_array says which
    // end it is.
    return to_array ? how.run(array, pointer, b, kind) : how.run(pointer, array, b, kind);
}

// An extent's width in bytes, for the element size of the arrays taking
// part (1 for linear memory); false when the arrays' sizes differ.
bool element_size_of(const cuda_array* a, const cuda_array* b, std::size_t& bytes)
{
    if (a != nullptr && b != nullptr && a->element_bytes != b->element_bytes) return false;
    // With an array on either side the extent's width counts its elements, for the pointer side
    // too: width 10 with 4-byte elements moves 40 bytes a row.
    bytes = a != nullptr ? a->element_bytes : b != nullptr ? b->element_bytes : 1;
    return true;
}

// One side of a 3D copy: exactly one of an array or a pointer, its position
// in the array's elements or the pointer's bytes.
bool side_3d(const cuda_array* a, cudaArray_const_t handle, const cudaPitchedPtr& ptr, const cudaPos& pos, side& out)
{
    // Equal means that both were given or neither was.
    if ((handle != nullptr) == (ptr.ptr != nullptr)) return false;
    std::size_t x = pos.x;
    // Only array positions are scaled: x 3 in 16-byte elements becomes byte 48, while a pointer's
    // x is in bytes already.
    if (a != nullptr && __builtin_mul_overflow(pos.x, a->element_bytes, &x)) return false;
    out = side{a, ptr, x, pos.y, pos.z};
    return true;
}

cudaError_t copy_3d(cudaArray_const_t src_handle, const cudaPos& src_pos, const cudaPitchedPtr& src_ptr,
                    cudaArray_const_t dst_handle, const cudaPos& dst_pos, const cudaPitchedPtr& dst_ptr,
                    const cudaExtent& extent, cudaMemcpyKind kind, copy_call how, const char* call)
{
    const cuda_array* src = array_of(src_handle, call);
    const cuda_array* dst = array_of(dst_handle, call);
    // Must precede side_3d, which takes a null array to mean a pointer side.
    if ((src_handle != nullptr && src == nullptr) || (dst_handle != nullptr && dst == nullptr))
        return fail(cudaErrorInvalidResourceHandle);
    side s{}, d{};
    std::size_t element = 1, row_bytes = 0;
    if (!side_3d(src, src_handle, src_ptr, src_pos, s) || !side_3d(dst, dst_handle, dst_ptr, dst_pos, d) ||
        !element_size_of(src, dst, element) || __builtin_mul_overflow(extent.width, element, &row_bytes))
        return fail(cudaErrorInvalidValue);
    // A height or depth of 0 makes the box empty, so the copy succeeds and moves nothing. A copy
    // of a 2D array therefore has to ask for depth 1, though the array's own depth is 0.
    return how.run(d, s, box{row_bytes, extent.height, extent.depth}, kind);
}

// Whether a checked side of a peer copy lies on device.
bool on_device(const cuda_array* a, const void* ptr, int device)
{
    if (a != nullptr) return a->device == device;
    qorcurt::internal::allocation_info info{};
    // A null pointer passes here: that side either names an array handle that is not live or names
    // nothing, and copy_3d picks the error for each. A pointer outside the known allocations
    // fails.
    return ptr == nullptr || (qorcurt::internal::find_allocation(ptr, info) && info.device == device);
}

cudaError_t copy_3d_peer(const cudaMemcpy3DPeerParms* p, copy_call how, const char* call)
{
    if (p == nullptr) return fail(cudaErrorInvalidValue);
    const int devices = qorcurt::internal::device_count();
    // Checked before the sides are compared with these numbers, so a bad ordinal gets its own
    // error code.
    if (p->srcDevice < 0 || p->srcDevice >= devices || p->dstDevice < 0 || p->dstDevice >= devices)
        return fail(cudaErrorInvalidDevice);
    const cuda_array* src = array_of(p->srcArray, call);
    const cuda_array* dst = array_of(p->dstArray, call);
    if (!on_device(src, p->srcPtr.ptr, p->srcDevice) || !on_device(dst, p->dstPtr.ptr, p->dstDevice))
        return fail(cudaErrorInvalidValue);
    // The kind is fixed, so host memory is refused on either side.
    return copy_3d(p->srcArray, p->srcPos, p->srcPtr, p->dstArray, p->dstPos, p->dstPtr, p->extent,
                   cudaMemcpyDeviceToDevice, how, call);
}

constexpr copy_call now{false, nullptr};
// The handle is passed on unchecked; the calls that take the stream judge it.
copy_call on(cudaStream_t stream) { return copy_call{true, stream}; }

}  // namespace

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, std::size_t w_offset, std::size_t h_offset, const void* src,
                                std::size_t spitch, std::size_t width, std::size_t height, cudaMemcpyKind kind)
{
    return to_array(dst, w_offset, h_offset, src, spitch, width, height, kind, now, "cudaMemcpy2DToArray");
}

cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, std::size_t w_offset, std::size_t h_offset, const void* src,
                                     std::size_t spitch, std::size_t width, std::size_t height, cudaMemcpyKind kind,
                                     cudaStream_t stream)
{
    return to_array(dst, w_offset, h_offset, src, spitch, width, height, kind, on(stream), "cudaMemcpy2DToArrayAsync");
}

cudaError_t cudaMemcpy2DFromArray(void* dst, std::size_t dpitch, cudaArray_const_t src, std::size_t w_offset,
                                  std::size_t h_offset, std::size_t width, std::size_t height, cudaMemcpyKind kind)
{
    return from_array(dst, dpitch, src, w_offset, h_offset, width, height, kind, now, "cudaMemcpy2DFromArray");
}

cudaError_t cudaMemcpy2DFromArrayAsync(void* dst, std::size_t dpitch, cudaArray_const_t src, std::size_t w_offset,
                                       std::size_t h_offset, std::size_t width, std::size_t height, cudaMemcpyKind kind,
                                       cudaStream_t stream)
{
    return from_array(dst, dpitch, src, w_offset, h_offset, width, height, kind, on(stream),
                      "cudaMemcpy2DFromArrayAsync");
}

cudaError_t cudaMemcpy2DArrayToArray(cudaArray_t dst, std::size_t w_offset_dst, std::size_t h_offset_dst,
                                     cudaArray_const_t src, std::size_t w_offset_src, std::size_t h_offset_src,
                                     std::size_t width, std::size_t height, cudaMemcpyKind kind)
{
    // Both handles are looked up before either is judged, so each bad one gets its own message.
    const cuda_array* d = array_of(dst, "cudaMemcpy2DArrayToArray");
    const cuda_array* s = array_of(src, "cudaMemcpy2DArrayToArray");
    if (d == nullptr || s == nullptr)
        return fail(dst == nullptr || src == nullptr ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    return now.run(array_side(d, w_offset_dst, h_offset_dst), array_side(s, w_offset_src, h_offset_src),
                   box{width, height, 1}, kind);
}

cudaError_t cudaMemcpyToArray(cudaArray_t dst, std::size_t w_offset, std::size_t h_offset, const void* src,
                              std::size_t bytes, cudaMemcpyKind kind)
{
    return linear_copy(dst, w_offset, h_offset, src, bytes, kind, true, now, "cudaMemcpyToArray");
}

cudaError_t cudaMemcpyToArrayAsync(cudaArray_t dst, std::size_t w_offset, std::size_t h_offset, const void* src,
                                   std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream)
{
    return linear_copy(dst, w_offset, h_offset, src, bytes, kind, true, on(stream), "cudaMemcpyToArrayAsync");
}

cudaError_t cudaMemcpyFromArray(void* dst, cudaArray_const_t src, std::size_t w_offset, std::size_t h_offset,
                                std::size_t bytes, cudaMemcpyKind kind)
{
    return linear_copy(src, w_offset, h_offset, dst, bytes, kind, false, now, "cudaMemcpyFromArray");
}

cudaError_t cudaMemcpyFromArrayAsync(void* dst, cudaArray_const_t src, std::size_t w_offset, std::size_t h_offset,
                                     std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream)
{
    return linear_copy(src, w_offset, h_offset, dst, bytes, kind, false, on(stream), "cudaMemcpyFromArrayAsync");
}

cudaError_t cudaMemcpyArrayToArray(cudaArray_t dst, std::size_t w_offset_dst, std::size_t h_offset_dst,
                                   cudaArray_const_t src, std::size_t w_offset_src, std::size_t h_offset_src,
                                   std::size_t bytes, cudaMemcpyKind kind)
{
    const char* const call = "cudaMemcpyArrayToArray";
    const cuda_array* d = array_of(dst, call);
    const cuda_array* s = array_of(src, call);
    if (d == nullptr || s == nullptr)
        return fail(dst == nullptr || src == nullptr ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    // One descriptor per side, alive until run returns; queued work would hold only regions.
    cuda_array whole_dst{}, whole_src{};
    return now.run(linear_side(d, w_offset_dst, h_offset_dst, whole_dst),
                   linear_side(s, w_offset_src, h_offset_src, whole_src), box{bytes, 1, 1}, kind);
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p)
{
    if (p == nullptr) return fail(cudaErrorInvalidValue);
    return copy_3d(p->srcArray, p->srcPos, p->srcPtr, p->dstArray, p->dstPos, p->dstPtr, p->extent, p->kind, now,
                   "cudaMemcpy3D");
}

cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream)
{
    // The structure is read in full before the call returns, so the caller may change it at once.
    if (p == nullptr) return fail(cudaErrorInvalidValue);
    return copy_3d(p->srcArray, p->srcPos, p->srcPtr, p->dstArray, p->dstPos, p->dstPtr, p->extent, p->kind, on(stream),
                   "cudaMemcpy3DAsync");
}

cudaError_t cudaMemcpy3DPeer(const cudaMemcpy3DPeerParms* p) { return copy_3d_peer(p, now, "cudaMemcpy3DPeer"); }

cudaError_t cudaMemcpy3DPeerAsync(const cudaMemcpy3DPeerParms* p, cudaStream_t stream)
{
    return copy_3d_peer(p, on(stream), "cudaMemcpy3DPeerAsync");
}

// --- Pitched linear memory ---

namespace {

// The row pitch of pitched allocations: the texture pitch alignment of the
// current GPUs, so that any row may back a 2D texture.
constexpr std::size_t pitch_alignment = 512;

cudaError_t allocate_pitched(void** ptr, std::size_t& pitch, std::size_t width, std::size_t rows, const void* site)
{
    if (const cudaError_t e = current_sticky_error(); e != cudaSuccess) return fail(e);
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    // Rounding up adds 511; a width near SIZE_MAX would wrap to a tiny pitch.
    if (width > SIZE_MAX - pitch_alignment) return fail(cudaErrorMemoryAllocation);
    std::size_t bytes = 0;
    // Widths 1 to 512 give 512, 513 gives 1024 and 0 stays 0. It is written before the allocation
    // is tried, so the caller's pitch may change even when the call fails.
    pitch = (width + pitch_alignment - 1) / pitch_alignment * pitch_alignment;
    if (__builtin_mul_overflow(pitch, rows, &bytes)) return fail(cudaErrorMemoryAllocation);
    // site is the return address taken in the API function itself; taken here it would name that
    // function and not the program.
    return recorded(qorcurt::internal::allocate(ptr, bytes, qorcurt::internal::memory_kind::device, site));
}

// A set of slices of rows in device memory, checked whole first.
cudaError_t set_box(const cudaPitchedPtr& p, int value, const cudaExtent& e, bool async, cudaStream_t stream)
{
    if (!async)
        if (const cudaError_t err = current_sticky_error(); err != cudaSuccess) return fail(err);
    const box b{e.width, e.height, e.depth};
    region r{};
    // The offsets are zero, so with several slices this asks that the height fit in p.ysize.
    if (!b.empty())
        if (const cudaError_t err = pointer_region(need::device, side{nullptr, p, 0, 0, 0}, b, r); err != cudaSuccess)
            return fail(err);
    // Captures the checked region by value, so the same closure can run now or from the queue
    // after the arguments are gone.
    const auto set = [r, b, value] {
        if (b.empty()) return cudaSuccess;
        const qorcurt::internal::device_access_window window;
        const bool watched = qorcurt::internal::initcheck_on();
        for (std::size_t z = 0; z < b.slices; ++z)
            for (std::size_t y = 0; y < b.rows; ++y) {
                std::byte* row = r.first + z * r.slice_pitch + y * r.row_pitch;
                if (watched) qorcurt::internal::initcheck_filled(row, b.row_bytes);
                // memset uses the low byte of value: 0x1FF writes 0xFF. Padding after the row's
                // width is left as it was.
                std::memset(row, value, b.row_bytes);
            }
        return cudaSuccess;
    };
    if (async) return recorded(qorcurt::detail::enqueue(stream, set));
    qorcurt::internal::legacy_stream_waits();
    return set();
}

}  // namespace

cudaError_t cudaMallocPitch(void** ptr, std::size_t* pitch, std::size_t width, std::size_t height)
{
    // Tested here because the reference below binds to *pitch.
    if (pitch == nullptr) return fail(cudaErrorInvalidValue);
    return allocate_pitched(ptr, *pitch, width, height, __builtin_return_address(0));
}

cudaError_t cudaMalloc3D(cudaPitchedPtr* pitched, cudaExtent extent)
{
    if (pitched == nullptr) return fail(cudaErrorInvalidValue);
    std::size_t rows = 0;
    // Slices are stacked as further rows: 100 bytes x 20 x 4 becomes 80 rows of 512, or 40960
    // bytes.
    if (__builtin_mul_overflow(extent.height, extent.depth, &rows)) return fail(cudaErrorMemoryAllocation);
    void* ptr = nullptr;
    std::size_t pitch = 0;
    const cudaError_t e = allocate_pitched(&ptr, pitch, extent.width, rows, __builtin_return_address(0));
    // Written only on success. ysize is what later separates the slices: 20 rows of 512 put them
    // 10240 bytes apart.
    if (e == cudaSuccess) *pitched = cudaPitchedPtr{ptr, pitch, extent.width, extent.height};
    return e;
}

cudaError_t cudaMemset2D(void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height)
{
    return set_box(cudaPitchedPtr{ptr, pitch, width, height}, value, cudaExtent{width, height, 1}, false, nullptr);
}

cudaError_t cudaMemset2DAsync(void* ptr, std::size_t pitch, int value, std::size_t width, std::size_t height,
                              cudaStream_t stream)
{
    return set_box(cudaPitchedPtr{ptr, pitch, width, height}, value, cudaExtent{width, height, 1}, true, stream);
}

cudaError_t cudaMemset3D(cudaPitchedPtr pitched, int value, cudaExtent extent)
{
    return set_box(pitched, value, extent, false, nullptr);
}

cudaError_t cudaMemset3DAsync(cudaPitchedPtr pitched, int value, cudaExtent extent, cudaStream_t stream)
{
    return set_box(pitched, value, extent, true, stream);
}
