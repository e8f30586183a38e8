// The fiber switch: hand-written for x86-64, where the general one's
// floating-point control words cost most of a switch; elsewhere the general
// one.
#include "fiber_switch.hpp"

#include <cstdint>

#if defined(__x86_64__) && !defined(_WIN32)

// A suspended fiber's stack pointer points at its saved r15, r14, r13, r12,
// rbx, rbp and the address it resumes at. rax and rdx carry the transfer to
// the resumed side; a new fiber's start calls the entry kept in its r12.
asm(R"(
    .text
    .globl qorcurt_fiber_jump
    .hidden qorcurt_fiber_jump
    .type qorcurt_fiber_jump, @function
    .p2align 4
qorcurt_fiber_jump:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rax
    movq %rdi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    movq %rsi, %rdx
    ret
    .cfi_endproc
    .size qorcurt_fiber_jump, .-qorcurt_fiber_jump

    .type qorcurt_fiber_start, @function
    .p2align 4
qorcurt_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %rax, %rdi
    movq %rdx, %rsi
    callq *%r12
    ud2
    .cfi_endproc
    .size qorcurt_fiber_start, .-qorcurt_fiber_start
)");

extern "C" void qorcurt_fiber_start();

namespace qorcurt::internal {

void* make_fiber_context(void* top, std::size_t size, fiber_entry entry)
{
    static_cast<void>(size);
    // After the start's pops and ret the stack pointer is 16-byte aligned,
    // as the call of the entry needs.
    const auto aligned = reinterpret_cast<std::uintptr_t>(top) / 16 * 16 - 16;
    auto* frame = reinterpret_cast<void**>(aligned) - 7;
    for (int i = 0; i < 6; ++i) frame[i] = nullptr;
    frame[3] = reinterpret_cast<void*>(entry);  // r12
    frame[6] = reinterpret_cast<void*>(&qorcurt_fiber_start);
    return frame;
}

}  // namespace qorcurt::internal

#else

#include <boost/context/detail/fcontext.hpp>

namespace qorcurt::internal {

void* make_fiber_context(void* top, std::size_t size, fiber_entry entry)
{
    return boost::context::detail::make_fcontext(top, size,
                                                 reinterpret_cast<void (*)(boost::context::detail::transfer_t)>(entry));
}

}  // namespace qorcurt::internal

extern "C" qorcurt::internal::fiber_transfer qorcurt_fiber_jump(void* to, void* data)
{
    const boost::context::detail::transfer_t t = boost::context::detail::jump_fcontext(to, data);
    return {t.fctx, t.data};
}

#endif
