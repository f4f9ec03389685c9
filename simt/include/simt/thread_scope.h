// cuda::thread_scope for the CPU execution layer's stand-ins of the CUDA C++
// standard library (<cuda/pipeline>, and any other header that needs a scope):
// one definition, included by each, with the toolkit's values.
#pragma once

namespace cuda {

enum thread_scope {
    thread_scope_system = 0,
    thread_scope_device = 1,
    thread_scope_block = 2,
    thread_scope_thread = 3,
};

}  // namespace cuda
