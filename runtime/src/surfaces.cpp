// Surface objects: arrays allocated for surface loads and stores, read and
// written by kernels at byte x-coordinates with the three boundary modes.
// Trap mode fails the launch as an illegal address, like the checker's other
// faults.
#include "textures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace qorcurt::internal {

// Built on first use, so it does not depend on the order in which static objects of different
// files are initialized.
handle_table<surface_object>& surface_objects()
{
    static handle_table<surface_object> table;
    return table;
}

namespace {

cudaError_t create_surface(cudaSurfaceObject_t* surface, const cudaResourceDesc* resource)
{
    if (surface == nullptr || resource == nullptr || resource->resType != cudaResourceTypeArray)
        return cudaErrorInvalidValue;
    array_resource a{};
    if (const cudaError_t found = array_resource_of(*resource, a); found != cudaSuccess) return found;
    // Being an array is not enough: it must have been allocated with cudaArraySurfaceLoadStore.
    if ((a.flags & cudaArraySurfaceLoadStore) == 0) return cudaErrorInvalidValue;
    // Keeps only level 0, so for an array with several levels the surface covers the first. The
    // descriptor is stored to be handed back by cudaGetSurfaceObjectResourceDesc.
    const surface_object s{*resource, a.format.element_bytes(), a.levels[0]};
    const unsigned long long handle = surface_objects().add(s);
    // Zero is not a handle but the table's sign that it could not add the entry.
    if (handle == 0) return cudaErrorMemoryAllocation;
    *surface = handle;
    return cudaSuccess;
}

const surface_object& live_surface(cudaSurfaceObject_t surface, const char* function)
{
    const surface_object* s = surface_objects().find(surface);
    if (s == nullptr) {
        const std::string what = std::string(function) + ": surface object " + std::to_string(surface) +
                                 " is not a live surface object (destroyed, or never created)";
        // Fails the kernel block. Control must not come back from here, since s is null and is
        // dereferenced below.
        detail::fail_block(what.c_str());
    }
    return *s;
}

// The message is printed first because the fault carries only the address and the kind of access,
// not the coordinates. The address is computed for the report and not read or written.
[[noreturn]] void trap(const surface_object& s, const detail::surface_request& r, const std::byte* address, bool write)
{
    const texture_level& l = s.level;
    static_cast<void>(std::fprintf(stderr,
                                   "qorcurt: %s out of range in trap mode: x %d (bytes), y %d, slice %d of a "
                                   "%zu x %zu x %zu surface of %zu-byte elements\n",
                                   r.function, r.x, r.y, r.slice, l.width, l.height, l.slices, s.element_bytes));
    kernel_fault f{};
    f.what = kernel_fault::kind::bad_address;
    f.access = write ? kernel_fault::access_kind::write : kernel_fault::access_kind::read;
    f.address = reinterpret_cast<std::uintptr_t>(address);
    raise_kernel_fault(f);
}

// The bytes an access touches, or null when it touches none (zero mode).
std::byte* element_of(const surface_object& s, const detail::surface_request& r, std::size_t bytes, bool write)
{
    const texture_level& l = s.level;
    // x counts bytes, not elements, so its limit does too: 16 elements of 4 bytes make a row of
    // 64.
    const auto row = static_cast<long long>(l.width) * static_cast<long long>(s.element_bytes);
    const auto size = static_cast<long long>(bytes);
    // Refused in every boundary mode. It also keeps row - size from going negative, as std::clamp
    // needs its lower bound to be no greater than its upper one.
    if (size > row)
        detail::fail_block((std::string(r.function) + ": the value is wider than a row of the surface").c_str());
    long long x = r.x;
    long long y = r.y;
    long long z = r.slice;
    const auto height = static_cast<long long>(l.height);
    const auto slices = static_cast<long long>(l.slices);
    // The whole value must fit in the row, not just its first byte: with 4 bytes in a row of 64, x
    // 60 is inside and x 61 is not.
    const bool inside = x >= 0 && x + size <= row && y >= 0 && y < height && z >= 0 && z < slices;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): surfaces write the array's memory
    auto* data = const_cast<std::byte*>(l.data);
    // Signed arithmetic, because trap mode also calls this with coordinates that may be negative.
    const auto at = [&](long long xx, long long yy, long long zz) {
        return data + zz * static_cast<long long>(l.slice_pitch) + yy * static_cast<long long>(l.row_pitch) + xx;
    };
    if (!inside) {
        switch (r.mode) {
        case cudaBoundaryModeZero: return nullptr;
        case cudaBoundaryModeClamp:
            // Moves the access to the nearest place where the whole value fits: for 4 bytes in a
            // row of 64, x 70 becomes 60 and x -3 becomes 0. With a height of 8, y 9 becomes 7.
            x = std::clamp(x, 0LL, row - size);
            y = std::clamp(y, 0LL, height - 1);
            z = std::clamp(z, 0LL, slices - 1);
            break;
        case cudaBoundaryModeTrap:
        // An unknown mode is treated as trap, so it ends in a fault and not in an access outside
        // the surface.
        default: trap(s, r, at(x, y, z), write);
        }
    }
    return at(x, y, z);
}

}  // namespace

}  // namespace qorcurt::internal

using qorcurt::internal::recorded;
using qorcurt::internal::surface_objects;

cudaError_t cudaCreateSurfaceObject(cudaSurfaceObject_t* surface, const cudaResourceDesc* resource)
{
    return recorded(qorcurt::internal::create_surface(surface, resource));
}

cudaError_t cudaDestroySurfaceObject(cudaSurfaceObject_t surface)
{
    // A handle that is not in the table, such as one already destroyed, gives
    // cudaErrorInvalidValue.
    return recorded(surface_objects().remove(surface) ? cudaSuccess : cudaErrorInvalidValue);
}

cudaError_t cudaGetSurfaceObjectResourceDesc(cudaResourceDesc* resource, cudaSurfaceObject_t surface)
{
    const auto* s = surface_objects().find(surface);
    if (resource == nullptr || s == nullptr) return recorded(cudaErrorInvalidValue);
    *resource = s->resource;
    return cudaSuccess;
}

namespace qorcurt::detail {

// In zero mode an access outside the surface yields zero bytes. The copy goes byte by byte through
// memcpy, so x need not be aligned to the value's type.
void surface_read(cudaSurfaceObject_t surface, const surface_request& request, void* value, std::size_t bytes)
{
    const internal::surface_object& s = internal::live_surface(surface, request.function);
    const std::byte* element = internal::element_of(s, request, bytes, false);
    if (element == nullptr)
        std::memset(value, 0, bytes);
    else
        std::memcpy(value, element, bytes);
}

void surface_write(cudaSurfaceObject_t surface, const surface_request& request, const void* value, std::size_t bytes)
{
    const internal::surface_object& s = internal::live_surface(surface, request.function);
    std::byte* element = internal::element_of(s, request, bytes, true);
    // In zero mode a write outside the surface is dropped without an error.
    if (element != nullptr) std::memcpy(element, value, bytes);
}

}  // namespace qorcurt::detail
