// Kernel launch for the CPU execution layer. cudaLaunchKernel takes the kernel's
// typed function pointer (CUDA's template overload), copies the arguments out of
// the pointer array in parameter order, and hands the grid to the scheduler, which
// runs every thread of every block with CUDA's execution model before returning.
// The values of the kernel's pointer parameters go along, so that the launch can
// treat one that points outside device-accessible memory as the fault it would be.
#pragma once
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include "simt/runtime_api.h"

namespace simt {

struct LaunchRequest {
    const void* kernel;                    // identity of the kernel (attributes, diagnostics)
    dim3 grid;
    dim3 block;
    size_t dynamic_smem_bytes;
    cudaStream_t stream;
    void (*run_thread)(const void* closure);  // runs the kernel body for the current thread
    const void* closure;
    void** args = nullptr;                 // the arguments, in parameter order (for the PTX entry)
    const size_t* arg_sizes = nullptr;     // their sizes
    int num_args = 0;
    const void* const* pointer_arguments = nullptr;  // per parameter: its value if a pointer, else null
    size_t parameter_count = 0;
};

// Validates the configuration as the hardware does, then runs the grid to completion.
SIMT_API cudaError_t launch(const LaunchRequest& request);

template <class... P>
struct KernelClosure {
    void (*kernel)(P...);
    std::tuple<std::decay_t<P>...> params;

    static void run_thread(const void* self) {
        auto* closure = static_cast<const KernelClosure*>(self);
        std::apply(closure->kernel, closure->params);
    }
};

template <class... P, std::size_t... I>
KernelClosure<P...> make_closure(void (*kernel)(P...), void** args, std::index_sequence<I...>) {
    return KernelClosure<P...>{kernel, std::tuple<std::decay_t<P>...>(
                                           *static_cast<std::decay_t<P>*>(args[I])...)};
}

template <class T>
const void* pointer_value(const T& value) {
    if constexpr (std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>) {
        return const_cast<const void*>(static_cast<const volatile void*>(value));
    } else {
        return (void)value, nullptr;
    }
}

template <class... P, std::size_t... I>
std::array<const void*, sizeof...(P)> pointer_arguments(const std::tuple<P...>& params, std::index_sequence<I...>) {
    return {pointer_value(std::get<I>(params))...};
}

}  // namespace simt

template <class... P>
cudaError_t cudaLaunchKernel(void (*kernel)(P...), dim3 grid, dim3 block, void** args, size_t dynamic_smem_bytes = 0,
                             cudaStream_t stream = 0) {
    if (kernel == nullptr || (sizeof...(P) > 0 && args == nullptr)) return simt::launch({nullptr, grid, block,
                                                                                      dynamic_smem_bytes, stream,
                                                                                      nullptr, nullptr});
    auto closure = simt::make_closure(kernel, args, std::index_sequence_for<P...>{});
    static constexpr size_t sizes[sizeof...(P) + 1] = {sizeof(std::decay_t<P>)..., 0};
    const auto pointers = simt::pointer_arguments(closure.params, std::index_sequence_for<P...>{});
    return simt::launch({reinterpret_cast<const void*>(kernel), grid, block, dynamic_smem_bytes, stream,
                         &decltype(closure)::run_thread, &closure, args, sizes, static_cast<int>(sizeof...(P)),
                         pointers.data(), pointers.size()});
}
