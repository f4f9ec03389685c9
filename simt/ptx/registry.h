// The registered PTX modules, parsed on first use, and the entry of a kernel.
#pragma once
#include <string>

#include "module.h"

namespace simt::ptx {

struct Kernel {
    const Module* module = nullptr;
    const Entry* entry = nullptr;
};

// The entry named `name` (normalised) for compute capability `arch`; on failure
// a null entry and the reason in `error`.
Kernel find_kernel(const std::string& name, int arch, std::string& error);

}  // namespace simt::ptx
