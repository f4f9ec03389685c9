// Minimal x86-64 System V context switch for the fibers of a worker thread.
//
// switch_stack saves the callee-saved integer registers on the current stack,
// stores that stack pointer in *save and continues on the stack `resume` (one
// saved by an earlier switch, or prepared by prepare_stack). The floating-point
// control words (MXCSR, x87) are not switched: every fiber of a worker runs with
// the worker's settings (subnormals flushed), so they never differ.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" void simt_switch_stack(void** save, void* resume);

namespace simt {

inline void switch_stack(void** save, void* resume) { simt_switch_stack(save, resume); }

// Lays out a fresh stack so that the first switch to it calls entry(argument),
// with the stack aligned as the ABI requires. entry must never return.
void* prepare_stack(char* top, void (*entry)(void*), void* argument);

}  // namespace simt
