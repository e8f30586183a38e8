// What copies and sets may touch, and the checker's messages about device
// memory: what lies at an address, freed memory named in a refused call,
// kernels' writes to the slack, the allocations live at exit. Each takes the
// registry and the address space under device memory's lock.
#pragma once

#include "address_space.hpp"
#include "allocations.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qorcurt::internal {

// cudaErrorInvalidValue (or cudaErrorInvalidMemcpyDirection) when a copy of n
// bytes of this kind may not go from src to dst.
cudaError_t copy_sides_error(const allocation_registry& live, const address_space& space, const void* dst,
                             const void* src, std::size_t n, cudaMemcpyKind kind);
// The same for a copy that spans dst_n bytes at dst and src_n bytes at src.
cudaError_t copy_sides_error(const allocation_registry& live, const address_space& space, const void* dst,
                             std::size_t dst_n, const void* src, std::size_t src_n, cudaMemcpyKind kind);
// Whether a set may write [p, p + n), n >= 1: device or managed memory.
bool fill_allowed(const allocation_registry& live, const address_space& space, const void* p, std::size_t n);

// What address a is in device memory, live or freed, guard pages included;
// empty when it is neither.
std::string describe(const allocation_registry& live, const address_space& space, std::uintptr_t a);
// Outside device memory: the nearest live allocation, for a message.
std::string nearest(const allocation_registry& live, std::uintptr_t a);
// Says on stderr that a refused call named freed device memory.
void report_freed(const address_space& space, const char* call, const void* p, std::size_t n);

// The slack bytes kernels wrote since the last look, poisoned again, in every
// live allocation; none when none.
std::vector<slack_damage> damaged_slack(const allocation_registry& live);
// The same in the allocations that hold (or end at) one of count pointers.
std::vector<slack_damage> damaged_slack(const allocation_registry& live, const void* const* pointers,
                                        std::size_t count);
// The device (and managed) allocations, then the pinned ones when there are
// any, on stderr.
void print_live(const allocation_registry& live);

// The checking tools' form (tool_reports.hpp): the lines under a kernel's
// bad access that say where address a lies ("Address 0x... is out of
// bounds", "and is 4 bytes after the nearest allocation at 0x... of size 256
// bytes"), and the leak check's report of each live device allocation with
// its summary.
std::vector<std::string> address_details(const allocation_registry& live, const address_space& space, std::uintptr_t a);
void report_leaks(const allocation_registry& live);

}  // namespace qorcurt::internal
