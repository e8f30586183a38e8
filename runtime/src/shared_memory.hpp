// Shared memory of the blocks a CPU thread runs: one guarded arena per
// resident block, static __shared__ variables below the dynamic shared
// memory, which ends at a guard page.
#pragma once

#include "internal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qorcurt::internal {

// The most static shared memory one block of a kernel takes, as on a GPU.
constexpr std::size_t static_shared_limit = 48 * 1024;

// Arenas for blocks resident blocks of a grid on the calling CPU thread,
// each with dynamic_bytes of dynamic shared memory; arena 0 becomes the
// running block's. A mapping the system refuses leaves the blocks without
// shared memory: their first access faults and is reported.
void reserve_shared(std::size_t blocks, std::size_t dynamic_bytes);

// Arena slot holds a block that starts now.
void start_shared_block(std::size_t slot);
// Makes arena slot the running block's shared memory.
void use_shared_arena(std::size_t slot);

// The running block's whole arena room on the calling CPU thread, the
// static room below its dynamic shared memory included: where its shared
// variables lie or will lie. [begin, end), both null outside a block.
detail::shared_window block_shared_room();

// What address is when it lies in the guard pages of the calling CPU
// thread's arenas ("0x... (byte 4 past the end of ...)"); empty otherwise.
std::string describe_shared_address(std::uintptr_t address);

}  // namespace qorcurt::internal
