// Running kernels from the PTX that nvcc emits for them. The cpu build with
// -DTESK_PTX=ON embeds each unit's PTX for the five targets; with
// SIMT_EXECUTE=ptx in the environment (or set_execution_mode) every launch runs
// the kernel's PTX entry for the current device's compute capability on simt's
// interpreter instead of the kernel's C++ body (SIMT_EXECUTE=differential: both,
// compared byte for byte).
#pragma once
#include <cstdint>

#include "simt/api.h"

namespace simt {

// Native: the kernel's C++ body. Ptx: its PTX entry. Differential: both, on the
// same device memory; a launch whose outputs differ by a byte fails with a report.
enum class Execution { Native, Ptx, Differential };

// The mode of later launches: SIMT_EXECUTE (native, ptx, differential) unless set here.
SIMT_API Execution execution_mode();
// Sets the mode and returns the previous one (a test can run one launch both ways).
SIMT_API Execution set_execution_mode(Execution mode);

// Makes a PTX module available to launches on devices of compute capability
// `arch` (e.g. 800); the text must stay valid for the life of the process.
SIMT_API void register_ptx(int arch, const char* text, const char* origin);

// Thread-instructions the interpreter has executed in this process (each warp
// instruction counts its active lanes).
SIMT_API uint64_t ptx_thread_instructions();

struct PtxRegistration {
    PtxRegistration(int arch, const char* text, const char* origin) { register_ptx(arch, text, origin); }
};

}  // namespace simt
