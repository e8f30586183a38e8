// The switch between fibers: callee-saved registers on the stack that is
// left, nothing else. The floating-point control words are not switched: all
// fibers of a CPU thread share them, as the threads of the in-order run do.
#pragma once

#include <cstddef>

namespace qorcurt::internal {

// What a fiber receives when control comes to it: the context of the fiber
// that jumped (where it resumes) and the data that fiber passed.
struct fiber_transfer {
    void* from;
    void* data;
};

using fiber_entry = void (*)(fiber_transfer);

// A context that, on the first jump to it, calls entry on the stack below
// top; entry never returns.
void* make_fiber_context(void* top, std::size_t size, fiber_entry entry);

}  // namespace qorcurt::internal

// Suspends the calling fiber and resumes the one at to, which receives data.
extern "C" qorcurt::internal::fiber_transfer qorcurt_fiber_jump(void* to, void* data);
