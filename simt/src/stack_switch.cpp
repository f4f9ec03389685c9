#include "stack_switch.h"

// Register order on a saved stack, from the saved stack pointer upwards:
// r15, r14, r13, r12, rbx, rbp, return address.
asm(R"(
    .text
    .globl simt_switch_stack
    .hidden simt_switch_stack
    .type simt_switch_stack, @function
simt_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size simt_switch_stack, .-simt_switch_stack

    .type simt_fiber_trampoline, @function
simt_fiber_trampoline:
    movq %r12, %rdi
    callq *%rbx
    ud2
    .size simt_fiber_trampoline, .-simt_fiber_trampoline
    .section .note.GNU-stack,"",@progbits
    .text
)");

extern "C" void simt_fiber_trampoline();

namespace simt {

void* prepare_stack(char* top, void (*entry)(void*), void* argument) {
    // After the six pops and the return, the trampoline starts with a 16-byte
    // aligned stack pointer, so the call it makes enters entry as the ABI expects.
    auto* aligned = reinterpret_cast<uintptr_t*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15});
    uintptr_t* sp = aligned - 7;
    sp[0] = 0;                                                         // r15
    sp[1] = 0;                                                         // r14
    sp[2] = 0;                                                         // r13
    sp[3] = reinterpret_cast<uintptr_t>(argument);                     // r12
    sp[4] = reinterpret_cast<uintptr_t>(entry);                        // rbx
    sp[5] = 0;                                                         // rbp
    sp[6] = reinterpret_cast<uintptr_t>(&simt_fiber_trampoline);       // return address
    return sp;
}

}  // namespace simt
