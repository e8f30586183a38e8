// Where the shared memory of the block a CPU thread runs lies, for the
// checkers that watch it: one question, so that they follow wherever the
// scheduler keeps shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorcurt::internal {

struct memory_range {
    std::uintptr_t start;
    std::size_t bytes;
    bool operator==(const memory_range& o) const { return start == o.start && bytes == o.bytes; }
};

// The calling CPU thread's block: its shared memory arena (the static
// variables the driver placed, then the dynamic shared memory), then the
// static __shared__ variables of sources compiled as plain C++, which live in
// the thread's static thread-local storage (no other device variable can be
// thread-local), less the runtime's own per-thread variables that users' code
// touches.
std::vector<memory_range> block_shared_ranges();

}  // namespace qorcurt::internal
